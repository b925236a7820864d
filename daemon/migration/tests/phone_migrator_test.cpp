/*
 * Drives EPPhoneMigrator from the first characteristic read to the end of its saga, against
 * simulated platform services and with scripted steps in place of the real ones. A test usually
 * plays the new phone: it reads a sealed challenge, writes it back, grants or withholds consent,
 * and then checks the write's answers, the posted notifications, the log and the journal of steps.
 * The helpers run their migrator calls on one queue and drain it before they return, and timeouts
 * are reached by advancing the environment. The script, the notification record and the archived
 * slip outlive a single object, so the fixture clears them.
 */
#include "daemon/migration/EPPhoneMigrator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPKey.h"
#include "daemon/bluetooth/EPKeymaster.h"
#include "daemon/bluetooth/EPUnlockAssertionManager.h"
#include "daemon/bluetooth/tests/test_support.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/testing/FakeMigrationServices.h"
#include "daemon/foundation/VKMigrationServices.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/VKDataFileHistoryHelpersMigration.h"
#include "daemon/statemachine/VKStateMachine.h"
#include "platform/pairedsync/pairedsync.h"
#include "daemon/migration/tests/saga_services.h"
#include "daemon/migration/tests/saga_test_support.h"
#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "daemon/records/VKPBBTMigrationChallengeWrite.h"
#include "daemon/records/VKPBBTMigrationCiphertext.h"
#include "daemon/records/VKPBBTMigrationOOBRead.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/testing/StateMachineTestObjects.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/notify/notify.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/log_capture.h"

namespace {

using platform::Data;
using platform::Date;
using platform::UUID;
using platform::Value;

// The registry files the device under this ID, while kOldPhoneBT is stored as its Bluetooth
// identifier. The two must stay different, or the operand test could not tell which of them a saga
// entry was given.
const UUID kPairingID = *UUID::fromString("11111111-1111-4111-8111-111111111111");
const UUID kOldPhoneBT = *UUID::fromString("22222222-2222-4222-8222-222222222222");
constexpr const char* kDeviceName = "Old Phone";
constexpr const char* kMismatch = "Challenge does not match";
constexpr const char* kNegativeLine =
    "Migration timed out or was cancelled. Responding negatively to challenge write requests.";
// platform::format fills in the %@ before the comparison, so this line also shows which phone name
// the migrator settled on.
constexpr const char* kMatchLine = "Challenge match! Getting ready to pair to phone '%@'!";

using sagatest::bytes;

// Keeps the reported reasons in order, so a test can tell a run that reported 0 from one that
// reported nothing.
class RecordingUnpairReason : public EPUpdateLastUnpairReason {
 public:
  void updateLastUnpairReason(uint32_t reason) override { reasons.push_back(reason); }
  std::vector<uint32_t> reasons;
};

// The irreversible entries of the saga run a step that cannot roll back; the others a
// scripted step that can, each under its real entry name.
const std::set<std::string> kOneWay = {"unpairMXR", "unpairBluetooth", "migrateRecoveryManager", "delete",
                                       "clearAppData"};

// Keeps the names, order and operands of the real entries and swaps just the transaction class, so
// a run has the true shape of the saga without its effects. For example, "pairMXR" is not in
// kOneWay and becomes a ScriptedStep, while "delete" becomes a OneWayStep.
std::vector<EPRoutingSlipEntryRef> scriptedSaga(const EPPhoneMigrator::MigrationSagaInputs& inputs) {
  std::vector<EPRoutingSlipEntryRef> scripted;
  for (const auto& entry : EPPhoneMigrator::migrationSagaEntries(inputs)) {
    const auto& cls = kOneWay.count(entry->name()) ? sagatest::OneWayStep::kClass : sagatest::ScriptedStep::kClass;
    scripted.push_back(EPRoutingSlipEntry::initWithName_transactionClass_operands(entry->name(), cls, entry->operands()));
  }
  return scripted;
}

// Gives each test a registry with one active, paired device and a migrator built on top of it. The
// services the migrator needs belong to the saga member; the fixture mostly refers to them.
class PhoneMigratorTest : public ::testing::Test, public AirFixtureBase {
 protected:
  // The order matters: the global records are cleared first, saga.make() runs before the migrator
  // is handed saga's keymaster and unlock manager, and the device is in the registry before the
  // migrator is built.
  void SetUp() override {
    platform::notify::testing::reset();
    sagatest::Script::current().reset();
    EPTransactionClassTable::shared().registerClass(sagatest::ScriptedStep::kClass);
    EPTransactionClassTable::shared().registerClass(sagatest::OneWayStep::kClass);
    saga.make();
    registry = VKRegistryServer::create(migration_testing::facilitiesFromSimulations().keyBag);
    // Later tests rely on these values. With the paired flag cleared, a failed run leads to an
    // erase, and the device name stands in when the phone's own name cannot be opened.
    write({{VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(Value(true))},
           {VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(Value(true))},
           {VKDevicePropertyName, VKDevicePropertyDiffType::set(Value(kDeviceName))},
           {VKDevicePropertyAdvertisedName, VKDevicePropertyDiffType::set(Value("watch-adv"))},
           {_VKDevicePropertyBluetoothIdentifier, VKDevicePropertyDiffType::set(Value(kOldPhoneBT))}});
    makeMigrator();
  }
  // The migrator is released on its own queue, ahead of the keymaster it was handed. As keymaster
  // is a reference, the reset clears the pointer inside saga. The slip is removed once the
  // migrator is gone, so a run that a test left held gives the next test nothing to resume.
  void TearDown() override {
    onQueue([&] {
      migrator.reset();
      keymaster.reset();
    });
    sagatest::Script::current().reset();
    VKDataFileHistoryHelpersMigration::removeMigrationRoutingSlip();
    platform::notify::testing::reset();
  }

