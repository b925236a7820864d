/*
 * Decides which client requests may go on to the daemon. A caller finds the row for a service and
 * operation name with VKClientAccessRowFor, hands the result, null included, to
 * VKClientAccessAllows, and on a refusal takes the kind of answer from the row. Facts about the
 * client come in as callbacks, so the only state here is one constant table. Whatever is missing
 * counts as a refusal: no row, no callback, no entitlement string.
 */
#include "framework/veskregistry/VKClientAccess.h"

namespace {

using G = VKClientAccessGate;
using R = VKClientAccessRefusal;
constexpr VKClientService P = VKClientService::Pairing;
constexpr VKClientService Q = VKClientService::Registry;
// The check asks for just the string in the row and never falls back from one of these two to the
// other, so choosing between them for a new row decides exactly which clients get in.
constexpr const char* kOrdinary = kVKEntitlementRegistry;
constexpr const char* kPairing = kVKEntitlementPairUnpairObliterate;

}  // namespace

// The checks lean on two rules here. An Entitlement row carries a string and a row with another
// gate carries null. A pair of service and operation appears once, because the lookup stops at the
// first match and a second row for the same pair would have no effect.
const std::vector<VKClientAccessRow>& VKClientAccessTable() {
  // Built on the first call, which the language makes thread-safe, and const from then on. Threads
  // may therefore read it without a lock, and a pointer to a row stays good until the process
  // exits.
  static const std::vector<VKClientAccessRow> table{
      // Pairing requests. Those that start or end a pairing, erase the watch or hand it to
      // another phone need the pairing entitlement; test hooks are internal only. A refused
      // request whose reply carries an error is answered with "entitlement required", so
      // the client never takes a refusal for a success.
      {P, "qlnBeginDiscoveryWithBlock:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnEndDiscoveryWithBlock:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnCompanionOOBDiscoverAndPairWithName:withOutOfBandPairingKey:withOptions:operationHasBegun:",
       G::Entitlement, kOrdinary, R::ReplyProxyError},
      {P, "qlnCompanionPasscodePairWithDeviceID:withOptions:operationHasBegun:", G::Entitlement, kOrdinary,
       R::ReplyProxyError},
      {P, "qlnWobbetOOBAdvertiseAndPairWithName:operationHasBegun:", G::Entitlement, kPairing, R::ReplyProxyError},
      {P, "qlnWobbetPasscodeAdvertiseAndPairWithName:operationHasBegun:", G::Entitlement, kPairing, R::ReplyProxyError},
      {P, "qlnAbortPairingReason:withBlock:", G::Entitlement, kPairing, R::ReplyEmpty},
      {P, "qlnEnterCompatibilityState:withDeviceID:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnNotifyActivationCompleted:withSuccess:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnNotifyPasscode:withDeviceID:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnUnpairWithDeviceID:withOptions:operationHasBegun:", G::Entitlement, kPairing, R::ReplyProxyError},
      {P, "qlnPairingShouldContinue", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnSuspendPairingClientCrashMonitoring:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnResumePairingClientCrashMonitoring:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnRetriggerUnpairInfoDialogWithBlock:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnTriggerVersion4Workaround", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnSubmitQuentaPairingReport:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnPairingClientDidEnterPhase:withBlock:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnSwitchActiveDeviceWithDeviceID:isMagicSwitch:operationHasCompleted:", G::Entitlement, kOrdinary,
       R::ReplyProxyError},
      {P, "qlnSwitchActiveDeviceWithDeviceID:withAssertionHandler:", G::Entitlement, kOrdinary, R::ReplyProxyError},
      {P, "qlnSwitchActiveDeviceWithDeviceID:requestorPID:withAssertionHandler:", G::NotOverSocket, nullptr,
       R::CloseConnection},
      {P, "qlnInvalidateSwitchAssertionWithIdentifier:block:", G::Entitlement, kOrdinary, R::ReplyProxyError},
      {P, "qlnActiveDeviceAssertions:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnBeginMigrationWithDeviceID:completion:", G::Entitlement, kPairing, R::ReplyProxyError},
      {P, "qlnBeginMigrationWithCompletion:", G::Entitlement, kPairing, R::ReplyProxyError},
      {P, "qlnPairWithSimulator:withCompletion:", G::Entitlement, kOrdinary, R::ReplyProxyError},
      {P, "qlnUnpairWithSimulator:withCompletion:", G::Entitlement, kOrdinary, R::ReplyProxyError},
      {P, "qlnSwitchToSimulator:withCompletion:", G::Entitlement, kOrdinary, R::ReplyProxyError},
      {P, "qlnGetMigrationPairingCharacteristicReadDataWithCompletion:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnPutMigrationChallengeCharacteristicWriteData:completion:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnSubmitServerRequestReportWithRequestType:duration:errorCode:block:", G::Entitlement, kOrdinary,
       R::ReplyEmpty},
      {P, "qlnPingActiveWobbetWithPriority:withMessageSize:withBlock:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnStartWatchSetupPushWithBlock:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnStopWatchSetupPushWithBlock:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnScanForMigratableWatchesWithBlock:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnSetMigrationConsented:forDeviceID:withBlock:", G::Entitlement, kPairing, R::ReplyEmpty},
      {P, "qlnBeginMigrationWithDeviceID:passcode:withBlock:", G::Entitlement, kPairing, R::ReplyEmpty},
      {P, "qlnGetLastMigrationRequestPhoneNameWithCompletion:", G::Entitlement, kOrdinary, R::ReplyEmpty},
      {P, "qlnKeepPhoneUnlockedInternalTestSPI:", G::Internal, nullptr, R::ReplyEmpty},
      {P, "qlnWaitForWatchPairingExtendedMetadataForAdvertisedName:completion:", G::Entitlement, kOrdinary,
       R::ReplyEmpty},
      {P, "qlnCheckIfFlaggedForRecoveryWithCompletion:", G::Entitlement, kOrdinary, R::ReplyProxyError},
      {P, "qlnClearRecoveryFlagWithCompletion:", G::Internal, nullptr, R::ReplyProxyError},
      {P, "qlnFakeDuplexoIsCompleteWithCompletion:", G::Internal, nullptr, R::ReplyProxyError},
      {P, "qlnGetLastSwitchIndex:", G::Entitlement, kOrdinary, R::ReplyProxyError},
      {P, "qlnGetMigrationCountForPairingID:completion:", G::Entitlement, kOrdinary, R::ReplyProxyError},
      // Registry requests.
      {Q, "qlnGetDeviceCollectionWithBlock:", G::None, nullptr, R::ReplyEmpty},
      {Q, "qlnGetDiffSinceTokenValue:getSecureProperties:withBlock:", G::None, nullptr, R::ReplyEmpty},
      {Q, "qlnRetrieveSecureProperties:block:", G::Entitlement, kVKEntitlementSecureValues, R::ReplyEmpty},
      {Q, "qlnGetChangeHistoryWithBlock:", G::Internal, nullptr, R::ReplyEmpty},
      {Q, "qlnSwitchIndex:", G::None, nullptr, R::ReplyEmpty},
      {Q, "qlnDeviceIDAtSwitchIndex:withBlock:", G::None, nullptr, R::ReplyEmpty},
      {Q, "qlnClientInfo:", G::Internal, nullptr, R::ReplyEmpty},
      {Q, "qlnApplyDiff:withSecureProperties:block:", G::Entitlement, kVKEntitlementApplyDiff, R::ReplyProxyError},
      {Q, "qlnSetMigrationConsented:forDeviceID:withBlock:", G::Entitlement, kPairing, R::ReplyProxyError},
  };
  return table;
}

