/*
 * Exercises the simulated air from both ends: scripted phones act on one side, role objects
 * created against the installed stack act on the other, and a recorder registered as their
 * delegate turns callbacks into short strings the tests count. Control alternates between a step
 * and a drain. A call only queues work, so a test runs the environment until idle, or advances its
 * clock to cross a deadline, before checking callbacks. The fixture's air, queue and recorder are
 * shared by a test's role objects, which is why later checks often compare against an earlier
 * count rather than starting from zero.
 */
#include "platform/bluetooth/sim/air.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/testing/task_environment.h"

namespace platform::bluetooth {
namespace {

const UUID kPhoneID = *UUID::fromString("11111111-2222-3333-4444-555555555555");
// Plays two parts: an identifier the stack remembers from an earlier pairing, and a second phone
// in the scan test. Like its neighbours it is dereferenced without a check, so the literal has to
// stay a well-formed UUID.
const UUID kGhostID = *UUID::fromString("99999999-2222-3333-4444-555555555555");
const UUID kService = *UUID::fromString("9AA4730F-B25C-4CC3-B821-C931559FC196");
const UUID kCharacteristic = *UUID::fromString("5F6C6A23-8AC8-400E-810B-017134943460");

// Records every event it hears, and on which queue.
class Recorder : public CentralManagerDelegate,
                 public PeripheralManagerDelegate,
                 public PairingAgentDelegate,
                 public PipeManagerDelegate {
 public:
  // The queue must be the one handed to the role objects this recorder listens to; a callback
  // arriving on another queue turns allOnQueue() false.
  explicit Recorder(DispatchQueueRef queue) : queue_(std::move(queue)) {}

  // Returns a copy made under the lock, so the caller can walk the list while callbacks continue
  // to append.
  std::vector<std::string> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  // Matches only at position 0, so "connected" does not count "disconnected", while "disconnected"
  // would count both the plain and the "with error" form. It goes through events() and must not
  // take m_ itself, because std::mutex cannot be locked twice by the same thread.
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : events()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool allOnQueue() const {
    std::lock_guard l(m_);
    return allOnQueue_;
  }

  // The callbacks fill these lists under m_, but tests read them directly without it. Read them
  // only after the environment has been run, when no callback is still appending. They grow for
  // the whole test, so back() is the newest entry.
  std::vector<ATTRequestRef> reads, writes;
  std::vector<int32_t> requestTypes;
  std::vector<std::optional<uint32_t>> passkeys;
  std::vector<ErrorRef> pairingErrors;
  std::vector<PeerRef> requestPeers;

  void centralManagerDidUpdateState(const CentralManagerRef& c) override {
    add("central state " + std::to_string(int(c->state())));
  }
  void centralManagerDidConnectPeripheral(const CentralManagerRef&, const PeripheralRef&) override { add("connected"); }
  // Only the presence of an error is kept, as a different string; a test that needs the exact
  // error has to use a list such as pairingErrors.
  void centralManagerDidDisconnectPeripheral(const CentralManagerRef&, const PeripheralRef&, const ErrorRef& e) override {
    add(e ? "disconnected with error" : "disconnected");
  }
  void centralManagerDidDiscoverPeripheral(const CentralManagerRef&, const PeripheralRef&,
                                           const Value::Dictionary& adv, const Value& rssi) override {
    // The signal strength becomes part of the string, so a test can count "discovered -60" alone
    // or the bare prefix for any strength. A value that is not an integer is recorded as 0.
    add("discovered " + std::to_string(rssi.asInt64().value_or(0)));
  }
  void peripheralManagerDidUpdateState(const PeripheralManagerRef& p) override {
    add("peripheral state " + std::to_string(int(p->state())));
  }
  void peripheralManagerDidStartAdvertising(const PeripheralManagerRef&, const ErrorRef& e) override {
    add(e ? "advertising failed" : "advertising");
  }
  void peripheralManagerDidAddService(const PeripheralManagerRef&, const ServiceRef&, const ErrorRef& e) override {
    add(e ? "service failed" : "service added");
  }
  void peripheralManagerDidReceiveReadRequest(const PeripheralManagerRef&, const ATTRequestRef& r) override {
    // add() locks and releases m_ before the second lock is taken here. Calling it with the lock
    // already held would deadlock, and the other callbacks that store data follow the same order.
    add("read request");
    std::lock_guard l(m_);
    reads.push_back(r);
  }
  void peripheralManagerDidReceiveWriteRequests(const PeripheralManagerRef&, const std::vector<ATTRequestRef>& r) override {
    add("write request");
    std::lock_guard l(m_);
    // One callback may carry several requests; they are flattened into a single list, while the
    // event string is added once per callback.
    writes.insert(writes.end(), r.begin(), r.end());
  }
  void pairingAgentPeerDidRequestPairing(const PairingAgentRef&, const PeerRef& peer, int32_t type,
                                         std::optional<uint32_t> passkey) override {
    add("pairing requested");
    std::lock_guard l(m_);
    requestTypes.push_back(type);
    passkeys.push_back(passkey);
    // The peer is kept because an answer must name it: tests pass requestPeers.back() to
    // respondToPairingRequest.
    requestPeers.push_back(peer);
  }
  void pairingAgentPeerDidCompletePairing(const PairingAgentRef&, const PeerRef&) override { add("paired"); }
  void pairingAgentPeerDidFailToCompletePairing(const PairingAgentRef&, const PeerRef&, const ErrorRef& e) override {
    add("pairing failed");
    std::lock_guard l(m_);
    pairingErrors.push_back(e);
  }
  void pairingAgentPeerDidUnpair(const PairingAgentRef&, const PeerRef&) override { add("unpaired"); }
  void pipeManagerEndpointDidRegister(const PipeManagerRef&, const std::string&, const ErrorRef& e) override {
    add(e ? "endpoint failed" : "endpoint registered");
  }
  void pipeManagerPipeDidConnect(const PipeManagerRef&, const PipeRef&) override { add("pipe connected"); }
  void pipeManagerPipeDidDisconnect(const PipeManagerRef&, const PipeRef&, const ErrorRef&) override {
    add("pipe disconnected");
  }

 private:
  void add(std::string e) {
    std::lock_guard l(m_);
    // The check runs in the thread of the callback itself, which is the only place where the
    // current queue means anything. The flag is never set back to true, so one stray callback is
    // still visible at the end of the test.
    if (!queue_->isCurrent()) allOnQueue_ = false;
    events_.push_back(std::move(e));
  }
  DispatchQueueRef queue_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex m_;
  std::vector<std::string> events_;
  bool allOnQueue_ = true;
};

// The optional parts are positional, so a passkey without a key needs an explicit nullopt in the
// key's place, as in script(PairingType::PasskeyEntry, std::nullopt, 123456). Parts left out stay
// unset in the script.
sim::PairingScript script(int32_t type, std::optional<Data> key = std::nullopt,
                         std::optional<uint32_t> passkey = std::nullopt,
                         std::optional<UUID> alreadyPairedAs = std::nullopt) {
  sim::PairingScript s;
  s.type = type;
  s.oobKey = std::move(key);
  s.passkey = passkey;
  s.alreadyPairedAs = alreadyPairedAs;
  return s;
}

class AirTest : public ::testing::Test {
 protected:
  // Has to happen before a test creates a manager: the create functions take no stack argument and
  // use the installed one.
  void SetUp() override { Stack::install(air); }
  void TearDown() override { Stack::install(nullptr); }