  // When a migrator already exists, the new one is built before the assignment releases the old
  // one. A test that needs the old one gone first must reset the pointer itself, as
  // restartWhileRunning does.
  void makeMigrator() {
    onQueue([&] {
      migrator =
          EPPhoneMigrator::initWithRegistry_keymaster_rootCommander_disconnector_unpairTriggerFile_unlockAssertionManager_updateLastUnpairReason_withQueue_facilities_stateMachineFacilities(
              registry, keymaster, nullptr, nullptr, nullptr, unlock, unpairReason, queue,
              migration_testing::facilitiesFromSimulations(), stateMachine.facilities());
      // This has to happen before a run begins, or the run would be built from the real step
      // classes.
      migrator->setSagaEntriesBuilderForTesting(&scriptedSaga);
    });
  }
  // Drains the environment before returning, which is why the blocks passed in may capture locals
  // by reference and why results can be checked on the next line. Timeouts that are not yet due
  // stay pending until a test advances the time.
  void onQueue(std::function<void()> block) {
    queue->async(std::move(block));
    env.runUntilIdle();
  }
  // Changes the device directly in the registry, without going through the migrator. The consent
  // tests use this to set consent properties that the client never granted.
  void write(VKDevicePropertyDiffs diffs) {
    VKDeviceCollectionDiff diff({{kPairingID, VKDeviceDiffType::update(std::move(diffs))}});
    registry->grabRegistryWithWriteBlockAsync([diff](const auto& collection, const auto&) {
      collection->applyDiff(diff);
      return std::optional<VKDeviceCollectionDiff>();
    });
    env.runUntilIdle();
  }

  // The new phone's side of the exchange: it pads the other way round.
  Data phoneSeal(const Data& plaintext) {
    // The envelope carries the short salt, and the receiver pads it again for itself. The padding
    // flag is false here and true in phoneOpen, so a payload sealed in one direction is not opened
    // with the salt of the other. The date also goes into the key, so the tests open an answer
    // right after they read it.
    Data salt = bytes(8, 3);
    auto padded = EPKey::paddedSalt_forEncryption(salt, false);
    auto derived = EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, 0, *padded, Date::now());
    VKPBBTMigrationCiphertext envelope;
    envelope.setSalt(salt);
    envelope.setCiphertext(*EPKey::encryptPayloadRaw_withSalt_key(plaintext, *padded, *derived));
    return envelope.data();
  }
  // Undoes the migrator's sealing, hence the padding flag true. The result is null when the
  // envelope does not parse or the payload does not decrypt, so callers check it before they use
  // the record.
  std::shared_ptr<VKPBBTMigrationOOBRead> phoneOpen(const Data& data) {
    auto envelope = VKPBBTMigrationCiphertext::initWithData(data);
    if (!envelope) return nullptr;
    auto padded = EPKey::paddedSalt_forEncryption(envelope->salt(), true);
    auto derived = EPKey::timeDerivedKeyFrom_keyIndex_salt_date(rawKey, 0, *padded, Date::now());
    auto plaintext = EPKey::decryptPayloadRaw_withSalt_key(envelope->ciphertext(), *padded, *derived);
    return plaintext ? VKPBBTMigrationOOBRead::initWithData(*plaintext) : nullptr;
  }

  // Reads the characteristic; the answers land in the returned list.
  std::shared_ptr<std::vector<std::optional<Data>>> read() {
    // The list is shared with the completion because an answer may come long after this helper
    // returns. An empty list means the read is still waiting; an element without a value means it
    // was answered with nothing.
    auto answers = std::make_shared<std::vector<std::optional<Data>>>();
    onQueue([&] {
      migrator->getMigrationPairingCharacteristicReadDataWithCompletion(
          [answers](const std::optional<Data>& data) { answers->push_back(data); });
    });
    return answers;
  }
  // Expects the read to be answered at once, so it needs the raw key in place and the migrator
  // willing to open a window. On failure it records the error and returns empty data, which lets
  // the test go on without dereferencing a missing answer.
  Data readChallenge() {
    auto answers = read();
    EXPECT_EQ(answers->size(), 1u);
    if (answers->empty() || !answers->front()) return {};
    auto record = phoneOpen(*answers->front());
    EXPECT_TRUE(record);
    return record ? record->challenge() : Data();
  }
  // The name is sealed by itself and then once more as part of the whole record. That lets a test
  // spoil the name while the challenge around it still opens.
  Data challengeWrite(const Data& challenge, std::optional<std::string> name = "New Phone") {
    VKPBBTMigrationChallengeWrite record;
    record.setChallenge(challenge);
    if (name) record.setEncryptedPhoneName(phoneSeal(Data(name->begin(), name->end())));
    return phoneSeal(record.data());
  }
  // An empty list means the write is queued, waiting for consent or for the pairing step; one
  // element is the final answer. The list is shared since that answer often arrives only after a
  // later call or a timeout.
  std::shared_ptr<std::vector<bool>> put(const Data& written) {
    auto answers = std::make_shared<std::vector<bool>>();
    onQueue([&] {
      migrator
          ->putMigrationChallengeCharacteristicWriteData_mxrServiceClassD_mxrServiceCloud_recoveryManager_stateMachine_completion(
              written, nullptr, nullptr, nullptr, nullptr, [answers](bool accepted) { answers->push_back(accepted); });
    });
    return answers;
  }
  // This is the client's way of giving consent, the one the migrator honours. Compare write(),
  // which can set the consent properties without it.
  void grant(bool consent) {
    onQueue([&] { migrator->setMigrationConsent_forDeviceID_completion(consent, kPairingID, nullptr); });
  }
  // Counts since the last notification reset, so a check for 1 also catches a second posting of
  // the same name.
  size_t posts(const char* name) const {
    size_t n = 0;
    for (const auto& posted : platform::notify::testing::postedNames()) n += posted == name;
    return n;
  }
  // The question is queued behind work that is already waiting, so the answer reflects the calls
  // made before it.
  bool busy() {
    bool answer = false;
    onQueue([&] { answer = migrator->isBusy(); });
    return answer;
  }
  // Starts a run directly, without challenge or consent. With nothing held, the scripted steps
  // finish while the queue drains and the result is there on return. A refused start puts its
  // error into the same list.
  std::shared_ptr<std::vector<platform::ErrorRef>> begin() {
    auto results = std::make_shared<std::vector<platform::ErrorRef>>();
    onQueue([&] {
      migrator->beginMigrationWithProgress_mxrServiceClassD_recoveryManager_stateMachine_withMXRService_completion(
          nullptr, nullptr, nullptr, nullptr, nullptr,
          [results](const platform::ErrorRef& error) { results->push_back(error); });
    });
    return results;
  }
  // The daemon dies while the saga's `held` entry runs, and a new migrator is made.
  void restartWhileRunning(const char* held) {
    // Dropping the migrator leaves the archived slip on disk, as a crash would. The script is
    // reset after that, which clears the hold and the journal, so later journal checks see just
    // the steps of the resumed run.
    sagatest::Script::current().hold = {held};
    begin();
    EXPECT_TRUE(busy()) << "the held entry keeps the run going";
    onQueue([&] { migrator.reset(); });
    sagatest::Script::current().reset();
    makeMigrator();
  }
  // What the daemon's start asks of the migrator: whether it resumed a slip left on disk.
  bool resumeAtLaunch() {
    bool resumed = false;
    onQueue([&] {
      resumed = migrator->resumeRollbackIfNeededWithMXRCloudService_mxrClassDService_recoveryManager(nullptr, nullptr,
                                                                                                      nullptr);
    });
    return resumed;
  }
  // Journal lines have the form "forward:pairMXR". For the direction "forward", seven characters
  // long, the cut is at position 8, past the colon, which leaves "pairMXR". The order of the lines
  // is kept.
  std::vector<std::string> journal(const std::string& direction) const {
    std::vector<std::string> names;
    for (const auto& line : sagatest::Script::current().journal) {
      if (line.rfind(direction + ":", 0) == 0) names.push_back(line.substr(direction.size() + 1));
    }
    return names;
  }

