// A client's unpair request on a daemon that runs its whole start-up chain and its real
// unpair engine, over the simulated radio, phone, privileged helper, entitlements and
// erase facility, on virtual time.

#include <gtest/gtest.h>

#include "daemon/core/VKLocalPairingStore.h"
#include "daemon/core/tests/daemon_fixture.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/testing/FakeRootHelper.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepDeleteAccounts.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"
#include "daemon/statemachine/VKRecoveryStepResetNVRAM.h"
#include "daemon/statemachine/testing/StateMachineTestObjects.h"
#include "framework/veskregistry/VKPairingProxy.h"
#include "platform/bluetooth/sim/air.h"
#include "platform/deviceerase/deviceerase.h"
#include "platform/entitlements/entitlements.h"

namespace daemon_test {
namespace {

// The path comes back in log lines and erase messages, so most expectations are built from this
// constant. The archived-device row further down spells "/usr/libexec/setup" out in its expected
// message and has to change along with it.
constexpr const char* kSetupPath = "/usr/libexec/setup";
// Used both to register the process with the simulated entitlements and in the credentials
// unpair() gives its proxy, so that what a test grants belongs to the client that asks.
constexpr pid_t kSetupPID = 40;

// Calls the flag computation directly, with no daemon. The rules the table holds: obliterate
// defaults to whether an ID was given, and a boolean or a number overrides that default; a string
// is ignored as if the key were missing; store needs no entitlement; brick and keep-eSIM count
// only for a client holding the matching entitlement, so a null client gets neither.
TEST(UnpairRequestFlags, OptionsAreNumbersAndEntitledOrCountAsAbsent) {
  platform::entitlements::sim::SimulatedEntitlements entitlements;
  entitlements.setProcess(41, "/usr/bin/entitled",
                          {{Value(VKPairingDaemon::kUnpairWithBrickEntitlement), Value(true)},
                           {Value(VKPairingDaemon::kUnpairKeepESimEntitlement), Value(true)}});
  // Registered with an empty set rather than left out, so the two processes differ in their
  // entitlements and not in whether the simulation knows them.
  entitlements.setProcess(42, "/usr/bin/plain", {});
  // The first two arguments, where the fixture's unpair() passes the daemon, are null here. The
  // credentials, the path and the entitlement service are what the client's entitlements are read
  // from.
  auto proxy = [](pid_t pid, const char* path) {
    return std::make_shared<VKPairingProxy>(nullptr, nullptr, platform::ipc::PeerCredentials(pid, 501, 501, 0, path),
                                            path, platform::entitlements::EntitlementService::shared());
  };
  const auto entitled = proxy(41, "/usr/bin/entitled");
  const auto plain = proxy(42, "/usr/bin/plain");
  const Value keepESim(VKPairingDaemon::kUnpairOptionKeepESim);
  struct Case {
    const char* name;
    bool withID;
    VKQLNPairingDelegate::Options options;
    VKPairingProxyRef client;
    // Expected flags, in the order of the last four booleans of each row. The string rows come as
    // a pair to show that the text is not parsed: "NO" with an ID still gives obliterate true, and
    // "YES" without an ID gives false, so in both the ID alone decides.
    bool obliterate, brick, store, keep;
  } cases[] = {
      {"an ID and nothing else erases", true, {}, plain, true, false, false, false},
      {"no ID and nothing else does not", false, {}, plain, false, false, false, false},
      {"no ID, obliterate asked", false, {{Value(VKUnpairOptionObliterate), Value(true)}}, plain, true, false, false,
       false},
      {"obliterate NO", true, {{Value(VKUnpairOptionObliterate), Value(false)}}, plain, false, false, false, false},
      {"obliterate as the number 0", true, {{Value(VKUnpairOptionObliterate), Value(int64_t{0})}}, plain, false,
       false, false, false},
      {"obliterate as a string counts as absent", true, {{Value(VKUnpairOptionObliterate), Value("NO")}}, plain, true,
       false, false, false},
      {"no ID, obliterate as a string", false, {{Value(VKUnpairOptionObliterate), Value("YES")}}, plain, false, false,
       false, false},
      {"store", true, {{Value(VKUnpairOptionStore), Value(int64_t{1})}}, plain, true, false, true, false},
      {"brick and keep-eSIM without their entitlements", true,
       {{Value(VKUnpairOptionBrick), Value(true)}, {keepESim, Value(true)}}, plain, true, false, false, false},
      {"brick and keep-eSIM of an in-process caller", true,
       {{Value(VKUnpairOptionBrick), Value(true)}, {keepESim, Value(true)}}, nullptr, true, false, false, false},
      {"brick and keep-eSIM, entitled", true, {{Value(VKUnpairOptionBrick), Value(true)}, {keepESim, Value(1.0)}},
       entitled, true, true, false, true},
      {"keep-eSIM as a string, entitled", true, {{keepESim, Value("1")}}, entitled, true, false, false, false},
  };
  for (const Case& c : cases) {
    // The checks below do not stop the loop, so several rows may fail in one run; the trace tells
    // which row each failure belongs to.
    SCOPED_TRACE(c.name);
    // The ID matters here only by being present or not: no registry stands behind this call, so
    // kWatchA need not be a known device.
    const auto flags = VKPairingDaemon::unpairRequestFlags(c.withID ? std::optional<UUID>(kWatchA) : std::nullopt,
                                                           c.options, c.client);
    EXPECT_EQ(flags.obliterate, c.obliterate);
    EXPECT_EQ(flags.brick, c.brick);
    EXPECT_EQ(flags.store, c.store);
    EXPECT_EQ(flags.keepESim, c.keep);
  }
}

// Brings the daemon through its start-up chain once per test. The simulations are members, so they
// exist before the constructor body starts the daemon, and each test gets new ones. Rows of a
// table inside one test share them, along with the daemon, which is why those tests count from a
// baseline or call endCase().
class ClientUnpairTest : public StartUpChainFixture<VKPairingDaemon> {
 protected:
  // The client process and the phone's account are set up before the daemon is created, so the
  // start-up chain finds them. The empty process killer goes in before the queues run, so that no
  // sign-out goes on to kill a process by name.
  ClientUnpairTest() {
    entitlements_.setProcess(kSetupPID, kSetupPath, {});
    phone_->setAccounts({platform::mxr::Account{"account-1", "user@example.org", true}});
    daemon_ = VKPairingDaemon::createWithStartUpChain(daemonFacilities());
    daemon_->setProcessKiller([](const std::string&) {});
    env_.runUntilIdle();
    // EXPECT and not ASSERT: a fatal assertion returns from its function, which googletest does
    // not support in a constructor. A failed start-up is therefore reported here, but the test
    // body still runs.
    EXPECT_TRUE(logs_.contains(kSettledLine));
  }
  // Released in the body, because the members below are destroyed right after it and the daemon
  // works against the simulated phone, entitlements and erase facility.
  ~ClientUnpairTest() override { releaseDaemon(); }

