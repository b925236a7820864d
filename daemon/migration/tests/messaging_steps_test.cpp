/*
 * Runs migration steps as entries of a routing slip against a simulated phone and clock, and
 * judges each by what it leaves behind: operations and messages recorded by the phone, errors on
 * the entry, log lines and the state of fake services. The fixture registers those fakes by name
 * before a test calls start(). Time is moved by hand to just short of a limit and then onto it. A
 * failing() entry after a step forces its rollback, and a scripted entry before it shows that a
 * failure travels further back.
 */
#include <gtest/gtest.h>

#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPSagaServiceOOBStash.h"
#include "daemon/migration/EPSagaTransactionDeleteMXRDevice.h"
#include "daemon/migration/EPSagaTransactionNotifyCompanionOfCompletion.h"
#include "daemon/migration/EPSagaTransactionPairMXRDevice.h"
#include "daemon/migration/EPSagaTransactionRequestMigration.h"
#include "daemon/migration/EPSagaTransactionRequestUnpair.h"
#include "daemon/migration/EPSagaTransactionSleepAfterMXR.h"
#include "daemon/migration/tests/step_test_support.h"

namespace {

using steptest::StepFixture;
using Ops = std::vector<std::string>;

const platform::UUID kNewPhone = *platform::UUID::fromString("0E0E0E0E-1111-4222-8333-444444444444");

// The migrator as notifier: it can have seen the account and device already (and then
// calls a new block at once), or the test calls the blocks later.
class Notifier : public EPRegisterMXRAccountPlusDeviceNotificationRequest {
 public:
  // Leaves suppliedOnRegistration and the registered blocks alone, so an answer prepared by a test
  // survives a step that clears the flags.
  void clearPairingFlags() override {
    ++clears;
    supplied.reset();
  }
  void notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef& block) override {
    // Stored before it is called, so a block that unregisters itself during the call finds its
    // entry.
    blocks.push_back(block);
    if (suppliedOnRegistration) (*block)(*suppliedOnRegistration);
  }
  void removeNotifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef& block) override {
    // Matches by BlockRef equality, so the caller must pass the ref it registered. removals counts
    // calls, even one that erases nothing.
    std::erase(blocks, block);
    ++removals;
  }
  // The migrator calls the blocks on the registry daemon queue, where the step lives.
  void supply(const platform::UUID& id) {
    // A block may unregister itself while it runs, which would break a loop over blocks itself.
    auto copy = blocks;
    for (const auto& b : copy) (*b)(id);
  }
  std::vector<BlockRef> blocks;
  std::optional<platform::UUID> supplied, suppliedOnRegistration;
  int clears = 0, removals = 0;
};

class Disconnector : public EPSetServiceDisconnection {
 public:
  void setServiceDisconnectionWithBool(bool disconnect) override { requests.push_back(disconnect); }
  std::vector<bool> requests;
};

class MessagingStepsTest : public StepFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first, since the services and the queue used here are inherited from
    // it.
    StepFixture::SetUp();
    startPhone();
    services->addService_forName<EPSagaServiceOOBStash>(stash, EPSagaServiceNameOOBStash);
    services->addService_forName<EPRegisterMXRAccountPlusDeviceNotificationRequest>(
        notifier, EPSagaStepServiceName::kMXRAccountPlusDeviceNotifier);
    services->addService_forName<EPSetServiceDisconnection>(disconnector, EPSagaStepServiceName::kSetServiceDisconnection);
    // The pairing step uses the key up, so tests that pair in a loop store it again on each pass.
    stash->storeOOBKeyWithTimeout(platform::Data{1, 2, 3, 4});
  }
  // The operand holds the ID that supply() must match; a different ID leaves the step waiting.
  EPRoutingSlipEntryRef pairEntry() {
    return entry("pairMXR", EPSagaTransactionPairMXRDevice::kClass,
                 {{"tanDrelID", EPSagaOperandUUID::initWithUUID(kNewPhone)}});
  }
  // Placed ahead of the step under test. Its rollback writes "rollback:before" to the journal,
  // which rolledBack() looks for.
  EPRoutingSlipEntryRef before() { return entry("before", sagatest::ScriptedStep::kClass); }
  bool rolledBack(const std::string& name) const {
    const auto& j = sagatest::Script::current().journal;
    return std::find(j.begin(), j.end(), "rollback:" + name) != j.end();
  }

  std::shared_ptr<EPSagaServiceOOBStash> stash = std::make_shared<EPSagaServiceOOBStash>();
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
  std::shared_ptr<Disconnector> disconnector = std::make_shared<Disconnector>();
  // The step gets as far as connect by itself; setupCompleted follows once the matching account
  // and device are supplied.
  const Ops kPairOps = {"stop", "add", "connect", "setupCompleted"};
  // The undo is the same wherever pairing stopped: these four follow {"stop", "add"} as well as a
  // full pairing.
  const Ops kUndoOps = {"unpairStart", "delete", "stop", "unpair"};
};