  // The watch's primary service with its one characteristic.
  static std::shared_ptr<Service> primaryService(uint8_t properties, uint8_t permissions,
                                                 std::optional<Data> value = std::nullopt) {
    // Whether a value is given decides who answers reads. With a fixed value the stack replies by
    // itself; without one a read reaches the peripheral manager's delegate and waits for
    // respondToRequest.
    auto service = std::make_shared<Service>(kService, true);
    service->setCharacteristics(
        {std::make_shared<Characteristic>(kCharacteristic, properties, permissions, std::move(value))});
    return service;
  }

  // A central manager connected to the phone.
  PeripheralRef connectedPeripheral(const CentralManagerRef& central) {
    // Looking the phone up by identifier avoids a scan, so it need not advertise. It must already
    // be in the air and within range, or the connection stays pending and the last check fails.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    auto p = central->retrievePeripheralsWithIdentifiers({kPhoneID});
    EXPECT_EQ(p.size(), 1u);
    central->connectPeripheral(p[0], {});
    env.runUntilIdle();
    EXPECT_EQ(p[0]->state(), PeripheralState::Connected);
    return p[0];
  }

  // A watch advertising on the installed air, its agent's events recorded, and the phone
  // connected to it.
  std::pair<PeripheralManagerRef, PairingAgentRef> advertisingWatchLinkedTo(const sim::RemotePhoneRef& phone) {
    // The order matters: the first run delivers the state report before advertising is requested,
    // and the agent gets its delegate before the phone connects, so no later pairing event is
    // missed. Advertising is then under way by the time the phone looks for this side.
    auto peripheral = PeripheralManager::create(recorder, queue);
    env.runUntilIdle();
    auto agent = peripheral->sharedPairingAgent();
    agent->setDelegate(recorder);
    peripheral->startAdvertising({});
    env.runUntilIdle();
    phone->connectToWatch(nullptr);
    env.runUntilIdle();
    // Both references go back to the caller, which should hold them for the length of the test;
    // otherwise nothing in the test keeps the advertising manager.
    return {peripheral, agent};
  }

