// The daemon's side of its pairing clients, on virtual time: requests and announcements
// arrive as the pairing proxy sends them, one block on the pairing queue, from proxies
// made in-process; the daemon runs its whole start-up chain on a simulated radio.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPVeskRegistryStatusCodeElection.h"
#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKRegistryProxy.h"
#include "daemon/core/tests/daemon_fixture.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKSimpleReferenceCounter.h"
#include "daemon/foundation/testing/FakeRootHelper.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKPairingProxy.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/bluetooth/sim/air.h"
#include "platform/entitlements/entitlements.h"
#include "platform/files/files.h"
#include "platform/ipc/ipc.h"
#include "platform/notify/notify.h"
#include "platform/prefs/preferences.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"

namespace {

using daemon_test::kWatchA;
using daemon_test::kWatchB;
using platform::UUID;
using platform::Value;

using daemon_test::kSettledLine;

// A null error becomes -1, so the tables and reply strings below can state "no error" in the same
// column as real codes, as in "index 0 -1".
int64_t codeOf(const platform::ErrorRef& error) { return error ? error->code() : -1; }

// A recovery step that is still running when the test looks.
class RunningStep : public daemon_test::UndoStep {
 public:
  // The delegate is ignored, so nothing here ever reports the step as finished. The refusal test
  // depends on that: after recover() and a drained queue the manager must still say that recovery
  // is active.
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) override { return 1000; }
};

// The daemon with the notices of a running pairing recorded per client.
class NoticeRecordingDaemon : public daemon_test::RecordingDaemon {
 public:
  // Initialisation is a separate call on the finished object, because virtual calls made from a
  // base constructor would miss the overrides of this class. Returning does not mean that start-up
  // has run; the test has to turn env_ for that, which lets it queue requests ahead of the chain.
  static std::shared_ptr<NoticeRecordingDaemon> makeWithStartUpChain() {
    std::shared_ptr<NoticeRecordingDaemon> daemon(new NoticeRecordingDaemon());
    daemon->init(true);
    return daemon;
  }
  // Which fields count depends on kind: an "oob" notice fills key, which may itself be absent, and
  // a "passcode" notice fills pairingID and passcode. The others keep their empty defaults.
  struct Notice {
    VKPairingProxyRef client;
    std::string kind;
    std::optional<platform::Data> key;
    std::optional<UUID> pairingID;
    uint32_t passcode = 0;
  };
  // Kept in delivery order and not emptied by this class, so a test that checks counts or
  // positions sees everything since its daemon was made.
  std::vector<Notice> notices;
  // As when the phone has asked to pair: the coordinator holds a pairer.
  bool coordinatorBusy = false;
  // The unpair engine runs for real instead of being recorded.
  bool realUnpairing = false;
  // This override and the two after it share the realUnpairing switch and have to agree: if one
  // were recorded while another ran for real, the daemon would act on an unpairing that only half
  // took place. With the switch off, the recording base class takes the calls.
  void unpairDeviceIDs_because_later_withCompletion(const std::vector<UUID>& ids, uint32_t reason, bool later,
                                                    Completion completion) override {
    if (!realUnpairing) return RecordingDaemon::unpairDeviceIDs_because_later_withCompletion(ids, reason, later, completion);
    VKPairingDaemon::unpairDeviceIDs_because_later_withCompletion(ids, reason, later, std::move(completion));
  }
  void getNeedToUnpairADeviceWithCompletion(BoolCompletion completion) override {
    if (!realUnpairing) return RecordingDaemon::getNeedToUnpairADeviceWithCompletion(std::move(completion));
    VKPairingDaemon::getNeedToUnpairADeviceWithCompletion(std::move(completion));
  }
  bool unpairIfNeededWithBlock(Completion block) override {
    if (!realUnpairing) return RecordingDaemon::unpairIfNeededWithBlock(std::move(block));
    return VKPairingDaemon::unpairIfNeededWithBlock(std::move(block));
  }

  // The device record a pairing request makes, as the device-record work will.
  void createDeviceFromPairingRequest_withBlock(const std::string&,
                                                std::function<void(const UUID&)> block) override {
    // The name is ignored and the answer is kWatchA whatever was asked. It comes from the registry
    // queue, so the caller cannot count on the block having run when this returns. Tests that need
    // an earlier, different watch must therefore use kWatchB for it.
    VKQueue::registryDaemonQueue()->dispatchAsync([block] {
      if (block) block(kWatchA);
    });
  }

 protected:
  // The proxies in these tests have no peer behind them, so the notice stops here, and true is
  // returned as for a delivered one.
  bool deliverOOBKeyChanged(const VKPairingProxyRef& client, const std::optional<platform::Data>& key) override {
    notices.push_back({client, "oob", key, std::nullopt, 0});
    return true;
  }
  bool deliverDeviceNeedsPasscode(const VKPairingProxyRef& client, const UUID& pairingID, uint32_t passcode) override {
    notices.push_back({client, "passcode", std::nullopt, pairingID, passcode});
    return true;
  }
  // The switch can only force a yes. While it is off the real coordinator still answers, so a
  // pairing that truly runs is not hidden.
  bool coordinatorIsPairing() const override { return coordinatorBusy || VKPairingDaemon::coordinatorIsPairing(); }
};

// Drives one daemon through the calls a pairing proxy would make. A test calls start(), may put a
// chosen state into the active slot with activeSlotIn(), counts clients directly or through their
// announcements, sends requests with fromClient() and then reads the daemon, the logs and the
// recorded notices. Tests that run a table of cases call stop() after each one, because much of
// what they look at is shared by the whole process.
class ClientRequestsTest : public daemon_test::StartUpChainFixture<NoticeRecordingDaemon> {
 protected:

  // A fatal assertion ends only this function, not the test that called it, so a daemon that
  // failed to settle shows up here first and may cause further failures below. The check means
  // something only if the logs hold no settled line from an earlier daemon, which is why stop()
  // clears them.
  void start() {
    daemon_ = NoticeRecordingDaemon::makeWithStartUpChain();
    env_.runUntilIdle();
    ASSERT_TRUE(logs_.contains(kSettledLine));
  }
  // Ends one case of a table: the next starts afresh over its own directories.
  void stop() {
    // The machine is invalidated while its daemon still exists. Only then is the daemon released
    // and the queues drained, so that work left over from this case runs now and not in the middle
    // of the next one.
    onDaemon([this] {
      if (daemon_->activeMachine()) daemon_->activeMachine()->invalidate();
    });
    daemon_.reset();
    env_.runUntilIdle();
    // These records outlive the daemon: without the clearing, a log line, a killed process or a
    // posted notification from one case could satisfy or break a check in the next.
    logs_.clear();
    killed_.clear();
    VKAccountsManager::sharedInstance()->reset();
    platform::notify::testing::reset();
  }
  // As the proxy delivers: announcement and request in one block on the pairing queue.
  void fromClient(std::function<void()> block) {
    // The queue is drained before returning, so blocks may capture the caller's locals by
    // reference as long as their work does not wait for time to pass or for a suspended queue.
    // Work that does wait needs an advance and storage that lives long enough.
    VKQueue::qlnPairingQueue()->dispatchAsync(std::move(block));
    env_.runUntilIdle();
  }
  // The daemon is passed twice because it fills two roles for the proxy. Clients made here differ
  // only in pid and path, and the counters tell them apart as objects: two calls with equal
  // arguments still give two clients.
  VKPairingProxyRef client(const std::string& appPath, pid_t pid) {
    return std::make_shared<VKPairingProxy>(daemon_, daemon_, platform::ipc::PeerCredentials(pid, 501, 501, 0, appPath),
                                            appPath, platform::entitlements::EntitlementService::shared());
  }