  // Declared ahead of the other members so that it exists before they are built and outlives them;
  // what they log in between can be checked.
  platform::testing::LogCapture logs;
  platform::system::sim::SimulatedSystem system;
  StateMachineTestObjects stateMachine;
  ScopedFakeWhirloController whirlo;
  sagatest::SagaServices saga{env};
  // The reference members here and below alias fields of saga, so saga has to stay declared before
  // them. What saga.make() puts into those fields later is seen through the references, and
  // resetting one of them resets saga's own pointer.
  const platform::DispatchQueueRef& queue = saga.queue;
  const std::shared_ptr<EPFactory>& factory = saga.factory;
  std::shared_ptr<VKRegistryServer> registry;
  std::shared_ptr<EPUnlockAssertionManager>& unlock = saga.unlock;
  std::shared_ptr<EPKeymaster>& keymaster = saga.keymaster;
  std::shared_ptr<RecordingUnpairReason> unpairReason = std::make_shared<RecordingUnpairReason>();
  std::shared_ptr<EPPhoneMigrator> migrator;
  Data& rawKey = saga.rawKey;
};

// --- the read window ---

TEST_F(PhoneMigratorTest, TheFirstReadOpensTheWindowAndEveryReadInItGetsTheSameKeyAndChallenge) {
  auto first = read();
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(first->front());
  auto record = phoneOpen(*first->front());
  ASSERT_TRUE(record) << "the answer is sealed with the migration key";
  EXPECT_EQ(record->challenge().size(), 32u);
  // The out-of-band key in the answer has to be the one the simulated controller produced last,
  // not just a value of the right form.
  EXPECT_EQ(record->oobKey(), air->latestLocalOOBData());
  EXPECT_FALSE(record->hasErrorCode());

  env.advance(10);
  auto second = read();
  // The opened challenges are compared rather than the raw answers, because a sealed answer also
  // carries a salt and need not repeat byte for byte.
  ASSERT_TRUE(second->at(0));
  EXPECT_EQ(phoneOpen(*second->at(0))->challenge(), record->challenge());

  env.advance(180);  // 190 s after the first read: a new window, a new challenge
  auto later = read();
  ASSERT_TRUE(later->at(0));
  EXPECT_NE(phoneOpen(*later->at(0))->challenge(), record->challenge());

  // Neither the challenge nor the key reaches the log.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(platform::hexString(record->challenge())), std::string::npos) << line;
    EXPECT_EQ(line.find(platform::hexString(record->oobKey())), std::string::npos) << line;
  }
}

TEST_F(PhoneMigratorTest, ReadsWaitingForAKeyAreAnsweredWithNothingWhenTheWindowEnds) {
  // Without the raw key there is nothing to seal an answer with, so the read is kept waiting. It
  // still opens the window: nothing comes at 179 s, and at 180 s the answer is an empty one.
  saga.keychain.fake->setItem(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup, std::nullopt);
  auto pending = read();
  EXPECT_TRUE(pending->empty());
  env.advance(179);
  EXPECT_TRUE(pending->empty());
  env.advance(1);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_FALSE(pending->front());
}

TEST_F(PhoneMigratorTest, TheWindowsEndAnswersQueuedWritesNegatively) {
  auto challenge = readChallenge();
  // The write comes 170 s into the 180 s window. The remaining 10 s are shorter than the 60 s a
  // consent request lasts, so it must be the end of the window that answers it.
  env.advance(170);
  auto answers = put(challengeWrite(challenge));
  EXPECT_TRUE(answers->empty()) << "waits for the user's consent";
  EXPECT_EQ(posts(VKMigrationConsentRequestedKestroNotification), 1u);
  env.advance(10);
  EXPECT_EQ(*answers, std::vector<bool>{false});
  EXPECT_TRUE(logs.contains(kNegativeLine));
}

// --- the challenge write ---

TEST_F(PhoneMigratorTest, WritesThatDoNotProveTheChallengeAreRefused) {
  // Each case receives the real challenge, so it can build a near miss from it. The last field is
  // the log line expected, which tells a mismatch from a payload that never opened.
  struct Case {
    const char* name;
    std::function<Data(const Data& challenge)> written;
    const char* line;
  };
  // The prefix case sends the first 16 of the 32 bytes, all of them correct, to show that a
  // comparison over the shorter length is not enough. The last case skips the sealing, so it fails
  // earlier than the others, at decryption.
  const std::vector<Case> cases = {
      {"another challenge", [this](const Data& c) { return challengeWrite(bytes(c.size(), 99)); }, kMismatch},
      {"a shorter prefix", [this](const Data& c) { return challengeWrite(Data(c.begin(), c.begin() + 16)); },
       kMismatch},
      {"no challenge",
       [this](const Data&) {
         VKPBBTMigrationChallengeWrite record;
         record.setEncryptedPhoneName(phoneSeal(platform::dataFromString("New Phone")));
         return phoneSeal(record.data());
       },
       kMismatch},
      {"not sealed with the key",
       [](const Data& c) {
         VKPBBTMigrationChallengeWrite record;
         record.setChallenge(c);
         return record.data();
       },
       "Unable to decrypt challenge payload"},
  };
  auto challenge = readChallenge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a mismatch line from one case from satisfying the check of
    // the next.
    platform::testing::LogCapture caseLogs;
    auto answers = put(c.written(challenge));
    EXPECT_EQ(*answers, std::vector<bool>{false});
    EXPECT_TRUE(caseLogs.contains(c.line));
  }
  EXPECT_EQ(posts(VKMigrationConsentRequestedKestroNotification), 0u);
  // The real challenge still works after the refusals.
  EXPECT_TRUE(put(challengeWrite(challenge))->empty());
  EXPECT_EQ(posts(VKMigrationConsentRequestedKestroNotification), 1u);
}

