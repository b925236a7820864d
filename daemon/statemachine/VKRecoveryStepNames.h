#pragma once

// The names of the sixteen recovery step classes, as dependencies and look-ups name them.
namespace VKRecoveryStepNames {
inline constexpr const char* kUnpairBluetooth = "VKRecoveryStepUnpairBluetooth";
inline constexpr const char* kBackup = "VKRecoveryStepBackup";
inline constexpr const char* kRemoteUnpair = "VKRecoveryStepRemoteUnpair";
inline constexpr const char* kDeleteAccounts = "VKRecoveryStepDeleteAccounts";
inline constexpr const char* kMXRUnpairStart = "VKRecoveryStepMXRUnpairStart";
inline constexpr const char* kMXRUnpairStartQS = "VKRecoveryStepMXRUnpairStartQS";
inline constexpr const char* kTriggerHealthSync = "VKRecoveryStepTriggerHealthSync";
inline constexpr const char* kMXRUnpair = "VKRecoveryStepMXRUnpair";
inline constexpr const char* kMXRFinalize = "VKRecoveryStepMXRFinalize";
inline constexpr const char* kMXRFinalizeQS = "VKRecoveryStepMXRFinalizeQS";
inline constexpr const char* kDisableDaemons = "VKRecoveryStepDisableDaemons";
inline constexpr const char* kVelmoraReset = "VKRecoveryStepVelmoraReset";
inline constexpr const char* kNuvariDeletePaymentCards = "VKRecoveryStepNuvariDeletePaymentCards";
inline constexpr const char* kObliterate = "VKRecoveryStepObliterate";
inline constexpr const char* kDeletePairingStore = "VKRecoveryStepDeletePairingStore";
inline constexpr const char* kResetNVRAM = "VKRecoveryStepResetNVRAM";
}  // namespace VKRecoveryStepNames
