/*
 * Drives the bridge through its operations on virtual time, with a watch played in the same
 * process at the other end. The fixture's one Air joins the two sides: it is installed as the
 * Bluetooth stack that the Watch publishes on, and the bridge acts on it as the phones. A test
 * posts an operation to the bridge's queue, runs the environment so that the bridge and the
 * watch's callbacks take their turns, then checks the collected replies and notices, what the
 * Watch recorded, and the Air's list of paired peers. The air has to be installed before the watch
 * starts, and nothing moves until the environment is run. The last test goes through an IPC
 * connection instead, since who is calling matters there.
 */
#include "daemon/simulatedpeer/VKSimulatedPeerBridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "daemon/simulatedpeer/tests/bridge_support.h"
#include "platform/ipc/sim/local_service.h"
#include "platform/mxr/mxr.h"
#include "platform/testing/task_environment.h"

namespace bridgetest {
namespace {

using platform::DispatchQueue;
using platform::DispatchQueueRef;
using platform::ErrorRef;

// Besides naming the service, this serves as a well-formed UUID that no characteristic has, for
// the read that must fail.
const UUID kService = *UUID::fromString("9AA4730F-B25C-4CC3-B821-C931559FC196");
const UUID kWritable = *UUID::fromString("1F9636E6-CA97-4C30-BC5F-C477D6A6CF32");
const UUID kReadable = *UUID::fromString("E168D473-8EFD-4485-A1FD-B25EDAD4DCE2");
const UUID kPhoneA = *UUID::fromString("11111111-2222-3333-4444-555555555555");
const UUID kPhoneB = *UUID::fromString("22222222-2222-3333-4444-555555555555");

// The watch's side as a test plays it: publishes one service, advertises when asked,
// answers reads and writes, and answers pairing requests with the key or passkey it is
// told to use.
class Watch : public bt::PeripheralManagerDelegate, public bt::PairingAgentDelegate {
 public:
  explicit Watch(DispatchQueueRef queue) : queue_(std::move(queue)) {}

  // Takes the watch's own shared pointer because a constructor has none to hand out as delegate.
  // SetUp calls this once the air is installed, as the manager is created here.
  void start(const std::shared_ptr<Watch>& self) {
    manager = bt::PeripheralManager::create(self, queue_);
    agent = manager->sharedPairingAgent();
    agent->setDelegate(self);
  }
  // One characteristic can only be written and the other only read. The advertisement carries both
  // the name and the service UUID, which the scan test reads back.
  void publishAndAdvertise(const std::string& name) {
    auto service = std::make_shared<bt::Service>(kService, true);
    service->setCharacteristics(
        {std::make_shared<bt::Characteristic>(kWritable, bt::CharacteristicProperty::kWrite,
                                              bt::AttributePermission::kWriteable),
         std::make_shared<bt::Characteristic>(kReadable, bt::CharacteristicProperty::kRead,
                                              bt::AttributePermission::kReadable)});
    manager->addService(service);
    manager->startAdvertising({{Value(bt::AdvertisementKey::kLocalName), Value(name)},
                               {Value(bt::AdvertisementKey::kServiceUUIDs), Value(Value::Array{Value(kService)})}});
  }

