/*
 * Runs EPSagaTransactionPairing inside a routing slip against simulated Bluetooth air, first as
 * the watch that hands out a key, then as the phone that reads one. start() builds the slip,
 * resumes it on the factory queue and keeps the step; a test then plays the peer, moves the clock
 * and reads operands, errors and the calls noted by the fakes. Rollback is reached through a
 * failing second entry or a restored slip that already carries an error. Tests that run several
 * rounds have to drop the slip, the step and what they left in the stash and air in between.
 */
#include "daemon/migration/EPSagaTransactionPairing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPKeymaster.h"
#include "daemon/bluetooth/tests/test_support.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/testing/FakeMigrationServices.h"
#include "daemon/migration/EPRoutingSlip.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPSagaServiceOOBStash.h"
#include "daemon/migration/tests/saga_services.h"
#include "daemon/migration/tests/saga_test_support.h"
#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "daemon/records/VKPBBTMigrationChallengeWrite.h"
#include "daemon/records/VKPBBTMigrationCiphertext.h"
#include "daemon/records/VKPBBTMigrationOOBRead.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/testing/log_capture.h"

namespace {

namespace bt = platform::bluetooth;
using platform::Data;
using platform::UUID;

const UUID kPhoneID = *UUID::fromString("A1A1A1A1-2222-3333-4444-555555555555");
const UUID kStrayID = *UUID::fromString("B2B2B2B2-2222-3333-4444-555555555555");
const UUID kWatchID = *UUID::fromString("C3C3C3C3-2222-3333-4444-555555555555");

using sagatest::bytes;

// Keeps the calls in order, so a test can tell that disconnection was asked for (true) and later
// withdrawn (false).
class FakeDisconnector : public EPSetServiceDisconnection {
 public:
  void setServiceDisconnectionWithBool(bool disconnect) override { calls.push_back(disconnect); }
  std::vector<bool> calls;
};

class FakeNotifier : public EPRegisterMXRAccountPlusDeviceNotificationRequest {
 public:
  void clearPairingFlags() override { ++clears; }
  void notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef&) override {}
  void removeNotifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef&) override {}
  int clears = 0;
};

// Notes what the stash held when the step said it was ready: the phone is then told to pair.
class FakeReadyToPair : public EPSagaTransactionPairingIsReadyToPair {
 public:
  explicit FakeReadyToPair(std::shared_ptr<EPSagaServiceOOBStash> stash) : stash_(std::move(stash)) {}
  void pairingTransactionIsReadyToPair(const std::shared_ptr<EPTransaction>& step) override {
    ++calls;
    keyAtCall = stash_->oobKey();
    // A strong reference: tests reset it between rounds, as the step object would otherwise
    // outlive its slip.
    this->step = step;
  }
  int calls = 0;
  std::optional<Data> keyAtCall;
  std::shared_ptr<EPTransaction> step;

 private:
  std::shared_ptr<EPSagaServiceOOBStash> stash_;
};

class PairingStepTest : public ::testing::Test, public AirFixtureBase {
 protected:
  PairingStepTest() {
    // Makes the scripted step available to slips, so that an entry named "fail" can follow the
    // pairing and force its rollback.
    EPTransactionClassTable::shared().registerClass(sagatest::ScriptedStep::kClass);
    sagatest::Script::current().reset();
    sagatest::Script::current().failForward = {"fail"};
    saga.make();
    services = saga.registry();
    run([&] { factory->discovererManager()->installConnectorDiscovery(); });
    // The step finds its helpers by these names. Tests may register another object under a name
    // before start(), as the one without a stash does.
    services->addService_forName<EPSagaServiceOOBStash>(stash, EPSagaServiceNameOOBStash);
    services->addService_forName<EPSetServiceDisconnection>(disconnector,
                                                            EPSagaStepServiceName::kSetServiceDisconnection);
    services->addService_forName<EPRegisterMXRAccountPlusDeviceNotificationRequest>(
        notifier, EPSagaStepServiceName::kMXRAccountPlusDeviceNotifier);
    services->addService_forName<EPSagaTransactionPairingIsReadyToPair>(readyToPair,
                                                                        EPSagaStepServiceName::kPairingIsReadyToPair);
  }
  // Drops the slip and step before the keymaster and unlock manager, on the queue they work on,
  // then puts back the factory settings that a step may have changed. The long advance lets timers
  // still pending run out while the simulated objects exist.
  ~PairingStepTest() override {
    run([&] {
      slip.reset();
      pairingStep.reset();
      readyToPair->step.reset();
      keymaster.reset();
      unlock.reset();
      factory->setAdvertisingName(std::nullopt);
      factory->setFastAdvertising(false);
      factory->setAdvertiserNotAvailableToPair(false);
      factory->setDontAdvertiseWithServiceUUID(false);
      factory->setDiscovererDeviceUUIDs(std::nullopt);
      factory->setDiscovererShouldScanForProximity(false);
      factory->advertiserManager()->deviceCollection()->clear();
    });
    env.advance(200);
  }