  // An out-of-band advertise-and-pair from `proxy`, announced as the proxy announces it.
  std::optional<platform::ErrorRef> pairOOB(const VKPairingProxyRef& proxy, const std::string& name = "Wobb1a00") {
    // Three outcomes are kept apart: no value means that the request was not answered, a null
    // error that the pairing began, and an error that it was refused. The callback writes into
    // this frame, so a request that may be held back beyond this call must not be sent through
    // this helper.
    std::optional<platform::ErrorRef> answer;
    fromClient([&, proxy, name] {
      // A null proxy sends the request with no announcement before it. Otherwise the announcements
      // have to share the block with the request, so that nothing else on the queue comes between
      // them and the daemon can tell whose request follows.
      if (proxy) {
        daemon_->proxyWillBeginPairing(proxy);
        daemon_->proxyWillBeginAdvertising(proxy);
      }
      daemon_->qlnWobbetOOBAdvertiseAndPairWithName_operationHasBegun(
          name, [&answer](const platform::ErrorRef& error) { answer = error; });
    });
    // Draining the queue does not reach work that is waiting on time, so the virtual clock is
    // moved before the answer is read.
    env_.advance(3);
    return answer;
  }
  // The result says only that the reply block ran. An abort that the daemon ignores is answered
  // too, so callers must look at the pairing error and the recovery flag to learn whether anything
  // was aborted.
  bool abort(const VKPairingProxyRef& proxy, const std::string& reason) {
    bool replied = false;
    fromClient([&, proxy, reason] {
      if (proxy) daemon_->proxyWillAbortPairing(proxy);
      daemon_->qlnAbortPairingReason_withBlock(reason, [&replied] { replied = true; });
    });
    // The wait is longer than in pairOOB(), since an abort first kills the account daemons and
    // goes on after that.
    env_.advance(6);
    return replied;
  }
  uint32_t electedStatusCode() { return EPVeskRegistryStatusCodeElection::sharedInstance()->statusCode(); }
  // Looked up afresh on each call, because switching slots replaces the machine; a state kept from
  // before a switch would describe the old slot. There must be an active machine.
  VKStateMachineStateRef state() { return daemon_->activeMachine()->state(); }
  // Null when the active manager holds no erase step, so callers use the result only where the
  // slot was given one.
  std::shared_ptr<VKRecoveryStepObliterate> obliterateStep() {
    return std::dynamic_pointer_cast<VKRecoveryStepObliterate>(
        daemon_->activeRecoveryManager()->objectForKeyedSubscript(VKRecoveryStepObliterate::kClassName));
  }
  bool pairingClientsContain(const VKPairingProxyRef& proxy) { return daemon_->pairingClients()->containsObject(proxy); }
  // Makes the active slot a machine in `stateName` for kWatchA with (or without) steps.
  void activeSlotIn(const std::string& stateName, bool withSteps) {
    // Builds a machine and a manager for the same device and installs them together, so the daemon
    // does not see the state of one pairing with the steps of another. The state name is set
    // directly, without the transitions that would normally lead to it.
    auto machine = VKStateMachine::create();
    machine->state()->setCurrentStateName(stateName);
    machine->state()->setDeviceID(kWatchA);
    auto manager = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
        VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(std::nullopt), kWatchA, "test",
        VKStateMachineFacilities::inForce());
    while (!manager->recoverySteps().empty()) manager->removeRecoveryStepClass(manager->recoverySteps()[0]->className());
    if (withSteps) {
      // The erase step carries the wipe message that the tests read, and the undo step gives
      // recovery something to undo. With neither, an abort has nothing to recover and takes its
      // other path.
      manager->addRecoveryStep(VKRecoveryStepObliterate::init(VKStateMachineFacilities::inForce()));
      manager->addRecoveryStep(std::make_shared<daemon_test::UndoStep>());
    }
    // The locals can be captured by reference because onDaemon() has finished with the block when
    // it returns; activeSlotID() further down depends on the same thing.
    onDaemon([&] { daemon_->_switchToStateMachine_andRecoveryManager_withBlock(machine, manager, nullptr); });
  }
  // Adds the client to the counter without announcing or starting a pairing, so the state put in
  // place by activeSlotIn() stays as it was. The drain lets whatever follows from the change of
  // count finish before the test goes on.
  void countAsPairingClient(const VKPairingProxyRef& proxy) {
    daemon_->pairingClients()->addObject(proxy);
    env_.runUntilIdle();
  }
  // Takes the path of a dropped connection, with no server named. The client is given up by the
  // counters through the daemon's own handling, not by the test.
  void disconnect(const VKPairingProxyRef& proxy) {
    daemon_->qlnServer_proxyDidDisconnect(nullptr, proxy);
    env_.runUntilIdle();
  }
};

// ---------------------------------------------------------------------------------------
// Listening