TEST_F(PhoneMigratorTest, AMatchingWriteAsksForConsentOnceAndItsChallengeCannotBeReplayed) {
  auto challenge = readChallenge();
  auto answers = put(challengeWrite(challenge));
  EXPECT_TRUE(answers->empty());
  EXPECT_TRUE(logs.contains(platform::format(kMatchLine, "New Phone")));
  EXPECT_EQ(posts(VKMigrationConsentRequestedKestroNotification), 1u);
  std::optional<std::string> name;
  onQueue([&] { name = migrator->lastMigrationRequestPhoneName(); });
  EXPECT_EQ(name, "New Phone");

  // The refusal reaches just the replayed write. The first write stays queued, which is why its
  // list is still checked for a single answer after the cancellation below.
  auto replay = put(challengeWrite(challenge));
  EXPECT_EQ(*replay, std::vector<bool>{false}) << "a matched challenge is used up";
  EXPECT_EQ(posts(VKMigrationConsentRequestedKestroNotification), 1u);

  // A second write after a fresh read joins the pending request; both are answered together.
  auto fresh = readChallenge();
  // No time has passed, so the window is still the same one. The challenge differs because the
  // match used up the old one.
  EXPECT_NE(fresh, challenge);
  auto second = put(challengeWrite(fresh));
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(posts(VKMigrationConsentRequestedKestroNotification), 1u);
  onQueue([&] { migrator->userCancelledMigration(); });
  EXPECT_EQ(*answers, std::vector<bool>{false});
  EXPECT_EQ(*second, std::vector<bool>{false});
}

TEST_F(PhoneMigratorTest, APhoneNameThatDoesNotOpenFallsBackToTheDevicesName) {
  auto challenge = readChallenge();
  VKPBBTMigrationChallengeWrite record;
  record.setChallenge(challenge);
  // These 40 filler bytes are no sealed name, while the challenge in the same record is right. The
  // write must therefore still match, and only the name shown for it changes.
  record.setEncryptedPhoneName(bytes(40, 1));
  put(phoneSeal(record.data()));
  EXPECT_TRUE(logs.contains(platform::format(kMatchLine, kDeviceName)));
}

TEST_F(PhoneMigratorTest, AWriteEchoingAnExpiredWindowsChallengeIsRefused) {
  auto challenge = readChallenge();
  // One second past the 180 s window. The challenge was never used, so its age alone gets the
  // write refused.
  env.advance(181);
  EXPECT_EQ(*put(challengeWrite(challenge)), std::vector<bool>{false});
}

// --- consent ---

TEST_F(PhoneMigratorTest, TheConsentRequestExpiresAfterSixtySecondsAndLocksOutTheNextMinute) {
  auto answers = put(challengeWrite(readChallenge()));
  // 59 s and the 1 s below make up the 60 s the request lasts, so the checks pin the expiry to the
  // exact second.
  env.advance(59);
  EXPECT_TRUE(answers->empty());
  EXPECT_EQ(posts(VKMigrationConsentExpiredKestroNotification), 0u);
  env.advance(1);
  EXPECT_EQ(*answers, std::vector<bool>{false});
  EXPECT_EQ(posts(VKMigrationConsentExpiredKestroNotification), 1u);
  EXPECT_TRUE(logs.contains("EPPhoneMigrator: Migration consent request expired- no consent given"));

  // Inside the lock-in a new match is failed at once; after it a new request is posted.
  env.advance(30);
  // This is 30 s after the expiry, inside the 60 s lockout. The write carries a correct, freshly
  // read challenge, so the lockout is the only reason for the refusal.
  EXPECT_EQ(*put(challengeWrite(readChallenge())), std::vector<bool>{false});
  EXPECT_TRUE(logs.contains("EPPhoneMigrator: Lockout timer active, failing migration request"));
  // 30 s and 31 s put this 61 s after the expiry, just past the lockout, so the request count goes
  // from 1 to 2.
  env.advance(31);
  EXPECT_TRUE(put(challengeWrite(readChallenge()))->empty());
  EXPECT_EQ(posts(VKMigrationConsentRequestedKestroNotification), 2u);
}