  void peripheralManagerDidReceiveReadRequest(const bt::PeripheralManagerRef& m,
                                              const bt::ATTRequestRef& request) override {
    const Data value = platform::dataFromString("metadata");
    // The offset is clamped to the value's length, so one past the end yields empty data instead
    // of an iterator out of range. For the 8 bytes of "metadata", offset 4 leaves "data" and
    // offset 20 leaves nothing.
    request->setValue(Data(value.begin() + static_cast<long>(std::min(request->offset(), value.size())), value.end()));
    m->respondToRequest(request, bt::ATTResult::kSuccess);
  }
  void peripheralManagerDidReceiveWriteRequests(const bt::PeripheralManagerRef& m,
                                                const std::vector<bt::ATTRequestRef>& requests) override {
    // Each request must carry a value, as it is dereferenced unchecked. The whole batch then gets
    // a single response, through its first request, so the batch must not be empty.
    for (const auto& r : requests) written.push_back(*r->value());
    m->respondToRequest(requests.front(), bt::ATTResult::kSuccess);
  }
  void pairingAgentPeerDidRequestPairing(const bt::PairingAgentRef& a, const bt::PeerRef& peer, int32_t type,
                                         std::optional<uint32_t> passkey) override {
    // Recorded before the check of answers, so that a test can see a request the watch left
    // unanswered and use lastPeer to answer it later.
    requestTypes.push_back(type);
    heardPasskeys.push_back(passkey);
    lastPeer = peer;
    if (!answers) return;  // a watch that never answers
    Value::Dictionary data;
    // Without a key the response still goes out, only with no out-of-band data in it.
    if (type == bt::PairingType::PasskeyOutOfBand && oobKey) data[Value(bt::PairingDataKey::kOOBData)] = Value(*oobKey);
    // As the user would type it: the passkey told, or the one the phone shows.
    if (type != bt::PairingType::PasskeyOutOfBand && (answerPasskey || passkey))
      data[Value(bt::PairingDataKey::kPasskey)] = Value(answerPasskey ? *answerPasskey : *passkey);
    // The watch accepts every request it answers; a wrong key or passkey shows up as a failed
    // pairing, not as a refusal by the user.
    a->respondToPairingRequest(peer, type, true, data);
  }
  void pairingAgentPeerDidUnpair(const bt::PairingAgentRef&, const bt::PeerRef&) override { ++unpairs; }

  DispatchQueueRef queue_;
  bt::PeripheralManagerRef manager;
  bt::PairingAgentRef agent;
  // Sent in answer to out-of-band requests. watchAdvertises fills it with the agent's current
  // data.
  std::optional<Data> oobKey;
  // Takes precedence over the passkey that comes with the request: with 123456 shown and 654321
  // here, 654321 is sent. When unset, the shown one is repeated, as by a user who types it
  // correctly.
  std::optional<uint32_t> answerPasskey;
  bool answers = true;
  std::vector<Data> written;
  // Grows in step with heardPasskeys, one entry per request, so equal indexes belong to the same
  // request.
  std::vector<int32_t> requestTypes;
  std::vector<std::optional<uint32_t>> heardPasskeys;
  bt::PeerRef lastPeer;
  int unpairs = 0;
};

class BridgeTest : public ::testing::Test {
 protected:
  // The watch's manager is created on whatever stack is installed, so the air goes in first.
  // Running to idle lets the watch's start-up callbacks finish before a test body begins.
  void SetUp() override {
    bt::Stack::install(air);
    watch->start(watch);
    env.runUntilIdle();
  }
  // Blocks posted by start() hold the bridge as well, so resetting the member may not end it.
  // Running to idle lets them finish while the air is still installed; only then is the stack
  // taken away.
  void TearDown() override {
    bridge.reset();
    env.runUntilIdle();
    bt::Stack::install(nullptr);
  }

  using Outcome = bridgetest::Outcome;
  std::shared_ptr<Outcome> start(const std::string& operation, Value::Dictionary body = {}) {
    return bridgetest::start(bridge, operation, std::move(body));
  }
  // A null target means the fixture's bridge; the test of peer credentials passes its own. No time
  // is advanced here, so an operation that has to wait would fail the check for exactly one reply
  // and belongs in start().
  Outcome call(const std::string& operation, Value::Dictionary body = {},
               std::shared_ptr<VKSimulatedPeerBridge> target = nullptr) {
    return bridgetest::call(env, target ? target : bridge, operation, std::move(body));
  }
  // Expects success, so adding the same phone twice fails the test.
  void addPhone(const UUID& phone) {
    expectSuccess(call(proto::kAddPhone, dict({{proto::kPhone, Value(phone.string())}})));
  }
  // The watch makes fresh out-of-band data and advertises under the name.
  void watchAdvertises(const std::string& name) {
    // Pairing with the watch's own data works only after this has been made. A test that needs a
    // watch without such data calls publishAndAdvertise directly.
    watch->oobKey = watch->agent->oobDataForPeer(nullptr);
    watch->publishAndAdvertise(name);
    env.runUntilIdle();
  }

