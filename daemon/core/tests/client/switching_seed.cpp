// Lays down, for the process-level switching test, a second phone resting on disk beside
// the one the daemon paired: its registry record (paired, not active, with its Bluetooth
// identifier) written through the registry, its local pairing store, and its paired slot
// (a paired state machine and a recovery file with an undo step and the erase step) under
// its pairing ID.
// Run while the daemon is stopped.
//
//   vesk_switching_test_seed [--state-dir D] [--library-dir L] PAIRING_ID BLUETOOTH_ID NAME
//
// Exits 0 when everything was written, 1 when something was not, 2 on bad usage.

#include <cstdio>
#include <string>

#include "daemon/core/VKLocalPairingStore.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/statemachine/VKRecoveryStepDeleteAccounts.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "platform/files/paths.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vesk_switching_test_seed [--state-dir D] [--library-dir L] PAIRING_ID BLUETOOTH_ID NAME\n");
  return 2;
}

int failed(const char* what) {
  std::fprintf(stderr, "vesk_switching_test_seed: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ErrorRef error;
  const auto rest = platform::paths::applyCommandLineOptions(argc, argv, &error);
  if (!rest || rest->size() != 3) return usage();
  const auto pairingID = platform::UUID::fromString((*rest)[0]);
  const auto bluetoothID = platform::UUID::fromString((*rest)[1]);
  const std::string name = (*rest)[2];
  if (!pairingID || !bluetoothID) return usage();
  VKPairingDaemon::installProcessServices();

  // Through the registry, so the record joins what the daemon's journal already holds.
  auto registry = VKRegistryServer::create();
  const VKDeviceCollectionDiff diff(
      {{*pairingID, VKDeviceDiffType::update({
                        {VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(platform::Value(true))},
                        {VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(platform::Value(false))},
                        {VKDevicePropertyName, VKDevicePropertyDiffType::set(platform::Value(name))},
                        {_VKDevicePropertyBluetoothIdentifier, VKDevicePropertyDiffType::set(platform::Value(*bluetoothID))},
                    })}});
  registry->grabRegistryWithWriteBlockAsync([diff](const auto& collection, const auto&) {
    collection->applyDiff(diff);
    return std::nullopt;
  });
  bool written = false;
  registry->grabRegistryWithReadBlock(
      [&](const auto& collection, const auto&) { written = collection->objectForKeyedSubscript(*pairingID) != nullptr; });
  if (!written) return failed("the record was not written");
  if (!VKLocalPairingStore::make(*pairingID, &error)) return failed("no local pairing store");

  auto machine = VKStateMachine::create();
  machine->state()->setCurrentStateName("paired");
  machine->state()->setDeviceID(*pairingID);
  if (!VKDataFileHelpers::archiveStateMachine_withStateMachine(*pairingID, machine))
    return failed("the state machine was not written");
  auto manager = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(*pairingID), *pairingID, "seed");
  // As a pairing leaves it: an undo step and the erase step, listed with erasing off (a
  // paired device without one would be erased for at the next settling).
  manager->addRecoveryStep(VKRecoveryStepDeleteAccounts::create());
  manager->addRecoveryStep(VKRecoveryStepObliterate::init());
  if (!manager->writeRecoveryDatabase()) return failed("the recovery file was not written");
  std::printf("seeded %s\n", pairingID->string().c_str());
  return 0;
}