  void run(std::function<void()> block) { onFactoryQueue(env, std::move(block)); }

  // The role is written last and replaces any role the caller passed: true is the phone, false is
  // the watch.
  EPRoutingSlipEntryRef pairingEntry(bool companion, EPRoutingSlipEntry::Operands operands = {}) {
    operands[EPSagaTransactionPairing::kIAmACompanionDevice] =
        EPSagaOperandNumber::initWithNumber(platform::Value(companion));
    return EPRoutingSlipEntry::initWithName_transactionClass_operands("pairBluetooth", EPSagaTransactionPairing::kClass,
                                                                      std::move(operands));
  }
  // The pairing entry, optionally followed by one that fails, so that the pairing is undone.
  void start(const EPRoutingSlipEntryRef& entry, bool failAfter = false) {
    std::vector<EPRoutingSlipEntryRef> list{entry};
    if (failAfter) {
      list.push_back(EPRoutingSlipEntry::initWithName_transactionClass_operands(
          "fail", sagatest::ScriptedStep::kClass, {}));
    }
    run([&] {
      slip = EPRoutingSlip::initWithRoutingSlipEntries(std::move(list));
      // Queue, delegate and facilities are set before resuming, because resuming starts the first
      // step.
      slip->setQueue(queue);
      slip->setDelegate(owner);
      // A test's own simulations may come after the fixture.
      services->setFacilities(migration_testing::facilitiesFromSimulations());
      slip->resumeWithServiceRegistry(services);
      // Taken in the same block as the resume, so the tests can still question the step after the
      // slip has moved on. Null if the current step is of another class.
      pairingStep = std::dynamic_pointer_cast<EPSagaTransactionPairing>(slip->transaction());
    });
  }
  std::shared_ptr<EPSagaTransactionPairing> step() const { return pairingStep; }
  // Also true for a slip that failed and was rolled back; didFail() tells the two endings apart.
  bool completed() const { return slip && slip->state() == EPRoutingSlipStateCompleted; }
  std::optional<UUID> pairedOperand(const EPRoutingSlipEntryRef& entry) const {
    return entry->objectForKeyedSubscript(EPSagaTransactionPairing::kNewlyPairedTandrelID).uuid();
  }
  // Gives code and description together, such as "0:Timeout", so one comparison covers the number,
  // order and text of the errors.
  static std::vector<std::string> errorTexts(const EPRoutingSlipEntryRef& entry) {
    std::vector<std::string> texts;
    for (const auto& e : entry->errors()) texts.push_back(std::to_string(e->code()) + ":" + e->localizedDescription());
    return texts;
  }
  // A phone near the watch that connects and asks to pair with the given script.
  bt::sim::RemotePhoneRef requestPairing(const UUID& id, bt::sim::PairingScript script,
                                         std::optional<platform::ErrorRef>* outcome = nullptr) {
    // The phone has to be connected before it can ask to pair, hence the wait in between. outcome
    // stays empty until the pairing ends and then holds an error, or a null one on success; the
    // variable behind it must live until then.
    auto phone = air->addPhone(id, -40);
    phone->connectToWatch([](platform::ErrorRef) {});
    env.runUntilIdle();
    phone->requestPairing(script, [outcome](platform::ErrorRef e) {
      if (outcome) *outcome = e;
    });
    env.runUntilIdle();
    return phone;
  }
  bt::sim::PairingScript oobScript(std::optional<Data> key) {
    bt::sim::PairingScript script;
    script.type = bt::PairingType::PasskeyOutOfBand;
    script.oobKey = std::move(key);
    return script;
  }

  // Has to stay the first of these members, since the references below are bound to its fields.
  sagatest::SagaServices saga{env};
  platform::testing::LogCapture logs;
  Data& rawKey = saga.rawKey;
  const platform::DispatchQueueRef& queue = saga.queue;
  const std::shared_ptr<EPFactory>& factory = saga.factory;
  std::shared_ptr<EPUnlockAssertionManager>& unlock = saga.unlock;
  std::shared_ptr<EPKeymaster>& keymaster = saga.keymaster;
  std::shared_ptr<EPSagaServiceOOBStash> stash = std::make_shared<EPSagaServiceOOBStash>();
  std::shared_ptr<FakeDisconnector> disconnector = std::make_shared<FakeDisconnector>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  // Takes the stash when constructed, so it has to be declared after it.
  std::shared_ptr<FakeReadyToPair> readyToPair = std::make_shared<FakeReadyToPair>(stash);
  std::shared_ptr<EPStaticServiceRegistry> services;
  std::shared_ptr<sagatest::RecordingOwner> owner = std::make_shared<sagatest::RecordingOwner>();
  EPRoutingSlipRef slip;
  std::shared_ptr<EPSagaTransactionPairing> pairingStep;
};

// --- watch role