TEST_F(PhoneMigratorTest, AStoredConsentCountsForADayAndOnlyWhenTheClientGaveIt) {
  // byClient chooses between the client's grant and a plain registry write; age is how many
  // seconds pass before the phone's write arrives.
  struct Case {
    const char* name;
    bool byClient;
    double age;
    bool honoured;
  };
  // A day is 86400 s: 86000 is inside the limit and 86401 is one second over it. The registry case
  // has age 0, so it can be turned down only for where the consent came from.
  const std::vector<Case> cases = {
      {"given now", true, 0, true},
      {"given 86000 s ago", true, 86000, true},
      {"given 86401 s ago", true, 86401, false},
      {"written into the registry by the phone", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeMigrator();  // a fresh migrator revokes what the last case left
    platform::notify::testing::reset();
    // Without the hold, the scripted run would finish while the queue drains and busy() would be
    // false even for an honoured consent.
    sagatest::Script::current().hold = {"pairBluetooth"};
    if (c.byClient) {
      grant(true);
    } else {
      write({{VKDevicePropertyMigrationConsent, VKDevicePropertyDiffType::set(Value(true))},
             {VKDevicePropertyMigrationConsentDate, VKDevicePropertyDiffType::set(Value(Date::now()))}});
    }
    // The time passes before the challenge is read, so the long ages make the consent old without
    // ending the read window.
    env.advance(c.age);
    put(challengeWrite(readChallenge()));
    EXPECT_EQ(busy(), c.honoured);
    EXPECT_EQ(posts(VKMigrationConsentRequestedKestroNotification), c.honoured ? 0u : 1u);
    // The held run goes away with its migrator before the script is reset, so nothing of it
    // carries over into the next case.
    onQueue([&] { migrator.reset(); });
    sagatest::Script::current().reset();
  }
}

TEST_F(PhoneMigratorTest, TheClientsGrantBeginsTheWaitingMigrationAndThePairingStepConfirmsTheWrite) {
  sagatest::Script::current().hold = {"pairBluetooth"};
  auto answers = put(challengeWrite(readChallenge()));
  grant(true);
  EXPECT_TRUE(busy());
  // A held step is journalled when it starts, so pairBluetooth is listed although it has not
  // finished.
  EXPECT_EQ(journal("forward"), (std::vector<std::string>{"askForPasscode", "showFakeSync", "pairBluetooth"}));
  EXPECT_TRUE(answers->empty());
  // Consent alone leaves the write unanswered; this call is what confirms it. The scripted pairing
  // step does not make the call, so the test does.
  onQueue([&] { migrator->pairingTransactionIsReadyToPair(nullptr); });
  EXPECT_EQ(*answers, std::vector<bool>{true});
  EXPECT_TRUE(logs.contains("Ready to pair, responding to Challenge write"));
  // The request was answered: it does not expire into a second notice.
  env.advance(60);
  EXPECT_EQ(posts(VKMigrationConsentExpiredKestroNotification), 0u);
  EXPECT_TRUE(busy()) << "the lock-in's end does not stop the run";
  // A later write during the run is confirmed at once.
  EXPECT_EQ(*put(challengeWrite(readChallenge())), std::vector<bool>{true});
}

TEST_F(PhoneMigratorTest, WithoutReadinessTheLockInsEndFailsTheWriteButTheRunGoesOn) {
  sagatest::Script::current().hold = {"pairBluetooth"};
  auto answers = put(challengeWrite(readChallenge()));
  grant(true);
  // Nobody has reported readiness, so the write is still queued when the 60 s are up. It is
  // answered with false, yet the run that consent began is left alone.
  env.advance(60);
  EXPECT_EQ(*answers, std::vector<bool>{false});
  EXPECT_TRUE(logs.contains("EPPhoneMigrator: Migration consent or lack of consent expired"));
  EXPECT_TRUE(busy());
  // Readiness after a revocation during the run still counts for the run's later writes.
  onQueue([&] { migrator->pairingTransactionIsReadyToPair(nullptr); });
  auto late = put(challengeWrite(readChallenge()));
  EXPECT_EQ(*late, std::vector<bool>{true});
}

TEST_F(PhoneMigratorTest, TheRunKeepsItsOwnUnlockAssertionWhenTheConsentEnds) {
  // The counter is compared only by its changes, so the test does not depend on how many
  // assertions are held to begin with.
  auto assertions = [this] {
    int32_t n = 0;
    onQueue([&] { n = unlock->referenceCounter(); });
    return n;
  };
  sagatest::Script::current().hold = {"pairBluetooth"};
  put(challengeWrite(readChallenge()));
  const int32_t requested = assertions();  // the consent request took one
  grant(true);
  const int32_t running = assertions();
  EXPECT_EQ(running, requested + 1) << "the run takes its own";
  env.advance(60);  // the lock-in ends and the consent is withdrawn
  EXPECT_TRUE(busy());
  EXPECT_EQ(assertions(), running - 1) << "only the consent's assertion went";
  // The run's goes when the run ends.
  auto held = sagatest::Script::current().held;
  ASSERT_EQ(held.size(), 1u);
  // Finishes the held step by hand. The error is added before report(), because report() hands the
  // outcome to the saga; in the other order the step would end as a success.
  held[0].second->addError(platform::Error::withDescription("test.step", 1, "pairing failed"));
  onQueue([&] { held[0].first->report(); });
  EXPECT_FALSE(busy());
  // Counted from running, one assertion went with the consent and one with the run. That is one
  // less than requested, the level before the consent request took its own.
  EXPECT_EQ(assertions(), running - 2);
}

TEST_F(PhoneMigratorTest, AConsentKeyFromThePhoneDoesNotBeginAWaitingMigration) {
  auto answers = put(challengeWrite(readChallenge()));
  // The date is current, so its age cannot be why the consent is ignored. The write is not refused
  // either: it goes on waiting for a real grant.
  write({{VKDevicePropertyMigrationConsent, VKDevicePropertyDiffType::set(Value(true))},
         {VKDevicePropertyMigrationConsentDate, VKDevicePropertyDiffType::set(Value(Date::now()))}});
  EXPECT_FALSE(busy());
  EXPECT_TRUE(answers->empty());
}

TEST_F(PhoneMigratorTest, TheUsersRefusalFailsTheWritesAtOnce) {
  auto answers = put(challengeWrite(readChallenge()));
  onQueue([&] { migrator->userCancelledMigration(); });
  EXPECT_EQ(*answers, std::vector<bool>{false});
  EXPECT_FALSE(busy());
  // Starts as true, so the check also fails if the block is never called.
  bool consent = true;
  onQueue([&] { migrator->hasMigrationConsentWithBlock([&](bool c) { consent = c; }); });
  EXPECT_FALSE(consent);
}

// --- the saga ---

TEST_F(PhoneMigratorTest, AFreshSagaArchivesItsTwentyOneEntriesInOrderWithTheirOperands) {
  // Four different values, so an operand filled from the wrong input shows up in the table below.
  EPPhoneMigrator::MigrationSagaInputs inputs{kPairingID, kOldPhoneBT, "cloud-id", "watch-adv"};
  // Uses the real entries, not the scripted ones, and compares them after a round trip through the
  // archive. Class names and operands must survive it, since a restarted daemon has nothing else
  // to resume from.
  auto slip = EPRoutingSlip::initWithRoutingSlipEntries(EPPhoneMigrator::migrationSagaEntries(inputs));
  ASSERT_TRUE(VKDataFileHistoryHelpersMigration::archiveMigrationRoutingSlip(slip));
  auto restored = VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip();
  ASSERT_TRUE(restored);
  // A dynamic operand names an entry and one of its outputs. It reads as (null) here because no
  // step has run yet to supply the value.
  const std::string pair = "EPSagaOperandDynamic: pairBluetooth[newlyPairedTandrelID] = (null)";
  const std::string pid = "EPSagaOperandUUID: " + kPairingID.string();
  const std::string old = "EPSagaOperandUUID: " + kOldPhoneBT.string();
  struct Row {
    const char* name;
    const char* cls;
    std::map<std::string, std::string> operands;  // name -> description
  };
  // The position of a row matters as much as its content. An entry that reads a dynamic operand
  // comes after the one that supplies it, as updateDevice follows createUpdateDiff. Some entries
  // share a class and differ only in a number: disableDaemons passes 0 and enableDaemons later
  // passes 1.
  const std::vector<Row> rows = {
      {"askForPasscode", "EPSagaTransactionGetPasscode", {}},
      {"showFakeSync", "EPSagaTransactionShowFakeSync", {}},
      {"pairBluetooth", "EPSagaTransactionPairing", {{"iAmACompanionDevice", "EPSagaOperandNumber: 0"}}},
      {"startMigrationSystemApp", "EPSagaTransactionWhirloController", {{"shutdownWhirlo", "EPSagaOperandNumber: 1"}}},
      {"disableDaemons", "EPSagaTransactionSetDaemonsEnabled", {{"setDaemonsEnabled", "EPSagaOperandNumber: 0"}}},
      {"switchToCheckState", "EPSagaTransactionSwitchToCheckState", {{"shouldSwitchToCheckState", "EPSagaOperandNumber: 1"}}},
      {"quarantine", "EPSagaTransactionQuarantineFiles", {{"vkDeviceIdentifier", pid}}},
      {"createUpdateDiff", "EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice",
       {{"tanDrelID", pair}, {"vkDeviceIdentifier", pid}}},
      {"updateDevice", "EPSagaTransactionApplyDiff",
       {{"transactionDiff", "EPSagaOperandDynamic: createUpdateDiff[transactionDiff] = (null)"}}},
      {"switchToConfigureState", "EPSagaTransactionSwitchToCheckState", {{"shouldSwitchToCheckState", "EPSagaOperandNumber: 0"}}},
      {"pairMXR", "EPSagaTransactionPairMXRDevice", {{"tanDrelID", pair}}},
      {"unpairOldPhone", "EPSagaTransactionRequestUnpair",
       {{"advertisedName", "EPSagaOperandString: watch-adv"}, {"mxrDeviceIdentifier", "EPSagaOperandString: cloud-id"}}},
      {"unpairMXR", "EPSagaTransactionDeleteMXRDevice", {{"tanDrelID", old}, {"tanDrelSwitchBackID", pair}}},
      {"unpairBluetooth", "EPSagaTransactionUnpairBluetoothDevice", {{"tanDrelID", old}}},
      {"migrateRecoveryManager", "EPSagaTransactionMigrateRecoveryManager", {{"tanDrelID", pair}}},
      {"enablePairedUnlock", "EPSagaTransactionEnablePairedUnlock",
       {{"shouldReenablePairedUnlock", "EPSagaOperandDynamic: askForPasscode[shouldReenablePairedUnlock] = (null)"},
        {"mxrDeviceIdentifier", pair}}},
      {"delete", "EPSagaTransactionDeleteQuarantinedFiles", {{"vkDeviceIdentifier", pid}}},
      {"enableDaemons", "EPSagaTransactionSetDaemonsEnabled", {{"setDaemonsEnabled", "EPSagaOperandNumber: 1"}}},
      {"clearAppData", "EPSagaTransactionClearAppData", {}},
      {"tellPhoneWatchPaired", "EPSagaTransactionNotifyCompanionOfCompletion", {{"tanDrelID", pair}}},
      {"waitForSyncToStart", "EPSagaTransactionWaitForSyncToStart", {}},
  };
  // The loop indexes both lists by the same number, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(restored->entries().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto& entry = restored->entries()[i];
    EXPECT_EQ(entry->name(), rows[i].name);
    EXPECT_EQ(entry->transactionClassName(), rows[i].cls);
    // Collecting the descriptions in a map leaves the order of the operands out of the comparison,
    // while a missing or extra operand still fails it.
    std::map<std::string, std::string> operands;
    for (const auto& [name, operand] : entry->operands()) operands[name] = operand->description();
    EXPECT_EQ(operands, rows[i].operands);
  }
}

