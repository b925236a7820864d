#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/foundation/VKOSTransaction.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/power/power.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/uuid.h"

struct VKPowerAssertionActivityInfo {
  platform::UUID uuid;
  std::string name;
};

// The daemon's one idle-sleep assertion. It is held while every name of at least one
// registered activity group has a live activity, and for at most one lockout interval
// per stretch: after that it stays released until no group is complete any more.
// Its state lives on its private queue; the public entries may be called from any thread
// and hop there.
class VKPowerAssertion : public std::enable_shared_from_this<VKPowerAssertion> {
 public:
  static constexpr double kAssertionTimeoutSeconds = 480;
  // Shorter than the assertion's own timeout, so the daemon lets go before the platform
  // has to take it away.
  static constexpr double kLockoutIntervalSeconds = 456;

  // The process's one, made by the process entry (a test installs its own); none stops
  // the process with the slot's name.
  static std::shared_ptr<VKPowerAssertion> sharedInstance();
  static platform::Slot<VKPowerAssertion>& slot();

  // Asynchronous. A group is considered at the next activity change, not now.
  void addActivityGroup(const std::set<std::string>& names);
  // Synchronous on the private queue; must not be called from it.
  platform::UUID addActivityWithName(const std::string& name);
  // Asynchronous; a nil UUID is ignored.
  void removeActivityWithUUID(const platform::UUID& uuid);
  // Asynchronous.
  void renameAssertionWithSuffix(const std::string& suffix);

  platform::power::AssertionID takeAssertionWithSuffix(const std::optional<std::string>& suffix);
  void releaseAssertion(platform::power::AssertionID identifier);

  // Reads for tests and diagnostics, each answered on the private queue.
  platform::power::AssertionID currentAssertion() const;
  std::optional<std::string> currentAssertionSuffix() const;
  bool holdsTransaction() const;
  bool hasLockoutTimer() const;
  bool lockoutTimerDidTimeOut() const;

  std::string className() const { return "VKPowerAssertion"; }
  std::string description() const;

  explicit VKPowerAssertion(std::shared_ptr<platform::power::PowerAssertionService> powerAssertions);
  VKPowerAssertion(const VKPowerAssertion&) = delete;
  VKPowerAssertion& operator=(const VKPowerAssertion&) = delete;

 private:
  // These run on queue_, and check it.
  bool containsProcessGroup() const;
  void addActivity(const std::string& name, const platform::UUID& uuid);
  void takeAssertion();
  void releaseAssertion();
  void _powerAssertionLockoutTimeout(platform::PersistentTimer& timer);
  void lockoutTimerFired(const platform::PersistentTimer* fired);
  void dumpProcesses_isAdded(const platform::UUID& uuid, bool isAdded) const;
  void createLockoutTimer();

  const std::shared_ptr<platform::power::PowerAssertionService> powerAssertions_;
  std::map<platform::UUID, VKPowerAssertionActivityInfo> liveActivityInfos_;
  std::map<std::string, int> liveActivities_;
  std::vector<std::set<std::string>> activityGroups_;
  platform::DispatchQueueRef queue_;
  platform::SequenceChecker sequence_;
  std::shared_ptr<VKOSTransaction> transaction_;
  platform::power::AssertionID assertion_ = platform::power::kNullAssertionID;
  std::optional<std::string> assertionSuffix_;
  platform::PersistentTimerRef assertionLockoutTimer_;
  bool assertionLockoutTimerDidTimeOut_ = false;
};

// A live activity of the process's power assertion for as long as the token lives.
class VKPowerAssertionActivity {
 public:
  // nullptr when the activity could not be added.
  static std::shared_ptr<VKPowerAssertionActivity> activityWithName(const std::string& name);
  static std::shared_ptr<VKPowerAssertionActivity> activityWithName(const std::shared_ptr<VKPowerAssertion>& holder,
                                                                    const std::string& name);
  static void addActivityGroup(const std::set<std::string>& names);
  static void renameAssertionWithSuffix(const std::string& suffix);

  ~VKPowerAssertionActivity();
  VKPowerAssertionActivity(const VKPowerAssertionActivity&) = delete;
  VKPowerAssertionActivity& operator=(const VKPowerAssertionActivity&) = delete;

  const platform::UUID& uuid() const { return uuid_; }
  std::string className() const { return "VKPowerAssertionActivity"; }
  std::string description() const;

 private:
  VKPowerAssertionActivity(std::shared_ptr<VKPowerAssertion> holder, platform::UUID uuid)
      : holder_(std::move(holder)), uuid_(uuid) {}
  // Its own holder, not the one in force when it ends: a token may outlive a test's holder
  // or be let go after the slot was emptied.
  std::shared_ptr<VKPowerAssertion> holder_;
  platform::UUID uuid_;
};