TEST_F(PairingStepTest, TheWatchStashesItsKeyTellsReadyOnceAndPairsThePhoneThatAnswersWithIt) {
  auto entry = pairingEntry(false);
  start(entry);
  auto pairing = step();
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->state(), EPSagaTransactionPairing::kStatePairing);
  EXPECT_TRUE(pairing->hasPairingTimer());
  EXPECT_TRUE(pairing->hasTransactionTimer());
  EXPECT_EQ(disconnector->calls, std::vector<bool>{true});
  EXPECT_EQ(notifier->clears, 1);

  auto localKey = air->latestLocalOOBData();
  ASSERT_TRUE(localKey);
  // The key the radio produced, the one in the stash and the one seen at the ready call have to be
  // the same. keyAtCall shows that the stash was filled before the phone was told to pair, not
  // just by the end of the test.
  EXPECT_EQ(stash->oobKey(), localKey);
  EXPECT_EQ(readyToPair->calls, 1);
  EXPECT_EQ(readyToPair->keyAtCall, localKey);
  EXPECT_TRUE(air->advertisementData().has_value());
  EXPECT_TRUE(factory->dontAdvertiseWithServiceUUID());
  EXPECT_FALSE(factory->fastAdvertising());

  std::optional<platform::ErrorRef> outcome;
  // Stands for the phone having received the key out of band: it answers with what the stash
  // holds.
  requestPairing(kPhoneID, oobScript(stash->oobKey()), &outcome);
  env.advance(2);
  // The outer optional says that pairing has ended, the inner null error that it succeeded.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);
  auto responses = air->pairingResponses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].type, bt::PairingType::PasskeyOutOfBand);
  EXPECT_TRUE(responses[0].accept);
  // The step accepts and answers with its own key, which has to match the phone's for the pairing
  // to succeed.
  const platform::Value data(responses[0].data);
  const platform::Value* answered = data.get(bt::PairingDataKey::kOOBData);
  ASSERT_TRUE(answered && answered->asData());
  EXPECT_EQ(*answered->asData(), *localKey);

  EXPECT_EQ(pairedOperand(entry), std::optional<UUID>(kPhoneID));
  EXPECT_EQ(pairing->state(), EPSagaTransactionPairing::kStatePaired);
  EXPECT_TRUE(completed());
  EXPECT_FALSE(slip->didFail());
  EXPECT_TRUE(entry->errors().empty());
  EXPECT_EQ(readyToPair->calls, 1);
  EXPECT_FALSE(pairing->hasPairingTimer());
  EXPECT_FALSE(pairing->hasTransactionTimer());
  // The key must not reach the log, even as hexadecimal text.
  EXPECT_FALSE(logs.contains(platform::hexString(*localKey)));

  // Well past both limits: a success stays a success.
  const size_t archives = owner->archives.size();
  env.advance(120);
  EXPECT_TRUE(entry->errors().empty());
  EXPECT_EQ(pairing->state(), EPSagaTransactionPairing::kStatePaired);
  EXPECT_EQ(owner->archives.size(), archives);
  // There is no closing false after a success; only failure and rollback ask for reconnection.
  EXPECT_EQ(disconnector->calls, std::vector<bool>{true});
}

TEST_F(PairingStepTest, WithoutAPairingRequestWithin31SecondsTheStepFailsWithTimeoutAndAsksForReconnection) {
  auto entry = pairingEntry(false);
  start(entry);
  env.advance(30);
  EXPECT_FALSE(completed());
  // 31.5 s in total, just past the limit of 31 s, while the check at 30 s was still inside it.
  env.advance(1.5);
  ASSERT_TRUE(completed());
  EXPECT_TRUE(slip->didFail());
  EXPECT_EQ(errorTexts(entry), std::vector<std::string>{"0:Timeout"});
  EXPECT_EQ(entry->errors()[0]->domain(), EPSagaTransactionPairing::kErrorDomain);
  EXPECT_FALSE(pairedOperand(entry));
  EXPECT_EQ(disconnector->calls, (std::vector<bool>{true, false}));
  // Only 31.5 s of the stash's own 300 s have passed, so the key was removed by the failure and
  // did not expire.
  EXPECT_FALSE(stash->oobKey());
  EXPECT_TRUE(factory->advertiserNotAvailableToPair());
  EXPECT_TRUE(logs.contains("Migration Bluetooth pairing timed out- logging error and rolling back"));
}

// A failed attempt takes its key out of the stash, so that a retry soon after pairs with the
// key the watch hands out then instead of failing on the old one.
TEST_F(PairingStepTest, ARetrySoonAfterAFailedAttemptPairsWithTheNewKey) {
  auto first = pairingEntry(false);
  start(first);
  const auto firstKey = stash->oobKey();
  ASSERT_TRUE(firstKey);
  // Past the 31 s limit, so the first attempt ends by timeout.
  env.advance(32);
  ASSERT_TRUE(completed());
  run([&] {
    slip.reset();
    pairingStep.reset();
  });
  readyToPair->step.reset();
  env.advance(10);

  auto second = pairingEntry(false);
  start(second);
  // The second attempt starts about 42 s after the first key was stored, well inside its 300 s.
  // Had the failure left that key in place, the new one would not match it.
  ASSERT_TRUE(stash->oobKey());
  EXPECT_NE(stash->oobKey(), firstKey);
  EXPECT_EQ(stash->oobKey(), air->latestLocalOOBData());
  EXPECT_EQ(readyToPair->calls, 2);
  requestPairing(kPhoneID, oobScript(stash->oobKey()));
  env.advance(2);
  EXPECT_TRUE(completed());
  EXPECT_TRUE(second->errors().empty());
  EXPECT_EQ(pairedOperand(second), std::optional<UUID>(kPhoneID));
}

