// Lays down, for the process-level unpair tests, what a watch paired with one phone keeps
// on disk: the device's registry record (paired, active), its local pairing store, and
// the active slot (a paired state machine and a recovery file with the given undo steps,
// requested or not), written through the daemon's own classes.
//
//   vesk_unpair_test_seed [--state-dir D] [--library-dir L] PAIRING_ID BLUETOOTH_ID
//                         [--requested] STEP...
//
// STEP is one of DeleteAccounts, DisableDaemons, RemoteUnpair, ResetNVRAM, Obliterate
// (listed, erasing off). Exits 0 when everything was written, 1 when something was not,
// 2 on bad usage.

#include <cstdio>
#include <string>

#include "daemon/core/VKLocalPairingStore.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKFoundationProcessObjects.h"
#include "daemon/statemachine/VKRecoveryStepDeleteAccounts.h"
#include "daemon/statemachine/VKRecoveryStepDisableDaemons.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"
#include "daemon/statemachine/VKRecoveryStepResetNVRAM.h"
#include "framework/veskregistry/VKDataFileHistoryHelpers.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/files/paths.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vesk_unpair_test_seed [--state-dir D] [--library-dir L] PAIRING_ID BLUETOOTH_ID "
               "[--requested] STEP...\n");
  return 2;
}

VKRecoveryStepRef stepNamed(const std::string& name, const platform::UUID& bluetoothID) {
  if (name == "DeleteAccounts") return VKRecoveryStepDeleteAccounts::create();
  if (name == "DisableDaemons") return VKRecoveryStepDisableDaemons::create();
  if (name == "RemoteUnpair")
    return VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID("Wobb1a00", bluetoothID);
  if (name == "ResetNVRAM") return VKRecoveryStepResetNVRAM::create();
  if (name == "Obliterate") return VKRecoveryStepObliterate::init(VKStateMachineFacilities::inForce());
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ErrorRef error;
  const auto rest = platform::paths::applyCommandLineOptions(argc, argv, &error);
  if (!rest || rest->size() < 2) return usage();
  const auto pairingID = platform::UUID::fromString((*rest)[0]);
  const auto bluetoothID = platform::UUID::fromString((*rest)[1]);
  if (!pairingID || !bluetoothID) return usage();
  bool requested = false;
  std::vector<VKRecoveryStepRef> steps;
  for (size_t i = 2; i < rest->size(); ++i) {
    if ((*rest)[i] == "--requested") {
      requested = true;
      continue;
    }
    auto step = stepNamed((*rest)[i], *bluetoothID);
    if (!step) return usage();
    steps.push_back(step);
  }
  VKPairingDaemon::installProcessServices();
  // The recovery manager takes a power activity while it writes.
  VKFoundationProcessObjects::makePowerAssertion(VKFoundationFacilities::inForce()).install();

  VKDeviceCollectionHistory history;
  history.applyDiff(VKDeviceCollectionDiff(
      {{*pairingID, VKDeviceDiffType::update({
                        {VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(platform::Value(true))},
                        {VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(platform::Value(true))},
                        {VKDevicePropertyName, VKDevicePropertyDiffType::set(platform::Value("Phone 1"))},
                        {_VKDevicePropertyBluetoothIdentifier, VKDevicePropertyDiffType::set(platform::Value(*bluetoothID))},
                    })}}));
  if (!VKDataFileHistoryHelpers::archiveDeviceHistory(history)) {
    std::fprintf(stderr, "vesk_unpair_test_seed: the registry was not written\n");
    return 1;
  }
  if (!VKLocalPairingStore::make(*pairingID, &error)) {
    std::fprintf(stderr, "vesk_unpair_test_seed: no local pairing store\n");
    return 1;
  }
  auto machine = VKStateMachine::create();
  machine->state()->setCurrentStateName("paired");
  machine->state()->setDeviceID(*pairingID);
  if (!VKDataFileHelpers::archiveStateMachine_withStateMachine(std::nullopt, machine)) {
    std::fprintf(stderr, "vesk_unpair_test_seed: the state machine was not written\n");
    return 1;
  }
  auto manager = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(std::nullopt), *pairingID, "seed",
      VKStateMachineFacilities::inForce());
  for (const auto& step : steps) manager->addRecoveryStep(step);
  if (requested) manager->setRecoveryRequested(true);
  if (!manager->writeRecoveryDatabase()) {
    std::fprintf(stderr, "vesk_unpair_test_seed: the recovery file was not written\n");
    return 1;
  }
  std::printf("seeded %s\n", pairingID->string().c_str());
  return 0;
}
