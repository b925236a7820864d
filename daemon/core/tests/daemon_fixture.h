#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/VKActiveDeviceAssertionManager.h"
#include "daemon/core/VKDaemonFacilities.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKTermsAcknowledgementRegistryService.h"
#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/testing/FakeRootHelper.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/testing/StateMachineTestObjects.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/bluetooth/sim/air.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/deviceerase/deviceerase.h"
#include "platform/files/files.h"
#include "platform/keybag/keybag.h"
#include "platform/mxr/mxr.h"
#include "platform/mxr/sim/phone.h"
#include "platform/notify/notify.h"
#include "platform/runtime/archive.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

// Lets a test put a collaborator or a fact in the daemon's private fields, as the daemon's
// own work would have.
class VKPairingDaemonTestHook {
 public:
  explicit VKPairingDaemonTestHook(VKPairingDaemon& daemon) : daemon_(daemon) {}
  // A simulation the test put in force after the daemon was made.
  VKCoreFacilities& coreFacilities() { return daemon_._facilities.core; }
  std::shared_ptr<VKRootCommander>& rootCommander() { return daemon_._rootCommander; }
  std::shared_ptr<VKConnectivityPublisher>& connectivityPublisher() { return daemon_._connectivityPublisher; }
  std::shared_ptr<VKLocalPropertyMonitor>& localProperties() { return daemon_._localProperties; }
  platform::bluetooth::PeripheralManagerRef& peripheral() { return daemon_._peripheral; }
  std::shared_ptr<VKRemoteObjectClassD>& mxrService() { return daemon_._mxrService; }
  std::shared_ptr<VKRemoteObjectClassA>& mxrServiceClassA() { return daemon_._mxrServiceClassA; }
  std::shared_ptr<VKRemoteObjectClassC>& mxrServiceClassC() { return daemon_._mxrServiceClassC; }
  std::shared_ptr<VKRemoteObjectCloud>& mxrServiceCloud() { return daemon_._mxrServiceCloud; }
  bool& initRemoteProperties() { return daemon_._initRemoteProperties; }
  bool& bluetoothIsScanning() { return daemon_._bluetoothIsScanning; }
  VKPairingDaemon::PeerMap& pairingIDToBluetoothPeer() { return daemon_._pairingIDToBluetoothPeer; }
  std::set<std::string>& bluetoothDiscoveryEventDedupe() { return daemon_._bluetoothDiscoveryEventDedupe; }
  VKPairingDaemon::StatusCodeVote& pairingStatusCodeVote() { return daemon_._pairingStatusCodeVote; }
  VKPairingDaemon::StatusCodeVote& recoveryStatusCodeVote() { return daemon_._recoveryStatusCodeVote; }
  VKPairingDaemon::Transaction& notIdleTransaction() { return daemon_._notIdleTransaction; }
  VKPairingDaemon::Transaction& pairingTransaction() { return daemon_._pairingTransaction; }
  VKPairingDaemon::Transaction& switchingTransaction() { return daemon_._switchingTransaction; }
  bool& nothingNeedsToBeUnpaired() { return daemon_._nothingNeedsToBeUnpaired; }
  bool& isDeviceUnlocked() { return daemon_._isDeviceUnlocked; }
  bool& delayPairingRequestQueueSuspended() { return daemon_._delayPairingRequestQueueSuspended; }
  uint32_t& pairingAttemptCounter() { return daemon_._pairingAttemptCounter; }

 private:
  VKPairingDaemon& daemon_;
};