TEST_F(PairingStepTest, AKeyThatChangedAfterItWasHandedOutFailsTheStepWithoutTellingThePhoneItIsReady) {
  // The stash already holds another key when the step comes to hand out its own. The step compares
  // them instead of overwriting, and fails before the ready call.
  stash->setOobKey(bytes(16, 99));
  auto entry = pairingEntry(false);
  start(entry);
  ASSERT_TRUE(completed());
  EXPECT_EQ(errorTexts(entry), std::vector<std::string>{"2:OOB key changed"});
  EXPECT_EQ(readyToPair->calls, 0);
  EXPECT_EQ(disconnector->calls, (std::vector<bool>{true, false}));
}

// A peer that asks for any other kind of pairing is refused and gives the one pairing slot
// back: its failed pairing neither fails the step nor keeps the new phone out.
TEST_F(PairingStepTest, ANonOutOfBandRequestIsRefusedAndTheNewPhoneStillPairs) {
  for (int32_t type : {bt::PairingType::JustWorks, bt::PairingType::PasskeyDisplay, bt::PairingType::PasskeyEntry,
                       bt::PairingType::NumericComparison}) {
    SCOPED_TRACE(type);
    auto entry = pairingEntry(false);
    start(entry);
    auto pairing = step();
    ASSERT_TRUE(pairing);

    bt::sim::PairingScript stray;
    stray.type = type;
    // Set for all four types; the refusal depends on the type, not on the passkey being wrong.
    stray.passkey = 123456;
    requestPairing(kStrayID, stray);
    env.advance(2);
    EXPECT_EQ(air->pairedPeers().count(kStrayID), 0u);
    EXPECT_EQ(pairing->state(), EPSagaTransactionPairing::kStatePairing);
    // A count of zero means that the refused peer no longer occupies the pairing slot; the
    // advertiser is still available for the phone that follows.
    EXPECT_EQ(pairing->pairerCount(), 0u);
    EXPECT_FALSE(factory->advertiserNotAvailableToPair());
    EXPECT_TRUE(entry->errors().empty());

    std::optional<platform::ErrorRef> outcome;
    // Same slip, same step and same stashed key as before the refusal, so nothing had to be
    // restarted.
    requestPairing(kPhoneID, oobScript(stash->oobKey()), &outcome);
    env.advance(2);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(pairedOperand(entry), std::optional<UUID>(kPhoneID));
    EXPECT_TRUE(completed());
    EXPECT_TRUE(entry->errors().empty());

    run([&] { slip.reset(); pairingStep.reset(); });
    air->removePhone(kStrayID);
    air->removePhone(kPhoneID);
    // A key left over from this round would differ from the next round's and end it with "OOB key
    // changed".
    stash->clearOOBKey();
    readyToPair->step.reset();
    env.advance(10);
  }
}

// Without a key to answer with, the phone is never told to pair and nothing is answered.
TEST_F(PairingStepTest, WithoutAStashNoRequestIsAnsweredAndTheTimerEndsTheStep) {
  // Replaces the stash that the fixture registered under the same name.
  services->addService_forName<EPSagaServiceOOBStash>(nullptr, EPSagaServiceNameOOBStash);
  auto entry = pairingEntry(false);
  start(entry);
  EXPECT_EQ(readyToPair->calls, 0);
  // The phone uses the radio's true key, so a wrong key cannot be the reason for the missing
  // answer.
  requestPairing(kPhoneID, oobScript(air->latestLocalOOBData()));
  EXPECT_TRUE(air->pairingResponses().empty());
  EXPECT_TRUE(logs.contains("EPPairerDelegate pairer:requestWithType:passkey: OOBKey is missing"));
  // No answer is not itself an error for the step; it ends when the 31 s run out, with the timeout
  // as its first error.
  env.advance(35);
  ASSERT_TRUE(completed());
  EXPECT_FALSE(pairedOperand(entry));
  ASSERT_FALSE(entry->errors().empty());
  EXPECT_EQ(entry->errors()[0]->code(), EPSagaTransactionPairing::kErrorTimeout);
}

