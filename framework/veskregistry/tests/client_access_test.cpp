/*
 * Checks the client access table against a second, hand-written list of what each operation
 * requires. Each expected row is looked up in the table and tried with made-up clients that hold
 * one, all or all but one of the entitlements, on internal and customer installs. entitlementFor
 * turns a requirement into an entitlement name, and allows puts the made-up client's answers to
 * the real decision function. Further tests cover the kind of refusal, unknown operations and
 * secure values.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "framework/veskregistry/VKClientAccess.h"

namespace {

// Anyone needs no entitlement and Never is refused whatever the client holds. Internal needs its
// entitlement and an internal install as well; the others need one entitlement on any install.
enum class Need { Anyone, Ordinary, Pairing, ApplyDiff, SecureValues, Internal, Never };

// The service and the operation together form the key:
// qlnSetMigrationConsented:forDeviceID:withBlock: is listed under both services.
struct Expected {
  VKClientService service;
  const char* operation;
  Need need;
};

constexpr VKClientService P = VKClientService::Pairing;
constexpr VKClientService Q = VKClientService::Registry;

// Written out independently of the table, one line per operation a client can name.
const std::vector<Expected> kExpected{
    {P, "qlnBeginDiscoveryWithBlock:", Need::Ordinary},
    {P, "qlnEndDiscoveryWithBlock:", Need::Ordinary},
    {P, "qlnCompanionOOBDiscoverAndPairWithName:withOutOfBandPairingKey:withOptions:operationHasBegun:", Need::Ordinary},
    {P, "qlnCompanionPasscodePairWithDeviceID:withOptions:operationHasBegun:", Need::Ordinary},
    {P, "qlnWobbetOOBAdvertiseAndPairWithName:operationHasBegun:", Need::Pairing},
    {P, "qlnWobbetPasscodeAdvertiseAndPairWithName:operationHasBegun:", Need::Pairing},
    {P, "qlnAbortPairingReason:withBlock:", Need::Pairing},
    {P, "qlnEnterCompatibilityState:withDeviceID:", Need::Ordinary},
    {P, "qlnNotifyActivationCompleted:withSuccess:", Need::Ordinary},
    {P, "qlnNotifyPasscode:withDeviceID:", Need::Ordinary},
    {P, "qlnUnpairWithDeviceID:withOptions:operationHasBegun:", Need::Pairing},
    {P, "qlnPairingShouldContinue", Need::Ordinary},
    {P, "qlnSuspendPairingClientCrashMonitoring:", Need::Ordinary},
    {P, "qlnResumePairingClientCrashMonitoring:", Need::Ordinary},
    {P, "qlnRetriggerUnpairInfoDialogWithBlock:", Need::Ordinary},
    {P, "qlnTriggerVersion4Workaround", Need::Ordinary},
    {P, "qlnSubmitQuentaPairingReport:", Need::Ordinary},
    {P, "qlnPairingClientDidEnterPhase:withBlock:", Need::Ordinary},
    {P, "qlnSwitchActiveDeviceWithDeviceID:isMagicSwitch:operationHasCompleted:", Need::Ordinary},
    {P, "qlnSwitchActiveDeviceWithDeviceID:withAssertionHandler:", Need::Ordinary},
    {P, "qlnSwitchActiveDeviceWithDeviceID:requestorPID:withAssertionHandler:", Need::Never},
    {P, "qlnInvalidateSwitchAssertionWithIdentifier:block:", Need::Ordinary},
    {P, "qlnActiveDeviceAssertions:", Need::Ordinary},
    {P, "qlnBeginMigrationWithDeviceID:completion:", Need::Pairing},
    {P, "qlnBeginMigrationWithCompletion:", Need::Pairing},
    {P, "qlnPairWithSimulator:withCompletion:", Need::Ordinary},
    {P, "qlnUnpairWithSimulator:withCompletion:", Need::Ordinary},
    {P, "qlnSwitchToSimulator:withCompletion:", Need::Ordinary},
    {P, "qlnGetMigrationPairingCharacteristicReadDataWithCompletion:", Need::Ordinary},
    {P, "qlnPutMigrationChallengeCharacteristicWriteData:completion:", Need::Ordinary},
    {P, "qlnSubmitServerRequestReportWithRequestType:duration:errorCode:block:", Need::Ordinary},
    {P, "qlnPingActiveWobbetWithPriority:withMessageSize:withBlock:", Need::Ordinary},
    {P, "qlnStartWatchSetupPushWithBlock:", Need::Ordinary},
    {P, "qlnStopWatchSetupPushWithBlock:", Need::Ordinary},
    {P, "qlnScanForMigratableWatchesWithBlock:", Need::Ordinary},
    {P, "qlnSetMigrationConsented:forDeviceID:withBlock:", Need::Pairing},
    {P, "qlnBeginMigrationWithDeviceID:passcode:withBlock:", Need::Pairing},
    {P, "qlnGetLastMigrationRequestPhoneNameWithCompletion:", Need::Ordinary},
    {P, "qlnKeepPhoneUnlockedInternalTestSPI:", Need::Internal},
    {P, "qlnWaitForWatchPairingExtendedMetadataForAdvertisedName:completion:", Need::Ordinary},
    {P, "qlnCheckIfFlaggedForRecoveryWithCompletion:", Need::Ordinary},
    {P, "qlnClearRecoveryFlagWithCompletion:", Need::Internal},
    {P, "qlnFakeDuplexoIsCompleteWithCompletion:", Need::Internal},
    {P, "qlnGetLastSwitchIndex:", Need::Ordinary},
    {P, "qlnGetMigrationCountForPairingID:completion:", Need::Ordinary},
    {Q, "qlnGetDeviceCollectionWithBlock:", Need::Anyone},
    {Q, "qlnGetDiffSinceTokenValue:getSecureProperties:withBlock:", Need::Anyone},
    {Q, "qlnRetrieveSecureProperties:block:", Need::SecureValues},
    {Q, "qlnGetChangeHistoryWithBlock:", Need::Internal},
    {Q, "qlnSwitchIndex:", Need::Anyone},
    {Q, "qlnDeviceIDAtSwitchIndex:withBlock:", Need::Anyone},
    {Q, "qlnClientInfo:", Need::Internal},
    {Q, "qlnApplyDiff:withSecureProperties:block:", Need::ApplyDiff},
    {Q, "qlnSetMigrationConsented:forDeviceID:withBlock:", Need::Pairing},
};

// What the most privileged made-up client holds. The refusal checks use this list less the needed
// name, so an operation that also accepts another name listed here fails its test.
const std::vector<std::string> kAllEntitlements{
    "com.orvix.bluetoothregistry",
    kVKEntitlementRegistry,
    kVKEntitlementPairUnpairObliterate,
    "com.orvix.vesk.veskregistry.mxr.plugin",
    kVKEntitlementApplyDiff,
    kVKEntitlementInternal,
    "com.orvix.vesk.veskregistry.unpairwithbrick",
    "com.orvix.veskregistry.BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2",
};

std::string entitlementFor(Need need) {
  switch (need) {
    case Need::Ordinary:
      return kVKEntitlementRegistry;
    case Need::Pairing:
      return kVKEntitlementPairUnpairObliterate;
    case Need::ApplyDiff:
      return kVKEntitlementApplyDiff;
    case Need::SecureValues:
      return kVKEntitlementSecureValues;
    case Need::Internal:
      return kVKEntitlementInternal;
    // Anyone and Never have no entitlement of their own, and their checks below do not use the
    // result.
    default:
      return {};
  }
}

// Asks the real decision function about a client that holds exactly `held`. A null row is passed
// straight on, which lets a test try an unknown operation.
bool allows(const VKClientAccessRow* row, const std::set<std::string>& held, bool internalInstall) {
  VKClientAccessQuestions questions;
  // Captured by copy, so the question does not depend on the lifetime of the caller's set.
  questions.hasEntitlement = [held](const std::string& e) { return held.count(e) > 0; };
  questions.isInternalInstall = [internalInstall] { return internalInstall; };
  return VKClientAccessAllows(row, questions);
}

TEST(ClientAccessTest, EveryOperationNeedsExactlyItsEntitlement) {
  // The loop below only finds operations that the table lacks. Equal sizes cover the other
  // direction: a row added to the table without an expected one stops the test here.
  ASSERT_EQ(VKClientAccessTable().size(), kExpected.size()) << "an operation without its expected row";
  size_t pairing = 0;
  for (const auto& expected : kExpected) {
    SCOPED_TRACE(expected.operation);
    pairing += expected.service == P ? 1 : 0;
    const VKClientAccessRow* row = VKClientAccessRowFor(expected.service, expected.operation);
    // Must be ASSERT, since the cases below read through row.
    ASSERT_NE(row, nullptr);
    const std::set<std::string> everything(kAllEntitlements.begin(), kAllEntitlements.end());
    const std::string needed = entitlementFor(expected.need);
    std::set<std::string> allBut = everything;
    allBut.erase(needed);

    switch (expected.need) {
      case Need::Anyone:
        // The least privileged client: nothing held, on a customer install.
        EXPECT_TRUE(allows(row, {}, false));
        break;
      case Need::Never:
        // Even every listed entitlement on an internal install does not open this operation, and
        // the refusal closes the connection instead of sending a reply.
        EXPECT_FALSE(allows(row, everything, true));
        EXPECT_EQ(row->refusal, VKClientAccessRefusal::CloseConnection);
        break;
      case Need::Internal:
        // Three checks separate the two conditions: both met is served, every entitlement without
        // an internal install is refused, and an internal install without the needed entitlement
        // is refused.
        EXPECT_TRUE(allows(row, {needed}, true));
        EXPECT_FALSE(allows(row, everything, false)) << "served on a customer install";
        EXPECT_FALSE(allows(row, allBut, true));
        break;
      default:
        // The needed entitlement must be enough by itself on a customer install. The refusals are
        // tried on an internal install, to show that such an install does not stand in for the
        // entitlement.
        EXPECT_TRUE(allows(row, {needed}, false));
        EXPECT_FALSE(allows(row, allBut, true));
        EXPECT_FALSE(allows(row, {}, true));
        break;
    }
  }
  // Counted apart from the total, so an operation moved from one service to the other in both
  // lists is still noticed: 45 pairing rows and 9 registry rows make up the 54.
  EXPECT_EQ(pairing, 45u);  // the 44 requests and the pid variant of the switch
}

TEST(ClientAccessTest, RefusedRegistryChangesAnswerTheProxyErrorAndUnknownOperationsAreNeverAllowed) {
  // For these two the client gets an error as its reply, unlike the Never operation above, whose
  // refusal closes the connection.
  for (const char* operation :
       {"qlnApplyDiff:withSecureProperties:block:", "qlnSetMigrationConsented:forDeviceID:withBlock:"}) {
    SCOPED_TRACE(operation);
    const auto* row = VKClientAccessRowFor(Q, operation);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->refusal, VKClientAccessRefusal::ReplyProxyError);
  }
  // A pairing operation is not a registry one, nor the other way round.
  EXPECT_EQ(VKClientAccessRowFor(Q, "qlnAbortPairingReason:withBlock:"), nullptr);
  EXPECT_EQ(VKClientAccessRowFor(P, "qlnApplyDiff:withSecureProperties:block:"), nullptr);
  // The same name in lower case finds nothing: operations are matched with their exact case.
  EXPECT_EQ(VKClientAccessRowFor(P, "qlnabortpairingreason:withblock:"), nullptr);
  // A lookup that finds nothing gives a null row, and that is refused even to a client holding
  // every listed entitlement on an internal install.
  EXPECT_FALSE(allows(nullptr, {kAllEntitlements.begin(), kAllEntitlements.end()}, true));
}

TEST(ClientAccessTest, SecureValuesNeedTheirNamedEntitlement) {
  // isInternalInstall stays empty, and calling an empty std::function throws, so the check under
  // test has to decide from entitlements alone.
  VKClientAccessQuestions questions;
  std::set<std::string> held;
  // Captured by reference, unlike in allows(), so each new assignment to held changes the answers
  // without building the questions again.
  questions.hasEntitlement = [&held](const std::string& e) { return held.count(e) > 0; };
  EXPECT_FALSE(VKClientMaySeeSecureValues(questions));
  // Other entitlements, the internal one included, do not imply access to secure values.
  held = {kVKEntitlementApplyDiff, kVKEntitlementInternal, "com.orvix.bluetoothregistry"};
  EXPECT_FALSE(VKClientMaySeeSecureValues(questions));
  // The named entitlement is enough without any other.
  held = {kVKEntitlementSecureValues};
  EXPECT_TRUE(VKClientMaySeeSecureValues(questions));
}

}  // namespace