  // Sent as the proxy sends it: the announcement and the request in one block on the
  // pairing queue. Returns the reply, once the accounts' sign-out has settled.
  std::optional<platform::ErrorRef> unpair(const std::optional<UUID>& pairingID,
                                           const VKQLNPairingDelegate::Options& options) {
    auto client = std::make_shared<VKPairingProxy>(
        daemon_, daemon_, platform::ipc::PeerCredentials(kSetupPID, 501, 501, 0, kSetupPath), kSetupPath,
        platform::entitlements::EntitlementService::shared());
    // Has three outcomes: empty when no reply came, holding null when the request succeeded,
    // holding an error when it was refused. Callers therefore check has_value() before they look
    // at the error itself.
    std::optional<platform::ErrorRef> answer;
    // The block holds its own reference to the proxy but takes the ID, the options and the answer
    // by reference. It relies on the queues being drained below, before this function returns and
    // those locals end.
    VKQueue::qlnPairingQueue()->dispatchAsync([&, client] {
      daemon_->proxyWillBeginUnpairing(client);
      daemon_->qlnUnpairWithDeviceID_withOptions_operationHasBegun(
          pairingID, options, [&answer](const platform::ErrorRef& error) { answer = error; });
    });
    env_.runUntilIdle();
    env_.advance(VKAccountsManager::kKillSettleSeconds);
    return answer;
  }