  // The order of these members matters: the bridge is built from air and the watch from
  // watchQueue, and the environment, declared first, is destroyed after all of them.
  platform::testing::TaskEnvironment env;
  std::shared_ptr<bt::sim::Air> air = bt::sim::Air::create();
  std::shared_ptr<VKSimulatedPeerBridge> bridge = VKSimulatedPeerBridge::create(air, ::geteuid());
  DispatchQueueRef watchQueue = DispatchQueue::create("test.watch");
  std::shared_ptr<Watch> watch = std::make_shared<Watch>(watchQueue);
};

TEST_F(BridgeTest, APhoneScansConnectsReadsAndWritesTheWatch) {
  addPhone(kPhoneA);
  // Given no wait, a scan answers at once when nothing is heard, so call() is enough.
  expectError(call(proto::kScan), proto::ErrorCode::kWatchNotHeard, "the watch is not advertising");
  // Connecting does keep trying until its timeout, so the clock must pass 1 second before the
  // reply is there.
  auto connect = start(proto::kConnect, dict({{proto::kTimeout, Value(1.0)}}));
  env.advance(1.1);
  expectError(*connect, proto::ErrorCode::kWatchNotHeard);

  watchAdvertises("W");
  auto heard = call(proto::kScan, dict({{proto::kAdvertisedName, Value("W")}}));
  expectSuccess(heard);
  EXPECT_EQ(*heard.get(proto::kLocalName)->asString(), "W");
  ASSERT_EQ(heard.get(proto::kServiceUUIDs)->asArray()->size(), 1u);
  EXPECT_EQ(*heard.get(proto::kServiceUUIDs)->asArray()->at(0).asString(), kService.string());

  // The characteristic is given as a UUID value here and as a string in the write below; the
  // operations take either form.
  expectError(call(proto::kWrite, dict({{proto::kCharacteristic, Value(kWritable)}, {proto::kValue, Value(Data{1})}})),
              proto::ErrorCode::kBluetoothFailed, "not connected");
  expectSuccess(call(proto::kConnect));
  auto wrote = call(proto::kWrite, dict({{proto::kCharacteristic, Value(kWritable.string())},
                                         {proto::kValue, Value(platform::dataFromString("push"))}}));
  expectSuccess(wrote);
  EXPECT_EQ(watch->written, std::vector<Data>{platform::dataFromString("push")});
  // Offset 4 skips "meta" of the watch's "metadata".
  auto read = call(proto::kRead, dict({{proto::kCharacteristic, Value(kReadable)}, {proto::kOffset, Value(4)}}));
  expectSuccess(read);
  EXPECT_EQ(*read.get(proto::kValue)->asData(), platform::dataFromString("data"));
  // The link is up and the UUID is valid, so the failure can only come from the watch having no
  // such characteristic.
  expectError(call(proto::kRead, dict({{proto::kCharacteristic, Value(kService)}})), proto::ErrorCode::kBluetoothFailed,
              "cannot read " + kService.string());

  auto dropped = call(proto::kDropLink);
  expectSuccess(dropped);
  EXPECT_EQ(dropped.get(proto::kWasConnected)->asBool(), true);
  expectError(call(proto::kRead, dict({{proto::kCharacteristic, Value(kReadable)}})), proto::ErrorCode::kBluetoothFailed);
}

TEST_F(BridgeTest, ScanKeepsListeningOnVirtualTimeForAsLongAsItMayWait) {
  addPhone(kPhoneA);
  // The watch starts to advertise at 2 seconds, inside the 5-second wait, and the scan must end
  // soon after that and not at the end of the wait.
  auto scan = start(proto::kScan, dict({{proto::kWait, Value(5.0)}, {proto::kAdvertisedName, Value("W")}}));
  env.advance(2);
  EXPECT_TRUE(scan->replies.empty());
  watchAdvertises("W");
  env.advance(0.1);
  expectSuccess(*scan);

  // The watch still advertises, but as "W", so a scan for "X" must go on ignoring it: it is
  // pending at 2.9 seconds and has failed at 3.1.
  auto other = start(proto::kScan, dict({{proto::kWait, Value(3.0)}, {proto::kAdvertisedName, Value("X")}}));
  env.advance(2.9);
  EXPECT_TRUE(other->replies.empty());
  env.advance(0.2);
  expectError(*other, proto::ErrorCode::kWatchNotHeard, "no watch advertising as \"X\" was heard");
  env.advance(20);  // the request's own timeout finds it answered
  EXPECT_EQ(other->replies.size(), 1u);
}

TEST_F(BridgeTest, OutOfBandPairingUsesTheWatchDataOrTheKeyGiven) {
  // The two sources of the key are separate fields so that a case can give both or neither. An
  // unset key leaves the field out of the request, while an empty one is sent and must be refused.
  struct Case {
    const char* name;
    bool fromWatch;
    std::optional<Data> key;
    std::optional<int64_t> error;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"the watch's current data", true, std::nullopt, std::nullopt, ""},
      {"a key that is not the watch's", false, platform::dataFromString("0123456789abcdef"),
       proto::ErrorCode::kBluetoothFailed, "pairing failed"},
      {"both", true, platform::dataFromString("0123456789abcdef"), proto::ErrorCode::kBadRequest, "not both"},
      {"neither", false, std::nullopt, proto::ErrorCode::kBadRequest, "either"},
      {"an empty key", false, Data{}, proto::ErrorCode::kBadRequest, "must be data"},
  };
  watchAdvertises("W");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh phone for each case keeps an earlier pairing from deciding a later one. Since the
    // phones add up, each request has to name its own.
    const UUID phone = UUID::random();
    addPhone(phone);
    auto body = dict({{proto::kPhone, Value(phone)}, {proto::kAdvertisedName, Value("W")}});
    if (c.fromWatch) body[Value(proto::kOOBFromWatch)] = Value(true);
    if (c.key) body[Value(proto::kOOBKey)] = Value(*c.key);
    auto outcome = call(proto::kPairOOB, body);
    if (c.error) {
      expectError(outcome, *c.error, c.words);
      EXPECT_FALSE(air->pairedPeers().count(phone));
    } else {
      expectSuccess(outcome);
      EXPECT_EQ(outcome.get(proto::kPaired)->asBool(), true);
      EXPECT_TRUE(air->pairedPeers().count(phone));
    }
  }
  // Only the first two cases reach the watch; the three malformed requests are refused before any
  // pairing starts.
  EXPECT_EQ(watch->requestTypes, std::vector<int32_t>(2, bt::PairingType::PasskeyOutOfBand));
}