Ops concat(Ops a, const Ops& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(MessagingStepsTest, PairMXRDeviceSucceedsOnceTheNewPhonesAccountAndDeviceArrive) {
  // In the first pass the notifier answers inside the registration call, in the second it answers
  // later. Both must give the same four operations.
  for (bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce);
    // A new phone has an empty call record, so the exact comparisons below cover this pass alone.
    phone = platform::mxr::sim::Phone::create();
    phone->addDevice(endpoint_testing::phoneFacts());
    disconnector->requests.clear();
    notifier->suppliedOnRegistration = atOnce ? std::optional(kNewPhone) : std::nullopt;
    stash->storeOOBKeyWithTimeout(platform::Data{1, 2, 3, 4});
    auto pair = pairEntry();
    auto slip = start({pair});
    if (!atOnce) {
      EXPECT_FALSE(completed(slip));
      EXPECT_EQ(localPairingOperations(), (Ops{"stop", "add", "connect"}));
      // another phone's account changes nothing
      steptest::onQueue(env, queue, [&] { notifier->supply(platform::UUID::random()); });
      EXPECT_FALSE(completed(slip));
      env.advance(100);
      steptest::onQueue(env, queue, [&] { notifier->supply(kNewPhone); });
    }
    ASSERT_TRUE(completed(slip));
    EXPECT_FALSE(slip->didFail());
    EXPECT_EQ(localPairingOperations(), kPairOps);  // setup completed exactly once
    EXPECT_EQ(phone->localPairingCalls().back().device, std::optional(kNewPhone));
    EXPECT_EQ(disconnector->requests, (std::vector<bool>{true, false}));
    EXPECT_FALSE(stash->recallOOBKey().has_value());
    EXPECT_TRUE(notifier->blocks.empty());
    // Runs past the 200-second limit; a timer still armed would add the undo operations.
    env.advance(300);  // the limit was disarmed
    EXPECT_EQ(localPairingOperations(), kPairOps);
    EXPECT_TRUE(pair->errors().empty());
  }
}

TEST_F(MessagingStepsTest, PairMXRDeviceUndoesItselfWhenAddOrConnectFails) {
  struct Case {
    std::string failing;
    int64_t code;
    Ops forward;
  };
  // The failing operation is itself recorded, so it ends the forward list. The code names the
  // stage: 0 for add, 1 for connect, and 2 for the timeout tested further down.
  for (const auto& c : std::vector<Case>{{"add", 0, {"stop", "add"}}, {"connect", 1, {"stop", "add", "connect"}}}) {
    SCOPED_TRACE(c.failing);
    phone = platform::mxr::sim::Phone::create();
    phone->addDevice(endpoint_testing::phoneFacts());
    disconnector->requests.clear();
    sagatest::Script::current().journal.clear();
    stash->storeOOBKeyWithTimeout(platform::Data{1, 2, 3, 4});
    // The step keeps only the text of this error: "no pairing" reappears below under the step's
    // own domain and code, not with 40.
    phone->failNextLocalPairing(c.failing, platform::Error::withDescription("com.orvix.mxr.error", 40, "no pairing"));
    auto pair = pairEntry();
    auto slip = start({before(), pair});
    ASSERT_TRUE(completed(slip));
    EXPECT_TRUE(slip->didFail());
    EXPECT_EQ(errorTexts(pair), std::vector<std::string>{"com.orvix.veskregistry.saga.EPSagaTransactionPairMXRDevice:" +
                                                         std::to_string(c.code) + ":no pairing"});
    EXPECT_EQ(localPairingOperations(), concat(c.forward, kUndoOps));
    EXPECT_FALSE(stash->recallOOBKey().has_value());
    // Asked quiet, then connected again by the undo (and by a good connect before it).
    EXPECT_EQ(disconnector->requests.front(), true);
    EXPECT_EQ(disconnector->requests.back(), false);
    EXPECT_TRUE(rolledBack("before"));
    EXPECT_TRUE(notifier->blocks.empty());
  }
}