  // kWatchA, paired and active, with its record, its local pairing store and the slot's
  // machine and manager holding `steps`.
  VKRecoveryManagerRef pairedActiveSlot(const std::vector<VKRecoveryStepRef>& steps, bool archived = false) {
    // The first two arguments are paired and active; the test with a second, inactive device
    // passes true and false.
    auto properties = record(true, true, archived);
    // Archived only just now: not one the stale-device check unpairs.
    if (archived) properties.emplace(VKDevicePropertyLastInactiveDate, Value(platform::Date::now()));
    // The same identifier the main test gives the simulated phone's device, which links this
    // record to that device.
    properties.emplace(_VKDevicePropertyBluetoothIdentifier, Value(phoneBT_));
    writeRecords(*daemon_, {{kWatchA, properties}});
    env_.runUntilIdle();
    // Created so that there is a directory on disk for the nuking of the slot to remove; the main
    // test checks that it is gone.
    EXPECT_TRUE(VKLocalPairingStore::make(kWatchA));
    // Whatever an earlier case left in the active slot's file is not this slot's.
    platform::files::removeFile(VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(std::nullopt));
    return activatePairedSlot(kWatchA, steps);
  }
  // Handed back as its own type, so that a test can list the step in a manager and still read its
  // obliteration message and enabled state.
  std::shared_ptr<VKRecoveryStepObliterate> listedErase() {
    auto step = VKRecoveryStepObliterate::init(VKStateMachineFacilities::inForce());
    return step;
  }
  // Counts over the whole list of posted names, including what earlier steps or cases posted.
  // Callers take a count first and compare with it instead of expecting a fixed number.
  size_t posted(const std::string& name) {
    const auto names = platform::notify::testing::postedNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }
  // Returns a bare pointer, null for a device without a record. The collection is kept in a member
  // so that the record outlives this call; the next call replaces it, so ask again instead of
  // keeping the pointer.
  const VKDevice* recordOf(const UUID& id) {
    collection_ = daemon_->collection();
    return collection_->objectForKeyedSubscript(id).get();
  }
  // Ends a case of a table: the runs let go, a fresh slot in place of the case's.
  void endCase() {
    onDaemon([&] {
      // Drops the hold a case set with holdRuns(true), so the next case does not start with a
      // daemon that looks busy.
      hook().switchingTransaction() = nullptr;
      // Has to come before the switch: afterwards activeMachine() would return the new machine,
      // and the case's own would never be invalidated.
      daemon_->activeMachine()->invalidate();
      daemon_->_switchToStateMachine_andRecoveryManager_withBlock(
          VKStateMachine::create(),
          VKRecoveryManager::initWithPath(temp_.file("unused"), VKStateMachineFacilities::inForce()), nullptr);
    });
  }
  // While on, an unpair pass finds the daemon busy, as while a switch runs.
  void holdRuns(bool on) {
    // The mere presence of a transaction marks a switch as under way, and null ends it. Set on the
    // daemon's queue, like other changes to its state here.
    onDaemon([&] { hook().switchingTransaction() = on ? VKOSTransaction::transactionWithName("switching") : nullptr; });
  }
  uint32_t electedStatusCode() { return EPVeskRegistryStatusCodeElection::sharedInstance()->statusCode(); }

