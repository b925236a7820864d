// Active-device switching on virtual time: the messaging switch and its retries, the slot
// swap's failure, assertions against unforced and forced switches, the magic switch's
// denials, the launch repair, and switch assertions owned by the client that took them.

#include "daemon/core/tests/daemon_fixture.h"

#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/tests/endpoint_fixture.h"
#include "framework/veskregistry/VKMiniUUIDSet.h"
#include "framework/veskregistry/VKPairingProxy.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/entitlements/entitlements.h"

namespace daemon_test {
namespace {

const UUID kBluetoothA = *UUID::fromString("AAAAAAAA-0000-0000-0000-00000000000A");
const UUID kBluetoothB = *UUID::fromString("BBBBBBBB-0000-0000-0000-00000000000B");
const UUID kCapability = *UUID::fromString(VKPairingDaemon::kMagicSwitchCapability);

// The daemon with every switch it is asked for recorded before the engine runs it.
class SwitchDaemon : public RecordingDaemon {
 public:
  static std::shared_ptr<SwitchDaemon> make() {
    std::shared_ptr<SwitchDaemon> daemon(new SwitchDaemon());
    daemon->init();
    return daemon;
  }
  struct Request {
    UUID target;
    bool force;
    int32_t type;
  };
  void _switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(const UUID& target, bool force,
                                                                           int32_t type,
                                                                           SwitchCompletion completion) override {
    requests.push_back({target, force, type});
    VKPairingDaemon::_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(target, force, type,
                                                                                         std::move(completion));
  }
  using VKPairingDaemon::_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion;
  std::vector<Request> requests;
};

struct Answer {
  bool called = false;
  platform::ErrorRef error;
};

class SwitchTest : public StartUpChainFixture<SwitchDaemon> {
 protected:
  SwitchTest() {
    daemon_ = SwitchDaemon::make();
    env_.runUntilIdle();
  }
  ~SwitchTest() override { releaseDaemon(); }

  // A active and loaded, B paired and resting on disk, both with Bluetooth identities.
  void twoPairedWatches(bool storeB = true) {
    auto a = record(true, true);
    a[_VKDevicePropertyBluetoothIdentifier] = Value(kBluetoothA);
    auto b = record(true);
    b[_VKDevicePropertyBluetoothIdentifier] = Value(kBluetoothB);
    addRecords({{kWatchA, a}, {kWatchB, b}});
    auto manager = managerFor(std::nullopt, true);
    manager->setDeviceID(kWatchA);
    makeActive(machineIn("paired", kWatchA), manager);
    if (storeB) storePairedSlot(kWatchB, true);
    onDaemon([this] { daemon_->updateMirrorWithCollection(*daemon_->collection()); });
  }

  Answer switchTo(const UUID& target, bool force = false, int32_t type = VKPairingDaemon::kSwitchTypeClient) {
    Answer answer;
    onDaemon([&] {
      daemon_->_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
          target, force, type, [&answer](const platform::ErrorRef& error) {
            answer.called = true;
            answer.error = error;
          });
    });
    return answer;
  }

  std::optional<UUID> registryActiveID() { return daemon_->collection()->activeDeviceID(); }
  std::optional<UUID> activeSlotID() {
    std::optional<UUID> id;
    onDaemon([&] { id = daemon_->_getActiveSlotPairingID(); });
    return id;
  }
  size_t messagingSwitchCalls() {
    size_t calls = 0;
    for (const auto& call : phone_->localPairingCalls()) calls += call.operation == "switch";
    return calls;
  }
  bool asserted() {
    bool held = false;
    VKQueue::mainQueue()->dispatchSync([&] { held = VKActiveDeviceAssertionManager::sharedInstance()->hasActiveAssertion(); });
    return held;
  }
  std::optional<std::string> takeAssertion(const UUID& id, const std::string& name) {
    std::optional<std::string> taken;
    VKQueue::mainQueue()->dispatchSync([&] {
      taken = VKActiveDeviceAssertionManager::sharedInstance()->takeAssertionForPairingID_requestorPID_processName(
          id, 0, name);
    });
    return taken;
  }