TEST_F(ClientRequestsTest, RequestsSentBeforeTheListenerStartsAreAnsweredAfterItInArrivalOrder) {
  // start() is not used here because it would let the daemon settle first, and this test needs its
  // requests on the queue before any of the start-up work.
  daemon_ = NoticeRecordingDaemon::makeWithStartUpChain();
  // Sent before the chain has run at all.
  std::vector<std::string> answered;
  // Sampled inside each reply and not at the end, since by then the restart notification would
  // have been posted even if a reply had gone out ahead of it.
  std::vector<bool> restartedWhenAnswered;
  auto restarted = [] {
    for (const auto& name : platform::notify::testing::postedNames())
      if (name == VKRestartedKestroNotification) return true;
    return false;
  };
  for (const char* phase : {"first", "second", "third"}) {
    // The phase is captured by value because the loop variable is gone by the time the block runs;
    // what it points to is a string literal, which lives on.
    VKQueue::qlnPairingQueue()->dispatchAsync([&, phase] {
      daemon_->qlnPairingClientDidEnterPhase_withBlock(phase, [&, phase] {
        answered.push_back(phase);
        restartedWhenAnswered.push_back(restarted());
      });
    });
  }
  env_.runUntilIdle();
  EXPECT_EQ(answered, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(restartedWhenAnswered, (std::vector<bool>{true, true, true}));
  const auto posted = platform::notify::testing::postedNames();
  // Exactly one: the three waiting requests must not each cause a restart notification.
  EXPECT_EQ(std::count(posted.begin(), posted.end(), VKRestartedKestroNotification), 1);
  // Both listeners listen.
  ASSERT_TRUE(daemon_->pairingServer());
  ASSERT_TRUE(daemon_->registryServer());
  EXPECT_TRUE(platform::files::fileExists(platform::ipc::socketPathForService(kVKPairingServiceName)));
  EXPECT_TRUE(platform::files::fileExists(platform::ipc::socketPathForService(VKRegistryProxy::machServiceName())));
  EXPECT_TRUE(logs_.contains(kSettledLine));
}

TEST_F(ClientRequestsTest, AListenerThatCannotListenIsLoggedAndTheDaemonGoesOn) {
  // A directory with something in it takes the place of the socket. A socket cannot be bound at a
  // path that exists, and neither unlink nor rmdir removes a directory that is not empty, so the
  // listener fails however it tries to clear the path.
  const std::string blocked = platform::ipc::socketPathForService(kVKPairingServiceName);
  ASSERT_TRUE(platform::files::createDirectories(blocked + "/occupied"));
  start();
  EXPECT_TRUE(logs_.contains("VKQLNServer: cannot listen for com.orvix.vesk.veskregistry.pairing"));
  // The other listener has its own path and must come up all the same: one failure does not stop
  // start-up.
  EXPECT_TRUE(platform::files::fileExists(platform::ipc::socketPathForService(VKRegistryProxy::machServiceName())));
}

TEST_F(ClientRequestsTest, TheRegistryServersClientInfoListsTheClientsOfBothListeners) {
  start();
  auto setup = client("/usr/libexec/setup", 40);
  // This proxy is made without an application path, which is why its expected entry ends in a
  // space with nothing after it.
  auto reader = std::make_shared<VKRegistryProxy>(daemon_);
  daemon_->qlnServer_proxyWillConnect(daemon_->pairingServer(), setup);
  daemon_->qlnServer_proxyWillConnect(daemon_->registryServer(), reader);
  auto services = [&] {
    std::vector<std::string> names;
    for (const auto& info : daemon_->connectedClients()) names.push_back(info.serviceName + " " + info.appPath);
    return names;
  };
  // The order is part of the check: clients of the pairing listener come before those of the
  // registry listener.
  EXPECT_EQ(services(), (std::vector<std::string>{std::string(kVKPairingServiceName) + " /usr/libexec/setup",
                                                  VKRegistryProxy::machServiceName() + " "}));
  disconnect(setup);
  EXPECT_EQ(services(), (std::vector<std::string>{VKRegistryProxy::machServiceName() + " "}));
}

// ---------------------------------------------------------------------------------------
// Advertise and pair

TEST_F(ClientRequestsTest, AnOutOfBandPairingAfterSettlingBeginsAndOnlyItsClientHearsTheKey) {
  start();
  auto setup = client("/usr/libexec/setup", 40);
  auto bystander = client("/usr/bin/settings", 41);
  // The bystander is known to the daemon as a discoverer, so the test shows that being connected
  // and counted somewhere is not enough to be sent the key; only membership among the pairing
  // clients is.
  fromClient([&] {
    daemon_->proxyWillBeginDiscovering(bystander);
    daemon_->qlnBeginDiscoveryWithBlock(nullptr);
  });
  auto answer = pairOOB(setup);
  ASSERT_TRUE(answer.has_value());
  // A null error inside a present value: the request was answered and the pairing began.
  EXPECT_EQ(*answer, nullptr);
  EXPECT_TRUE(killed_.empty());  // signed out without killing the account daemons
  EXPECT_EQ(electedStatusCode(), 1u);
  EXPECT_TRUE(pairingClientsContain(setup));
  EXPECT_EQ(state()->qlnPairRequestAdvertisedName, std::optional<std::string>("Wobb1a00"));
  EXPECT_FALSE(state()->pairingReport()->shouldFilePairingReport());

  // The check comes first because the loop after it would pass on an empty list and front() needs
  // an element.
  ASSERT_FALSE(daemon_->notices.empty());
  for (const auto& notice : daemon_->notices) EXPECT_EQ(notice.client, setup);
  const auto& key = daemon_->notices.front().key;
  ASSERT_TRUE(key && !key->empty());
  EXPECT_TRUE(logs_.contains("sendQLNOOBKeyChanged: key present"));
  // The key is searched for in its hexadecimal form, the way bytes would be likely to appear in a
  // log line; the line checked just above may say only that a key is present.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(platform::hexString(*key)), std::string::npos) << line;
  // Both are monitored, each for its own counter.
  EXPECT_TRUE(setup->monitorClientForSuspension());
  EXPECT_TRUE(bystander->monitorClientForSuspension());
}

TEST_F(ClientRequestsTest, APairingRequestWhileRecoveryRunsIsRefusedWith21AndLeavesNothing) {
  start();
  auto manager = daemon_->activeRecoveryManager();
  ASSERT_TRUE(manager);
  // A step that does not finish keeps recovery active for the rest of the test, so the request
  // meets it both while held and when released.
  manager->addRecoveryStep(std::make_shared<RunningStep>());
  manager->recover();
  env_.runUntilIdle();
  ASSERT_TRUE(manager->isRecoveryActive());
  auto setup = client("/usr/libexec/setup", 40);
  // Recovery closed the delayed queue: the request waits for it to open again.
  auto answer = std::make_shared<std::optional<platform::ErrorRef>>();
  // Written out instead of calling pairOOB(), because the answer arrives after the sending is
  // over. The shared pointer keeps the place it is written to alive until then.
  fromClient([&] {
    daemon_->proxyWillBeginPairing(setup);
    daemon_->proxyWillBeginAdvertising(setup);
    daemon_->qlnWobbetOOBAdvertiseAndPairWithName_operationHasBegun(
        "Wobb1a00", [answer](const platform::ErrorRef& error) { *answer = error; });
  });
  env_.advance(3);
  EXPECT_FALSE(answer->has_value());
  // Opened while the recovery still runs (as a settling would), the held request is refused.
  onDaemon([&] {
    // The flag and the queue have to change together. The flag is the daemon's record that it
    // suspended the queue, and if it stayed set after the resume, the daemon would believe the
    // queue still closed.
    ASSERT_TRUE(daemon_->delayPairingRequestQueueSuspended());
    hook().delayPairingRequestQueueSuspended() = false;
    VKQueue::delayPairingRequestQueue()->resume();
  });
  env_.advance(3);
  ASSERT_TRUE(answer->has_value());
  // 21 is the refusal for a running recovery. The client was announced before it was refused, so
  // the two checks that follow show that the refusal takes it back out of the count and that no
  // transaction stays open.
  EXPECT_EQ(codeOf(**answer), 21);
  EXPECT_FALSE(pairingClientsContain(setup));
  EXPECT_FALSE(daemon_->pairingTransaction());
}

TEST_F(ClientRequestsTest, ASecondOutOfBandRequestIsRefusedWith3AndAbortsOnlyWhenItComesFromThePairingsClient) {
  struct Case {
    const char* name;
    bool sameClient;
    bool aborts;
  } cases[] = {{"another client", false, false}, {"the pairing's own client", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directories, so files written by one are not loaded by the next. The
    // object is declared before start() and destroyed after stop(), which keeps the directories in
    // place for as long as the daemon may write.
    platform::testing::TempDir caseDir;
    caseDir.usePlatformDirectories();
    start();
    auto setup = client("/usr/libexec/setup", 40);
    ASSERT_EQ(pairOOB(setup), std::optional<platform::ErrorRef>(nullptr));
    // Set only after the first pairing has begun; set earlier, it would have made the first
    // request look like a second one.
    daemon_->coordinatorBusy = true;
    auto second = c.sameClient ? setup : client("/usr/bin/intruder", 66);
    auto answer = pairOOB(second);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(codeOf(*answer), 3);
    env_.advance(VKAccountsManager::kKillSettleSeconds + 1);  // the abort's sign-out
    // Both rows are refused with 3, and what differs is the effect on the first pairing. Exactly
    // one of these two lines must appear: for the pairing's own client the abort is logged, and
    // for another client the line saying that the pairing goes on.
    EXPECT_EQ(logs_.contains("abortPairingUserRequested: called"), c.aborts);
    EXPECT_EQ(logs_.contains("the refused request is not from the pairing's client; the pairing goes on"), !c.aborts);
    if (c.aborts) {
      // Two codes are in play: 3 is what the second request was told, while 29 is what the pairing
      // itself records as the reason it ended.
      EXPECT_EQ(codeOf(state()->pairingError()), 29);
      EXPECT_NE(obliterateStep()->_obliterationMessage().find("abortPairingUserRequestedCall/"), std::string::npos);
      EXPECT_TRUE(daemon_->activeRecoveryManager()->isRecoveryRequested());
    } else {
      EXPECT_FALSE(state()->isPairingErrorSet());
      EXPECT_FALSE(daemon_->activeRecoveryManager()->isRecoveryRequested());
      // The refused client must not stay counted. If it did, the pairing would still seem to have
      // a client after the real one had gone, and a drop would no longer end it.
      EXPECT_TRUE(pairingClientsContain(setup));
      EXPECT_FALSE(pairingClientsContain(second));
      EXPECT_EQ(electedStatusCode(), 1u);
    }
    stop();
  }
}

TEST_F(ClientRequestsTest, ASecondPasscodeRequestDuringAPairingGetsNoError) {
  start();
  auto setup = client("/usr/libexec/setup", 40);
  auto other = client("/usr/bin/settings", 41);
  std::vector<platform::ErrorRef> answers;
  // The out-of-band form answers a second request with 3, but here both clients are told null. The
  // second request must neither fail nor start an abort, and no account daemon is killed for it.
  for (const auto& proxy : {setup, other}) {
    fromClient([&, proxy] {
      daemon_->proxyWillBeginPairing(proxy);
      daemon_->qlnWobbetPasscodeAdvertiseAndPairWithName_operationHasBegun(
          "Wobb1a00", [&answers](const platform::ErrorRef& error) { answers.push_back(error); });
    });
    env_.advance(3);
  }
  EXPECT_EQ(answers, (std::vector<platform::ErrorRef>{nullptr, nullptr}));
  EXPECT_TRUE(killed_.empty());
  EXPECT_FALSE(logs_.contains("abortPairingUserRequested: called"));
}

// ---------------------------------------------------------------------------------------
// Abort

TEST_F(ClientRequestsTest, AnAbortRecordsItsErrorAndWipeTokenOrSendsTheEventWithoutSteps) {
  // The error follows from the reason: the user-requested one gives 29 and the discovery failure
  // 19. Whether recovery is requested follows from the steps: with none in the manager, the third
  // row still records 19 but sends an event instead of recovering.
  struct Case {
    const char* reason;
    bool withSteps;
    int64_t error;
    bool recovers;
  } cases[] = {
      {VKPairedDeviceRegistryAbortPairingUserRequested, true, 29, true},
      {"FailureInDiscovery", true, 19, true},
      // The pairing report records the client's abort even when nothing recovers.
      {"FailureInDiscovery", false, 19, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + (c.withSteps ? " with steps" : " without steps"));
    platform::testing::TempDir caseDir;
    caseDir.usePlatformDirectories();
    start();
    activeSlotIn("configure", c.withSteps);
    auto setup = client("/usr/libexec/Setup", 40);
    countAsPairingClient(setup);
    EXPECT_TRUE(abort(setup, c.reason));
    EXPECT_FALSE(pairingClientsContain(setup));
    EXPECT_FALSE(killed_.empty());  // the account daemons are killed first
    EXPECT_EQ(codeOf(state()->pairingError()), c.error);
    // Asked of the manager active after the abort, whose device must still be kWatchA: the abort
    // works on the slot it found and does not swap it for another.
    EXPECT_EQ(daemon_->activeRecoveryManager()->isRecoveryRequested(), c.recovers);
    EXPECT_EQ(daemon_->activeRecoveryManager()->deviceID(), std::optional<UUID>(kWatchA));
    if (c.withSteps) {
      // The wipe token wraps the reason and ends in a slash, so the second row looks for
      // "abortPairingAPI(FailureInDiscovery)/" in the message.
      EXPECT_NE(obliterateStep()->_obliterationMessage().find(std::string("abortPairingAPI(") + c.reason + ")/"),
                std::string::npos);
      EXPECT_TRUE(obliterateStep()->isPreserveESimEnabled());
    } else {
      EXPECT_TRUE(logs_.contains("QLNAbortPairing"));
    }
    stop();
  }
}

TEST_F(ClientRequestsTest, AnAbortWithNoCountedClientOrWhenPairedOnlyReplies) {
  // Each row lacks one condition for an abort. The first is in a state that could be aborted but
  // has no counted client; the second has a counted client but is already paired. A null line
  // means that no particular log text is expected.
  struct Case {
    const char* stateName;
    bool counted;
    const char* line;
  } cases[] = {{"configure", false, nullptr},
               {"paired", true, "qlnAbortPairingReason called: ignoring because already paired or unpaired"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stateName);
    platform::testing::TempDir caseDir;
    caseDir.usePlatformDirectories();
    start();
    activeSlotIn(c.stateName, true);
    auto setup = client("/usr/libexec/setup", 40);
    if (c.counted) countAsPairingClient(setup);
    // The reply still has to come, so a client waiting for it does not hang when there is nothing
    // to abort.
    EXPECT_TRUE(abort(setup, "FailureInDiscovery"));
    EXPECT_FALSE(state()->isPairingErrorSet());
    EXPECT_FALSE(daemon_->activeRecoveryManager()->isRecoveryRequested());
    if (c.line) {
      EXPECT_TRUE(logs_.contains(c.line));
    }
    stop();
  }
}

TEST_F(ClientRequestsTest, AnAbortReasonReachesNoLogAndCannotForgeWipeTokens) {
  start();
  activeSlotIn("configure", true);
  auto setup = client("/usr/libexec/setup", 40);
  countAsPairingClient(setup);
  // The reason holds the slash that ends a wipe token and, at 527 bytes, is longer than the limit,
  // so one request tests both the replacing and the cutting.
  const std::string reason = "secret-words/obliterateNow/" + std::string(500, 'x');
  EXPECT_TRUE(abort(setup, reason));
  const std::string message = obliterateStep()->_obliterationMessage();
  const size_t begin = message.find("abortPairingAPI(");
  ASSERT_NE(begin, std::string::npos);
  const size_t end = message.find(")/", begin);
  ASSERT_NE(end, std::string::npos);
  // 16 is the length of "abortPairingAPI(", so what remains is just the reason as recorded,
  // between the opening bracket and the ")/" that closes the token.
  const std::string recorded = message.substr(begin + 16, end - begin - 16);
  EXPECT_EQ(recorded.find('/'), std::string::npos) << recorded;
  EXPECT_EQ(recorded.size(), VKPairingDaemon::kAbortReasonLimit);
  // With its slashes replaced, the text from the client can no longer read as a token of its own:
  // "obliterateNow" may appear within the reason, but not followed by the slash that would end it.
  EXPECT_EQ(message.find("obliterateNow/"), std::string::npos) << message;
  EXPECT_EQ(codeOf(state()->pairingError()), 19);
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("secret-words"), std::string::npos) << line;
  // The log shows fixed words in place of a reason it does not know, so the client's text is kept
  // out while the line still says who asked.
  EXPECT_TRUE(logs_.contains("/usr/libexec/setup called abort pairing with reason (another reason)"));
}

// A plain test without the fixture, since the function is static and needs no daemon. The limit
// counts bytes: a reason of limit - 1 letters and one two-byte character is one byte too long, and
// cutting at the limit would leave half a character, so the result is limit - 1 bytes. One that is
// three letters too long is cut to exactly the limit.
TEST(AbortReasonForRecords, CapsOnACharacterBoundaryAndReplacesSeparators) {
  struct Case {
    std::string reason;
    std::string recorded;
  } cases[] = {
      {"FailureInDiscovery", "FailureInDiscovery"},
      {"a/b\nc", "a_b_c"},
      {std::string(VKPairingDaemon::kAbortReasonLimit + 3, 'y'), std::string(VKPairingDaemon::kAbortReasonLimit, 'y')},
      // A two-byte character across the limit is dropped whole.
      {std::string(VKPairingDaemon::kAbortReasonLimit - 1, 'z') + "\xC3\xA9", std::string(VKPairingDaemon::kAbortReasonLimit - 1, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(VKPairingDaemon::abortReasonForRecords(c.reason), c.recorded);
  }
}

// ---------------------------------------------------------------------------------------
// Passcodes

TEST_F(ClientRequestsTest, APasscodeIsTakenOnlyFromThePairingsClientForItsDevice) {
  // A passcode must pass two checks, the sender and the device. The first row meets both, and each
  // of the others fails just one, so neither check can cover for the other.
  struct Case {
    const char* name;
    bool fromPairingClient;
    UUID device;
    bool taken;
  } cases[] = {{"the pairing's client, its device", true, kWatchA, true},
               {"another client", false, kWatchA, false},
               {"the pairing's client, another device", true, kWatchB, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir caseDir;
    caseDir.usePlatformDirectories();
    start();
    activeSlotIn("configure", true);
    auto setup = client("/usr/libexec/setup", 40);
    countAsPairingClient(setup);
    auto sender = c.fromPairingClient ? setup : client("/usr/bin/intruder", 66);
    // The announcement names the sender, which the request itself does not carry. Both go in one
    // block so that the daemon ties the passcode to the right client.
    fromClient([&] {
      daemon_->proxyWillNotifyPasscode(sender);
      daemon_->qlnNotifyPasscode_withDeviceID(424242, c.device);
    });
    // The stored passcode and the event go together: a refused passcode must leave no value behind
    // for a later step to pick up. Taken or not, its digits must not reach the logs.
    EXPECT_EQ(state()->qlnPasscodeResponsePasscode.has_value(), c.taken);
    EXPECT_EQ(logs_.contains("QLNPasscodeResponse"), c.taken);
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("424242"), std::string::npos) << line;
    stop();
  }
}

TEST_F(ClientRequestsTest, TheNoticesOfAPairingGoToEveryPairingClientAndNoOneElse) {
  start();
  auto first = client("/usr/libexec/setup", 40);
  auto second = client("/usr/libexec/setup2", 42);
  auto bystander = client("/usr/bin/settings", 41);
  countAsPairingClient(first);
  countAsPairingClient(second);
  // Counted as an advertiser but not as a pairing client, so this client would get the notice if
  // the daemon sent it to everyone it knows.
  fromClient([&] { daemon_->proxyWillBeginAdvertising(bystander); });
  onDaemon([&] { daemon_->sendQLNDeviceNeedsPasscodeMessage_passcode(kWatchA, 123456); });
  // Fatal because the lines below index both entries. They are expected in the order in which the
  // clients were counted.
  ASSERT_EQ(daemon_->notices.size(), 2u);
  EXPECT_EQ(daemon_->notices[0].client, first);
  EXPECT_EQ(daemon_->notices[1].client, second);
  EXPECT_EQ(daemon_->notices[0].passcode, 123456u);
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("123456"), std::string::npos) << line;
}

// ---------------------------------------------------------------------------------------
// Clients that go away

TEST_F(ClientRequestsTest, APairingClientThatDropsAbortsThePairingByItsState) {
  // A drop is judged by the state. In "configure" with steps it records 8 and recovers; while
  // advertising it recovers but records no error; with no steps, with monitoring off or when
  // paired it does neither. This differs from an explicit abort, which records its error even when
  // there are no steps.
  struct Case {
    const char* stateName;
    bool withSteps;
    bool monitoringDisabled;
    bool recovers;
    int64_t error;
  } cases[] = {
      {"bluetoothAdvertising", true, false, true, -1},
      {"configure", true, false, true, 8},
      {"configure", false, false, false, -1},
      {"configure", true, true, false, -1},
      {"paired", true, false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stateName) + (c.withSteps ? " with steps" : " without steps") +
                 (c.monitoringDisabled ? " monitoring off" : ""));
    platform::testing::TempDir caseDir;
    caseDir.usePlatformDirectories();
    start();
    activeSlotIn(c.stateName, c.withSteps);
    // Done after the slot is in place, because the setting is kept in the active machine's state
    // and a later switch of machines would leave it behind.
    if (c.monitoringDisabled) fromClient([&] { daemon_->qlnSuspendPairingClientCrashMonitoring(nullptr); });
    auto setup = client("/usr/libexec/setup", 40);
    countAsPairingClient(setup);
    disconnect(setup);
    EXPECT_FALSE(pairingClientsContain(setup));
    EXPECT_EQ(daemon_->activeRecoveryManager()->isRecoveryRequested(), c.recovers);
    EXPECT_EQ(codeOf(state()->pairingError()), c.error);
    if (c.withSteps) {
      // The crash token goes with error 8 and not with recovery in general: the advertising row
      // recovers too, but its message must not hold the token.
      EXPECT_EQ(obliterateStep()->_obliterationMessage().find("pairingClientCrashed") != std::string::npos,
                c.error == 8);
    }
    EXPECT_EQ(logs_.contains("QLN interruption on connection to pairing client, app monitoring disabled, doing nothing"),
              c.monitoringDisabled);
    // The row without steps is included: the line is logged even though there is nothing to
    // recover.
    if (std::string(c.stateName) == "configure" && !c.monitoringDisabled) {
      EXPECT_TRUE(logs_.contains("pairing client missing, aborting pairing"));
    }
    stop();
  }
}

TEST_F(ClientRequestsTest, OnlyTheLastPairingClientsDropRunsTheDecisionOnce) {
  start();
  activeSlotIn("configure", true);
  auto first = client("/usr/libexec/setup", 40);
  auto second = client("/usr/libexec/setup2", 42);
  countAsPairingClient(first);
  countAsPairingClient(second);
  disconnect(first);
  // With the second client still counted, the first drop must not even reach the decision, hence
  // the search for the start of the message, which each outcome of that decision shares.
  EXPECT_FALSE(logs_.contains("QLN interruption on connection to pairing client"));
  EXPECT_FALSE(daemon_->activeRecoveryManager()->isRecoveryRequested());
  disconnect(second);
  EXPECT_EQ(logs_.count("QLN interruption on connection to pairing client, unpairing"), 1u);
  EXPECT_EQ(codeOf(state()->pairingError()), 8);
}

TEST_F(ClientRequestsTest, CrashMonitoringSuspensionIsArchivedAndResumptionLetsTheNextDropAbort) {
  start();
  activeSlotIn("configure", true);
  fromClient([&] { daemon_->qlnSuspendPairingClientCrashMonitoring(nullptr); });
  // Read back from disk and not from the running daemon, to show that the setting would still hold
  // after a restart. No pairing ID means the active slot's file.
  auto saved = VKDataFileHelpers::unarchiveStateMachine(std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(std::static_pointer_cast<VKStateMachine>(saved)->state()->isPairingClientProcessMonitoringDisabled());
  bool replied = false;
  fromClient([&] { daemon_->qlnResumePairingClientCrashMonitoring([&] { replied = true; }); });
  EXPECT_TRUE(replied);
  auto setup = client("/usr/libexec/setup", 40);
  countAsPairingClient(setup);
  disconnect(setup);
  // 8 is the error of a lost client in "configure" with monitoring on, so it shows that the
  // resumption took effect and did not merely reply.
  EXPECT_EQ(codeOf(state()->pairingError()), 8);
}

TEST_F(ClientRequestsTest, ASuspendedDiscovererIsNoLongerCountedButItsPairingIs) {
  start();
  auto setup = client("/usr/libexec/setup", 40);
  fromClient([&] { daemon_->proxyWillBeginDiscovering(setup); });
  countAsPairingClient(setup);
  ASSERT_TRUE(daemon_->discoveringClients()->containsObject(setup));
  // The client is in two counters at this point. Suspension takes it out of the discoverers only:
  // a suspended setup application may still be in the middle of its pairing, which must not be
  // treated as abandoned.
  daemon_->qlnServer_proxyDidSuspend(nullptr, setup);
  env_.runUntilIdle();
  EXPECT_FALSE(daemon_->discoveringClients()->containsObject(setup));
  EXPECT_TRUE(pairingClientsContain(setup));
}

TEST_F(ClientRequestsTest, TheMonitoringFlagFollowsCounterMembership) {
  start();
  auto setup = client("/usr/libexec/setup", 40);
  fromClient([&] { daemon_->proxyWillBeginAdvertising(setup); });
  EXPECT_TRUE(setup->monitorClientForSuspension());
  // The two counters overlap on purpose. The flag has to stay on when advertising ends, because
  // the client is still discovering, and goes off when it has left its last counter; clearing it
  // at the first end would stop the monitoring too early.
  fromClient([&] { daemon_->proxyWillBeginDiscovering(setup); });
  fromClient([&] { daemon_->proxyWillEndAdvertising(setup); });
  EXPECT_TRUE(setup->monitorClientForSuspension());
  fromClient([&] { daemon_->proxyWillEndDiscovering(setup); });
  EXPECT_FALSE(setup->monitorClientForSuspension());
  EXPECT_TRUE(logs_.contains("NOT MONITORING pairing client /usr/libexec/setup"));
}

// ---------------------------------------------------------------------------------------
// Steering requests

TEST_F(ClientRequestsTest, ActivationAndCompatibilityRequestsActOnlyForTheStatesDevice) {
  // Each request is checked for three effects: the event it sends, the error it logs and whether
  // it leaves a trace. They are independent: an activation for an unknown device is traced though
  // it sends no event, and a failed activation for the right device sends its event without a
  // trace.
  struct Case {
    const char* name;
    std::function<void(VKPairingDaemon&)> request;
    const char* event;  // nullptr: none is sent
    const char* errorLine;
    bool traced;
  } cases[] = {
      {"activation success", [](VKPairingDaemon& d) { d.qlnNotifyActivationCompleted_withSuccess(kWatchA, true); },
       "QLNActivationComplete", nullptr, true},
      {"activation failure", [](VKPairingDaemon& d) { d.qlnNotifyActivationCompleted_withSuccess(kWatchA, false); },
       "QLNActivationFailed", nullptr, false},
      {"activation of another device",
       [](VKPairingDaemon& d) { d.qlnNotifyActivationCompleted_withSuccess(kWatchB, true); }, nullptr,
       "notifyActivationCompleted with unknown device", true},
      {"normal", [](VKPairingDaemon& d) { d.qlnEnterCompatibilityState_withDeviceID(4, kWatchA); },
       "QLNPairingModeRequestNormal", nullptr, true},
      {"configure", [](VKPairingDaemon& d) { d.qlnEnterCompatibilityState_withDeviceID(3, kWatchA); },
       "QLNPairingModeRequestConfigure", nullptr, false},
      {"state 2", [](VKPairingDaemon& d) { d.qlnEnterCompatibilityState_withDeviceID(2, kWatchA); }, nullptr,
       "_enterCompatibilityState ignoring request for compatibility state 2", false},
      {"state 4 for another device", [](VKPairingDaemon& d) { d.qlnEnterCompatibilityState_withDeviceID(4, kWatchB); },
       nullptr, "_enterCompatibilityState with unknown device", false},
      {"should continue", [](VKPairingDaemon& d) { d.qlnPairingShouldContinue(); }, "QLNPairingShouldContinueResponse",
       nullptr, true},
  };
  // One daemon serves all the rows, unlike in the tables above, so the log is cleared and a new
  // trace recorder made for each row; otherwise an event from an earlier row would count for a
  // later one.
  start();
  activeSlotIn("configure", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    platform::trace::ScopedRecorder trace;
    fromClient([&] { c.request(*daemon_); });
    // Every event name is looked for in every row, so a row that expects one event also shows that
    // the other four were not sent, and a row with nullptr that none was.
    for (const char* event : {"QLNActivationComplete", "QLNActivationFailed", "QLNPairingModeRequestNormal",
                              "QLNPairingModeRequestConfigure", "QLNPairingShouldContinueResponse"})
      EXPECT_EQ(logs_.contains(event), c.event && std::string(c.event) == event) << event;
    if (c.errorLine) {
      EXPECT_TRUE(logs_.contains(c.errorLine));
    }
    const auto traced = trace->eventsNamed("kdebug");
    EXPECT_EQ(!traced.empty(), c.traced);
    for (const auto& event : traced) {
      const Value& code = event.fields.at(Value("code"));
      EXPECT_TRUE(code == Value(uint64_t{0x2BBA01B8}) || code == Value(uint64_t{0x2BBA01C8})) << code.description();
    }
  }
}

TEST_F(ClientRequestsTest, FixedAnswersAndReplies) {
  start();
  std::vector<std::string> replies;
  // All the requests go in one block and their replies are compared as one list, so the test fixes
  // their order as well as their contents.
  fromClient([&] {
    daemon_->qlnGetLastSwitchIndex([&](uint32_t index, const platform::ErrorRef& error) {
      replies.push_back("index " + std::to_string(index) + " " + std::to_string(codeOf(error)));
    });
    daemon_->qlnGetMigrationCountForPairingID_completion(kWatchA, [&](uint32_t count, const platform::ErrorRef& error) {
      replies.push_back("count " + std::to_string(count) + " " + std::to_string(codeOf(error)));
    });
    // The error is used without a null check because this request has no success on a watch; the
    // domain, the code and the text are all part of the fixed answer.
    daemon_->qlnBeginMigrationWithDeviceID_completion(kWatchA, [&](const platform::ErrorRef& error) {
      replies.push_back(error->domain() + " " + std::to_string(error->code()) + " " + error->localizedDescription());
    });
    daemon_->qlnPairWithSimulator_withCompletion("sim", [&](const platform::ErrorRef& error) {
      replies.push_back("simulator " + std::to_string(codeOf(error)));
    });
    daemon_->qlnKeepPhoneUnlockedInternalTestSPI([&] { replies.push_back("keep unlocked"); });
    daemon_->qlnBeginDiscoveryWithBlock([&] { replies.push_back("discovery"); });
  });
  EXPECT_EQ(replies, (std::vector<std::string>{"index 0 -1", "count 0 -1",
                                               "com.orvix.VeskRegistry 1200 Not implemented on watch", "simulator 5",
                                               "keep unlocked", "discovery"}));
  // Not supported on this side, which is no missing work: answered at once, nothing logged.
  EXPECT_FALSE(logs_.contains("qlnKeepPhoneUnlockedInternalTestSPI"));
  EXPECT_FALSE(logs_.contains("not available in this daemon yet"));
}

TEST_F(ClientRequestsTest, TheRecoveryFlagRequestsAskThePrivilegedHelper) {
  start();
  // Set directly on the fake helper, so the first answer can come only from asking it and not from
  // something the daemon remembers.
  helper_->setFlaggedForRecovery(true);
  std::vector<std::string> replies;
  fromClient([&] {
    daemon_->qlnCheckIfFlaggedForRecoveryWithCompletion([&](bool flagged, const platform::ErrorRef& error) {
      replies.push_back(std::string(flagged ? "flagged " : "clear ") + std::to_string(codeOf(error)));
    });
  });
  // Each request is sent and drained by itself. In one block, the last check might be asked before
  // the clearing had been carried out by the helper.
  fromClient([&] {
    daemon_->qlnClearRecoveryFlagWithCompletion(
        [&](const platform::ErrorRef& error) { replies.push_back("cleared " + std::to_string(codeOf(error))); });
  });
  fromClient([&] {
    daemon_->qlnCheckIfFlaggedForRecoveryWithCompletion([&](bool flagged, const platform::ErrorRef& error) {
      replies.push_back(std::string(flagged ? "flagged " : "clear ") + std::to_string(codeOf(error)));
    });
  });
  EXPECT_EQ(replies, (std::vector<std::string>{"flagged -1", "cleared -1", "clear -1"}));
}

TEST_F(ClientRequestsTest, TheFakeSyncCompletionWritesBothDomainsAndPostsItsNotifications) {
  start();
  // Starts with no value, so a missing reply is not mistaken for the null error that means
  // success.
  std::optional<platform::ErrorRef> answer;
  fromClient([&] { daemon_->qlnFakeDuplexoIsCompleteWithCompletion([&](const platform::ErrorRef& e) { answer = e; }); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, nullptr);
  auto prefs = platform::PreferencesStore::shared();
  auto overall = prefs->copyValue("com.orvix.duplexo", "syncState");
  // The dictionary test is fatal because the next line reads through the pointer, and at() throws
  // if the key is absent.
  ASSERT_TRUE(overall && overall->asDictionary());
  EXPECT_EQ(overall->asDictionary()->at(Value("globalProgress")), Value(int64_t{100}));
  EXPECT_TRUE(prefs->copyValue("com.orvix.duplexo", "clientSyncState"));
  EXPECT_EQ(prefs->copyValue("com.orvix.prefsyncd", "past-initial-sync"), std::optional<Value>(Value(int64_t{1})));
  const auto posted = platform::notify::testing::postedNames();
  EXPECT_NE(std::find(posted.begin(), posted.end(), "com.orvix.duplexo.sync-state-changed"), posted.end());
}

TEST_F(ClientRequestsTest, TheSwitchIndexLookupReadsTheHistory) {
  start();
  daemon_test::writeRecords(*daemon_, {{kWatchA, daemon_test::record(true, true)}});
  env_.runUntilIdle();
  uint32_t index = 0;
  daemon_->grabHistoryWithReadBlock([&](const auto& history) { index = history->switchIndex(); });
  env_.runUntilIdle();
  // The index comes from the history after a switch has been written. Zero would mean that no
  // switch was recorded, and the lookups below would prove nothing.
  ASSERT_GT(index, 0u);
  struct Case {
    uint32_t index;
    // The second row asks for an index five past the last one: the reply must still come, with
    // neither a device nor a date.
    std::optional<UUID> device;
  } cases[] = {{index, kWatchA}, {index + 5, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // Starts as a device that neither row expects, so a lookup that does not answer cannot pass
    // for one that found kWatchA or nothing.
    std::optional<UUID> found = kWatchB;
    std::optional<platform::Date> date;
    bool replied = false;
    daemon_->qlnDeviceIDAtSwitchIndex_withBlock(
        c.index, [&](const std::optional<UUID>& pairingID, const std::optional<platform::Date>& when) {
          found = pairingID;
          date = when;
          replied = true;
        });
    env_.runUntilIdle();
    EXPECT_TRUE(replied);
    EXPECT_EQ(found, c.device);
    EXPECT_EQ(date.has_value(), c.device.has_value());
  }
}

TEST_F(ClientRequestsTest, TheAdvertisedPairingVersionAndTickConversions) {
  start();
  // The name holds two-byte characters ahead of its digits and still gives 2; an empty name gives
  // 0 instead of reading past its end.
  EXPECT_EQ(VKPairingDaemon::pairingVersionFromAdvertisedName("\xc3\xa9t\xc3\xa9s" "a234"), 2);
  EXPECT_EQ(VKPairingDaemon::pairingVersionFromAdvertisedName(""), 0);
  // The conversion takes ticks as nanoseconds: 1500000000 / 1e9 is 1.5. The next check can compare
  // two separate readings of the clock because virtual time does not move between them.
  EXPECT_DOUBLE_EQ(daemon_->abs_to_seconds(1500000000), 1.5);
  EXPECT_DOUBLE_EQ(daemon_->machTime(), static_cast<double>(platform::Clock::monotonicNanos()) / 1e9);
}

// ---------------------------------------------------------------------------------------
// A second device's pairing

// kWatchB paired and active, its slot loaded, its erase and undo steps in its recovery
// manager; the pairing request's record is kWatchA.
class SecondPairingTest : public ClientRequestsTest {
 protected:
  // The record is written and drained before the slot is loaded, so the slot becomes active for a
  // device that the registry already knows. The closing assertion guards the starting point on
  // which both tests rest: kWatchB is the active device.
  void firstWatchPaired() {
    start();
    daemon_test::writeRecords(*daemon_, {{kWatchB, daemon_test::record(true, true)}});
    env_.runUntilIdle();
    activatePairedSlot(kWatchB,
                       {VKRecoveryStepObliterate::init(VKStateMachineFacilities::inForce()),
                        std::make_shared<daemon_test::UndoStep>()},
                       true);
    ASSERT_TRUE(daemon_->collection()->objectForKeyedSubscript(kWatchB)->isActive());
  }
  std::optional<UUID> activeSlotID() {
    std::optional<UUID> id;
    onDaemon([&] { id = daemon_->_getActiveSlotPairingID(); });
    return id;
  }
  // The first watch's slot as a switch to it would load it.
  void expectFirstWatchSlotWhole() {
    // The paths carry the watch's ID, so these are its put-away files and not the active slot's,
    // which are addressed without an ID. The record must still say paired, or there would be
    // nothing to switch back to.
    EXPECT_TRUE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(kWatchB)));
    auto manager = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
        VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(kWatchB), kWatchB, "test",
        VKStateMachineFacilities::inForce());
    EXPECT_TRUE(manager->objectForKeyedSubscript(daemon_test::kUndoStepClass));
    EXPECT_TRUE(daemon_->collection()->objectForKeyedSubscript(kWatchB)->isPaired());
  }
  // Calls the settling step directly instead of waiting for something to cause it, then gives it
  // time to do whatever it decides on.
  void settle() {
    onDaemon([this] { daemon_->onIdleSettleStateAfterDeterminingIfWeAreSyncing(); });
    env_.advance(3);
  }
};

TEST_F(SecondPairingTest, APairingRequestPutsThePairedDevicesSlotAwayAndRunsOnAnEmptyOne) {
  firstWatchPaired();
  // Holding the old manager keeps it alive, so a new one cannot be placed at the same address and
  // the comparison by pointer below stays meaningful.
  auto first = daemon_->activeRecoveryManager();
  auto setup = client("/usr/libexec/setup", 40);
  auto answer = pairOOB(setup);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, nullptr);
  EXPECT_TRUE(logs_.contains("advertise and pair: putting away the slot of paired device " + kWatchB.string()));
  EXPECT_EQ(activeSlotID(), std::optional<UUID>(kWatchA));
  EXPECT_NE(daemon_->activeRecoveryManager(), first);
  // The new slot must not inherit the first watch's steps: recovering a failed second pairing
  // would then undo the first one.
  EXPECT_FALSE(daemon_->activeRecoveryManager()->objectForKeyedSubscript(daemon_test::kUndoStepClass));
  EXPECT_FALSE(daemon_->collection()->objectForKeyedSubscript(kWatchB)->isActive());
  EXPECT_EQ(state()->qlnPairRequestAdvertisedName, std::optional<std::string>("Wobb1a00"));
  EXPECT_EQ(electedStatusCode(), 1u);
  expectFirstWatchSlotWhole();

  // Settling while the pairing runs leaves its empty slot in place.
  settle();
  EXPECT_TRUE(logs_.contains("onIdleSettleStateAfterDeterminingIfWeAreSyncing: Skipping because a pairing is under way"));
  // Until it has paired, kWatchA has no active record, and settling by the records alone would
  // bring back kWatchB and pull the slot from under the pairing.
  EXPECT_EQ(activeSlotID(), std::optional<UUID>(kWatchA));
  EXPECT_FALSE(daemon_->collection()->objectForKeyedSubscript(kWatchB)->isActive());
}