  // Records the erases asked for and adds to the list for as long as the fixture lives, so a table
  // of cases must skip what its earlier rows left there.
  platform::deviceerase::sim::SimulatedDeviceErase erase_;
  platform::entitlements::sim::SimulatedEntitlements entitlements_;
  std::shared_ptr<platform::mxr::sim::Phone> phone_ = platform::mxr::sim::Phone::create();
  // Keeps alive the record that recordOf() last returned.
  VKRegistryServer::Collection collection_;
  const UUID phoneBT_ = UUID::random();
};

// The whole road of an unpair with a pairing ID and no options: the erase configured and
// saved, the phone told, the slot emptied, the daemon settled and open to pairing again.
TEST_F(ClientUnpairTest, AnUnpairWithAnIDRunsTheRecoveryTellsThePhoneAndNukesTheSlot) {
  platform::mxr::DeviceFacts facts;
  facts.uuid = phoneBT_;
  facts.isDefaultPairedDevice = true;
  facts.nearby = facts.connected = true;
  phone_->addDevice(facts);
  // The phone answers the will-unpair request.
  phone_->onRequest(kVKRemoteObjectClassDServiceName, 1,
                    [](platform::mxr::sim::Phone& phone, const platform::mxr::sim::SentMessage& message) {
                      // The response carries the request's identifier, which is how the daemon
                      // matches it to the message it sent; the test later looks for the log line
                      // saying a response was received.
                      phone.sendResponse(kVKRemoteObjectClassDServiceName, 1, {}, message.identifier);
                    });
  auto erase = listedErase();
  // The advertised name is what the phone must find in the will-unpair message once the recovery
  // runs.
  auto remote = VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID("Wobb1a00", phoneBT_);
  auto manager = pairedActiveSlot({remote, erase});
  // The run is held back, as by a switch under way, to look at what the request configured.
  holdRuns(true);
  const size_t remoteBegan = posted(VKPairedDeviceRegistryRemoteUnpairingBeginningKestroNotification);

  auto answer = unpair(kWatchA, {});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, nullptr);
  EXPECT_TRUE(logs_.contains("qlnUnpairWithDeviceID: deviceID=" + kWatchA.string() +
                             " shouldObliterate=YES shouldBrick=NO shouldStore=NO shouldPreserveESim=NO"));
  // Prefix, client path and eSIM part in turn, giving "unpairAPI//usr/libexec/setup/nukeESim/";
  // the double slash comes from the path's own leading one. The nukeESim part goes with
  // shouldPreserveESim=NO in the log line above.
  EXPECT_EQ(erase->_obliterationMessage(), std::string("unpairAPI/") + kSetupPath + "/nukeESim/");
  EXPECT_TRUE(erase->isObliterationEnabled());
  EXPECT_TRUE(manager->isRecoveryRequested());
  EXPECT_FALSE(daemon_->nothingNeedsToBeUnpaired());
  EXPECT_GT(posted(VKPairedDeviceRegistryRemoteUnpairingBeginningKestroNotification), remoteBegan);
  ASSERT_TRUE(recordOf(kWatchA));
  const auto* started = recordOf(kWatchA)->valueForProperty(_VKDevicePropertyRemoteUnpairingStarted);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->asBool(), std::optional<bool>(true));
  // Saved: a restart would find the request and the erase's tokens.
  auto saved = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(std::nullopt), std::nullopt, "check",
      VKStateMachineFacilities::inForce());
  EXPECT_TRUE(saved->isRecoveryRequested());
  // Looked up by class name in the manager read back from the file, so this is a different object
  // from `erase` and shows what was written, not what is in memory.
  auto savedErase = std::dynamic_pointer_cast<VKRecoveryStepObliterate>(
      saved->objectForKeyedSubscript(VKRecoveryStepObliterate::kClassName));
  ASSERT_TRUE(savedErase);
  EXPECT_TRUE(savedErase->isObliterationEnabled());
  EXPECT_EQ(savedErase->_obliterationMessage(), erase->_obliterationMessage());
  // Proves that the hold worked: what was checked so far came from the request alone, before the
  // recovery told the phone anything.
  EXPECT_TRUE(phone_->received(kVKRemoteObjectClassDServiceName).empty());

  // Let go: the next settling runs the recovery.
  holdRuns(false);
  // Letting go only clears a pointer and starts nothing by itself, so the settling is called by
  // hand.
  onDaemon([&] { daemon_->onIdleSettleState(); });
  env_.advance(VKRecoveryStepObliterate::kTimeoutSeconds);

  // The phone may have received other messages on this service, so only requests of type 1 are
  // kept, and there must be exactly one.
  std::vector<platform::mxr::sim::SentMessage> willUnpair;
  for (const auto& message : phone_->received(kVKRemoteObjectClassDServiceName))
    if (message.type == 1 && !message.isResponse) willUnpair.push_back(message);
  ASSERT_EQ(willUnpair.size(), 1u);
  EXPECT_EQ(VKPBDeviceWillUnpairRequest::initWithData(willUnpair[0].data)->advertisedName(), "Wobb1a00");
  EXPECT_TRUE(logs_.contains("VKRecovery: Unpair message response received"));
  // The run appends its own reason, "VeskRegistry recovery", to the message configured earlier.
  // Comparing the whole list also shows that there was just one erase.
  EXPECT_EQ(erasedMessages(erase_), std::vector<std::string>{std::string("unpairAPI/") + kSetupPath +
                                                       "/nukeESim/VeskRegistry recovery"});
  // The slot is gone: its files, its local pairing store and its record.
  EXPECT_TRUE(logs_.contains("Nuking device " + kWatchA.string()));
  EXPECT_FALSE(recordOf(kWatchA));
  EXPECT_FALSE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(kWatchA)));
  EXPECT_FALSE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(kWatchA)));
  EXPECT_FALSE(platform::files::isDirectory(VKLocalPairingStore::pathForPairingID(kWatchA)));
  ASSERT_TRUE(daemon_->activeRecoveryManager());
  // The test still holds the old manager, so its address cannot have been reused and a different
  // pointer really means a new manager.
  EXPECT_NE(daemon_->activeRecoveryManager(), manager);
  EXPECT_FALSE(daemon_->activeRecoveryManager()->isRecoveryRequested());
  // Settled again: Ready, nothing held, pairing requests let through.
  EXPECT_EQ(electedStatusCode(), VKPairedDeviceRegistryStatusCodeReady);
  EXPECT_FALSE(daemon_->unpairAssertion());
  EXPECT_FALSE(daemon_->recoveryStatusCodeVote());
  EXPECT_FALSE(daemon_->delayPairingRequestQueueSuspended());
  EXPECT_FALSE(VKQueue::delayPairingRequestQueue()->queue()->isSuspended());
}