TEST_F(PairingStepTest, TheDebugPreferenceIgnoresPairingRequests) {
  VKPreferences::initWithDomain(EPSagaTransactionPairing::kPreferencesDomain)
      ->setObject_forKeyedSubscript(platform::Value(true), EPSagaTransactionPairing::kShouldIgnoreBTPairingRequest);
  auto entry = pairingEntry(false);
  start(entry);
  // A request that would succeed otherwise: right type and right key. The preference alone keeps
  // it from being answered and from taking the pairing slot.
  requestPairing(kPhoneID, oobScript(stash->oobKey()));
  EXPECT_TRUE(air->pairingResponses().empty());
  EXPECT_EQ(step()->pairerCount(), 0u);
  EXPECT_TRUE(logs.contains("Debug/Test Mode! Ignoring Bluetooth Pairing Requests!"));
}

// The name the watch advertises while it waits for the new phone.
TEST_F(PairingStepTest, TheAdvertisedNameFollowsThePreferences) {
  struct Case {
    const char* name;
    std::optional<bool> shouldNotDiscover;
    std::optional<bool> enabled;
    std::optional<std::string> configured;
    std::optional<std::string> advertised;
  };
  // A name is advertised only when enabled is true and shouldNotDiscover is not. It is then the
  // configured name, or "migration" if there is none. A configured name by itself, as in the last
  // row, has no effect.
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"enabled", std::nullopt, true, std::nullopt, std::string("migration")},
      {"enabled with a name", false, true, std::string("Wobbet"), std::string("Wobbet")},
      {"enabled but not to be discovered by name", true, true, std::string("Wobbet"), std::nullopt},
      {"a name alone", std::nullopt, false, std::string("Wobbet"), std::nullopt},
  };
  auto set = [](const char* domain, const char* key, std::optional<platform::Value> value) {
    // A missing value is written as null, so a setting from the previous row does not carry over.
    VKPreferences::initWithDomain(domain)->setObject_forKeyedSubscript(value.value_or(platform::Value()), key);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    using Step = EPSagaTransactionPairing;
    auto asValue = [](const auto& v) { return v ? std::optional<platform::Value>(platform::Value(*v)) : std::nullopt; };
    set(Step::kPreferencesDomain, Step::kShouldNotDiscoverWithName, asValue(c.shouldNotDiscover));
    set(Step::kPreferencesDomain, Step::kAdvertiseMigrationWithNameEnabled, asValue(c.enabled));
    set(Step::kMXRPreferencesDomain, Step::kAdvertiseMigrationName, asValue(c.configured));
    // A name already in place shows that the step also clears it: where none is expected, "before"
    // has to be gone.
    run([&] { factory->setAdvertisingName(std::string("before")); });
    start(pairingEntry(false));
    EXPECT_EQ(step()->advertisingName(), c.advertised);
    EXPECT_EQ(factory->advertisingName(), c.advertised);
    run([&] {
      slip.reset();
      pairingStep.reset();
    });
    stash->clearOOBKey();
    readyToPair->step.reset();
    env.advance(10);
  }
}

// --- rollback

TEST_F(PairingStepTest, ALaterFailureUnpairsTheNewPhoneRemovesTheOperandAndAsksForReconnection) {
  struct Case {
    const char* name;
    bool confirms;
    std::vector<std::string> errors;
    bool operandStays;
  };
  // When the unpairing is not confirmed, the rollback still completes, but it records error 4 and
  // leaves the operand in the entry.
  for (const auto& c : {Case{"unpaired", true, {}, false},
                        Case{"not confirmed", false,
                             {"4:Bluetooth was not able to unpair device " + kPhoneID.string() + " during rollback"},
                             true}}) {
    SCOPED_TRACE(c.name);
    air->setConfirmsUnpairs(c.confirms);
    disconnector->calls.clear();
    // A copy of the requests so far. The air keeps them across rounds, so the count below starts
    // after this many and sees only the current round.
    const auto before = air->unpairRequests();
    auto entry = pairingEntry(false);
    start(entry, true);
    // The phone pairs, which completes the first entry; the entry behind it then fails and sends
    // the slip back through the pairing.
    requestPairing(kPhoneID, oobScript(stash->oobKey()));
    env.advance(5);
    ASSERT_TRUE(completed());
    EXPECT_TRUE(slip->didFail());
    EXPECT_EQ(owner->completions.back(), "rollback:pairBluetooth");
    auto unpairs = air->unpairRequests();
    EXPECT_EQ(std::count(unpairs.begin() + static_cast<long>(before.size()), unpairs.end(), kPhoneID), 1);
    EXPECT_EQ(errorTexts(entry), c.errors);
    // The operand goes away only with the pairing it records. If the peer may still be paired, its
    // identifier is kept.
    EXPECT_EQ(pairedOperand(entry).has_value(), c.operandStays);
    // Reconnection is asked for in both rows, so an unconfirmed unpairing does not hold it back.
    EXPECT_EQ(disconnector->calls, (std::vector<bool>{true, false}));
    EXPECT_FALSE(stash->oobKey());

    run([&] { slip.reset(); pairingStep.reset(); });
    air->removePhone(kPhoneID);
    stash->clearOOBKey();
    readyToPair->step.reset();
    owner->completions.clear();
    env.advance(10);
  }
}