namespace daemon_test {

using platform::UUID;
using platform::Value;

// The last line of a launch: the daemon has settled.
inline constexpr char kSettledLine[] = "onIdleSettleStateAfterDeterminingIfWeAreSyncing: Updating DovraSyncNotifier";

// The erase messages the simulated facility was asked for, in order.
inline std::vector<std::string> erasedMessages(const platform::deviceerase::sim::SimulatedDeviceErase& erase) {
  std::vector<std::string> messages;
  for (const auto& options : erase.obliterations())
    messages.push_back(*options.at(Value("ObliterationMessage")).asString());
  return messages;
}

// UUIDs in collection order.
const UUID kWatchA = *UUID::fromString("11111111-0000-0000-0000-000000000000");
const UUID kWatchB = *UUID::fromString("22222222-0000-0000-0000-000000000000");
const UUID kWatchC = *UUID::fromString("33333333-0000-0000-0000-000000000000");
const UUID kWatchD = *UUID::fromString("44444444-0000-0000-0000-000000000000");
const UUID kWatchE = *UUID::fromString("55555555-0000-0000-0000-000000000000");
// Phones' Bluetooth identifiers.
const UUID kPhoneBT = *UUID::fromString("AAAAAAAA-0000-0000-0000-000000000001");
const UUID kOtherPhoneBT = *UUID::fromString("BBBBBBBB-0000-0000-0000-000000000002");

inline constexpr char kUndoStepClass[] = "VKRecoveryStepBackup";

// What a test's daemon is handed: the simulations the test has put in force by then (the
// host's stand-ins for the rest), checked whole as the process entry checks them.
inline VKDaemonFacilities daemonFacilities() {
  VKDaemonFacilities facilities = VKDaemonFacilities::inForce();
  facilities.requireAll();
  return facilities;
}

// The daemon's process-wide objects, which the process entry makes: each test makes its own,
// after its directories and simulations are in place, and they go with it.
class ProcessObjects {
 public:
  explicit ProcessObjects(const VKDaemonFacilities& facilities)
      : assertions_(VKActiveDeviceAssertionManager::slot(), VKActiveDeviceAssertionManager::create()),
        terms_(VKTermsAcknowledgementRegistryService::slot(),
               VKTermsAcknowledgementRegistryService::create(VKQueue::registryDaemonQueue()->queue(),
                                                             facilities.core.keyBag,
                                                             facilities.core.deviceAttributes,
                                                             facilities.core.entitlements)) {}

 private:
  platform::Slot<VKActiveDeviceAssertionManager>::Override assertions_;
  platform::Slot<VKTermsAcknowledgementRegistryService>::Override terms_;
};


// An undo step under a name a recovery file may hold; it never runs here.
class UndoStep : public VKRecoveryStep {
 public:
  std::string className() const override { return kUndoStepClass; }
  bool isEqual(const VKRecoveryStep& other) const override { return other.className() == className(); }
  void encodeWithCoder(platform::KeyedArchiver&) const override {}
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver&) {
    return std::make_shared<UndoStep>();
  }
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) override { return 0; }
};

// The daemon with the unpair engine replaced by a record of what it was asked.
class RecordingDaemon : public VKPairingDaemon {
 public:
  explicit RecordingDaemon(const VKDaemonFacilities& facilities = daemonFacilities(),
                           const VKFoundationProcessObjects& processObjects = {})
      : VKPairingDaemon(facilities, processObjects) {}
  static std::shared_ptr<RecordingDaemon> make() {
    std::shared_ptr<RecordingDaemon> daemon(new RecordingDaemon());
    daemon->init();
    return daemon;
  }
  static std::shared_ptr<RecordingDaemon> makeWithStartUpChain() {
    std::shared_ptr<RecordingDaemon> daemon(new RecordingDaemon());
    daemon->init(true);
    return daemon;
  }
  void unpairDeviceIDs_because_later_withCompletion(const std::vector<UUID>& ids, uint32_t reason, bool later,
                                                    Completion completion) override {
    unpairRequests.push_back({ids, reason, later});
    if (completion) completion();
  }
  // The need question answers NO and a pass finds nothing to do, as on a daemon where
  // nothing is due.
  void getNeedToUnpairADeviceWithCompletion(BoolCompletion completion) override {
    ++needQuestions;
    VKQueue::registryDaemonQueue()->dispatchAsync([completion] {
      if (completion) completion(false);
    });
  }
  bool unpairIfNeededWithBlock(Completion block) override {
    ++unpairPasses;
    if (block) VKQueue::registryDaemonQueue()->dispatchAsync(block);
    return false;
  }
  size_t needQuestions = 0;
  size_t unpairPasses = 0;
  struct UnpairRequest {
    std::vector<UUID> ids;
    uint32_t reason;
    bool later;
  };
  std::vector<UnpairRequest> unpairRequests;
};

