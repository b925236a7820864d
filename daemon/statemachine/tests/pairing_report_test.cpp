/*
 * Checks how a pairing failure is turned into a report and how the state machine's record guards
 * and stores that report. The first tests use VKPairingReport directly: an error code becomes a
 * counter name, a subreason and a reason, which detailedError then packs into an error. The later
 * ones go through VKStateMachineState, whose current state name decides the answers to its
 * predicates and whether a failure is taken at all. Both types are also archived and decoded, to
 * show which fields survive and which start afresh.
 */
#include "daemon/statemachine/VKPairingReport.h"
#include "daemon/statemachine/VKStateMachineState.h"

#include <gtest/gtest.h>

#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/testing/log_capture.h"

namespace {

// Keeps the report's log lines off standard error.
class VKPairingReportTest : public ::testing::Test {
 protected:
  platform::testing::LogCapture log_;
};
using VKStateMachineStateTest = VKPairingReportTest;

std::shared_ptr<VKStateMachineState> recordIn(const char* stateName) {
  auto s = std::make_shared<VKStateMachineState>();
  // A null name leaves the record as constructed, which stands for a machine that has not entered
  // a state yet.
  if (stateName) s->setCurrentStateName(std::string(stateName));
  return s;
}

TEST_F(VKPairingReportTest, PairingErrorsRecordTheirCounterNameSubreasonAndReason) {
  // Codes 20, 39 and 77 get a counter name built from the number, so 77 gives missingError77, with
  // 200 as both subreason and reason. Code 21 also gives 200 twice but has a name of its own, so
  // 200 alone does not mean that the code was unknown.
  struct Case {
    int64_t code;
    const char* counter;
    uint32_t subreason, reason;
  } cases[] = {
      {21, "busyPairingOrUnpairing", 200, 200},
      {28, "badPINError", 38, 0},
      {12, "btPairTimeoutError", 19, 1},
      {22, "initialPropertySendFailure", 23, 2},
      {17, "activationError", 27, 3},
      {27, "diskFullError", 33, 4},
      {19, "pairingAborted", 35, 5},
      {33, "mxrLocalPairingAPIFailure", 39, 1},
      {34, "switchFailedDueToActiveAssertion", 40, 200},
      {20, "missingError20", 200, 200},
      {39, "missingError39", 200, 200},
      {77, "missingError77", 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    VKPairingReport report;
    report.setSubreasonWithPairingError(vkGetPairingError(c.code));
    EXPECT_EQ(report.grumdReportString(), c.counter);
    EXPECT_EQ(report.subreason(), c.subreason);
    EXPECT_EQ(report.reason(), c.reason);
    // The first outcome stays.
    report.setSubreasonWithPairingError(vkGetPairingError(1));
    EXPECT_EQ(report.grumdReportString(), c.counter);
    EXPECT_EQ(report.subreason(), c.subreason);
  }
}

TEST_F(VKPairingReportTest, DetailedErrorCarriesTheOutcome) {
  VKPairingReport success;
  // A report on which nothing was recorded gives no error, so callers have to handle null.
  EXPECT_EQ(success.detailedError(), nullptr);

  VKPairingReport noOriginal;
  // Without an original error the result still exists, with the registry's domain and code 0. The
  // reason follows from the subreason, here 200, and the subreason string is left out because 41
  // has none.
  noOriginal.setSubreason(41);  // no name
  auto e = noOriginal.detailedError();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->domain(), "com.orvix.VeskRegistry");
  EXPECT_EQ(e->code(), 0);
  EXPECT_EQ(*e->userInfoValue("reason"), platform::Value(uint32_t{200}));
  EXPECT_EQ(*e->userInfoValue("reasonString"), platform::Value("VKPairingReportReasonOther"));
  EXPECT_EQ(e->userInfoValue("subreasonString"), nullptr);
  // Setting the subreason directly does not touch the counter name, so it still reads as a success
  // even though detailedError is not null.
  EXPECT_EQ(noOriginal.grumdReportString(), "pairSuccess");

  VKPairingReport withOriginal;
  withOriginal.setOriginalError(platform::Error::make("com.orvix.veskregistry.pairingerror", 28,
                                                      {{platform::Value("extra"), platform::Value(1)}}));
  withOriginal.setSubreason(38);
  e = withOriginal.detailedError();
  // With an original error its code and its own entries are kept, and the outcome is added beside
  // them. Subreason 38 leads to reason 0, as in the row for code 28 in the test above.
  EXPECT_EQ(e->code(), 28);
  EXPECT_EQ(*e->userInfoValue("extra"), platform::Value(1));
  EXPECT_EQ(*e->userInfoValue("subreasonString"), platform::Value("VKPairingReportSubreasonCompanionBluetoothBadPIN"));
  EXPECT_EQ(*e->userInfoValue("reasonString"), platform::Value("VKPairingReportReasonSuccessOrUserAbort"));
}

TEST_F(VKPairingReportTest, ArchiveKeepsEveryField) {
  // No class table is passed to the unarchiver in this test, so the class has to be registered
  // before the archive is decoded.
  VKPairingReport::registerArchivedClass();
  auto report = std::make_shared<VKPairingReport>();
  report->setOriginalError(vkGetPairingError(7));
  report->setSubreasonWithPairingError(vkGetPairingError(7));
  report->setIncorrectPINcount(3);
  report->setPairingType(kVKPairingReportAttemptTypePIN);
  report->setIsAutomated(true);
  report->setProcessName("Varlo");
  report->setAbortPairingReason("why");
  report->setWobbetBuild(std::string("1A2"));
  report->setWobbetMaxPairingVersion(-4);
  report->setShouldFilePairingReport(false);
  // This value is 1099511627776, too large for 32 bits, so it would come back changed if the
  // archive narrowed it. The negative version above does the same for the sign.
  report->setLossOfMXRConnectivity(int64_t{1} << 40);
  auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(report);
  ASSERT_TRUE(bytes);
  auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKPairingReport>("VKPairingReport", *bytes);
  ASSERT_NE(back, nullptr);
  // Comparing descriptions covers whatever the description prints; the checks below read single
  // fields so that a failure names the field.
  EXPECT_EQ(back->description(), report->description());
  EXPECT_EQ(back->subreason(), 37u);
  EXPECT_EQ(back->reason(), 1u);
  EXPECT_EQ(back->originalError()->code(), 7);
  EXPECT_EQ(back->wobbetBuild(), "1A2");
  // A field that was never set must come back absent, not as an empty string.
  EXPECT_EQ(back->wobbetHardware(), std::nullopt);
  EXPECT_EQ(back->wobbetMaxPairingVersion(), -4);
  EXPECT_FALSE(back->shouldFilePairingReport());
  EXPECT_EQ(back->lossOfMXRConnectivity(), int64_t{1} << 40);
}

TEST_F(VKStateMachineStateTest, PredicatesFollowTheCommittedState) {
  // The columns are not simple opposites. finalizePairing is both pairing and paired, and
  // bluetoothAdvertising is already pairing yet may still be restarted. In each row busy is true
  // exactly when the state is neither paired nor unpaired, which is why triggerRecoveryManager is
  // busy without pairing. A new machine answers just like "unpaired".
  struct Case {
    const char* name;  // nullptr: a new machine
    bool okToStart, pairing, allowConnection, paired, unpaired, busy;
    uint16_t compatibility;
  } cases[] = {
      {nullptr, true, false, false, false, true, false, 0},
      {"unpaired", true, false, false, false, true, false, 0},
      {"bluetoothAdvertising", true, true, false, false, false, true, 0},
      {"completeBTMXRPairing", false, true, false, false, false, true, 1},
      {"configure", false, true, true, false, false, true, 3},
      {"enablingDaemons", false, true, false, false, false, true, 4},
      {"finalizePairing", false, true, false, true, false, false, 4},
      {"compatibilityUpdateState", false, true, true, false, false, true, 2},
      {"paired", false, false, false, true, false, false, 4},
      {"migrationCheckState", false, false, false, true, false, false, 1},
      {"pairedConfigureState", false, false, false, true, false, false, 3},
      {"triggerRecoveryManager", false, false, false, false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    auto s = recordIn(c.name);
    EXPECT_EQ(s->isOkayToStartOrRestartPairing(), c.okToStart);
    EXPECT_EQ(s->isPairing(), c.pairing);
    EXPECT_EQ(s->shouldAllowConnectionDuringPairing(), c.allowConnection);
    EXPECT_EQ(s->isPaired(), c.paired);
    EXPECT_EQ(s->isUnpaired(), c.unpaired);
    EXPECT_EQ(s->isBusy(), c.busy);
    EXPECT_EQ(s->compatibilityState(), c.compatibility);
  }
  EXPECT_EQ(recordIn(nullptr)->pairingError(), nullptr);
  EXPECT_EQ(recordIn(nullptr)->mxrDisconnectCounter, -1);
}

TEST_F(VKStateMachineStateTest, OnlyTheFirstFailureOfAPairingIsRecorded) {
  auto& log = log_;
  // The table above has this state as not pairing, and an error set in it is dropped.
  auto paired = recordIn("pairedConfigureState");
  paired->setPairingError(vkGetPairingError(12));
  EXPECT_FALSE(paired->isPairingErrorSet());

  auto s = recordIn("enablingDaemons");
  // A null error does not use up the single slot; otherwise the real error that follows would be
  // refused.
  s->setPairingError(nullptr);
  EXPECT_FALSE(s->isPairingErrorSet());
  s->setPairingError(vkGetPairingError(12));
  s->setPairingError(vkGetPairingError(28));
  s->setPairingReportErrorForPairingClient_reason("/Applications/Varlo.app/Varlo", "FailurePairing");
  // Code 12 came first, so code 28 and the client abort are both turned away, each with its own
  // log line. Subreason 19 is the one that belongs to code 12.
  EXPECT_EQ(s->pairingError()->code(), 12);
  EXPECT_EQ(s->pairingReport()->subreason(), 19u);
  EXPECT_TRUE(log.contains("Not setting pairing error"));
  EXPECT_TRUE(log.contains("Not setting pairing report error because"));
  EXPECT_TRUE(s->didPairingReportRecordAFailure());
}

TEST_F(VKStateMachineStateTest, ClientAbortsMapProcessAndReasonToASubreason) {
  // The process and the reason are looked up together. The same user request gives subreason 1 and
  // code 29 from Varlo, but the fallback 35 and code 19 from an unlisted process. A listed process
  // with an unlisted reason gets that fallback too.
  struct Case {
    const char* path;
    const char* reason;
    uint32_t subreason;
    int64_t code;
  } cases[] = {
      {"/Applications/Varlo.app/Varlo", "VKPairedDeviceRegistryAbortPairingUserRequested", 1, 29},
      {"/usr/libexec/Setup", "PBAggEventUserTriggeredUnpair", 2, 29},
      {"/usr/libexec/Setup", "FailureWobbetVersionWasAhead", 6, 19},
      {"parlod", "com.orvix.parlod.abort-reason.response.timeout", 16, 19},
      {"/bin/Other", "VKPairedDeviceRegistryAbortPairingUserRequested", 35, 19},
      {"/Applications/Varlo.app/Varlo", "NotAReason", 35, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.reason);
    // Each case needs its own record, since a record keeps only its first failure.
    auto s = recordIn("bluetoothDiscovering");
    s->setPairingReportErrorForPairingClient_reason(c.path, c.reason);
    EXPECT_EQ(s->pairingReport()->subreason(), c.subreason);
    EXPECT_EQ(s->pairingReport()->originalError()->code(), c.code);
    // For a bare name such as "parlod" rfind returns npos, and adding 1 wraps it to 0, so the
    // whole string is kept.
    const std::string process = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
    EXPECT_EQ(s->pairingReport()->processName(), process);
    // The counter keeps the reason as given even where the subreason fell back, as in
    // pairingAborted.Varlo.NotAReason.
    EXPECT_EQ(s->pairingReport()->grumdReportString(), "pairingAborted." + process + "." + c.reason);
  }
}

TEST_F(VKStateMachineStateTest, CompanionErrorsMapCodeAndReasonToASubreason) {
  // An absent reason is printed as "(null)" in the counter name. Code 19 depends on its reason,
  // with 36 as the fallback, while code 29 gives 2 even for the arbitrary text "anything".
  // FailureWobbetVersionWasAhead gives 7 here but 6 when a local client reports it, so the two
  // mappings must stay separate.
  struct Case {
    uint64_t code;
    std::optional<std::string> reason;
    uint32_t subreason;
    const char* counter;
  } cases[] = {
      {19, std::nullopt, 36, "remoteUnpair.pairingAborted.(null)"},
      {19, "Unlisted", 36, "remoteUnpair.pairingAborted.Unlisted"},
      {19, "FailureWobbetVersionWasAhead", 7, "remoteUnpair.pairingAborted.FailureWobbetVersionWasAhead"},
      {29, "anything", 2, "remoteUnpair.abortPairingUserRequested.anything"},
      {0, std::nullopt, 30, "remoteUnpair.qlnError.(null)"},
      {5, std::nullopt, 200, "remoteUnpair.internalError.(null)"},
      {39, "x", 200, "remoteUnpair.missingError39.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto s = recordIn("configure");
    s->setPairingReportErrorForRemoteError_withReason(c.code, c.reason);
    EXPECT_EQ(s->pairingReport()->subreason(), c.subreason);
    EXPECT_EQ(s->pairingReport()->grumdReportString(), c.counter);
    // The companion sends only a number and a text, so no original error is stored with the
    // report.
    EXPECT_EQ(s->pairingReport()->originalError(), nullptr);
  }
}

TEST_F(VKStateMachineStateTest, ArchiveKeepsThePersistedFieldsOnly) {
  VKStateMachineState::registerArchivedClass();
  auto s = recordIn("paired");
  s->setDeviceID(platform::UUID::random());
  s->setAdvertisedName(std::string("Watch"));
  s->setRemotePairingVersion(-7);
  // 65535 is the largest 16-bit unsigned value and must not come back as -1. The half second in
  // the start time below likewise shows that fractions survive.
  s->setWobbetCompatibilityState(65535);
  s->setPairingStartTime(platform::Date(12345.5));
  s->setScreenName(std::string("Passcode"));
  s->setOperationOOBKey(platform::Data(16, 0xab));
  s->mxrDisconnectCounter = 4;
  // The queue is removed before archiving, so finding one after decoding shows that the decoded
  // record gets a new one.
  s->startupEventQueue().reset();
  auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(s);
  ASSERT_TRUE(bytes);
  // The key of the pairing in progress never reaches the archive.
  s->setOperationOOBKey(std::nullopt);
  // Relies on the same record encoding to the same bytes each time, so a key written in any form
  // would show up as a difference.
  EXPECT_EQ(platform::KeyedArchiver::archivedDataWithRootObject(s), bytes);
  auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKStateMachineState>("VKStateMachineState", *bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->currentStateName(), "paired");
  EXPECT_EQ(back->deviceID(), s->deviceID());
  EXPECT_EQ(back->advertisedName(), "Watch");
  EXPECT_EQ(back->remotePairingVersion(), -7);
  EXPECT_EQ(back->wobbetCompatibilityState(), 65535);
  EXPECT_EQ(back->pairingStartTime()->timeIntervalSinceReferenceDate(), 12345.5);
  EXPECT_EQ(back->screenName(), "Passcode");
  EXPECT_EQ(back->operationOOBKey(), std::nullopt);
  // The count was 4 when archived, but it is not stored and starts again at the -1 of a new
  // record.
  EXPECT_EQ(back->mxrDisconnectCounter, -1);
  EXPECT_TRUE(back->startupEventQueue().has_value());
  EXPECT_NE(back->pairingReport(), nullptr);
}

}  // namespace