// After a restart the rollback runs on a fresh step object that knows only the archived entry.
TEST_F(PairingStepTest, ARestoredRollbackUnpairsTheRecordedPeerOrCompletesAtOnceWithoutOne) {
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded);
    disconnector->calls.clear();
    // The peer is paired in both rounds, recorded or not, so the round without an operand shows
    // that the step does not unpair a device it has no record of.
    air->addPairedPeer(kPhoneID);
    const auto before = air->unpairRequests();
    EPRoutingSlipEntry::Operands operands;
    if (recorded) operands[EPSagaTransactionPairing::kNewlyPairedTandrelID] = EPSagaOperandUUID::initWithUUID(kPhoneID);
    auto entry = pairingEntry(false, operands);
    // An error on the entry of a slip that is in process makes resuming go backwards instead of
    // starting the pairing.
    entry->addError(platform::Error::withDescription("test.restart", 1, "interrupted"));
    run([&] {
      slip = EPRoutingSlip::initWithRoutingSlipEntries({entry});
      slip->setQueue(queue);
      slip->setDelegate(owner);
      slip->setState(EPRoutingSlipStateInProcess);
      slip->resumeWithServiceRegistry(services);
    });
    env.advance(3);
    ASSERT_TRUE(completed());
    EXPECT_FALSE(pairedOperand(entry));
    // Still the error planted above: the rollback has added none of its own.
    EXPECT_EQ(entry->errors().size(), 1u);
    // A single false: the forward part, which would have asked for disconnection first, did not
    // run on this object.
    EXPECT_EQ(disconnector->calls, std::vector<bool>{false});
    auto unpairs = air->unpairRequests();
    EXPECT_EQ(std::count(unpairs.begin() + static_cast<long>(before.size()), unpairs.end(), kPhoneID),
              recorded ? 1 : 0);
    run([&] { slip.reset(); pairingStep.reset(); });
  }
}

// --- companion role, against a simulated watch

class CompanionPairingStepTest : public PairingStepTest {
 protected:
  // The watch's side of the exchange: it seals and opens with the paddings the other way round.
  Data watchSeal(const Data& plaintext) {
    Data salt = bytes(8, 3);
    auto padded = EPKey::paddedSalt_forEncryption(salt, false);
    auto derived = EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, 0, *padded, platform::Date::now());
    VKPBBTMigrationCiphertext envelope;
    envelope.setSalt(salt);
    envelope.setCiphertext(*EPKey::encryptPayloadRaw_withSalt_key(plaintext, *padded, *derived));
    return envelope.data();
  }
  // Undoes what the phone sealed, hence the opposite padding flag to watchSeal(). Returns nothing
  // if the envelope does not parse or none of the three windows fits.
  std::optional<Data> watchOpen(const Data& data) {
    auto envelope = VKPBBTMigrationCiphertext::initWithData(data);
    if (!envelope) return std::nullopt;
    auto padded = EPKey::paddedSalt_forEncryption(envelope->salt(), true);
    // The sender's 300 s window may have ended since it sealed: open as a receiver does, with
    // the current window and both neighbours.
    for (int64_t index : {int64_t(0), int64_t(-1), int64_t(1)}) {
      auto derived = EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, index, *padded, platform::Date::now());
      if (auto opened = EPKey::decryptPayloadRaw_withSalt_key(envelope->ciphertext(), *padded, *derived)) return opened;
    }
    return std::nullopt;
  }
  // A watch that advertises the pairing service and serves the migration read.
  void addWatch(const VKPBBTMigrationOOBRead& record) {
    watch = air->addPhone(kWatchID, -40);
    watch->setName(std::string("Watch"));
    const UUID service = EPPairingServiceUUID();
    const UUID read = *UUID::fromString(EPMigrationOOBCharacteristicUUIDString);
    const UUID write = *UUID::fromString(EPMigrationChallengeCharacteristicUUIDString);
    watch->addCharacteristic(service, read, bt::CharacteristicProperty::kRead);
    watch->addCharacteristic(service, write, bt::CharacteristicProperty::kWrite);
    // Sealed once, with rawKey and the time as they are now. Changing rawKey later does not alter
    // what the watch serves, which the decryption test uses.
    const Data sealed = watchSeal(record.data());
    // A long value is read in pieces, so the handler returns the rest from the given offset. An
    // offset equal to the size gives an empty rest, which ends the read; one beyond it is an
    // error.
    watch->setReadHandler(read, [sealed](size_t offset) {
      if (offset > sealed.size()) return std::pair<int32_t, Data>(bt::ATTResult::kInvalidOffset, {});
      return std::pair<int32_t, Data>(0, Data(sealed.begin() + static_cast<long>(offset), sealed.end()));
    });
    watch->setWriteHandler(write, [](const Data&) { return 0; });
    // The simulated watch pairs with watchKey, so the phone succeeds only if it answers with the
    // key it got from the record.
    watch->setPairingScript(oobScript(watchKey));
    watch->startAdvertising(std::string("Watch"), {service});
  }
  EPRoutingSlipEntryRef companionEntry() {
    return pairingEntry(
        true, {{EPSagaTransactionPairing::kDiscoverableTandrelID, EPSagaOperandUUID::initWithUUID(kWatchID)}});
  }

  // Created with the fixture, before start() gathers the facilities, so the step asks this
  // simulation for the phone's name.
  platform::deviceattributes::sim::SimulatedDeviceAttributes attributes;
  Data watchKey = bytes(16, 40);
  Data challenge = bytes(32, 5);
  bt::sim::RemotePhoneRef watch;
};