// Requests that erase, or do not, without a recovery run of their own.
TEST_F(ClientUnpairTest, TheEraseRoadsReachOnlyTheSimulatedFacilityWithTheirReasonAndFlags) {
  // Registers the client again, now with the brick entitlement but not the keep-eSIM one. That is
  // why the brick row asks for both and still expects a message starting with "nukeESim/".
  entitlements_.setProcess(kSetupPID, kSetupPath,
                           {{Value(VKPairingDaemon::kUnpairWithBrickEntitlement), Value(true)}});
  const Value keepESim(VKPairingDaemon::kUnpairOptionKeepESim);
  // `store` is the daemon's store mode, not the client's store option. `listedErase` tells whether
  // the slot's manager holds an erase step, `type` is null where no erase is expected, and
  // `requested` is whether the manager ends up marked for recovery.
  struct Case {
    const char* name;
    bool store;
    bool withID;
    bool listedErase;
    VKQLNPairingDelegate::Options options;
    std::vector<std::string> messages;
    const char* type;
    bool requested;
  } cases[] = {
      {"no ID, obliterate asked: the direct erase", false, false, true,
       {{Value(VKUnpairOptionObliterate), Value(true)}},
       {std::string("nukeESim/VeskRegistry failsafe obliteration API call from ") + kSetupPath},
       "ObliterateDataPartition", false},
      {"no ID, brick asked by an entitled client; keep-eSIM it is not entitled to", false, false, true,
       {{Value(VKUnpairOptionBrick), Value(true)}, {keepESim, Value(true)}},
       {std::string("nukeESim/VeskRegistry failsafe obliteration API call from ") + kSetupPath},
       "ObliterationTypeWipeAndBrick", false},
      {"no ID, nothing asked: no erase", false, false, true, {}, {}, nullptr, true},
      {"an ID whose manager lists no erase step: the fail-safe erases at once", false, true, false, {},
       {std::string("unpairAPI/") + kSetupPath + "/nukeESim/NoRecoveryFailsafe"}, "ObliterateDataPartition", false},
      {"store mode: every request bails out with an erase", true, true, true, {},
       {"nukeESim/VeskRegistry bailing from store"}, "ObliterateDataPartition", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setStoreMode(c.store);
    std::vector<VKRecoveryStepRef> steps;
    steps.push_back(VKRecoveryStepResetNVRAM::create());
    if (c.listedErase) steps.push_back(listedErase());
    auto manager = pairedActiveSlot(steps);
    // No recovery runs, so only the request's own erase shows.
    holdRuns(true);
    // The facility keeps the erases of earlier rows, so the first `before` messages are cut off
    // below. After the first row's one erase, the second row starts at 1, finds two messages and
    // compares only the last.
    const size_t before = erase_.obliterations().size();
    auto answer = unpair(c.withID ? std::optional<UUID>(kWatchA) : std::nullopt, c.options);
    // The reply may come before the erase, so this wait passes first. It also gives a late erase
    // the chance to show in the row that expects none.
    env_.advance(VKPairingDaemon::kEcoModeEraseWaitSeconds);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, nullptr);
    std::vector<std::string> messages = erasedMessages(erase_);
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(before));
    EXPECT_EQ(messages, c.messages);
    if (c.type) {
      // Stops here if nothing was added, since back() would otherwise read an older row's erase or
      // an empty list.
      ASSERT_GT(erase_.obliterations().size(), before);
      EXPECT_EQ(erase_.obliterations().back().at(Value("ObliterationType")), Value(c.type));
    }
    EXPECT_EQ(manager->isRecoveryRequested(), c.requested);
    endCase();
  }
}