  std::shared_ptr<platform::mxr::sim::Phone> phone_ = platform::mxr::sim::Phone::create();
};

// Four failed messaging attempts end the switch with the last error; a success on the
// fourth ends it with none. Either way the target ends up active.
TEST_F(SwitchTest, TheMessagingSwitchIsRetriedThreeTimesAndTheLastOutcomeIsTheResult) {
  struct Case {
    const char* name;
    int failures;
    std::optional<int64_t> resultCode;
  };
  twoPairedWatches();
  for (const Case& c : {Case{"four failures", 4, 4}, Case{"three failures, then success", 3, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    std::vector<platform::ErrorRef> errors;
    for (int i = 1; i <= c.failures; ++i) errors.push_back(platform::Error::make("test.mxr", i));
    phone_->failLocalPairings("switch", errors);
    const size_t before = messagingSwitchCalls();

    auto answer = switchTo(kWatchB);
    ASSERT_TRUE(answer.called);
    if (c.resultCode) {
      ASSERT_TRUE(answer.error);
      EXPECT_TRUE(answer.error->is("test.mxr", *c.resultCode)) << answer.error->description();
    } else {
      EXPECT_FALSE(answer.error) << answer.error->description();
    }
    EXPECT_EQ(messagingSwitchCalls() - before, 4u);
    EXPECT_EQ(registryActiveID(), kWatchB);
    EXPECT_EQ(activeSlotID(), kWatchB);
    EXPECT_FALSE(daemon_->isSwitchingDevices());
    EXPECT_FALSE(daemon_->switchingStatusCodeVote());
    EXPECT_FALSE(daemon_->switchingTransaction());
    // Back to A for the next case.
    ASSERT_TRUE(switchTo(kWatchA).called);
    EXPECT_EQ(registryActiveID(), kWatchA);
  }
}

// B's slot is not on disk: the swap fails, B is cleaned up as unpaired, and the switch
// answers the daemon's own failure whatever the messaging switch said; no record of B
// comes back when the switch marks its target active.
TEST_F(SwitchTest, AFailedSlotSwapAnswersTheSwitchFailureAndLeavesNoRecordOfTheTarget) {
  twoPairedWatches(/*storeB=*/false);
  auto answer = switchTo(kWatchB);
  ASSERT_TRUE(answer.called);
  ASSERT_TRUE(answer.error);
  EXPECT_TRUE(answer.error->is("com.orvix.VeskRegistry", 12345));
  const auto& info = answer.error->userInfo();
  auto message = info.find(Value("englishMessage"));
  ASSERT_NE(message, info.end());
  EXPECT_EQ(message->second, Value("switching failure in VeskRegistry"));
  EXPECT_EQ(messagingSwitchCalls(), 1u);
  EXPECT_FALSE(daemon_->collection()->objectForKeyedSubscript(kWatchB));
  EXPECT_FALSE(registryActiveID());
  EXPECT_FALSE(daemon_->isSwitchingDevices());
}

// An assertion pins A: an unforced switch elsewhere is refused with 34 and changes
// nothing; a forced one blows the assertions away and goes through.
TEST_F(SwitchTest, AnAssertionBlocksAnUnforcedSwitchAndAForcedOneReleasesIt) {
  twoPairedWatches();
  ASSERT_TRUE(takeAssertion(kWatchA, "test"));

  auto refused = switchTo(kWatchB);
  ASSERT_TRUE(refused.called);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->is(VKPairingErrorDomain, 34)) << refused.error->description();
  EXPECT_TRUE(logs_.contains(kWatchB.string() + " Switch blocked due to assertion"));
  EXPECT_EQ(messagingSwitchCalls(), 0u);
  EXPECT_EQ(registryActiveID(), kWatchA);
  EXPECT_EQ(activeSlotID(), kWatchA);
  EXPECT_TRUE(asserted());

  auto forced = switchTo(kWatchB, true, VKPairingDaemon::kSwitchTypeUnpair);
  ASSERT_TRUE(forced.called);
  EXPECT_FALSE(forced.error) << forced.error->description();
  EXPECT_TRUE(logs_.contains("Switch forced- assertions blown away!"));
  EXPECT_FALSE(asserted());
  EXPECT_EQ(registryActiveID(), kWatchB);
}

// A request for the device that is active and loaded answers at once; a second request
// while a switch runs waits for it and both hear the final result.
TEST_F(SwitchTest, RequestsForTheLoadedDeviceAnswerAtOnceAndConcurrentOnesShareTheResult) {
  twoPairedWatches();
  auto same = switchTo(kWatchA);
  ASSERT_TRUE(same.called);
  EXPECT_FALSE(same.error);
  EXPECT_EQ(messagingSwitchCalls(), 0u);
  EXPECT_TRUE(logs_.contains(kWatchA.string() + " Switch request ignored because desired device already selected"));

  // The second request comes while the first runs: the running switch goes to its
  // target instead, and both completions get that switch's result.
  Answer first, second;
  onDaemon([&] {
    daemon_->_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
        kWatchB, false, 1, [&](const platform::ErrorRef& e) { first = {true, e}; });
    daemon_->_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
        kWatchA, false, 1, [&](const platform::ErrorRef& e) { second = {true, e}; });
  });
  ASSERT_TRUE(first.called);
  ASSERT_TRUE(second.called);
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(second.error);
  ASSERT_EQ(phone_->localPairingCalls().back().operation, "switch");
  EXPECT_EQ(phone_->localPairingCalls().back().device, kBluetoothA);
  EXPECT_EQ(registryActiveID(), kWatchA);
  EXPECT_EQ(activeSlotID(), kWatchA);
  EXPECT_FALSE(daemon_->isSwitchingDevices());
  EXPECT_FALSE(daemon_->switchCompletionBlockError());
}