TEST_F(CompanionPairingStepTest, ThePhoneReadsTheWatchWritesTheChallengeWithItsNameAndPairsWithTheKeyItRead) {
  attributes.setAnswer(platform::deviceattributes::key::kUserAssignedDeviceName,
                       platform::Value(std::string("Ada's phone")));
  VKPBBTMigrationOOBRead record;
  record.setOobKey(watchKey);
  record.setChallenge(challenge);
  addWatch(record);
  auto entry = companionEntry();
  start(entry);
  env.advance(10);

  auto writes = watch->writesTo(*UUID::fromString(EPMigrationChallengeCharacteristicUUIDString));
  // One write carries both the challenge and the name.
  ASSERT_EQ(writes.size(), 1u);
  auto opened = watchOpen(writes[0]);
  ASSERT_TRUE(opened);
  auto answer = VKPBBTMigrationChallengeWrite::initWithData(*opened);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->challenge(), challenge);
  // The name is sealed a second time inside the already sealed answer, so it has to be opened
  // separately.
  auto name = watchOpen(answer->encryptedPhoneName());
  ASSERT_TRUE(name);
  EXPECT_EQ(std::string(name->begin(), name->end()), "Ada's phone");

  EXPECT_EQ(watch->lastPairingSucceeded(), std::optional<bool>(true));
  EXPECT_EQ(air->oobPairingEnabled()[kWatchID], true);
  EXPECT_EQ(pairedOperand(entry), std::optional<UUID>(kWatchID));
  EXPECT_TRUE(completed());
  EXPECT_TRUE(entry->errors().empty());
  // Telling the phone to pair belongs to the watch role; the phone does not do it.
  EXPECT_EQ(readyToPair->calls, 0);
  // With an identifier in the entry, the search is limited to that one device.
  EXPECT_EQ(factory->discovererDeviceUUIDs(), std::optional<std::vector<UUID>>(std::vector<UUID>{kWatchID}));
}

// Without the watch's identifier the phone looks for the advertised migration name; a watch
// under another name is left alone.
TEST_F(CompanionPairingStepTest, WithoutAnIdentifierTheWatchIsFoundByTheMigrationName) {
  using Step = EPSagaTransactionPairing;
  // Enabled without a configured name, so the name to look for is the default "migration".
  VKPreferences::initWithDomain(Step::kPreferencesDomain)
      ->setObject_forKeyedSubscript(platform::Value(true), Step::kAdvertiseMigrationWithNameEnabled);
  for (const char* advertised : {"Someone else", "migration"}) {
    SCOPED_TRACE(advertised);
    VKPBBTMigrationOOBRead record;
    record.setOobKey(watchKey);
    record.setChallenge(challenge);
    addWatch(record);
    // addWatch() has already started advertising as "Watch"; the name is replaced before the step
    // begins to search.
    watch->setName(std::string(advertised));
    watch->startAdvertising(std::string(advertised), {EPPairingServiceUUID()});
    // Unlike companionEntry(), this carries no identifier, so the name is all the step has to go
    // by.
    auto entry = pairingEntry(true);
    start(entry);
    env.advance(10);
    const bool found = std::string(advertised) == "migration";
    // No identifier filter is set in either round, so the stranger was passed over because of its
    // name.
    EXPECT_EQ(factory->discovererDeviceUUIDs(), std::nullopt);
    EXPECT_EQ(watch->writesTo(*UUID::fromString(EPMigrationChallengeCharacteristicUUIDString)).size(), found ? 1u : 0u);
    EXPECT_EQ(pairedOperand(entry), found ? std::optional<UUID>(kWatchID) : std::nullopt);
    run([&] {
      slip.reset();
      pairingStep.reset();
    });
    air->removePhone(kWatchID);
    env.advance(10);
  }
}

TEST_F(CompanionPairingStepTest, AnErrorFromTheWatchFailsWithItsCodeAndNothingIsWritten) {
  struct Case {
    bool fatal;
    int64_t code;
    const char* text;
  };
  // The fatal flag picks the step's own code, 8 or 7. The watch's code, 3 in both rows, is passed
  // on in the error's user info.
  for (const auto& c :
       {Case{true, 8, "Watch returned FATAL error code"}, Case{false, 7, "Watch returned error code"}}) {
    SCOPED_TRACE(c.text);
    // Holds neither key nor challenge, so there is nothing that the phone could write back.
    VKPBBTMigrationOOBRead record;
    record.setErrorCode(3);
    record.setErrorIsFatal(c.fatal);
    addWatch(record);
    auto entry = companionEntry();
    start(entry);
    env.advance(10);
    ASSERT_TRUE(completed());
    ASSERT_EQ(entry->errors().size(), 1u);
    EXPECT_EQ(entry->errors()[0]->code(), c.code);
    EXPECT_EQ(entry->errors()[0]->localizedDescription(), c.text);
    const platform::Value* watchCode = entry->errors()[0]->userInfoValue("watchErrorCode");
    ASSERT_TRUE(watchCode);
    EXPECT_EQ(watchCode->asInt64(), std::optional<int64_t>(3));
    EXPECT_TRUE(watch->writesTo(*UUID::fromString(EPMigrationChallengeCharacteristicUUIDString)).empty());
    run([&] { slip.reset(); pairingStep.reset(); });
    air->removePhone(kWatchID);
    env.advance(10);
  }
}