// The point of no return rests on which steps cannot roll back.
TEST_F(PhoneMigratorTest, EverySagaEntryNamesAStepOfThisBuildAndOnlyFiveCannotRollBack) {
  std::set<std::string> oneWay;
  for (const auto& entry : EPPhoneMigrator::migrationSagaEntries({kPairingID, kOldPhoneBT, "cloud-id", "watch-adv"})) {
    SCOPED_TRACE(entry->name());
    ASSERT_NE(entry->transactionClass(), nullptr) << entry->transactionClassName();
    EXPECT_EQ(entry->transactionClass()->name, entry->transactionClassName());
    EXPECT_TRUE(entry->newTransaction());
    // The set is built from the real classes and compared with kOneWay, which also decides how
    // scriptedSaga replaces each step. If a step gains or loses its rollback, kOneWay must change
    // with it, or the scripted runs would turn at a different entry from the real saga.
    if (!entry->transactionClass()->canRollback) oneWay.insert(entry->name());
  }
  EXPECT_EQ(oneWay, kOneWay);
}

// Steps find a service only under the exact type it was registered as.
TEST_F(PhoneMigratorTest, TheServiceRegistryAnswersEachStepUnderTheTypeItAsksFor) {
  std::shared_ptr<EPStaticServiceRegistry> services;
  onQueue([&] {
    services = migrator->newServiceRegistryWithMXRCloudService_mxrClassDService_recoveryManager(nullptr, nullptr, nullptr);
  });
  ASSERT_TRUE(services);
  EXPECT_EQ(services->service<EPFactory>("EPFactory"), factory);
  EXPECT_EQ(services->service<EPKeymaster>(EPPhoneMigrator::kKeymasterServiceName), keymaster);
  EXPECT_EQ(services->service<VKRegistryServer>(EPSagaServiceNameVKRegistry), registry);
  EXPECT_EQ(services->service<EPSagaServiceOOBStash>(EPSagaServiceNameOOBStash), migrator->oobKeyStash());
  EXPECT_EQ(services->service<EPWhirloController>("EPWhirloController"), whirlo.fake) << "the one the entry installed";
  EXPECT_TRUE(services->service<platform::pairedsync::SessionStateObserver>("SyncSessionStateObserver"));
  auto passcode = services->service<EPSagaTransactionGetPasscodePasscode>(EPSagaTransactionGetPasscodePasscode::kServiceName);
  ASSERT_TRUE(passcode);
  // Set after the registry was built, so a copy of the passcode taken at that time would not pass
  // the next check.
  onQueue([&] { migrator->setPasscode("2468"); });
  EXPECT_EQ(passcode->passcode(), "2468") << "the stash the steps read is the migrator's";
  // The migrator's own services reach it.
  auto notifier = services->service<EPRegisterMXRAccountPlusDeviceNotificationRequest>(
      EPSagaStepServiceName::kMXRAccountPlusDeviceNotifier);
  auto ready = services->service<EPSagaTransactionPairingIsReadyToPair>(EPSagaStepServiceName::kPairingIsReadyToPair);
  ASSERT_TRUE(notifier);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(services->service<EPPhoneMigrationCommitting>(EPSagaStepServiceName::kPhoneMigrator));
  auto answers = put(challengeWrite(readChallenge()));
  grant(true);
  // Readiness is reported through the registered service, while the write was put to the migrator
  // itself. Its confirmation shows that the two are connected.
  onQueue([&] { ready->pairingTransactionIsReadyToPair(nullptr); });
  EXPECT_EQ(*answers, std::vector<bool>{true});
  // What was not given is not registered, and no other type finds a service.
  EXPECT_FALSE(services->service<VKStateMachine>(EPSagaStepServiceName::kStateMachine));
  EXPECT_FALSE(services->service<VKRemoteObjectClassD>(EPSagaStepServiceName::kRemoteObjectClassD));
  // The same name gave a service above when asked for as EPPhoneMigrationCommitting. Asked for as
  // EPPhoneMigrator it gives none, since the type is part of the lookup.
  EXPECT_FALSE(services->service<EPPhoneMigrator>(EPSagaStepServiceName::kPhoneMigrator));
}