// A typo in the pairing ID must not take the fail-safe erase of a device with no steps.
TEST_F(ClientUnpairTest, AnUnknownPairingIDIsRefusedAndErasesNothing) {
  // The active slot has an erase step and could be erased, so the checks below would notice if the
  // request fell through to it.
  auto manager = pairedActiveSlot({VKRecoveryStepResetNVRAM::create(), listedErase()});
  const UUID unknown = UUID::random();
  auto answer = unpair(unknown, {});
  // Waits as the erase cases do, so that an empty list means no erase and not one still pending.
  env_.advance(VKPairingDaemon::kEcoModeEraseWaitSeconds);
  ASSERT_TRUE(answer.has_value());
  ASSERT_NE(*answer, nullptr);
  EXPECT_EQ((*answer)->code(), 5);
  EXPECT_TRUE(erase_.obliterations().empty());
  EXPECT_FALSE(manager->isRecoveryRequested());
  // Refusing must also leave nothing behind: no manager file is created under the unknown ID.
  EXPECT_FALSE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(unknown)));
  EXPECT_TRUE(logs_.contains("qlnUnpairWithDeviceID: no device " + unknown.string() + " in the registry"));
  const VKDevice* record = recordOf(kWatchA);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->isPaired());
}

// Both rows mark the manager for recovery and erase nothing at once. With obliterate and brick
// both NO, all three steps stay and the erase step keeps an empty message. For the archived device
// the accounts step is dropped, three steps becoming two, while the erase is configured as usual.
TEST_F(ClientUnpairTest, WithoutEraseOrForAnArchivedDeviceTheManagerIsOnlyMarkedOrLightened) {
  struct Case {
    const char* name;
    bool archived;
    VKQLNPairingDelegate::Options options;
    std::vector<std::string> kept;
    const char* message;
    bool remoteBegan;
  } cases[] = {
      {"obliterate and brick NO", false,
       {{Value(VKUnpairOptionObliterate), Value(false)}, {Value(VKUnpairOptionBrick), Value(false)}},
       {"VKRecoveryStepDeleteAccounts", "VKRecoveryStepResetNVRAM", "VKRecoveryStepObliterate"}, "", false},
      {"an archived device", true, {},
       {"VKRecoveryStepResetNVRAM", "VKRecoveryStepObliterate"}, "unpairAPI//usr/libexec/setup/nukeESim/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = pairedActiveSlot(
        {VKRecoveryStepDeleteAccounts::create(), VKRecoveryStepResetNVRAM::create(), listedErase()}, c.archived);
    holdRuns(true);
    const size_t before = posted(VKPairedDeviceRegistryRemoteUnpairingBeginningKestroNotification);
    unpair(kWatchA, c.options);
    EXPECT_TRUE(manager->isRecoveryRequested());
    std::vector<std::string> kept;
    for (const auto& step : manager->recoverySteps()) kept.push_back(step->className());
    // Compares names and order, so a step removed, added or moved would show.
    EXPECT_EQ(kept, c.kept);
    auto erase = std::dynamic_pointer_cast<VKRecoveryStepObliterate>(
        manager->objectForKeyedSubscript(VKRecoveryStepObliterate::kClassName));
    EXPECT_EQ(erase->_obliterationMessage(), c.message);
    EXPECT_EQ(posted(VKPairedDeviceRegistryRemoteUnpairingBeginningKestroNotification) > before, c.remoteBegan);
    const auto* started = recordOf(kWatchA)->valueForProperty(_VKDevicePropertyRemoteUnpairingStarted);
    // In the row without an erase the property must be missing altogether, not present and false.
    EXPECT_EQ(started != nullptr, c.remoteBegan);
    EXPECT_EQ(logs_.contains("Lightening unpair for " + kWatchA.string() + " because archived"), c.archived);
    // Needs no baseline, unlike the erase table: with the runs held, neither row may erase, so the
    // list stays empty throughout.
    EXPECT_TRUE(erase_.obliterations().empty());
    endCase();
    // The log check above searches everything logged so far, so a "Lightening" line left by one
    // row would mislead the next.
    logs_.clear();
  }
}