  // Members are built in this order and destroyed in reverse. The environment comes first so that
  // it exists before the air and the queue and outlives them, and the recorder comes last because
  // it is built from the queue.
  testing::TaskEnvironment env;
  std::shared_ptr<sim::Air> air = sim::Air::create();
  DispatchQueueRef queue = DispatchQueue::create("test.bluetooth");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(queue);
};

TEST_F(AirTest, StateReportIsAsynchronousOnTheObjectsQueue) {
  // Made on its own queue, the object cannot report before the making block ends.
  CentralManagerRef central;
  // Creating the manager from inside a block on its own queue makes the two checks free of races:
  // the report is queued behind this block. A manager made from the test body gives no such
  // guarantee by itself.
  queue->async([&] {
    central = CentralManager::create(recorder, queue);
    EXPECT_EQ(central->state(), ManagerState::Unknown);
    EXPECT_TRUE(recorder->events().empty());
  });
  env.runUntilIdle();
  // Comparing the whole list, not a count, also proves that the state is reported exactly once.
  EXPECT_EQ(recorder->events(), std::vector<std::string>{"central state 5"});
  EXPECT_TRUE(recorder->allOnQueue());
}

TEST_F(AirTest, PowerOffStopsScanningAndAdvertisingAndDropsLinks) {
  auto phone = air->addPhone(kPhoneID);
  auto central = CentralManager::create(recorder, queue);
  auto peripheral = PeripheralManager::create(recorder, queue);
  env.runUntilIdle();
  // The link, the scan and the advertising are all live before the power goes, so a single change
  // of state has to end all three.
  auto remote = connectedPeripheral(central);
  central->scanForPeripherals({}, {});
  peripheral->startAdvertising({{Value(AdvertisementKey::kLocalName), Value("watch")}});
  env.runUntilIdle();
  ASSERT_TRUE(peripheral->isAdvertising());
  ASSERT_EQ(air->scanningCentralCount(), 1u);

  air->setPowerState(ManagerState::PoweredOff);
  env.runUntilIdle();
  EXPECT_FALSE(central->isScanning());
  EXPECT_FALSE(peripheral->isAdvertising());
  EXPECT_EQ(remote->state(), PeripheralState::Disconnected);
  // The loss is reported as an error because this side did not ask for it.
  EXPECT_EQ(recorder->count("disconnected with error"), 1u);
  EXPECT_EQ(central->state(), ManagerState::PoweredOff);
  EXPECT_EQ(recorder->count("peripheral state 4"), 1u);
  // Nothing is heard while off.
  size_t before = recorder->count("discovered");
  env.advance(5);
  EXPECT_EQ(recorder->count("discovered"), before);
}

TEST_F(AirTest, ConnectToUnreachablePeerStaysPendingUntilCancelled) {
  // Ten below the limit of -100 gives -110 dBm, so the phone exists and can be looked up but is
  // out of range.
  auto phone = air->addPhone(kPhoneID, sim::Air::kSensitivityDBm - 10);
  auto central = CentralManager::create(recorder, queue);
  env.runUntilIdle();
  auto p = central->retrievePeripheralsWithIdentifiers({kPhoneID}).at(0);
  central->connectPeripheral(p, {});
  // Three hundred seconds is ten times the request timeout, which shows that the timeout does not
  // apply to a pending connection.
  env.advance(300);
  EXPECT_EQ(p->state(), PeripheralState::Connecting);
  EXPECT_EQ(recorder->count("connected"), 0u);
  central->cancelPeripheralConnection(p, true);
  env.runUntilIdle();
  EXPECT_EQ(p->state(), PeripheralState::Disconnected);
  ASSERT_EQ(air->cancelRequests().size(), 1u);
  // The second member is the force flag passed to the cancel call above.
  EXPECT_TRUE(air->cancelRequests()[0].second);

  // A pending connection completes once the peer is within reach.
  central->connectPeripheral(p, {});
  env.runUntilIdle();
  phone->setRSSI(-60);
  env.runUntilIdle();
  EXPECT_EQ(p->state(), PeripheralState::Connected);
  EXPECT_EQ(recorder->count("connected"), 1u);
}

TEST_F(AirTest, ScanReportsInRangeAdvertisersMatchingTheFilterRepeatedly) {
  auto phone = air->addPhone(kPhoneID, -60);
  auto other = air->addPhone(kGhostID, -60);
  phone->startAdvertising("phone", {kService});
  // Advertises no services, so the filter must leave it out. Both phones have the same strength,
  // and a report of this one would make the first count 2 instead of 1.
  other->startAdvertising("other", {});
  auto central = CentralManager::create(recorder, queue);
  env.runUntilIdle();
  central->scanForPeripherals({kService}, {});
  env.runUntilIdle();
  EXPECT_EQ(recorder->count("discovered -60"), 1u);
  env.advance(3);
  // One report came at the start of the scan and one for each of the three seconds since: 1 + 3 =
  // 4. The sum depends on the default advertising interval.
  EXPECT_EQ(recorder->count("discovered -60"), 4u);
  // At -101 the phone is just out of range while the scan is still running, so the count stands
  // still for that reason alone. The scan is stopped before the phone returns at -40, which then
  // separates the effect of stopScan from that of range.
  phone->setRSSI(sim::Air::kSensitivityDBm - 1);
  env.advance(3);
  EXPECT_EQ(recorder->count("discovered"), 4u);
  central->stopScan();
  phone->setRSSI(-40);
  env.advance(3);
  EXPECT_EQ(recorder->count("discovered"), 4u);
}

TEST_F(AirTest, PairingEventsReachTheAgentsOfEveryRoleObject) {
  auto phone = air->addPhone(kPhoneID);
  // A second recorder on the same queue keeps the two agents' events apart; with one recorder the
  // counts could not show which agent had heard them.
  auto second = std::make_shared<Recorder>(queue);
  auto central = CentralManager::create(recorder, queue);
  auto peripheral = PeripheralManager::create(second, queue);
  env.runUntilIdle();
  central->sharedPairingAgent()->setDelegate(recorder);
  peripheral->sharedPairingAgent()->setDelegate(second);
  auto remote = connectedPeripheral(central);

  phone->setPairingScript(script(PairingType::JustWorks));
  central->sharedPairingAgent()->pairPeer(remote);
  env.runUntilIdle();
  EXPECT_EQ(recorder->count("pairing requested"), 1u);
  EXPECT_EQ(second->count("pairing requested"), 1u);
  // Each agent sees the peer in its own role.
  EXPECT_TRUE(recorder->requestPeers.at(0)->isPeripheral());
  EXPECT_FALSE(second->requestPeers.at(0)->isPeripheral());

  // Only the central's agent answers, yet both agents are then expected to hear the pairing
  // complete: an answer settles the pairing for the stack, not for one agent.
  central->sharedPairingAgent()->respondToPairingRequest(remote, PairingType::JustWorks, true, {});
  env.runUntilIdle();
  EXPECT_EQ(recorder->count("paired"), 1u);
  EXPECT_EQ(second->count("paired"), 1u);
  EXPECT_EQ(air->pairedPeers().count(kPhoneID), 1u);

  central->sharedPairingAgent()->unpairPeer(remote);
  env.runUntilIdle();
  EXPECT_EQ(recorder->count("unpaired"), 1u);
  EXPECT_EQ(second->count("unpaired"), 1u);
}

TEST_F(AirTest, PairingOutcomeDependsOnTheKeyGiven) {
  const Data key = dataFromString("0123456789abcdef");
  // accept is what this side replies, succeeds is how the pairing ends. They differ when this side
  // accepts with a wrong or absent secret.
  struct Case {
    const char* name;
    sim::PairingScript pairing;
    bool accept;
    Value::Dictionary answer;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"oob right key", script(PairingType::PasskeyOutOfBand, key), true, {{Value(PairingDataKey::kOOBData), Value(key)}}, true},
      {"oob wrong key", script(PairingType::PasskeyOutOfBand, key), true,
       {{Value(PairingDataKey::kOOBData), Value(dataFromString("wrong"))}}, false},
      {"oob no key", script(PairingType::PasskeyOutOfBand, key), true, {}, false},
      {"passkey right", script(PairingType::PasskeyEntry, std::nullopt, 123456), true,
       {{Value(PairingDataKey::kPasskey), Value(uint32_t(123456))}}, true},
      {"passkey wrong", script(PairingType::PasskeyEntry, std::nullopt, 123456), true,
       {{Value(PairingDataKey::kPasskey), Value(uint32_t(654321))}}, false},
      {"rejected", script(PairingType::JustWorks), false, {}, false},
  };
  auto phone = air->addPhone(kPhoneID);
  auto [peripheral, agent] = advertisingWatchLinkedTo(phone);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list keeps the requests of earlier cases, so each case checks that it grew by exactly
    // one before using the newest peer.
    size_t requests = recorder->requestPeers.size();
    phone->requestPairing(c.pairing);
    env.runUntilIdle();
    ASSERT_EQ(recorder->requestPeers.size(), requests + 1);
    agent->respondToPairingRequest(recorder->requestPeers.back(), c.pairing.type, c.accept, c.answer);
    env.runUntilIdle();
    // The expected value is wrapped in an optional so that "none ended yet" cannot pass for a
    // failure.
    EXPECT_EQ(phone->lastPairingSucceeded(), std::optional<bool>(c.succeeds));
    // The link is shared by all cases, so a pairing that succeeded is removed here before the next
    // case asks again.
    agent->unpairPeer(recorder->requestPeers.back());
    env.runUntilIdle();
  }
}