TEST_F(PhoneMigratorTest, ASecondStartIsRefusedWithoutTouchingTheRunningOne) {
  sagatest::Script::current().hold = {"pairBluetooth"};
  auto answers = put(challengeWrite(readChallenge()));
  grant(true);
  ASSERT_TRUE(busy());
  // The refusal goes to the second caller's own completion. The first run keeps its queued write
  // and its three journalled steps.
  auto second = begin();
  ASSERT_EQ(second->size(), 1u);
  ASSERT_TRUE(second->front());
  EXPECT_EQ(second->front()->domain(), "com.orvix.EPPhoneMigrator");
  EXPECT_EQ(second->front()->code(), 111);
  EXPECT_EQ(second->front()->localizedDescription(), "Migration already in progress");
  EXPECT_TRUE(answers->empty()) << "only the pairing step says when the phone may pair";
  EXPECT_EQ(journal("forward").size(), 3u);
  // Once the window of the exchange has closed, a read during the run opens none.
  env.advance(181);
  // 181 s is past the 180 s window. The read is answered with nothing at once; it is not left
  // waiting as it would be for a missing key.
  auto during = read();
  EXPECT_EQ(*during, std::vector<std::optional<Data>>{std::nullopt});
}

TEST_F(PhoneMigratorTest, ARunToCompletionReportsSuccessAndLeavesNothingBehind) {
  onQueue([&] { migrator->setPasscode("123456"); });
  auto results = begin();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_FALSE(results->front());
  EXPECT_EQ(journal("forward").size(), 21u);
  EXPECT_TRUE(journal("rollback").empty());
  EXPECT_FALSE(busy());
  // This run began without any consent request, yet its end posts the expiry notice once.
  EXPECT_EQ(posts(VKMigrationConsentExpiredKestroNotification), 1u);
  EXPECT_FALSE(VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip());
  // A successful run reports exactly one reason, 0.
  EXPECT_EQ(unpairReason->reasons, std::vector<uint32_t>{0});
  bool passcode = true;
  onQueue([&] { passcode = migrator->hasPasscode(); });
  EXPECT_FALSE(passcode) << "the stash is wiped when the run ends";
  EXPECT_FALSE(logs.contains("123456"));
}

TEST_F(PhoneMigratorTest, FailuresBeforeThePointOfNoReturnRollBackAndAfterItAreRecordedAndRunForward) {
  struct Case {
    const char* failing;
    std::vector<std::string> rolledBack;
    size_t forward;
  };
  // pairMXR is the 11th entry: it is journalled as started, and the 10 before it are undone in
  // reverse order, without the failed entry itself. enablePairedUnlock is the 16th and comes after
  // unpairMXR, the first entry that cannot roll back, so nothing is undone and all 21 entries run.
  const std::vector<Case> cases = {
      {"pairMXR",
       {"switchToConfigureState", "updateDevice", "createUpdateDiff", "quarantine", "switchToCheckState",
        "disableDaemons", "startMigrationSystemApp", "pairBluetooth", "showFakeSync", "askForPasscode"},
       11},
      {"enablePairedUnlock", {}, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    sagatest::Script::current().reset();
    sagatest::Script::current().failForward = {c.failing};
    unpairReason->reasons.clear();
    onQueue([&] { migrator->setPasscode("4321"); });
    auto results = begin();
    // In both cases the caller gets the step's error, even when the saga ran on to its last entry.
    ASSERT_EQ(results->size(), 1u);
    ASSERT_TRUE(results->front());
    EXPECT_EQ(results->front()->localizedDescription(), "forward failed");
    EXPECT_EQ(journal("rollback"), c.rolledBack);
    EXPECT_EQ(journal("forward").size(), c.forward);
    EXPECT_FALSE(busy());
    // Unlike a successful run, neither failure reports an unpair reason, not even the one that
    // reached the end of the saga.
    EXPECT_TRUE(unpairReason->reasons.empty());
    EXPECT_FALSE(VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip());
    bool passcode = true;
    onQueue([&] { passcode = migrator->hasPasscode(); });
    EXPECT_FALSE(passcode);
    // The old pairing, or the new one, is still there: nothing is erased.
    env.advance(10);
    EXPECT_FALSE(logs.contains("There's no way back, so erase the watch."));
  }
}

TEST_F(PhoneMigratorTest, AFailureThatLeavesNothingPairedErasesTheWatchTenSecondsLaterExceptOnInternalInstalls) {
  // The erase goes through the services the migrator was handed, not through one put in
  // force after it was made.
  platform::deviceerase::sim::SimulatedDeviceErase inForceLater;
  const auto& erased = stateMachine.deviceErase();
  // The customer pass must come first. Its single erase is still the only one recorded after the
  // internal pass, which is how the test sees that the internal pass added none; in the reverse
  // order the count would be 0 after the first pass.
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "internal" : "customer");
    platform::testing::LogCapture caseLogs;
    system.setInternalInstall(internal);
    sagatest::Script::current().reset();
    sagatest::Script::current().failForward = {"showFakeSync"};
    // With the paired flag cleared, rolling back does not lead to a usable pairing, and that is
    // what makes this failure end in an erase.
    write({{VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(Value(false))}});
    begin();
    EXPECT_TRUE(caseLogs.contains("There's no way back, so erase the watch."));
    EXPECT_EQ(caseLogs.contains("EPPhoneMigrator: Internal build: Faux erase"), internal);
    // 9 s and the 1 s below make up the ten-second delay. The decision to erase is logged at once,
    // before the delay; only the erase itself waits.
    env.advance(9);
    EXPECT_FALSE(caseLogs.contains("VKRecovery: Triggering obliteration"));
    env.advance(1);
    EXPECT_EQ(caseLogs.contains("VKRecovery: Triggering obliteration"), !internal);
    EXPECT_EQ(caseLogs.contains("migrationFailed"), !internal);
    // The customer case erased once; the internal one adds nothing.
    ASSERT_EQ(erased.obliterations().size(), 1u);
    EXPECT_EQ(erased.obliterations()[0].at(Value("ObliterationMessage")), Value("migrationFailed"));
    EXPECT_TRUE(inForceLater.obliterations().empty());
  }
}