// A linear scan for the exact pair. The service matters because both services have
// "qlnSetMigrationConsented:forDeviceID:withBlock:": asked for Registry, the scan passes over the
// Pairing row, whose refusal is ReplyEmpty, and returns the one with ReplyProxyError.
const VKClientAccessRow* VKClientAccessRowFor(VKClientService service, std::string_view operation) {
  for (const auto& row : VKClientAccessTable()) {
    // The string_view compares characters, not pointers, and the whole name with its colons:
    // "qlnSwitchIndex" does not match "qlnSwitchIndex:". The loop variable must stay a reference,
    // since the address of a copy would dangle after the return.
    if (row.service == service && operation == row.operation) return &row;
  }
  return nullptr;
}

// Answers yes or no only. How to refuse is in row->refusal, which a null row does not have, so the
// caller must settle that case before it reads the field.
bool VKClientAccessAllows(const VKClientAccessRow* row, const VKClientAccessQuestions& questions) {
  if (!row) return false;
  // There is no default label, so compilers that warn about unhandled enumerators can point here
  // when a gate is added.
  switch (row->gate) {
    case VKClientAccessGate::None:
      return true;
    case VKClientAccessGate::Entitlement:
      // The null test has to come before the call: the callback takes a std::string, and making
      // one from a null pointer is undefined behaviour. An empty std::function throws when called,
      // so it is tested first and counts as a no.
      return row->entitlement && questions.hasEntitlement && questions.hasEntitlement(row->entitlement);
    case VKClientAccessGate::Internal:
      // Both answers must be yes. On an ordinary install a client that holds
      // kVKEntitlementInternal is refused at the second test, before its entitlements are asked
      // about. The row's own entitlement is not read for this gate.
      return questions.isInternalInstall && questions.isInternalInstall() && questions.hasEntitlement &&
             questions.hasEntitlement(kVKEntitlementInternal);
    // No entitlement opens this gate, so neither callback is asked.
    case VKClientAccessGate::NotOverSocket:
      return false;
  }
  // Reached only by a gate value outside the enumerators, which is refused like an unknown
  // operation.
  return false;
}

// Separate from the table because the rows for the device collection and the diff have gate None:
// anyone may make those requests, and this answer settles whether secure values go into the reply.
bool VKClientMaySeeSecureValues(const VKClientAccessQuestions& questions) {
  return questions.hasEntitlement && questions.hasEntitlement(kVKEntitlementSecureValues);
}