TEST_F(AirTest, AlreadyPairedNamesThePreviousIdentifierAndSilentPhoneNeverAnswers) {
  auto phone = air->addPhone(kPhoneID);
  air->addPairedPeer(kGhostID);
  auto central = CentralManager::create(recorder, queue);
  env.runUntilIdle();
  auto agent = central->sharedPairingAgent();
  agent->setDelegate(recorder);
  auto remote = connectedPeripheral(central);

  phone->setPairingScript(script(PairingType::JustWorks, std::nullopt, std::nullopt, kGhostID));
  agent->pairPeer(remote);
  env.runUntilIdle();
  ASSERT_EQ(recorder->pairingErrors.size(), 1u);
  // A reference into the recorder's vector, valid only until another error is appended. It is last
  // used before the second pairing attempt begins.
  const auto& error = recorder->pairingErrors[0];
  EXPECT_TRUE(error->is(kInternalErrorDomain, ErrorCode::kAlreadyPaired));
  ASSERT_NE(error->userInfoValue(kPreviousPeerIdentifierKey), nullptr);
  EXPECT_EQ(error->userInfoValue(kPreviousPeerIdentifierKey)->asUUID(), kGhostID);
  // The remembered peer is still the only one: the refused attempt neither added the phone nor
  // removed the earlier identifier.
  EXPECT_EQ(agent->retrievePairedPeers().size(), 1u);

  phone->setSilent(true);
  agent->pairPeer(remote);
  // Far beyond the thirty-second limit on requests, and still no new error: a pairing that a
  // silent phone ignores is left open instead of timing out. Code that starts a pairing needs its
  // own deadline.
  env.advance(600);
  // Zero covers the first attempt too, since the "already paired" refusal comes without the agent
  // being asked anything.
  EXPECT_EQ(recorder->count("pairing requested"), 0u);
  EXPECT_EQ(recorder->pairingErrors.size(), 1u);
}

