/*
 * Exercises VKDataFileHelpers on real files in a temporary directory: the import of legacy device
 * files into the device history, the state machine files kept per pairing, and the recovery
 * manager's migration. The import tests archive a legacy file, run the helper, then read the
 * results back through the unarchiving functions and check whether the legacy file is gone. The
 * remaining tests save, flush, replace or delete state machine files, or call the recovery manager
 * step directly. Captured log lines tell apart failures that return the same false, and they
 * accumulate through a test unless it clears them.
 */
#include "daemon/foundation/VKDataFileHelpers.h"

#include <gtest/gtest.h>

#include <functional>

#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/testing/FakeStateMachineServices.h"
#include "framework/veskregistry/VKDataFileHistoryHelpers.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/files/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::UUID;
using platform::Value;

// Not an ordinary device property: the import treats it as secure.
constexpr const char* kSecretKey = "VKDevicePropertyTestSecret";

class DataFilesTest : public ::testing::Test {
 protected:
  // The directories are redirected first, and legacyPath is computed here instead of in its
  // initializer, so that it is asked for only after that. The classes are registered before a test
  // archives or reads any of them.
  DataFilesTest() {
    dir.usePlatformDirectories();
    registerFakeStateMachineClass();
    VKRegisterLegacyDataFileClasses();
    legacyPath = VKDataFilePaths::_pathToDevicePropertiesFile();
  }

  // Carries one ordinary property and one secret, so a test can follow both through an import.
  // Without a pairing ID the property is left out altogether and the device is built with a
  // default UUID.
  std::shared_ptr<VKDaemonDevice> legacyDevice(std::optional<UUID> pairingID) {
    VKDevice::Properties properties{{VKDevicePropertyName, Value("Old Watch")}, {kSecretKey, Value("hush")}};
    if (pairingID) properties[VKDevicePropertyPairingID] = Value(*pairingID);
    return std::make_shared<VKDaemonDevice>(pairingID.value_or(UUID()), properties);
  }
  template <typename T>
  void write(const std::string& path, const T& file) {
    // Archives a copy of the caller's file. A failed ASSERT leaves only this helper, and the
    // calling test continues.
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(std::make_shared<T>(file));
    ASSERT_TRUE(data);
    ASSERT_TRUE(platform::files::writeFileAtomically(path, *data));
  }
  VKDataFile legacyFile(std::optional<UUID> pairingID, bool withStateMachine = true) {
    VKDataFile file;
    file.bornOn = platform::Date(1000);
    // Legacy files key their devices by Bluetooth ID; the pairing ID, if there is one, is just a
    // property of the device. The imported history is looked up by pairing ID instead.
    file.pairedDevices[bluetoothID] = legacyDevice(pairingID);
    if (withStateMachine) {
      auto machine = std::make_shared<FakeStateMachine>();
      machine->tag = "legacy";
      file.stateMachine = machine;
    }
    return file;
  }
  platform::testing::TaskEnvironment env;
  platform::testing::TempDir dir;
  platform::testing::LogCapture logs;
  RecordingRecoveryManagerLoader loader;
  const VKFoundationFacilities facilities = VKFoundationFacilities::inForce();
  UUID bluetoothID = UUID::random();
  UUID pairingID = UUID::random();
  std::string legacyPath;
};

TEST_F(DataFilesTest, WithoutLegacyFilesNothingHappens) {
  // Having nothing to import counts as success, for the ordinary and the secure import alike.
  EXPECT_TRUE(VKDataFileHelpers::migrateFromPreQuickSwitch(loader.loader(), facilities));
  VKDeviceCollectionHistory history;
  VKSecureDevicePropertyStore store;
  EXPECT_TRUE(VKDataFileHelpers::migrateFromPreQuickSwitchSecure_withSecureProperties(history, store));
  EXPECT_FALSE(VKDataFileHelpers::isWaitingForSecureMigration());
  // The state directory is still empty, so a run without legacy files does not write even an empty
  // history.
  EXPECT_EQ(platform::files::listDirectory(dir.stateDirectory()), std::vector<std::string>{});
}