TEST_F(MessagingStepsTest, PairMXRDeviceTimesOutAfterTwoHundredSecondsAndUndoes) {
  auto pair = pairEntry();
  auto slip = start({before(), pair});
  // No account was supplied on registration, so the block stays registered and the step waits.
  ASSERT_EQ(notifier->blocks.size(), 1u);
  env.advance(199);
  EXPECT_FALSE(completed(slip));
  env.advance(1);
  ASSERT_TRUE(completed(slip));
  EXPECT_EQ(errorTexts(pair), std::vector<std::string>{
                                  "com.orvix.veskregistry.saga.EPSagaTransactionPairMXRDevice:2:MXR migration pairing timed out"});
  EXPECT_TRUE(notifier->blocks.empty());
  // Timeout and undo together unregister the block once, not twice.
  EXPECT_EQ(notifier->removals, 1);
  EXPECT_EQ(localPairingOperations(), concat({"stop", "add", "connect"}, kUndoOps));
  EXPECT_TRUE(logs.contains("MXR migration pairing to " + kNewPhone.string() + " timed out, rolling back"));
  EXPECT_TRUE(rolledBack("before"));
  // A late account changes nothing.
  notifier->suppliedOnRegistration.reset();
  // With its block gone the step is not called, so the count stays at 3 forward + 4 undo = 7.
  steptest::onQueue(env, queue, [&] { notifier->supply(kNewPhone); });
  EXPECT_EQ(localPairingOperations().size(), 7u);
}

TEST_F(MessagingStepsTest, PairMXRDeviceTimerFiringBeforeTheChainCompletesStopsIt) {
  // The add never answers, so the chain is stuck before connect. The limit therefore has to cover
  // the whole chain and not just the wait for the account.
  phone->holdLocalPairing("add", true);
  auto pair = pairEntry();
  auto slip = start({pair});
  env.advance(200);
  ASSERT_TRUE(completed(slip));
  EXPECT_EQ(pair->errors().size(), 1u);
  // The undo ran; the add that never answered does not lead to a connect afterwards.
  EXPECT_EQ(localPairingOperations(), concat({"stop", "add"}, kUndoOps));
}

TEST_F(MessagingStepsTest, PairMXRDeviceIsUndoneByTheEngineWhenALaterStepFails) {
  notifier->suppliedOnRegistration = kNewPhone;
  auto pair = pairEntry();
  // Pairing succeeds first and failing() then makes the engine roll it back. The pairing entry
  // gets no error of its own, and its four undo operations follow the four forward ones.
  auto slip = start({pair, failing()});
  ASSERT_TRUE(completed(slip));
  EXPECT_TRUE(pair->errors().empty());
  EXPECT_EQ(localPairingOperations(), concat(kPairOps, kUndoOps));
  // True at the start, false on success, and false again from the undo although the link was
  // already released.
  EXPECT_EQ(disconnector->requests, (std::vector<bool>{true, false, false}));
}

TEST_F(MessagingStepsTest, RequestUnpairSendsMigratedAwayOnceTheLinkIsUp) {
  openClassD();
  openCloud();
  const std::string destination = "phone-unique-id";  // the phone as the messaging service names it
  auto operands = [&](bool withDestination) {
    EPRoutingSlipEntry::Operands o{{"advertisedName", EPSagaOperandString::initWithString("Old Phone")}};
    if (withDestination) o["mxrDeviceIdentifier"] = EPSagaOperandString::initWithString(destination);
    return o;
  };
  struct Case {
    double linkUpAfter;  // < 0: never
    bool withDestination;
    bool succeeds;
    size_t sends;
  };
  // A link that is up sends at once, and one that rises at second 30 sends then. One that never
  // rises fails at second 60 with nothing sent. Without a destination the step succeeds but sends
  // nothing, even with the link up.
  const std::vector<Case> cases = {{0, true, true, 1}, {30, true, true, 1}, {-1, true, false, 0}, {0, false, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.linkUpAfter << c.withDestination);
    phone->setLinkUp(c.linkUpAfter == 0);
    env.runUntilIdle();
    // The cases share one phone, so sends are counted as a difference.
    const size_t sentBefore = phone->received(kVKRemoteObjectCloudServiceName).size();
    auto step = entry("requestUnpair", EPSagaTransactionRequestUnpair::kClass, operands(c.withDestination));
    auto slip = start({step});
    if (c.linkUpAfter != 0) {
      EXPECT_FALSE(completed(slip));
      // Stops one second short of the event: 30 - 1 = 29 when the link will rise at 30, and 59 for
      // the 60-second limit.
      env.advance(c.linkUpAfter > 0 ? c.linkUpAfter - 1 : 59);
      EXPECT_FALSE(completed(slip));
      if (c.linkUpAfter > 0) {
        env.advance(1);
        phone->setLinkUp(true);
        env.runUntilIdle();
      } else {
        env.advance(1);
      }
    }
    ASSERT_TRUE(completed(slip));
    EXPECT_EQ(slip->didFail(), !c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(errorTexts(step),
                std::vector<std::string>{"com.orvix.veskregistry.migration.requestunpair:0:MXR reconnect timeout"});
    }
    // In the timed-out case this is a link that comes too late, and it must not cause a send.
    phone->setLinkUp(true);
    env.advance(120);  // the timer is gone or has fired: nothing more happens
    EXPECT_EQ(phone->received(kVKRemoteObjectCloudServiceName).size() - sentBefore, c.sends);
    EXPECT_LE(step->errors().size(), 1u);
  }
  EXPECT_TRUE(logs.contains("No mxr destination defined"));
}