TEST_F(SwitchTest, TheMagicSwitchIsDeniedForTheFirstReasonInOrder) {
  auto device = [](bool paired, bool active, bool capable, int64_t compatibility = 4, bool unpairing = false) {
    auto properties = record(paired, active);
    if (capable) properties[_VKDevicePropertyCapabilities] = VKMiniUUIDSet::initWithUUIDSet({kCapability}).value();
    if (active) {
      properties[_VKDevicePropertyCompatibilityState] = Value(compatibility);
      properties[_VKDevicePropertyRemoteUnpairingStarted] = Value(unpairing);
    }
    return VKMutableDevice(UUID(), properties).properties();
  };
  struct Case {
    const char* name;
    Records records;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"no active device", {{kWatchA, device(true, false, true)}, {kWatchB, device(true, false, true)}},
       "No active device"},
      {"not normal", {{kWatchA, device(true, true, true, 3)}, {kWatchB, device(true, false, true)}},
       "Active device not in Normal compatibility state"},
      {"remote unpairing", {{kWatchA, device(true, true, true, 4, true)}, {kWatchB, device(true, false, true)}},
       "Active device has started remote unpairing"},
      {"first paired lacks the capability", {{kWatchA, device(true, true, false)}, {kWatchB, device(true, false, true)}},
       "Less then two paired devices"},
      {"second paired lacks the capability", {{kWatchA, device(true, true, true)}, {kWatchB, device(true, false, false)}},
       "Not all paired watches have capability"},
      {"one paired device", {{kWatchA, device(true, true, true)}, {kWatchB, device(false, false, true)}},
       "Less then two paired devices"},
      {"allowed", {{kWatchA, device(true, true, true)}, {kWatchB, device(true, false, true)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VKMutableDeviceCollection collection;
    collection.applyDiff(diffSetting(c.records));
    EXPECT_EQ(VKPairingDaemon::magicSwitchDenialReason(collection), c.reason);
  }

  // Through the request: the reason is logged and the client hears 39.
  addRecords(cases[1].records);
  Answer answer;
  onDaemon([&] {
    daemon_->qlnSwitchActiveDeviceWithDeviceID_isMagicSwitch_operationHasCompleted(
        kWatchB, true, [&](const platform::ErrorRef& e) { answer = {true, e}; });
  });
  ASSERT_TRUE(answer.called);
  ASSERT_TRUE(answer.error);
  EXPECT_TRUE(answer.error->is(VKPairingErrorDomain, 39));
  EXPECT_TRUE(logs_.contains("Denying MagicSwitch for reason: (Active device not in Normal compatibility state)"));
  EXPECT_TRUE(daemon_->requests.empty());
}

// The messaging service already has B as its default device while the registry still
// marks A active: the first Ready outcome switches to B once, forced, as launch repair.
TEST_F(SwitchTest, TheLaunchRepairFinishesASwitchTheMessagingServiceCompletedOnce) {
  twoPairedWatches();
  phone_->setAccounts({platform::mxr::Account{"account-1", "user@example.invalid", true}});
  auto facts = endpoint_testing::phoneFacts();
  facts.uuid = kBluetoothB;
  phone_->addDevice(facts);
  auto classD = VKRemoteObjectClassD::initWithDelegate_andQueue(nullptr, VKQueue::registryDaemonQueue()->queue());
  classD->setDisconnected(false);
  env_.runUntilIdle();
  onDaemon([&] { hook().mxrService() = classD; });
  ASSERT_TRUE(classD->defaultPairedDevice());
  std::shared_ptr<EPVeskRegistryStatusCodeVote> ready;
  onDaemon([&] {
    ready = EPVeskRegistryStatusCodeElection::sharedInstance()->newStatusCodeVote(VKPairedDeviceRegistryStatusCodeReady);
  });

  int blocks = 0;
  onDaemon([&] { daemon_->repairTheSwitchOnLaunch([&] { ++blocks; }); });
  onDaemon([&] { daemon_->repairTheSwitchOnLaunch([&] { ++blocks; }); });
  EXPECT_EQ(blocks, 2);
  ASSERT_EQ(daemon_->requests.size(), 1u);
  EXPECT_EQ(daemon_->requests[0].target, kWatchB);
  EXPECT_TRUE(daemon_->requests[0].force);
  EXPECT_EQ(daemon_->requests[0].type, VKPairingDaemon::kSwitchTypeLaunchRepair);
  EXPECT_TRUE(logs_.contains("SWITCH MISMATCH resuming switch to " + kWatchB.string()));
  EXPECT_EQ(registryActiveID(), kWatchB);
  onDaemon([&] { ready->invalidate(); });
  classD->invalidate();
  env_.runUntilIdle();
}

// No device asked for: the messaging service is not asked, an empty slot is loaded, the
// device that was active goes inactive, and the endpoints of the phone are disconnected.
TEST_F(SwitchTest, ASwitchToNoDeviceLeavesAnEmptySlotAndNoActiveDevice) {
  twoPairedWatches();
  auto classD = VKRemoteObjectClassD::initWithDelegate_andQueue(nullptr, VKQueue::registryDaemonQueue()->queue());
  classD->setDisconnected(false);
  env_.runUntilIdle();
  onDaemon([&] { hook().mxrService() = classD; });
  Answer answer;
  onDaemon([&] {
    daemon_->_switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
        std::optional<UUID>(), false, VKPairingDaemon::kSwitchTypeClient,
        [&](const platform::ErrorRef& e) { answer = {true, e}; });
  });
  ASSERT_TRUE(answer.called);
  EXPECT_FALSE(answer.error) << answer.error->description();
  EXPECT_EQ(messagingSwitchCalls(), 0u);
  EXPECT_FALSE(registryActiveID());
  EXPECT_FALSE(activeSlotID());
  EXPECT_TRUE(machineFileExists(kWatchA));  // A rests on disk as its paired slot
  EXPECT_TRUE(classD->isDisconnected());
  classD->invalidate();
  env_.runUntilIdle();
}

// Switch assertions belong to the connection that took them.
TEST_F(SwitchTest, AClientListsAndReleasesOnlyItsOwnAssertionsAndLosesThemWhenItGoes) {
  twoPairedWatches();
  auto proxy = [this](pid_t pid) {
    return std::make_shared<VKPairingProxy>(daemon_, daemon_, platform::ipc::PeerCredentials{pid, getuid(), getgid()},
                                            "/usr/bin/client", platform::entitlements::EntitlementService::shared());
  };
  auto first = proxy(1001);
  auto second = proxy(1002);
  auto take = [&](const VKPairingProxyRef& client, const UUID& id) {
    std::optional<std::string> taken;
    platform::ErrorRef failure;
    onDaemon([&] {
      daemon_->proxyWillTakeSwitchAssertion(client);
      daemon_->qlnSwitchActiveDeviceWithDeviceID_withAssertionHandler(
          id, [&](const platform::ErrorRef& e, const std::optional<std::string>& a) {
            failure = e;
            taken = a;
          });
    });
    return std::make_pair(taken, failure);
  };
  auto list = [&](const VKPairingProxyRef& client) {
    std::pair<std::optional<UUID>, std::vector<std::string>> listed;
    onDaemon([&] {
      daemon_->proxyWillTakeSwitchAssertion(client);
      daemon_->qlnActiveDeviceAssertions([&](const auto& id, const auto& assertions) { listed = {id, assertions}; });
    });
    return listed;
  };
  auto release = [&](const VKPairingProxyRef& client, const std::string& id) {
    onDaemon([&] {
      daemon_->proxyWillTakeSwitchAssertion(client);
      daemon_->qlnInvalidateSwitchAssertionWithIdentifier_block(id, nullptr);
    });
  };

  const auto [mine, noError] = take(first, kWatchA);  // A is active already: no switch
  ASSERT_TRUE(mine) << noError->description();
  EXPECT_EQ(messagingSwitchCalls(), 0u);
  const auto daemonOwn = takeAssertion(kWatchA, "VeskRegistry.unpair");
  ASSERT_TRUE(daemonOwn);

  // Another client asking for another device is refused with 34.
  const auto [refused, error] = take(second, kWatchB);
  EXPECT_FALSE(refused);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(VKPairingErrorDomain, 34));

  EXPECT_EQ(list(first), std::make_pair(std::optional<UUID>(kWatchA), std::vector<std::string>{*mine}));
  EXPECT_EQ(list(second), std::make_pair(std::optional<UUID>(kWatchA), std::vector<std::string>{}));

  // Neither another client's nor the daemon's own assertion is released by a client.
  release(second, *mine);
  release(first, *daemonOwn);
  EXPECT_EQ(list(first).second, std::vector<std::string>{*mine});
  std::vector<std::string> held;
  VKQueue::mainQueue()->dispatchSync([&] { held = VKActiveDeviceAssertionManager::sharedInstance()->activeAssertions(); });
  EXPECT_EQ(held.size(), 2u);

  // The first client goes: its assertion goes with it, the daemon's stays.
  onDaemon([&] { daemon_->qlnServer_proxyDidDisconnect(nullptr, first); });
  VKQueue::mainQueue()->dispatchSync([&] { held = VKActiveDeviceAssertionManager::sharedInstance()->activeAssertions(); });
  EXPECT_EQ(held, std::vector<std::string>{*daemonOwn});

  // Its own it may release.
  const auto [again, none] = take(second, kWatchA);
  ASSERT_TRUE(again);
  release(second, *again);
  VKQueue::mainQueue()->dispatchSync([&] { held = VKActiveDeviceAssertionManager::sharedInstance()->activeAssertions(); });
  EXPECT_EQ(held, std::vector<std::string>{*daemonOwn});
}

}  // namespace
}  // namespace daemon_test