TEST_F(AirTest, PhoneRequestUnansweredFailsAfterThirtySeconds) {
  auto phone = air->addPhone(kPhoneID);
  auto peripheral = PeripheralManager::create(recorder, queue);
  env.runUntilIdle();
  // No fixed value is passed, so the phone's reads reach the recorder, where the test can choose
  // to leave one unanswered.
  auto service = primaryService(CharacteristicProperty::kRead | CharacteristicProperty::kWrite,
                                AttributePermission::kReadable | AttributePermission::kWriteable);
  peripheral->addService(service);
  peripheral->startAdvertising({});
  env.runUntilIdle();
  phone->connectToWatch(nullptr);

  // The outer optional tells whether the completion has run; the pair inside holds what it was
  // given. The completions capture these locals by reference, so they have to run before the test
  // ends.
  std::optional<std::pair<std::optional<Data>, ErrorRef>> answered, unanswered;
  phone->readWatchCharacteristic(kCharacteristic, 0, [&](std::optional<Data> v, ErrorRef e) { unanswered = {v, e}; });
  env.runUntilIdle();
  ASSERT_EQ(recorder->reads.size(), 1u);
  // The two steps straddle the limit: 29.9 s is still short of 30, and 29.9 + 0.2 = 30.1 s is past
  // it.
  env.advance(29.9);
  EXPECT_FALSE(unanswered);
  env.advance(0.2);
  ASSERT_TRUE(unanswered);
  EXPECT_FALSE(unanswered->first);
  EXPECT_TRUE(unanswered->second->is(kErrorDomain, ErrorCode::kConnectionTimeout));
  // A late answer changes nothing.
  peripheral->respondToRequest(recorder->reads[0], ATTResult::kSuccess);

  phone->readWatchCharacteristic(kCharacteristic, 0, [&](std::optional<Data> v, ErrorRef e) { answered = {v, e}; });
  env.runUntilIdle();
  ASSERT_EQ(recorder->reads.size(), 2u);
  // The reply's data travels in the request object, so it has to be set before the request is
  // answered.
  recorder->reads[1]->setValue(dataFromString("strategy"));
  peripheral->respondToRequest(recorder->reads[1], ATTResult::kSuccess);
  env.runUntilIdle();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->first, dataFromString("strategy"));
  EXPECT_EQ(answered->second, nullptr);

  // Two levels are needed because a null error means success: an empty optional says the
  // completion has not run, a held nullptr would say that the write was accepted.
  std::optional<ErrorRef> written;
  phone->writeWatchCharacteristic(kCharacteristic, dataFromString("x"), [&](ErrorRef e) { written = e; });
  env.runUntilIdle();
  ASSERT_EQ(recorder->writes.size(), 1u);
  peripheral->respondToRequest(recorder->writes[0], ATTResult::kWriteNotPermitted);
  env.runUntilIdle();
  ASSERT_TRUE(written);
  // A refusal chosen by this side reaches the phone in the ATT domain with the same code, whereas
  // the timeout above used the stack's own domain.
  EXPECT_TRUE((*written)->is(kATTErrorDomain, ATTResult::kWriteNotPermitted));
}