TEST_F(SecondPairingTest, AnAbortedSecondPairingReturnsToTheFirstDeviceWithItsSlotWhole) {
  firstWatchPaired();
  auto setup = client("/usr/libexec/setup", 40);
  ASSERT_EQ(pairOOB(setup), std::optional<platform::ErrorRef>(nullptr));
  ASSERT_EQ(activeSlotID(), std::optional<UUID>(kWatchA));
  // Switched on only now, after the pairing has begun, so that the abort goes through the real
  // engine; recorded calls would leave kWatchA's slot in place and nothing would return to
  // kWatchB.
  daemon_->realUnpairing = true;
  ASSERT_TRUE(abort(setup, VKPairedDeviceRegistryAbortPairingUserRequested));
  // Covers the wait after the account daemons are killed and leaves 30 s more for recovery,
  // unpairing and the switch back.
  env_.advance(VKAccountsManager::kKillSettleSeconds + 30);
  EXPECT_EQ(activeSlotID(), std::optional<UUID>(kWatchB));
  EXPECT_TRUE(daemon_->collection()->objectForKeyedSubscript(kWatchB)->isActive());
  EXPECT_TRUE(daemon_->activeRecoveryManager()->objectForKeyedSubscript(daemon_test::kUndoStepClass));
  // The first watch's manager holds an erase step as well, so coming back to it must load that
  // step without running it: ending a second pairing may not wipe a watch that is still paired
  // with its first phone.
  EXPECT_FALSE(logs_.contains("Triggering obliteration"));
  expectFirstWatchSlotWhole();
}

}  // namespace