TEST_F(DataFilesTest, ALegacyWatchIsImportedActiveWithItsStateMachineAndRecoveryManager) {
  loader.manager = std::make_shared<FakeRecoveryManager>();
  // Without this the manager would be left alone, and migratedWith and stepsPath would stay unset.
  loader.manager->needsMigration = true;
  // The file's monitor is rebuilt with the facilities the import is handed.
  auto file = legacyFile(pairingID);
  file.localPropertyMonitor = VKLocalPropertyMonitor::create(facilities);
  write(legacyPath, file);

  EXPECT_TRUE(VKDataFileHelpers::migrateFromPreQuickSwitch(loader.loader(), facilities));
  // Removing the legacy file marks the import as done; the repeated call at the end of the test
  // relies on it.
  EXPECT_FALSE(platform::files::fileExists(legacyPath));
  EXPECT_TRUE(logs.contains("Data migrator ran with success=YES"));
  // The message belongs to kSecretKey: this import is handed no secure store, so the value is
  // dropped instead of entering the history.
  EXPECT_TRUE(logs.contains("Dropping unexpected secure property"));

  auto history = VKDataFileHistoryHelpers::unarchiveDeviceHistory();
  ASSERT_TRUE(history);
  auto device = history->deviceCollection()->objectForKeyedSubscript(pairingID);
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->isActive());
  EXPECT_EQ(*device->valueForProperty(VKDevicePropertyName), Value("Old Watch"));
  EXPECT_FALSE(device->valueForProperty(kSecretKey)) << "no secure store during the first import";

  // The one legacy state machine must be readable from two slots, the pairing's own and the active
  // one, which is addressed by no pairing ID. The device ID comes from the import, since
  // legacyFile() sets only the tag.
  for (const auto& slot : {std::optional<UUID>(pairingID), std::optional<UUID>()}) {
    auto machine = std::dynamic_pointer_cast<FakeStateMachine>(VKDataFileHelpers::unarchiveStateMachine(slot));
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->tag, "legacy");
    EXPECT_EQ(machine->machineState()->deviceID(), pairingID);
  }

  // The manager is loaded once, from the recovery state file's path, on behalf of the imported
  // pairing.
  ASSERT_EQ(loader.requests().size(), 1u);
  EXPECT_EQ(loader.requests()[0].statePath, VKDataFilePaths::_pathToRecoveryStateFile());
  EXPECT_EQ(loader.requests()[0].deviceID, pairingID);
  EXPECT_EQ(loader.requests()[0].reasons, "Migrating manager from pre-quickswitch");
  // The Bluetooth ID is the key the device had in the legacy file, while the path for the steps is
  // derived from the pairing ID.
  EXPECT_EQ(loader.manager->migratedWith, bluetoothID);
  EXPECT_EQ(loader.manager->stepsPath, VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(pairingID));

  EXPECT_TRUE(VKDataFileHelpers::migrateFromPreQuickSwitch(loader.loader(), facilities)) << "nothing left to do";
  // The count is still 1, so the second run did not load the recovery manager again.
  EXPECT_EQ(loader.requests().size(), 1u);
}

TEST_F(DataFilesTest, AWatchWithoutPairingIDLeavesAnEmptyHistory) {
  // The history is keyed by pairing ID, so this device has no place in it. The import still
  // succeeds, removes the legacy file and writes a history that can be read but holds no device,
  // and no recovery manager is requested.
  write(legacyPath, legacyFile(std::nullopt));
  EXPECT_TRUE(VKDataFileHelpers::migrateFromPreQuickSwitch(loader.loader(), facilities));
  EXPECT_FALSE(platform::files::fileExists(legacyPath));
  auto history = VKDataFileHistoryHelpers::unarchiveDeviceHistory();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->deviceCollection()->count(), 0u);
  EXPECT_TRUE(loader.requests().empty());
}