TEST_F(AirTest, SilentPhoneLeavesReadsOfThisSideToTimeOut) {
  auto phone = air->addPhone(kPhoneID);
  phone->addCharacteristic(kService, kCharacteristic, CharacteristicProperty::kRead, dataFromString("v"));
  struct PeripheralRecorder : PeripheralDelegate {
    std::vector<ErrorRef> updates;
    void peripheralDidUpdateValue(const PeripheralRef&, const CharacteristicRef&, const ErrorRef& e) override {
      // Successes are stored too, as null entries, so the size counts completed reads and the
      // entry tells how each ended.
      updates.push_back(e);
    }
  };
  auto events = std::make_shared<PeripheralRecorder>();
  auto central = CentralManager::create(recorder, queue);
  env.runUntilIdle();
  auto remote = connectedPeripheral(central);
  remote->setDelegate(events);
  // Built by hand instead of discovered; it carries the UUID the phone serves, and the value read
  // is stored in this very object.
  auto characteristic = std::make_shared<Characteristic>(kCharacteristic, CharacteristicProperty::kRead, 0);
  remote->readValue(characteristic);
  env.runUntilIdle();
  ASSERT_EQ(events->updates.size(), 1u);
  EXPECT_EQ(events->updates[0], nullptr);
  EXPECT_EQ(characteristic->value(), dataFromString("v"));

  phone->setSilent(true);
  remote->readValue(characteristic);
  // The second read has waited 29 s here, and 29 + 2 = 31 s after the next step, on either side of
  // the limit of 30.
  env.advance(29);
  EXPECT_EQ(events->updates.size(), 1u);
  env.advance(2);
  ASSERT_EQ(events->updates.size(), 2u);
  EXPECT_TRUE(events->updates[1]->is(kErrorDomain, ErrorCode::kConnectionTimeout));
}

TEST_F(AirTest, PipesConnectToRegisteredEndpointsAndRegistrationCanFail) {
  auto phone = air->addPhone(kPhoneID);
  auto pipes = PipeManager::create(recorder, queue);
  env.runUntilIdle();
  // The failure is used up by one registration, so the identical call that follows succeeds.
  air->failNextEndpointRegistration("pairing", makeError(ErrorCode::kUnknown, "no"));
  pipes->registerEndpoint("pairing", 1, 2);
  env.runUntilIdle();
  EXPECT_EQ(recorder->count("endpoint failed"), 1u);
  pipes->registerEndpoint("pairing", 1, 2);
  env.runUntilIdle();
  EXPECT_EQ(air->registeredEndpoints(), std::set<std::string>{"pairing"});
  // The phone opens the pipe without calling connectToWatch first; dropping its link afterwards
  // still closes the pipe.
  phone->openPipe("pairing");
  env.runUntilIdle();
  EXPECT_EQ(recorder->count("pipe connected"), 1u);
  phone->dropLink();
  env.runUntilIdle();
  EXPECT_EQ(recorder->count("pipe disconnected"), 1u);
}