TEST_F(BridgeTest, OutOfBandPairingFromTheWatchNeedsItsData) {
  addPhone(kPhoneA);
  // Advertises without going through watchAdvertises, which would have made the out-of-band data
  // whose absence is tested.
  watch->publishAndAdvertise("W");
  env.runUntilIdle();
  expectError(call(proto::kPairOOB, dict({{proto::kOOBFromWatch, Value(true)}})), proto::ErrorCode::kNoOOBData);
  EXPECT_TRUE(watch->requestTypes.empty());
}

TEST_F(BridgeTest, PasskeyPairingShowsThePasskeyFirstAndPairsOnlyWithIt) {
  watchAdvertises("W");
  struct Case {
    const char* name;
    Value::Dictionary body;
    std::optional<uint32_t> typed;  // what the watch's user answers; none: what the phone shows
    int32_t type;
    bool pairs;
  };
  // The first two cases name no pairing type and must reach the watch as PasskeyDisplay. The last
  // gives no passkey, so the phone has to make one up, and the test learns it from the notice.
  const std::vector<Case> cases = {
      {"the passkey given, typed right", dict({{proto::kPasskey, Value(123456)}}), 123456, bt::PairingType::PasskeyDisplay, true},
      {"the passkey given, typed wrong", dict({{proto::kPasskey, Value(123456)}}), 654321, bt::PairingType::PasskeyDisplay, false},
      {"a passkey made up, comparison", dict({{proto::kPairingType, Value(4)}}), std::nullopt,
       bt::PairingType::NumericComparison, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID phone = UUID::random();
    addPhone(phone);
    // Set in every case, to nothing in the last, so that the wrong passkey of the case before is
    // not typed again.
    watch->answerPasskey = c.typed;
    auto body = c.body;
    body[Value(proto::kPhone)] = Value(phone);
    auto outcome = call(proto::kPairPasskey, body);
    // The notice is due even when the pairing fails, since the watch's user needs the passkey
    // before any outcome exists.
    ASSERT_EQ(outcome.notices.size(), 1u);
    EXPECT_EQ(outcome.notices[0].first, proto::kPasskeyNotice);
    const auto shown = outcome.notices[0].second.get(proto::kPasskey)->asUInt64();
    // A notice without a passkey counts as 0 here, so it fails the comparison instead of
    // dereferencing nothing.
    EXPECT_EQ(watch->heardPasskeys.back(), std::optional<uint32_t>(static_cast<uint32_t>(shown.value_or(0))));
    EXPECT_EQ(watch->requestTypes.back(), c.type);
    if (c.pairs) {
      expectSuccess(outcome);
      EXPECT_EQ(outcome.get(proto::kPasskey)->asUInt64(), shown);
    } else {
      expectError(outcome, proto::ErrorCode::kBluetoothFailed, "pairing failed");
    }
    EXPECT_EQ(air->pairedPeers().count(phone) > 0, c.pairs);
  }
  // The phone is looked up before the pairing type is judged: the same request fails for the
  // unknown phone first, and for type 5 once the phone is added.
  expectError(call(proto::kPairPasskey, dict({{proto::kPhone, Value(kPhoneA)}, {proto::kPairingType, Value(5)}})),
              proto::ErrorCode::kNoSuchPhone);
  addPhone(kPhoneA);
  expectError(call(proto::kPairPasskey, dict({{proto::kPhone, Value(kPhoneA)}, {proto::kPairingType, Value(5)}})),
              proto::ErrorCode::kBadRequest);
}

TEST_F(BridgeTest, APairingTheWatchNeverAnswersEndsInWordsAtTheTimeout) {
  watchAdvertises("W");
  addPhone(kPhoneA);
  watch->answers = false;
  // With a timeout of 4 seconds, the request is still open at 3.9 and must be answered at 4.1.
  auto pairing = start(proto::kPairOOB, dict({{proto::kOOBFromWatch, Value(true)}, {proto::kTimeout, Value(4.0)}}));
  env.advance(3.9);
  EXPECT_TRUE(pairing->replies.empty());
  env.advance(0.2);
  expectError(*pairing, proto::ErrorCode::kTimedOut, "no outcome within 4 seconds");
  // A late answer of the watch pairs, but the request was answered once and stays so.
  watch->agent->respondToPairingRequest(watch->lastPeer, bt::PairingType::PasskeyOutOfBand, true,
                                        {{Value(bt::PairingDataKey::kOOBData), Value(*watch->oobKey)}});
  // Lets the late answer arrive. The phone ends up paired although its request reported a timeout,
  // so the air's state and the reply may differ.
  env.advance(60);
  EXPECT_TRUE(air->pairedPeers().count(kPhoneA));
  EXPECT_EQ(pairing->replies.size(), 1u);
}

TEST_F(BridgeTest, APairingWithNoWatchToHearSaysSoBeforeItsTimeout) {
  addPhone(kPhoneA);
  // Here the watch was never reached, and the error must say so: kWatchNotHeard, where a watch
  // that was asked and stayed silent gives kTimedOut.
  auto pairing = start(proto::kPairOOB, dict({{proto::kOOBFromWatch, Value(true)},
                                               {proto::kAdvertisedName, Value("W")},
                                               {proto::kTimeout, Value(2.0)}}));
  env.advance(2.1);
  expectError(*pairing, proto::ErrorCode::kWatchNotHeard, "no watch advertising as \"W\" was heard");
  EXPECT_TRUE(watch->requestTypes.empty());
}

TEST_F(BridgeTest, UnpairAndRangeChangesReachTheWatch) {
  watchAdvertises("W");
  addPhone(kPhoneA);
  // The phone is added but not yet paired. As the only phone, it needs no naming in these
  // requests.
  expectError(call(proto::kUnpair), proto::ErrorCode::kNotPaired);
  expectSuccess(call(proto::kPairOOB, dict({{proto::kOOBFromWatch, Value(true)}})));
  expectSuccess(call(proto::kUnpair));
  EXPECT_EQ(watch->unpairs, 1);
  EXPECT_TRUE(air->pairedPeers().empty());

  // Makes a link for the range change to drop; it succeeds after the unpairing, so connecting does
  // not depend on being paired.
  expectSuccess(call(proto::kConnect));
  auto away = call(proto::kSetRange, dict({{proto::kInRange, Value(false)}}));
  expectSuccess(away);
  EXPECT_EQ(away.get(proto::kInRange)->asBool(), false);
  // Kept in a variable because phone below refers into it.
  auto status = call(proto::kStatus);
  const auto& phone = status.get(proto::kPhones)->asArray()->at(0);
  EXPECT_EQ(phone.get(proto::kConnected)->asBool(), false);  // the link dropped
  EXPECT_EQ(phone.get(proto::kInRange)->asBool(), false);
  expectError(call(proto::kScan), proto::ErrorCode::kWatchNotHeard, "out of range");

  // No signal strength is sent along, so the phone must come back with the one it had on leaving.
  auto back = call(proto::kSetRange, dict({{proto::kInRange, Value(true)}}));
  EXPECT_EQ(back.get(proto::kRSSI)->asInt64(), -50);  // where it was before
  expectSuccess(call(proto::kScan));
}

TEST_F(BridgeTest, StatusReportsWhatTheWatchAdvertisesAndPublishes) {
  addPhone(kPhoneA);
  // Taken before anything is published, to show that status succeeds with a silent watch and
  // reports it as not advertising.
  auto quiet = call(proto::kStatus);
  EXPECT_EQ(quiet.get(proto::kWatch)->get(proto::kAdvertising)->asBool(), false);
  watchAdvertises("W");
  expectSuccess(call(proto::kPairOOB, dict({{proto::kOOBFromWatch, Value(true)}})));
  auto status = call(proto::kStatus);
  const Value* watchPart = status.get(proto::kWatch);
  EXPECT_EQ(watchPart->get(proto::kAdvertising)->asBool(), true);
  EXPECT_EQ(*watchPart->get(proto::kLocalName)->asString(), "W");
  EXPECT_EQ(*watchPart->get(proto::kPowerState)->asString(), bt::managerStateName(bt::ManagerState::PoweredOn));
  const auto& service = watchPart->get(proto::kServices)->asArray()->at(0);
  EXPECT_EQ(*service.get(proto::kUUID)->asString(), kService.string());
  EXPECT_EQ(service.get(proto::kCharacteristics)->asArray()->size(), 2u);
  const auto& phone = status.get(proto::kPhones)->asArray()->at(0);
  EXPECT_EQ(*phone.get(proto::kPhone)->asString(), kPhoneA.string());
  EXPECT_EQ(phone.get(proto::kPaired)->asBool(), true);
  EXPECT_EQ(*phone.get(proto::kLastPairing)->asString(), "succeeded");
}

TEST_F(BridgeTest, MessagingReportListsTheLocalPairingCallsOfTheWatch) {
  auto queue = DispatchQueue::create("test.messaging");
  // These are static calls that never pass through the bridge, yet its report must list them, in
  // the order they were made.
  platform::mxr::LocalPairing::addPairedDevice(kPhoneA, queue, nullptr);
  platform::mxr::LocalPairing::connectPairedDevice(kPhoneA, queue, nullptr);
  env.runUntilIdle();
  auto report = call(proto::kMessagingReport);
  expectSuccess(report);
  const auto* calls = report.get(proto::kCalls)->asArray();
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ(*calls->at(0).get(proto::kOperation)->asString(), "add");
  EXPECT_EQ(*calls->at(1).get(proto::kOperation)->asString(), "connect");
  EXPECT_EQ(*calls->at(1).get(proto::kDevice)->asString(), kPhoneA.string());
  // Two calls but one device: connecting a phone that was added does not list it a second time.
  ASSERT_EQ(report.get(proto::kLocallyPaired)->asArray()->size(), 1u);
  EXPECT_TRUE(report.get(proto::kReceived)->asArray()->empty());
}

TEST_F(BridgeTest, BadRequestsAreRefusedInWords) {
  addPhone(kPhoneA);
  struct Case {
    const char* operation;
    Value::Dictionary body;
    int64_t code;
    std::string words;
  };
  // Each row breaks one rule, several of them just past a limit: 601 where 600 is the longest
  // timeout, 1000000 where 999999 is the highest passkey. The row naming kPhoneB relies on that
  // phone not having been added yet.
  const std::vector<Case> cases = {
      {"dance", {}, proto::ErrorCode::kBadRequest, "unknown operation \"dance\""},
      {proto::kScan, dict({{proto::kTimeout, Value(0)}}), proto::ErrorCode::kBadRequest, "timeout"},
      {proto::kScan, dict({{proto::kTimeout, Value(601)}}), proto::ErrorCode::kBadRequest, "at most 600"},
      {proto::kScan, dict({{proto::kPhone, Value("not a uuid")}}), proto::ErrorCode::kBadRequest, "UUID"},
      {proto::kScan, dict({{proto::kPhone, Value(kPhoneB)}}), proto::ErrorCode::kNoSuchPhone, kPhoneB.string()},
      {proto::kScan, dict({{proto::kWait, Value(-1)}}), proto::ErrorCode::kBadRequest, "wait"},
      {proto::kAddPhone, dict({{proto::kPhone, Value(kPhoneA)}}), proto::ErrorCode::kBadRequest, "added already"},
      {proto::kAddPhone, dict({{proto::kRSSI, Value(21)}}), proto::ErrorCode::kBadRequest, "signal strength"},
      {proto::kRead, {}, proto::ErrorCode::kBadRequest, "characteristic"},
      {proto::kWrite, dict({{proto::kCharacteristic, Value(kWritable)}}), proto::ErrorCode::kBadRequest, "data"},
      {proto::kPairPasskey, dict({{proto::kPasskey, Value(1000000)}}), proto::ErrorCode::kBadRequest, "999999"},
      {proto::kSetRange, {}, proto::ErrorCode::kBadRequest, "in range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + Value(c.body).description());
    expectError(call(c.operation, c.body), c.code, c.words);
  }
  // Added only after the table, whose rows mostly leave the phone out. That works while there is a
  // single phone and becomes ambiguous with a second.
  addPhone(kPhoneB);
  expectError(call(proto::kScan), proto::ErrorCode::kNoSuchPhone, "several phones");
  // Naming the phone settles the choice, so the scan gets as far as finding that no watch
  // advertises.
  expectError(call(proto::kScan, dict({{proto::kPhone, Value(kPhoneB.string())}})), proto::ErrorCode::kWatchNotHeard);
}

// Connections reach the bridge as on its socket, with the kernel's credentials of this
// process; a bridge owned by another user therefore sees a peer of another user.
TEST_F(BridgeTest, OnlyAPeerOfTheBridgesOwnUserIsHeard) {
  struct Case {
    const char* name;
    uid_t owner;
    bool heard;
  };
  // The other owner only has to differ from this process's user; no account with that number is
  // needed.
  const std::vector<Case> cases = {{"a peer of the owner", ::geteuid(), true},
                                   {"a peer of another user", ::geteuid() + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = VKSimulatedPeerBridge::create(air, c.owner);
    // Both cases present the same credentials, those of this process, so the bridge's owner is all
    // that varies.
    auto service = platform::ipc::sim::LocalService::publish(
        proto::kServiceName, platform::ipc::PeerCredentials{::getpid(), ::geteuid(), ::getgid()}, owned->queue(),
        [owned](const platform::ipc::ServerConnectionRef& connection) { owned->handleNewConnection(connection); });
    auto connection = platform::ipc::Connection::create(proto::kServiceName, {});
    connection->resume();
    std::optional<Value> reply;
    ErrorRef failure;
    // The handlers write to locals by reference, so they must run while this turn of the loop
    // lasts. A peer that is heard gets a reply and a refused one gets the failure, never both.
    connection->sendRequest(
        proto::kAddPhone, Value(Value::Dictionary{}), [&](const Value& r) { reply = r; },
        [&](const ErrorRef& e) { failure = e; });
    env.runUntilIdle();
    EXPECT_EQ(reply.has_value(), c.heard);
    EXPECT_EQ(failure != nullptr, !c.heard);
    if (reply) {
      EXPECT_EQ(reply->get(proto::kErrorKey), nullptr);
    }
    // A refused peer changed nothing.
    auto status = call(proto::kStatus, {}, owned);
    // Asked directly on the bridge's queue and not over the connection, so it works for the
    // refused peer too.
    EXPECT_EQ(status.get(proto::kPhones)->asArray()->size(), c.heard ? 1u : 0u);
    // The connection and the service are closed and run to idle before the next case publishes
    // under the same name, while the locals the handlers refer to still exist.
    connection->invalidate();
    service.reset();
    env.runUntilIdle();
  }
}

}  // namespace
}  // namespace bridgetest
