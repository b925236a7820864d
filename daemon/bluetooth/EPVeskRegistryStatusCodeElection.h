#pragma once

// The registry's status code, elected from the votes of the components that are busy.
// Votes are handles: dropping one withdraws it and the election is held again.
// Lives on the queue it is made with (the registry daemon queue), checked at each entry that
// votes or elects. The process's one is made with the first daemon, on the thread that makes
// the daemon, and looked up from other threads (a test's), so the look-up holds a lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPResource.h"

// VKPairedDeviceRegistryStatusCode
enum : uint32_t {
  VKPairedDeviceRegistryStatusCodeInvalid = 0,
  VKPairedDeviceRegistryStatusCodePairing = 1,
  VKPairedDeviceRegistryStatusCodeReady = 2,
  VKPairedDeviceRegistryStatusCodeSwitching = 3,
  VKPairedDeviceRegistryStatusCodeMigrating = 4,
  VKPairedDeviceRegistryStatusCodeUnpairing = 5,
};

class EPVeskRegistryStatusCodeElection;

class EPVeskRegistryStatusCodeElectionDelegate {
 public:
  virtual ~EPVeskRegistryStatusCodeElectionDelegate() = default;
  virtual void statusCodeManager_electionOutcomeChanged(
      const std::shared_ptr<EPVeskRegistryStatusCodeElection>& election, uint32_t statusCode) = 0;
};

class EPVeskRegistryStatusCodeVote : public EPResource {
 public:
  // nullopt: the vote takes no part.
  const std::optional<uint32_t>& statusCodeVoteNumber() const { return _statusCodeVoteNumber; }
  void setStatusCodeVoteNumber(std::optional<uint32_t> number) { _statusCodeVoteNumber = number; }
  std::string className() const override { return "EPVeskRegistryStatusCodeVote"; }

 private:
  std::optional<uint32_t> _statusCodeVoteNumber;
};

class EPVeskRegistryStatusCodeElection : public EPResourceManager {
 public:
  // The single election: made by the first call, later arguments ignored. Kept process-wide
  // for the migration, which finds it here; the daemon keeps the one it made.
  static std::shared_ptr<EPVeskRegistryStatusCodeElection> sharedInstanceWithQueue_delegate(
      const platform::DispatchQueueRef& queue,
      const std::shared_ptr<EPVeskRegistryStatusCodeElectionDelegate>& delegate);
  static std::shared_ptr<EPVeskRegistryStatusCodeElection> sharedInstance();

  // initWithQueue:delegate:; the process uses the shared instance.
  EPVeskRegistryStatusCodeElection(platform::DispatchQueueRef queue,
                                   const std::shared_ptr<EPVeskRegistryStatusCodeElectionDelegate>& delegate);

  std::shared_ptr<EPVeskRegistryStatusCodeVote> newStatusCodeVote(uint32_t statusCode);

  uint32_t statusCode() const { return _statusCode; }
  std::string statusCodeString() const;
  // nullptr for a code outside 0-5.
  static const char* statusCodeStringForStatusCode(uint32_t statusCode);

  std::shared_ptr<EPVeskRegistryStatusCodeElectionDelegate> delegate() const { return _delegate.lock(); }
  void setDelegate(const std::shared_ptr<EPVeskRegistryStatusCodeElectionDelegate>& delegate) { _delegate = delegate; }

  uint32_t holdElectionWithVotes(const std::vector<uint32_t>& votes) const;
  void updateStatusCode();
  void setStatusCode(uint32_t statusCode);

  EPResourceClass resourceClass() const override;
  std::string className() const override { return "EPVeskRegistryStatusCodeElection"; }

 protected:
  void resourceWasRemoved() override;

 private:
  std::weak_ptr<EPVeskRegistryStatusCodeElectionDelegate> _delegate;
  uint32_t _statusCode = VKPairedDeviceRegistryStatusCodeInvalid;
};