TEST_F(DataFilesTest, AFailedStepOrADamagedFileLeavesTheLegacyFileInPlace) {
  // The state machine cannot be saved: a directory stands where its file goes.
  write(legacyPath, legacyFile(pairingID));
  // Creating the child "/x" makes the state machine's own path a directory that is not empty, so a
  // file cannot be put there.
  ASSERT_TRUE(platform::files::createDirectories(
      VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(pairingID) + "/x"));
  EXPECT_FALSE(VKDataFileHelpers::migrateFromPreQuickSwitch(loader.loader(), facilities));
  EXPECT_TRUE(platform::files::fileExists(legacyPath));
  // No history exists after the failed save, and the legacy file is still there for a later run to
  // start from.
  EXPECT_FALSE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryFile()));
  EXPECT_TRUE(logs.contains("writeToFile returned \"NO\""));

  // The directory from above still blocks the state machine, so a false result alone would prove
  // little here. The "corrupt" message shows that decoding was what failed, and clearing the log
  // makes sure it came from this round.
  for (const char* damaged : {"{not an archive", "\x01\x02\x03"}) {
    logs.clear();
    ASSERT_TRUE(platform::files::writeFileAtomically(legacyPath, platform::dataFromString(damaged)));
    EXPECT_FALSE(VKDataFileHelpers::migrateFromPreQuickSwitch(loader.loader(), facilities));
    EXPECT_TRUE(logs.contains("corrupt, exception="));
    EXPECT_TRUE(platform::files::fileExists(legacyPath));
  }
  // Succeeds even with the blocking directory in place, because with an empty file there is no
  // state machine to save.
  ASSERT_TRUE(platform::files::writeFileAtomically(legacyPath, {}));
  EXPECT_TRUE(VKDataFileHelpers::migrateFromPreQuickSwitch(loader.loader(), facilities)) << "an empty file counts as none";
}

TEST_F(DataFilesTest, SecurePropertiesReachTheDevicesWhoseBluetoothIDTheLegacyFileKnows) {
  VKDeviceCollectionHistory history;
  VKSecureDevicePropertyStore store;
  UUID known = UUID::random(), discovered = UUID::random(), unknown = UUID::random();
  // Maps each pairing ID to its Bluetooth ID. The three devices differ in where the legacy file
  // lists them: among the paired, among the discovered, or nowhere.
  std::map<UUID, UUID> bluetoothOf{{UUID::random(), known}, {UUID::random(), discovered}, {UUID::random(), unknown}};
  for (const auto& [pairing, bt] : bluetoothOf) {
    SCOPED_TRACE(::testing::PrintToString(pairing));
    // The devices must be in the history with their Bluetooth identifiers before the import, which
    // adds secrets to devices already there.
    history.applyDiff(VKDeviceCollectionDiff(
        {{pairing, VKDeviceDiffType::update({{_VKDevicePropertyBluetoothIdentifier, VKDevicePropertyDiffType::set(Value(bt))}})}}));
  }
  VKSecureDataFile file;
  // Neither legacy device has a pairing ID, so the Bluetooth ID used as the key is the only link
  // to the history.
  file.pairedDevices[known] = legacyDevice(std::nullopt);
  file.discoveredDevices[discovered] = legacyDevice(std::nullopt);
  write(VKDataFilePaths::_pathToSecureDevicePropertiesFile(), file);
  // Waiting is true while the secure legacy file is there to import and false once the import has
  // succeeded.
  EXPECT_TRUE(VKDataFileHelpers::isWaitingForSecureMigration());

  EXPECT_TRUE(VKDataFileHelpers::migrateFromPreQuickSwitchSecure_withSecureProperties(history, store));
  EXPECT_FALSE(VKDataFileHelpers::isWaitingForSecureMigration());
  for (const auto& [pairing, bt] : bluetoothOf) {
    SCOPED_TRACE(::testing::PrintToString(pairing));
    auto device = history.deviceCollection()->objectForKeyedSubscript(pairing);
    const Value* secret = device->valueForProperty(kSecretKey);
    // A device the legacy file does not list gets no secret, not even a placeholder.
    if (bt == unknown) {
      EXPECT_FALSE(secret);
      continue;
    }
    ASSERT_TRUE(secret);
    EXPECT_NE(*secret, Value("hush")) << "a placeholder stands in the collection";
    // The history's value leads to the secret only through the store that was handed to the
    // import.
    EXPECT_EQ(store.resolve(*secret), Value("hush"));
  }
  auto saved = VKDataFileHistoryHelpers::unarchiveSecureProperties();
  ASSERT_TRUE(saved);
  // One secret for each of the two matched devices, kept apart although both are "hush". Their
  // names are not stored here, or there would be four values.
  EXPECT_EQ(saved->values().size(), 2u);
}