inline VKDevice::Properties record(bool paired, bool active = false, bool archived = false) {
  return {{VKDevicePropertyIsPaired, Value(paired)},
          {VKDevicePropertyIsActive, Value(active)},
          {VKDevicePropertyIsArchived, Value(archived)}};
}

using Records = std::vector<std::pair<UUID, VKDevice::Properties>>;

// The diff that sets every given property of every given record.
inline VKDeviceCollectionDiff diffSetting(const Records& records) {
  std::map<UUID, VKDeviceDiffType> diffs;
  for (const auto& [id, properties] : records) {
    VKDevicePropertyDiffs change;
    for (const auto& [key, value] : properties) change.emplace(key, VKDevicePropertyDiffType::set(value));
    diffs.emplace(id, VKDeviceDiffType::update(std::move(change)));
  }
  return VKDeviceCollectionDiff(diffs);
}

// Queues that diff as one registry write of the daemon.
inline void writeRecords(VKPairingDaemon& daemon, const Records& records) {
  auto diff = diffSetting(records);
  daemon.grabRegistryWithWriteBlockAsync([diff](const auto& collection, const auto&) {
    collection->applyDiff(diff);
    return std::nullopt;
  });
}

// The active slot as a previous run saved it: a machine in `state` for `deviceID`, and a
// recovery file holding `steps`.
inline void writeSavedActiveSlot(const std::string& state, const UUID& deviceID,
                                 const std::vector<std::shared_ptr<VKRecoveryStep>>& steps) {
  auto machine = VKStateMachine::create();
  machine->state()->setCurrentStateName(state);
  machine->state()->setDeviceID(deviceID);
  ASSERT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(std::nullopt, machine));
  auto manager = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(std::nullopt), deviceID, "test",
      VKStateMachineFacilities::inForce());
  for (const auto& step : steps) manager->addRecoveryStep(step);
  ASSERT_TRUE(manager->writeRecoveryDatabase());
}

struct StatusCodeVoteHolder {
  std::shared_ptr<EPVeskRegistryStatusCodeVote> vote;
};

// A daemon's test on virtual time over a simulated radio and a simulated privileged helper:
// the directories, the daemon's process objects, the radio and the accounts manager are this
// test's own, so nothing one test leaves there (a pending sign-out, a killer that records into
// a finished test, a switch assertion) reaches the next. The test makes daemon_ (with its
// start-up chain or without); the fixture ends it.
template <typename Daemon>
class StartUpChainFixture : public ::testing::Test {
 protected:
  StartUpChainFixture() {
    temp_.usePlatformDirectories();
    platform::notify::testing::reset();
    // What the test reads from disk decodes as the daemon reads it.
    VKPairingDaemon::installProcessServices();
    platform::ClassTable::shared().registerClass({kUndoStepClass, &UndoStep::decode});
    // Made here, not first inside a test's block while the chain runs.
    VKQueue::qlnPairingQueue();
    helper_ = FakeRootHelper::create();
    helper_->publishLocally();
    VKAccountsManager::sharedInstance()->setProcessKiller([this](const std::string& name) { killed_.push_back(name); });
    processObjects_.emplace(daemonFacilities());
  }
  ~StartUpChainFixture() override {
    releaseDaemon();
    helper_.reset();
    env_.runUntilIdle();
    setStoreMode(false);
  }

  // Ends the daemon as the end of a test does: its machine invalidated, the switch assertions
  // released. A fixture whose own members the daemon uses calls it first in its destructor.
  void releaseDaemon() {
    if (!daemon_) return;
    onDaemon([this] {
      if (daemon_->activeMachine()) daemon_->activeMachine()->invalidate();
    });
    VKQueue::mainQueue()->dispatchAsync([] { VKActiveDeviceAssertionManager::sharedInstance()->releaseAllAssertions(); });
    daemon_.reset();
    env_.runUntilIdle();
  }