TEST_F(AirTest, PhoneSeesTheWatchAdvertiseAndEncryptedCharacteristicsNeedPairing) {
  auto phone = air->addPhone(kPhoneID);
  auto peripheral = PeripheralManager::create(recorder, queue);
  env.runUntilIdle();
  auto service = primaryService(CharacteristicProperty::kRead | CharacteristicProperty::kNotify,
                                AttributePermission::kReadEncryptionRequired, dataFromString("secret"));
  peripheral->addService(service);
  EXPECT_FALSE(phone->watchAdvertisement());
  peripheral->startAdvertising({{Value(AdvertisementKey::kLocalName), Value("watch")}});
  env.runUntilIdle();
  ASSERT_TRUE(phone->watchAdvertisement());
  EXPECT_EQ(*phone->watchAdvertisement()->at(Value(AdvertisementKey::kLocalName)).asString(), "watch");
  phone->setRSSI(sim::Air::kSensitivityDBm - 1);
  // Checked without running the environment: the phone's view of the advertisement follows the
  // signal strength immediately, unlike events, which are queued.
  EXPECT_FALSE(phone->watchAdvertisement());
  phone->setRSSI(-50);

  std::optional<ErrorRef> connected;
  phone->connectToWatch([&](ErrorRef e) { connected = e; });
  env.runUntilIdle();
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, nullptr);

  std::vector<std::pair<std::optional<Data>, ErrorRef>> reads;
  // Each read starts at offset 2 and is drained before returning, so a result is in the list when
  // the caller looks.
  auto read = [&] {
    phone->readWatchCharacteristic(kCharacteristic, 2, [&](std::optional<Data> v, ErrorRef e) { reads.push_back({v, e}); });
    env.runUntilIdle();
  };
  read();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(reads[0].second->is(kATTErrorDomain, ATTResult::kInsufficientEncryption));
  // Marks the phone as paired without an exchange. The same link is used for the next read, so
  // encryption is judged by the current pairing at each read and no reconnection is needed.
  air->addPairedPeer(kPhoneID);
  read();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].first, dataFromString("cret"));  // from the offset on
  EXPECT_TRUE(recorder->reads.empty());               // a fixed value is answered by the stack

  std::vector<Data> notes;
  phone->subscribeToWatchCharacteristic(kCharacteristic, [&](const Data& d) { notes.push_back(d); });
  env.runUntilIdle();
  // The notification is sent with the service's own characteristic object, and the empty last
  // argument names no particular receiver; the subscribed phone still gets it.
  peripheral->updateValue(dataFromString("n"), service->characteristics()[0], {});
  env.runUntilIdle();
  EXPECT_EQ(notes, std::vector<Data>{dataFromString("n")});
}

