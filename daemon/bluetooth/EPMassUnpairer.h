#pragma once

// A one-shot job that removes Bluetooth LE pairings: every peer the platform reports paired,
// or only those of a given set. It waits for the pairing agent, asks it to unpair each
// selected peer, collects the confirmations and reports the confirmed identifiers, giving up
// on missing confirmations after 2 s. It keeps itself alive until it has reported.
// Lives on the factory queue, checked at each entry.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPPairingAgentManager.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/timer.h"
#include "platform/runtime/uuid.h"

class EPMassUnpairer;

class EPMassUnpairerDelegate {
 public:
  virtual ~EPMassUnpairerDelegate() = default;
  virtual std::string className() const = 0;
  virtual void unpairer_didFinishUnpairingDevices(const std::shared_ptr<EPMassUnpairer>& unpairer,
                                                  const std::set<platform::UUID>& devices) = 0;
  virtual bool implements_unpairerBluetoothMayHaveFailed() const { return false; }
  virtual void unpairerBluetoothMayHaveFailed(const std::shared_ptr<EPMassUnpairer>& unpairer) {}
  virtual bool implements_unpairerDidUnpairAllClassicDevices() const { return false; }
  virtual void unpairerDidUnpairAllClassicDevices(const std::shared_ptr<EPMassUnpairer>& unpairer) {}
};

class EPMassUnpairer : public EPResourceOwnerDelegate,
                       public platform::bluetooth::PairingAgentDelegate,
                       public std::enable_shared_from_this<EPMassUnpairer> {
 public:
  static constexpr double kGiveUpSeconds = 2.0;

  // A missing selection unpairs every paired peer. Must run on the factory queue.
  static std::shared_ptr<EPMassUnpairer> initWithDelegate_UUIDs(const std::shared_ptr<EPMassUnpairerDelegate>& delegate,
                                                                std::optional<std::set<platform::UUID>> uuids);
  EPMassUnpairer(const std::shared_ptr<EPMassUnpairerDelegate>& delegate,
                 std::optional<std::set<platform::UUID>> uuids);  // use the init
  ~EPMassUnpairer() override;

  void update();
  bool finished() const { return _agent == nullptr; }
  const std::optional<std::set<platform::UUID>>& requestedUUIDs() const { return _requestedUUIDs; }
  void setTimerDuration_withBlock(double seconds, platform::Block block);

  std::string className() const override { return "EPMassUnpairer"; }

  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void pairingAgentPeerDidUnpair(const platform::bluetooth::PairingAgentRef& agent,
                                 const platform::bluetooth::PeerRef& peer) override;

 private:
  void giveUp();

  std::shared_ptr<EPPairingAgent> _agent;
  std::set<platform::UUID> _devicesUnpaired;
  std::vector<platform::bluetooth::PeerRef> _peersToUnpair;
  bool _unpairing = false;
  bool _finishedUnpairing = false;
  std::weak_ptr<EPMassUnpairerDelegate> _delegate;
  platform::DispatchTimerRef _currentTimer;
  std::shared_ptr<EPMassUnpairer> me;
  std::optional<std::set<platform::UUID>> _requestedUUIDs;
  platform::SequenceChecker _sequence;
};