  static void setStoreMode(bool on) {
    auto prefs = VKPreferences::initWithDomain(VKPairingDaemon::kPreferencesDomain);
    prefs->setObject_forKeyedSubscript(Value(on), VKPairingDaemon::kStoreModeKey);
    prefs->synchronize();
    // The write and the save are posted on the preferences' own queue; a read there waits for
    // both, so the daemon's next look at the store sees the mode.
    prefs->objectForKeyedSubscript(VKPairingDaemon::kStoreModeKey);
  }

  // Runs the block on the registry daemon queue, as all daemon work runs, and settles.
  void onDaemon(std::function<void()> block) {
    VKQueue::registryDaemonQueue()->dispatchAsync(std::move(block));
    env_.runUntilIdle();
  }
  VKPairingDaemonTestHook hook() { return VKPairingDaemonTestHook(*daemon_); }

  void addRecords(const std::vector<std::pair<UUID, VKDevice::Properties>>& records) {
    writeRecords(*daemon_, records);
    env_.runUntilIdle();
  }

  std::vector<UUID> registryIDs() { return daemon_->collection()->pairingIDs(); }

  static VKStateMachineRef machineIn(const std::string& stateName, const std::optional<UUID>& deviceID) {
    auto machine = VKStateMachine::create();
    machine->state()->setCurrentStateName(stateName);
    machine->state()->setDeviceID(deviceID);
    return machine;
  }

  static VKRecoveryManagerRef managerFor(const std::optional<UUID>& deviceID, bool withSteps) {
    auto manager = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
        VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(deviceID), deviceID, "test",
        VKStateMachineFacilities::inForce());
    if (withSteps) manager->addRecoveryStep(std::make_shared<UndoStep>());
    manager->writeRecoveryDatabase();
    return manager;
  }

  // A device resting on disk as a paired slot.
  void storePairedSlot(const UUID& id, bool withSteps) {
    ASSERT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(id, machineIn("paired", id)));
    managerFor(id, withSteps);
  }

  void makeActive(const VKStateMachineRef& machine, const VKRecoveryManagerRef& manager) {
    onDaemon([&] { daemon_->_switchToStateMachine_andRecoveryManager_withBlock(machine, manager, nullptr); });
  }

  // The device's paired slot made the active one, its recovery manager holding `steps`, on
  // disk as well when `written`.
  VKRecoveryManagerRef activatePairedSlot(const UUID& id, const std::vector<std::shared_ptr<VKRecoveryStep>>& steps,
                                          bool written = false) {
    auto manager = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
        VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(std::nullopt), id, "test",
        VKStateMachineFacilities::inForce());
    for (const auto& step : steps) manager->addRecoveryStep(step);
    if (written) manager->writeRecoveryDatabase();
    makeActive(machineIn("paired", id), manager);
    return manager;
  }

  static bool machineFileExists(const std::optional<UUID>& id) {
    return platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(id));
  }
  static bool recoveryFileExists(const std::optional<UUID>& id) {
    return platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(id));
  }

  platform::testing::TaskEnvironment env_;
  StateMachineTestObjects stateMachine_;
  platform::testing::TempDir temp_;
  platform::testing::LogCapture logs_;
  std::shared_ptr<platform::bluetooth::sim::Air> air_ = platform::bluetooth::sim::Air::create();
  platform::Slot<platform::bluetooth::Stack>::Override stack_{platform::bluetooth::Stack::slot(), air_};
  std::shared_ptr<FakeRootHelper> helper_;
  std::vector<std::string> killed_;
  std::optional<ProcessObjects> processObjects_;
  std::shared_ptr<Daemon> daemon_;
};

// The recording daemon without its start-up chain, with the simulated messaging phone.
class DaemonTest : public StartUpChainFixture<RecordingDaemon> {
 protected:
  DaemonTest() {
    daemon_ = RecordingDaemon::make();
    env_.runUntilIdle();
  }
  ~DaemonTest() override { releaseDaemon(); }

  std::shared_ptr<platform::mxr::sim::Phone> phone_ = platform::mxr::sim::Phone::create();
};

}  // namespace daemon_test
