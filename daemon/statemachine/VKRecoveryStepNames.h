/*
 * Holds the class-name strings that tie the step classes, their dependency lists and their stored
 * form together.
 */
#pragma once

// The names of the sixteen recovery step classes, as dependencies and look-ups name them.
namespace VKRecoveryStepNames {
// These are named arrays because VKRecoveryStepClass takes its name as a template argument, which
// a string literal cannot be. The text is also the stored class name, so changing it would leave
// existing recovery files naming an unknown class.
inline constexpr char kUnpairBluetooth[] = "VKRecoveryStepUnpairBluetooth";
inline constexpr char kBackup[] = "VKRecoveryStepBackup";
inline constexpr char kRemoteUnpair[] = "VKRecoveryStepRemoteUnpair";
inline constexpr char kDeleteAccounts[] = "VKRecoveryStepDeleteAccounts";
// Still needed although its step does nothing, so that old files can be decoded and then migrated.
inline constexpr char kMXRUnpairStart[] = "VKRecoveryStepMXRUnpairStart";
inline constexpr char kMXRUnpairStartQS[] = "VKRecoveryStepMXRUnpairStartQS";
inline constexpr char kTriggerHealthSync[] = "VKRecoveryStepTriggerHealthSync";
inline constexpr char kMXRUnpair[] = "VKRecoveryStepMXRUnpair";
inline constexpr char kMXRFinalize[] = "VKRecoveryStepMXRFinalize";
inline constexpr char kMXRFinalizeQS[] = "VKRecoveryStepMXRFinalizeQS";
inline constexpr char kDisableDaemons[] = "VKRecoveryStepDisableDaemons";
inline constexpr char kVelmoraReset[] = "VKRecoveryStepVelmoraReset";
inline constexpr char kNuvariDeletePaymentCards[] = "VKRecoveryStepNuvariDeletePaymentCards";
inline constexpr char kObliterate[] = "VKRecoveryStepObliterate";
inline constexpr char kDeletePairingStore[] = "VKRecoveryStepDeletePairingStore";
inline constexpr char kResetNVRAM[] = "VKRecoveryStepResetNVRAM";
}  // namespace VKRecoveryStepNames