// The phone that asked to pair hears how it ended, once, whatever ended it.
TEST_F(AirTest, PhoneRequestedPairingReportsItsOutcomeToThePhone) {
  const Data key = dataFromString("0123456789abcdef");
  const Value::Dictionary rightKey{{Value(PairingDataKey::kOOBData), Value(key)}};
  // One value for each way a pending request can end, used below to pick the step that ends it.
  enum class End { Answer, WrongAnswer, DropLink, PowerOff, NewerRequest };
  struct Case {
    const char* name;
    End end;
    // Empty means the pairing must succeed and the phone's completion must receive a null error.
    std::optional<std::pair<const char*, int64_t>> error;  // domain, code
  };
  const std::vector<Case> cases = {
      {"accepted with the key", End::Answer, std::nullopt},
      {"answered with another key", End::WrongAnswer, std::make_pair(kErrorDomain, ErrorCode::kAuthenticationFailed)},
      {"link dropped", End::DropLink, std::make_pair(kErrorDomain, ErrorCode::kPeripheralDisconnected)},
      {"powered off", End::PowerOff, std::make_pair(kErrorDomain, ErrorCode::kPoweredOff)},
      {"replaced", End::NewerRequest, std::make_pair(kErrorDomain, ErrorCode::kOperationCancelled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh air, because a power-off or a completed pairing would otherwise carry
    // over into the next. It is installed before the helper runs, since the helper creates its
    // manager on the installed stack.
    auto caseAir = sim::Air::create();
    Stack::install(caseAir);
    // The phone is given the test's queue so that the completion can check where it runs.
    auto phone = caseAir->addPhone(kPhoneID, -50, queue);
    auto [peripheral, agent] = advertisingWatchLinkedTo(phone);

    std::vector<ErrorRef> outcomes;
    size_t requests = recorder->requestPeers.size();
    phone->requestPairing(script(PairingType::PasskeyOutOfBand, key), [&](ErrorRef e) {
      EXPECT_TRUE(queue->isCurrent());
      outcomes.push_back(e);
    });
    env.runUntilIdle();
    ASSERT_EQ(recorder->requestPeers.size(), requests + 1);
    EXPECT_TRUE(outcomes.empty());  // nothing before this side answers
    switch (c.end) {
      case End::Answer:
        agent->respondToPairingRequest(recorder->requestPeers.back(), PairingType::PasskeyOutOfBand, true, rightKey);
        break;
      case End::WrongAnswer:
        agent->respondToPairingRequest(recorder->requestPeers.back(), PairingType::PasskeyOutOfBand, true,
                                       {{Value(PairingDataKey::kOOBData), Value(dataFromString("other"))}});
        break;
      case End::DropLink: phone->dropLink(); break;
      case End::PowerOff: caseAir->setPowerState(ManagerState::PoweredOff); break;
      // The newer request has no completion, so the single outcome recorded can only be the
      // cancellation of the first.
      case End::NewerRequest: phone->requestPairing(script(PairingType::PasskeyOutOfBand, key)); break;
    }
    env.runUntilIdle();
    ASSERT_EQ(outcomes.size(), 1u);
    if (c.error) {
      ASSERT_NE(outcomes[0], nullptr);
      EXPECT_TRUE(outcomes[0]->is(c.error->first, c.error->second)) << outcomes[0]->description();
    } else {
      EXPECT_EQ(outcomes[0], nullptr);
      // Equality with the whole set shows that success paired this phone and nothing else.
      EXPECT_EQ(caseAir->pairedPeers(), std::set<UUID>{kPhoneID});
    }
    // A later answer of this side ends nothing twice.
    agent->respondToPairingRequest(recorder->requestPeers.back(), PairingType::PasskeyOutOfBand, true, rightKey);
    env.runUntilIdle();
    EXPECT_EQ(outcomes.size(), 1u);
  }
  // Puts the fixture's air back in place of the last case's. If an ASSERT leaves the test early,
  // TearDown still clears the installed stack.
  Stack::install(air);
}

TEST_F(AirTest, PairingRequestWithoutALinkFailsAtOnceForThePhone) {
  auto phone = air->addPhone(kPhoneID, -50, queue);
  std::vector<ErrorRef> outcomes;
  // No manager exists and the phone never connected, so there is no link to carry the request.
  phone->requestPairing(script(PairingType::PasskeyOutOfBand), [&](ErrorRef e) { outcomes.push_back(e); });
  EXPECT_TRUE(outcomes.empty());  // never inside the call
  env.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_NE(outcomes[0], nullptr);
  EXPECT_TRUE(outcomes[0]->is(kErrorDomain, ErrorCode::kNotConnected));
  // A request that never got under way still counts as an ended pairing, false and not nullopt.
  EXPECT_EQ(phone->lastPairingSucceeded(), std::optional<bool>(false));
}

TEST_F(AirTest, PhoneThatForgetsThePairingIsHeardUnpairingOnce) {
  auto phone = air->addPhone(kPhoneID, -50, queue);
  // Not used again by name; it holds the manager and its agent so that the recorder can hear the
  // unpairing.
  auto watch = advertisingWatchLinkedTo(phone);
  EXPECT_FALSE(phone->unpairFromWatch());  // never paired
  air->addPairedPeer(kPhoneID);
  // The result is known at once, while the event is queued. All three calls come before the
  // environment runs, so the count of one below shows that only the successful call was announced.
  EXPECT_TRUE(phone->unpairFromWatch());
  EXPECT_FALSE(phone->unpairFromWatch());
  env.runUntilIdle();
  EXPECT_EQ(recorder->count("unpaired"), 1u);
  EXPECT_TRUE(air->pairedPeers().empty());
  EXPECT_TRUE(phone->isConnectedToWatch());  // the link stays; encrypted reads now fail
}

}  // namespace
}  // namespace platform::bluetooth