TEST_F(PhoneMigratorTest, ARunInterruptedByARestartRollsBackFromTheInterruptedEntry) {
  // updateDevice is the 9th entry, ahead of every one-way step. The interrupted entry is itself
  // rolled back, unlike a step that reported failure, because it may have done part of its work
  // before the daemon died.
  restartWhileRunning("updateDevice");
  EXPECT_TRUE(resumeAtLaunch());
  EXPECT_TRUE(logs.contains("Resuming migration saga routing slip (rollback)"));
  EXPECT_EQ(journal("rollback"),
            (std::vector<std::string>{"updateDevice", "createUpdateDiff", "quarantine", "switchToCheckState",
                                      "disableDaemons", "startMigrationSystemApp", "pairBluetooth", "showFakeSync",
                                      "askForPasscode"}));
  EXPECT_TRUE(journal("forward").empty());
  EXPECT_TRUE(logs.contains("Migration was interrupted"));
  EXPECT_FALSE(busy());
  EXPECT_FALSE(VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip());
  // Nothing is left to resume at the next start.
  EXPECT_FALSE(resumeAtLaunch());
}

TEST_F(PhoneMigratorTest, ARunInterruptedPastThePointOfNoReturnIsFinishedForward) {
  // unpairBluetooth is the 14th entry, and unpairMXR before it cannot be undone and has already
  // run. The resumed run starts the interrupted entry again and goes to the end: 21 entries less
  // the 13 finished ones leaves 8.
  restartWhileRunning("unpairBluetooth");
  EXPECT_TRUE(resumeAtLaunch());
  EXPECT_FALSE(logs.contains("Resuming migration saga routing slip (rollback)"));
  EXPECT_TRUE(journal("rollback").empty());
  EXPECT_EQ(journal("forward"),
            (std::vector<std::string>{"unpairBluetooth", "migrateRecoveryManager", "enablePairedUnlock", "delete",
                                      "enableDaemons", "clearAppData", "tellPhoneWatchPaired", "waitForSyncToStart"}));
  EXPECT_FALSE(busy());
  EXPECT_FALSE(VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip());
}

TEST_F(PhoneMigratorTest, ASlipThatIsNotInProcessIsRemovedAtLaunch) {
  for (uint32_t state : {EPRoutingSlipStateNotStarted, EPRoutingSlipStateCompleted}) {
    SCOPED_TRACE(state);
    // Empty inputs are enough, because no step of this slip is meant to run. The state alone
    // decides that the slip is thrown away rather than resumed.
    auto slip = EPRoutingSlip::initWithRoutingSlipEntries(scriptedSaga({}));
    slip->setState(state);
    ASSERT_TRUE(VKDataFileHistoryHelpersMigration::archiveMigrationRoutingSlip(slip));
    EXPECT_FALSE(resumeAtLaunch());
    EXPECT_FALSE(VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip());
    EXPECT_TRUE(journal("rollback").empty());
  }
}

// --- the phone's completion report and the messaging milestones ---

TEST_F(PhoneMigratorTest, OnlyThePhonesFirstCompletionReportCounts) {
  bool complete = true;
  platform::ErrorRef error;
  // The first question comes before any report and must be answered with false; complete starts as
  // true so that this is a real check. The two reports then follow in the same block.
  onQueue([&] {
    complete = migrator->getWatchMigrationCompletionStatusWithError(&error);
    migrator->migrationCompletionRequestReceivedWithStatus(3);
    migrator->migrationCompletionRequestReceivedWithStatus(0);
  });
  EXPECT_FALSE(complete);
  onQueue([&] { complete = migrator->getWatchMigrationCompletionStatusWithError(&error); });
  EXPECT_TRUE(complete);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), EPPhoneMigrator::kCompletionErrorDomain);
  // The first report, with status 3, shows up as an error with code 1. The later status 0 would
  // mean no error, so finding one proves that it did not replace the first.
  EXPECT_EQ(error->code(), 1);
}

TEST_F(PhoneMigratorTest, WaitersHearTheNewPhonesIdentifierOnceAllThreeMilestonesArrived) {
  const UUID newPhone = *UUID::fromString("33333333-3333-4333-8333-333333333333");
  std::vector<UUID> early, late;
  auto earlyBlock = std::make_shared<EPRegisterMXRAccountPlusDeviceNotificationRequest::Block>(
      [&](const UUID& id) { early.push_back(id); });
  // Two of the three milestones arrive here, and the identifier is already known. The waiter must
  // still hear nothing until propertiesSent() comes.
  onQueue([&] {
    migrator->notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(earlyBlock);
    migrator->mxrAccountPlusDeviceReceivedWithBTID(newPhone);
    migrator->propertiesReceived();
  });
  EXPECT_TRUE(early.empty());
  onQueue([&] { migrator->propertiesSent(); });
  EXPECT_EQ(early, std::vector<UUID>{newPhone});
  auto lateBlock = std::make_shared<EPRegisterMXRAccountPlusDeviceNotificationRequest::Block>(
      [&](const UUID& id) { late.push_back(id); });
  // This waiter registers when all three milestones are already in. The check sits inside the
  // queued block because the call back comes later on the queue, and by the time onQueue returns
  // it has happened.
  onQueue([&] {
    migrator->notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(lateBlock);
    EXPECT_TRUE(late.empty()) << "never inside the call";
  });
  EXPECT_EQ(late, std::vector<UUID>{newPhone});
  // A new waiter does not cause the earlier one to be told again.
  EXPECT_EQ(early.size(), 1u);
}

}  // namespace
