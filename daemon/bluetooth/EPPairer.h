#pragma once

// A user's handle on one pairing attempt with one peer. Through its delegate the user
// supplies the data endpoint used during pairing, hears the platform's pairing request,
// answers it and learns the outcome. A device has at most one pairer; the pairer list
// sits between the two. Both live on the factory queue, checked at each entry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/bluetooth/EPDevice.h"
#include "daemon/bluetooth/EPPairingAgentManager.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/runtime/value.h"

class EPPairerDelegate {
 public:
  virtual ~EPPairerDelegate() = default;
  virtual std::string className() const = 0;
  virtual void pairer_requestWithType_passkey(const std::shared_ptr<EPPairer>& pairer, int32_t type,
                                              std::optional<uint32_t> passkey) = 0;
  // nullptr error: success.
  virtual void pairer_completedWithError(const std::shared_ptr<EPPairer>& pairer, const platform::ErrorRef& error) = 0;
  // A resource handle whose owner is `owner`; nullptr when none can be made.
  virtual EPResourceRef pairer_newEndpointWithDelegate(const std::shared_ptr<EPPairer>& pairer,
                                                       const std::shared_ptr<EPResourceOwnerDelegate>& owner) = 0;
  virtual bool implements_pairerDidBeginToPair() const { return false; }
  virtual void pairerDidBeginToPair(const std::shared_ptr<EPPairer>& pairer) {}
};

class EPPairerList : public std::enable_shared_from_this<EPPairerList> {
 public:
  EPPairerList();  // use initWithDeviceInfo_withDelegate
  static std::shared_ptr<EPPairerList> initWithDeviceInfo_withDelegate(const std::shared_ptr<EPDeviceInfo>& info,
                                                                       const std::shared_ptr<EPDevice>& device);

  // nullptr when the info's device is gone or a pairer is alive.
  std::shared_ptr<EPPairer> newPairerWithDelegate_withParameters(const std::shared_ptr<EPPairerDelegate>& delegate,
                                                                 const std::optional<platform::Value::Dictionary>& parameters);
  void update();
  void removePairer(const EPPairer* pairer);
  void reset();

  bool hasPairer() const { return !_pairer.expired(); }
  std::shared_ptr<EPPairer> pairer() const { return _pairer.lock(); }
  const std::shared_ptr<EPDeviceInfo>& info() const { return _info; }
  std::shared_ptr<EPDevice> delegate() const { return _delegate.lock(); }
  const std::shared_ptr<EPDevice>& strongDelegate() const { return _strongDelegate; }

  // Relayed to the pairer, whatever the first argument.
  EPResourceRef pairer_newEndpointWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  void pairer_requestWithType_passkey(int32_t type, std::optional<uint32_t> passkey);
  void pairerDidBeginToPair();
  void pairer_completedWithError(const platform::ErrorRef& error);

  std::string className() const { return "EPPairerList"; }

 private:
  std::shared_ptr<EPPairerList> me;
  bool _hasPairer = false;
  std::weak_ptr<EPDevice> _delegate;
  std::shared_ptr<EPDevice> _strongDelegate;
  std::shared_ptr<EPDeviceInfo> _info;
  std::weak_ptr<EPPairer> _pairer;
  platform::SequenceChecker _sequence;
};

class EPPairer : public EPResourceOwnerDelegate, public std::enable_shared_from_this<EPPairer> {
 public:
  static std::shared_ptr<EPPairer> initWithDevice_withDelegate_pairerList(const std::shared_ptr<EPDevice>& device,
                                                                          const std::shared_ptr<EPPairerDelegate>& delegate,
                                                                          const std::shared_ptr<EPPairerList>& list);
  ~EPPairer() override;

  // The answer to the platform's pairing request, sent once the attempt is ready for it.
  void respondWithType_accept_data(int32_t type, bool accept, const platform::Value::Dictionary& data);
  void update();
  void reset() { _shouldRespond = false; }
  // Abandons the attempt (nullptr: as a success).
  void invalidateWithError(const platform::ErrorRef& error);

  const std::shared_ptr<EPDevice>& device() const { return _device; }
  const std::shared_ptr<EPPairerDelegate>& delegate() const { return _delegate; }
  const std::shared_ptr<EPPairingAgent>& agent() const { return _agent; }
  int64_t btPairingRetryCount() const { return _btPairingRetryCount; }
  void setBtPairingRetryCount(int64_t count) { _btPairingRetryCount = count; }

  // Relayed to the delegate by the list; the delegate hears this pairer as the first argument.
  EPResourceRef pairer_newEndpointWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  void pairer_requestWithType_passkey(int32_t type, std::optional<uint32_t> passkey);
  void pairer_completedWithError(const platform::ErrorRef& error);
  void pairerDidBeginToPair();

  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  std::string className() const override { return "EPPairer"; }
  std::string description() const;

  EPPairer();  // use initWithDevice_withDelegate_pairerList

 private:
  std::shared_ptr<EPPairingAgent> _agent;
  bool _shouldRespond = false;
  int32_t _type = 0;
  bool _accept = false;
  platform::Value::Dictionary _data;
  std::shared_ptr<EPDevice> _device;
  std::shared_ptr<EPPairerDelegate> _delegate;
  std::shared_ptr<EPPairerList> _pairerList;
  int64_t _btPairingRetryCount = 0;
  platform::SequenceChecker _sequence;
};
