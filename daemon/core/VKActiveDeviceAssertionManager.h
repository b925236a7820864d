#pragma once

// Switch assertions pin the active paired device: while one is held an unforced switch
// to another device is refused. All assertions are for one pairing ID at a time; the
// state (any held or none) is published as a named notification with state, the daemon
// is kept alive while one is held, and 1200 s after the latest take every assertion goes.
//
// Confined to the main queue: every operation, the expiry timer and the observer calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/persistent_timer.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/uuid.h"

class VKOSTransaction;

class VKActiveDeviceAssertionManagerObserver {
 public:
  virtual ~VKActiveDeviceAssertionManagerObserver() = default;
  // After the first take and after the last release; on the main queue.
  virtual void activeDeviceAssertionManagerChangedState() = 0;
};

class VKActiveDeviceAssertionManager {
 public:
  static constexpr double kAssertionTimeout = 1200;
  static constexpr const char* kTimerServiceIdentifier = "com.orvix.veskregistry.switchassertion";
  static constexpr const char* kTransactionName = "ActiveDeviceAssertion";

  // The process's manager: the process entry makes it and installs it here (no default: a
  // missing one is a wiring fault).
  static platform::Slot<VKActiveDeviceAssertionManager>& slot();
  static std::shared_ptr<VKActiveDeviceAssertionManager> sharedInstance() { return slot().required(); }
  // A manager of its own (the process uses the shared one).
  static std::shared_ptr<VKActiveDeviceAssertionManager> create();
  ~VKActiveDeviceAssertionManager();
  VKActiveDeviceAssertionManager(const VKActiveDeviceAssertionManager&) = delete;
  VKActiveDeviceAssertionManager& operator=(const VKActiveDeviceAssertionManager&) = delete;

  bool hasActiveAssertion() const;
  // nullopt when assertions for another pairing ID are held (two absent IDs are equal).
  std::optional<std::string> takeAssertionForPairingID_requestorPID_processName(
      const std::optional<platform::UUID>& pairingID, int32_t requestorPID, const std::string& processName);
  void releaseAssertionWithIdentifier(const std::string& identifier);
  void releaseAllAssertions();
  std::vector<std::string> activeAssertions() const;
  void switchAssertionTimeout(platform::PersistentTimer& timer);

  void addObserver(const std::shared_ptr<VKActiveDeviceAssertionManagerObserver>& observer);
  void removeObserver(const std::shared_ptr<VKActiveDeviceAssertionManagerObserver>& observer);
  void updateTokenValue();
  void notifyObserversStateChanged();

  int32_t notifyToken() const { return _notifyToken; }
  const std::optional<std::set<std::string>>& outstandingAssertions() const { return _outstandingAssertions; }
  const std::optional<platform::UUID>& assertedPairingID() const { return _assertedPairingID; }
  const std::shared_ptr<VKOSTransaction>& assertionTransaction() const { return _assertionTransaction; }
  const platform::PersistentTimerRef& assertionExpiryTimer() const { return _assertionExpiryTimer; }

  std::string className() const { return "VKActiveDeviceAssertionManager"; }

 private:
  VKActiveDeviceAssertionManager();
  void init();

  std::weak_ptr<VKActiveDeviceAssertionManager> _self;
  std::vector<std::weak_ptr<VKActiveDeviceAssertionManagerObserver>> _observers;
  int32_t _notifyToken = -1;
  std::optional<std::set<std::string>> _outstandingAssertions;
  std::optional<platform::UUID> _assertedPairingID;
  std::shared_ptr<VKOSTransaction> _assertionTransaction;
  platform::PersistentTimerRef _assertionExpiryTimer;
};