TEST_F(DataFilesTest, StateMachineFilesAreSavedLoadedAndDeletedPerPairing) {
  auto machine = std::make_shared<FakeStateMachine>();
  machine->tag = "now";
  machine->machineState()->setDeviceID(pairingID);
  EXPECT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(pairingID, machine));
  // A save under a pairing ID does not fill the active slot; the two are separate files.
  EXPECT_FALSE(VKDataFileHelpers::unarchiveStateMachine(std::nullopt)) << "the active slot has no file yet";
  EXPECT_TRUE(logs.contains("Failure loading active state machine file"));
  auto loaded = std::dynamic_pointer_cast<FakeStateMachine>(VKDataFileHelpers::unarchiveStateMachine(pairingID));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->tag, "now");

  // When archiving yields no data the save reports failure before touching the file, so the state
  // saved earlier can still be loaded.
  machine->failsToArchive = true;
  EXPECT_FALSE(VKDataFileHelpers::archiveStateMachine_withStateMachine(pairingID, machine));
  EXPECT_TRUE(logs.contains("Archiver returned \"nil\""));
  EXPECT_TRUE(VKDataFileHelpers::unarchiveStateMachine(pairingID)) << "the earlier file is untouched";

  VKDataFileHelpers::deleteStateMachine(pairingID);
  // The second call finds no file, and deleting must put up with that.
  VKDataFileHelpers::deleteStateMachine(pairingID);
  EXPECT_FALSE(VKDataFileHelpers::unarchiveStateMachine(pairingID));
}

// A save of unchanged bytes leaves the file alone, but only while it is the file this process
// saved: one another hand put in its place, or a removal, is written over again.
TEST_F(DataFilesTest, OnlyASaveOfWhatTheFileHoldsIsSkipped) {
  const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(pairingID);
  auto machine = std::make_shared<FakeStateMachine>();
  machine->tag = "saved";
  // Reads the tag back from disk. A file that is missing or does not load gives "(none)", so the
  // comparison fails cleanly instead of following a null pointer.
  const auto tagOnDisk = [&] {
    auto loaded = std::dynamic_pointer_cast<FakeStateMachine>(VKDataFileHelpers::unarchiveStateMachine(pairingID));
    return loaded ? loaded->tag : std::string("(none)");
  };
  ASSERT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(pairingID, machine, false));
  // Comparing contents could not reveal a rewrite with the same bytes; the file's identity can, as
  // an atomic write puts a new file in place.
  const auto first = platform::files::fileIdentity(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(pairingID, machine));
  EXPECT_EQ(platform::files::fileIdentity(path), first) << "the same bytes are not written again";

  // Two of the changes go straight to the file system and one through the helpers. The machine
  // stays the same throughout, so a skip based only on the bytes last saved would leave "written
  // by another hand" or no file at all.
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"replaced", [&] {
         auto other = std::make_shared<FakeStateMachine>();
         other->tag = "written by another hand";
         ASSERT_TRUE(platform::files::writeFileAtomically(path, *platform::KeyedArchiver::archivedDataWithRootObject(other)));
       }},
      {"removed", [&] { VKDataFileHelpers::deleteStateMachine(pairingID); }},
      {"removed by another hand", [&] { ASSERT_TRUE(platform::files::removeFile(path)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(pairingID, machine));
    // Also sets up the next round, which again starts from a file this process saved.
    EXPECT_EQ(tagOnDisk(), "saved");
  }
}