TEST_F(MessagingStepsTest, DeleteMXRDeviceSucceedsEvenWhenForgettingFailsAndCannotRollBack) {
  // The failure carries no error object, and the step must still log it as a failure.
  phone->failNextLocalPairing("delete", nullptr);
  auto step = entry("unpairMXR", EPSagaTransactionDeleteMXRDevice::kClass,
                    {{"tanDrelID", EPSagaOperandUUID::initWithUUID(kNewPhone)}});
  // failing() forces a rollback. The step reports that it cannot undo the deletion and runs no
  // further pairing operation.
  auto slip = start({step, failing()});
  ASSERT_TRUE(completed(slip));
  EXPECT_EQ(localPairingOperations(), Ops{"delete"});
  EXPECT_TRUE(logs.contains("EPSagaTransactionDeleteMXRDevice: forgetting " + kNewPhone.string() + " failed"));
  EXPECT_EQ(errorTexts(step),
            std::vector<std::string>{"com.orvix.veskregistry.saga.EPSagaTransactionDeleteMXRDevice:0:Unable to rollback"});
}

TEST_F(MessagingStepsTest, NotifyCompanionOfCompletionFailsOnlyWhenTheNoticeCannotGo) {
  openClassD();
  for (bool sendFails : {false, true}) {
    SCOPED_TRACE(sendFails);
    if (sendFails) phone->failNextSend(kVKRemoteObjectClassDServiceName, steptest::testError());
    // The phone keeps its messages across both passes, so the good one is checked against this
    // count.
    const size_t sentBefore = phone->received(kVKRemoteObjectClassDServiceName).size();
    auto step = entry("notifyCompanion", EPSagaTransactionNotifyCompanionOfCompletion::kClass,
                      {{"tanDrelID", EPSagaOperandUUID::initWithUUID(phoneUUID)}});
    auto slip = start({step});
    env.advance(61);
    ASSERT_TRUE(completed(slip));
    EXPECT_EQ(slip->didFail(), sendFails);
    if (sendFails) {
      EXPECT_EQ(errorTexts(step), std::vector<std::string>{
                                      "com.orvix.veskregistry.saga.EPSagaTransactionNotifyCompanionOfCompletionErrorDomain:0:"
                                      "Message send failed"});
    } else {
      auto sent = phone->received(kVKRemoteObjectClassDServiceName);
      ASSERT_EQ(sent.size(), sentBefore + 1);
      EXPECT_EQ(sent.back().type, 6);
    }
  }
}

TEST_F(MessagingStepsTest, RequestMigrationNeedsADestinationAndOtherwiseSucceeds) {
  // The channel is opened so that the empty list checked at the end means the step sent nothing,
  // not that nothing could arrive.
  openCloud();
  auto without = entry("requestMigration", EPSagaTransactionRequestMigration::kClass);
  auto failed = start({without});
  // The text joins domain, code and description with colons, so this checks code 4 as well as the
  // wording.
  EXPECT_EQ(errorTexts(without), std::vector<std::string>{"com.orvix.veskregistry.saga.EPSagaTransactionRequestMigration:4:"
                                                          "no destination device identifier for device"});
  EXPECT_TRUE(failed->didFail());

  auto with = entry("requestMigration", EPSagaTransactionRequestMigration::kClass,
                    {{"mxrDeviceIdentifier", EPSagaOperandString::initWithString("device:new-phone")}});
  auto slip = start({with});
  ASSERT_TRUE(completed(slip));
  EXPECT_FALSE(slip->didFail());
  EXPECT_TRUE(phone->received(kVKRemoteObjectCloudServiceName).empty());
  EXPECT_TRUE(logs.contains("EPSagaTransactionRequestMigration: We are done with error (null)"));
}

TEST_F(MessagingStepsTest, SleepAfterMXRReportsAfterFiveMinutes) {
  // Five minutes are 300 seconds: the slip is still open at 299 and done at 300. start() returns
  // before that, so the step waits on a timer and does not block the queue.
  auto slip = start({entry("sleep", EPSagaTransactionSleepAfterMXR::kClass)});
  EXPECT_TRUE(logs.contains("Sleeping after MXR connect to allow metric testing"));
  env.advance(299);
  EXPECT_FALSE(completed(slip));
  env.advance(1);
  EXPECT_TRUE(completed(slip));
  EXPECT_FALSE(slip->didFail());
}

}  // namespace