// Each way the watch can turn the phone down ends the step with the reason, undoing nothing.
TEST_F(CompanionPairingStepTest, AWatchThatTurnsThePhoneDownFailsTheStepWithTheReason) {
  const UUID read = *UUID::fromString(EPMigrationOOBCharacteristicUUIDString);
  const UUID write = *UUID::fromString(EPMigrationChallengeCharacteristicUUIDString);
  struct Case {
    const char* name;
    std::function<void(bt::sim::RemotePhone&)> script;
    std::string domain;
    int64_t code;
  };
  // The rows follow the order of the exchange: the read, the challenge write, the pairing. The
  // first two pass on the watch's ATT error unchanged; the last is the step's own error for a type
  // it does not accept.
  const Case cases[] = {
      {"no migration read",
       [&](bt::sim::RemotePhone& w) {
         w.setReadHandler(read, [](size_t) { return std::pair<int32_t, Data>(bt::ATTResult::kReadNotPermitted, {}); });
       },
       bt::kATTErrorDomain, bt::ATTResult::kReadNotPermitted},
      {"challenge write refused",
       [&](bt::sim::RemotePhone& w) {
         w.setWriteHandler(write, [](const Data&) { return bt::ATTResult::kWriteNotPermitted; });
       },
       bt::kATTErrorDomain, bt::ATTResult::kWriteNotPermitted},
      {"passkey pairing",
       [&](bt::sim::RemotePhone& w) {
         bt::sim::PairingScript script;
         script.type = bt::PairingType::PasskeyEntry;
         w.setPairingScript(script);
       },
       EPSagaTransactionPairing::kErrorDomain, EPSagaTransactionPairing::kErrorWrongPairingType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VKPBBTMigrationOOBRead record;
    record.setOobKey(watchKey);
    record.setChallenge(challenge);
    addWatch(record);
    // Has to come after addWatch(), which installs handlers and a pairing script that work.
    c.script(*watch);
    auto entry = companionEntry();
    start(entry);
    // Longer than the 60 s a silent watch is given, so a refusal that went unnoticed would show up
    // as a timeout instead of the expected first error.
    env.advance(70);
    ASSERT_TRUE(completed());
    EXPECT_TRUE(slip->didFail());
    EXPECT_FALSE(pairedOperand(entry));
    ASSERT_FALSE(entry->errors().empty());
    EXPECT_EQ(entry->errors()[0]->domain(), c.domain);
    EXPECT_EQ(entry->errors()[0]->code(), c.code);
    // Covers both a pairing that failed and one that was never tried, as in the first two rows.
    EXPECT_NE(watch->lastPairingSucceeded(), std::optional<bool>(true));
    run([&] {
      slip.reset();
      pairingStep.reset();
    });
    air->removePhone(kWatchID);
    env.advance(10);
  }
}

TEST_F(CompanionPairingStepTest, AReadThatDoesNotDecryptFailsAndASilentWatchTimesOutWhileReading) {
  // Sealed with another key.
  VKPBBTMigrationOOBRead record;
  record.setOobKey(watchKey);
  record.setChallenge(challenge);
  // In force only while addWatch() seals the record. The step then works with the key set after it
  // and cannot open what it reads.
  rawKey = bytes(32, 77);
  addWatch(record);
  rawKey = bytes(32, 11);
  auto entry = companionEntry();
  start(entry);
  env.advance(10);
  ASSERT_TRUE(completed());
  EXPECT_EQ(errorTexts(entry), std::vector<std::string>{"6:Could not decrypt payload"});
  run([&] { slip.reset(); pairingStep.reset(); });
  air->removePhone(kWatchID);
  env.advance(10);

  // A new watch, sealed with the current key, so the second half can fail only because of the
  // silence.
  addWatch(record);
  watch->setSilent(true);
  auto slow = companionEntry();
  start(slow);
  // The limit lies between the two checks: still waiting at 59 s, ended at 61 s. The error names
  // the stage at which the step was stuck.
  env.advance(59);
  EXPECT_FALSE(completed());
  env.advance(2);
  ASSERT_TRUE(completed());
  EXPECT_EQ(errorTexts(slow), std::vector<std::string>{"9:Timeout discovering characteristics"});
}

}  // namespace