// The flush begun at settling stands for the one at the chain's end; begun or not, run by its
// worker yet or not, and whatever happened to the file since, the end's flush succeeds.
TEST_F(DataFilesTest, ABegunFlushIsFinishedByTheFlushThatNeedsIt) {
  // The flags place the worker's run, a newer save and a removal between the beginning of the
  // flush and the flush that finishes it.
  const struct {
    const char* name;
    bool workerRunsFirst;
    bool savedSince;
    bool removedSince;
  } cases[] = {
      {"worker not started", false, false, false},
      {"worker done", true, false, false},
      {"saved since", true, true, false},
      {"saved since, worker not started", false, true, false},
      {"removed since", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto machine = std::make_shared<FakeStateMachine>();
    machine->tag = "before";
    ASSERT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(std::nullopt, machine, false));
    VKDataFileHelpers::beginFlushStateMachine(std::nullopt);
    // Lets the begun flush run to its end. Otherwise flushStateMachine() meets one that has not
    // started.
    if (c.workerRunsFirst) env.runUntilIdle();
    if (c.savedSince) {
      // The new tag changes the bytes, so this save is not skipped as unchanged and really
      // replaces the file whose flush was begun.
      machine->tag = "after";
      ASSERT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(std::nullopt, machine, false));
    }
    if (c.removedSince) VKDataFileHelpers::deleteStateMachine(std::nullopt);
    // Expected to succeed even in the round where the file has been deleted.
    EXPECT_TRUE(VKDataFileHelpers::flushStateMachine(std::nullopt));
    // Runs whatever the worker still has queued, so nothing carries over into the next round and
    // the checks below also cover a flush that runs late.
    env.runUntilIdle();
    auto loaded = std::dynamic_pointer_cast<FakeStateMachine>(VKDataFileHelpers::unarchiveStateMachine(std::nullopt));
    if (c.removedSince) {
      EXPECT_FALSE(loaded);
    } else {
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->tag, c.savedSince ? "after" : "before");
    }
  }
  // The log is not cleared between rounds, so this covers all five of them.
  EXPECT_FALSE(logs.contains("Failure saving active state machine file"));
}

TEST_F(DataFilesTest, TheRecoveryManagerMigratesOnlyWhenItNeedsToAndHasABluetoothID) {
  auto manager = std::make_shared<FakeRecoveryManager>();
  // The step returns true in all the cases here: no manager, no need to migrate, and no Bluetooth
  // ID. None of them counts as a failure, so none would hold up an import; the migration that does
  // take place is covered by the legacy watch test above.
  EXPECT_TRUE(VKDataFileHelpers::migrateRecoveryManager_withPairingID_withBTID(nullptr, pairingID, bluetoothID));
  EXPECT_TRUE(VKDataFileHelpers::migrateRecoveryManager_withPairingID_withBTID(manager, pairingID, bluetoothID));
  EXPECT_FALSE(manager->migratedWith);
  manager->needsMigration = true;
  EXPECT_TRUE(VKDataFileHelpers::migrateRecoveryManager_withPairingID_withBTID(manager, pairingID, std::nullopt));
  EXPECT_TRUE(logs.contains("need to migrate the recovery manager, but can't because we have a nil btUUID"));
  // The missing Bluetooth ID is only logged, and the manager is not given a path for its steps.
  EXPECT_FALSE(manager->stepsPath);
}

}  // namespace