// A pairing that is running is not the one a client asked to unpair: a request for another
// device marks that device's manager and leaves the pairing alone.
TEST_F(ClientUnpairTest, AnUnpairOfAnotherDeviceDuringAPairingDoesNotRecoverThePairing) {
  // The other device is one the registry knows: paired before, not active now.
  writeRecords(*daemon_, {{kWatchA, record(true, false)}});
  env_.runUntilIdle();
  // Takes the active slot's file, by way of the empty ID in the path, but belongs to kWatchB: the
  // pairing in progress, which the request for kWatchA must not touch.
  auto pairing = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(std::nullopt), kWatchB, "test",
      VKStateMachineFacilities::inForce());
  pairing->addRecoveryStep(std::make_shared<UndoStep>());
  auto machine = VKStateMachine::create();
  // The state name and device ID make the active machine one that is in the middle of pairing
  // kWatchB.
  machine->state()->setCurrentStateName("configure");
  machine->state()->setDeviceID(kWatchB);
  onDaemon([&] { daemon_->_switchToStateMachine_andRecoveryManager_withBlock(machine, pairing, nullptr); });
  // Declared outside the block so that the vote lasts through the request and keeps the elected
  // status at Pairing.
  std::shared_ptr<EPVeskRegistryStatusCodeVote> vote;
  onDaemon([&] {
    vote = EPVeskRegistryStatusCodeElection::sharedInstance()->newStatusCodeVote(
        VKPairedDeviceRegistryStatusCodePairing);
  });
  ASSERT_EQ(electedStatusCode(), VKPairedDeviceRegistryStatusCodePairing);
  auto other = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(kWatchA), kWatchA, "test",
      VKStateMachineFacilities::inForce());
  // Without a listed erase step, a request with an ID takes the fail-safe and erases at once, as
  // the erase table shows, and the check for no erases below would fail.
  other->addRecoveryStep(listedErase());

  unpair(kWatchA, {});
  EXPECT_FALSE(pairing->isRecoveryRequested());
  EXPECT_FALSE(pairing->isRecoveryActive());
  // Read again from kWatchA's own file, so the check rests on what the request saved and not on
  // the `other` object.
  auto saved = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(kWatchA), kWatchA, "check",
      VKStateMachineFacilities::inForce());
  EXPECT_TRUE(saved->isRecoveryRequested());
  EXPECT_TRUE(erase_.obliterations().empty());
  // The election is a shared instance that outlasts this test, so the vote is withdrawn on the
  // daemon's queue before the test ends.
  onDaemon([&] { vote->invalidate(); });
}

// The reply alone would not show that nothing was put up, so the test also checks that no dialog
// object exists and that the "not available" line was not logged.
TEST_F(ClientUnpairTest, TheUnpairDialogRetriggerRepliesAtOnceAndShowsNothing) {
  bool replied = false;
  VKQueue::qlnPairingQueue()->dispatchAsync([&] { daemon_->qlnRetriggerUnpairInfoDialogWithBlock([&] { replied = true; }); });
  env_.runUntilIdle();
  EXPECT_TRUE(replied);
  EXPECT_FALSE(daemon_->runVarloDialog());
  EXPECT_FALSE(logs_.contains("qlnRetriggerUnpairInfoDialogWithBlock: not available"));
}

}  // namespace
}  // namespace daemon_test
