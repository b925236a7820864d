/*
 * Exercises the root commander client against a fake helper, mostly on simulated time and finally
 * over a real socket. A test publishes the helper or leaves it absent, sends a request, drains the
 * task environment, and then compares what the completion wrote into a Result with the operations
 * the helper recorded, the remembered preferences and the captured log. Those preferences and the
 * helper connection are shared by commander objects, so the fixture zeroes the former before a
 * test and lets the latter notice the helper's departure afterwards. Requests without an answering
 * helper are run from one table, so the absent and the silent helper are held to the same
 * outcomes.
 */
#include "daemon/foundation/VKRootCommander.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/testing/FakeRootHelper.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/dispatch/queue.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace wire = VKLaunchDaemonQLNDaemonWire;

namespace {

// Holds what one completion delivered. A null error proves nothing by itself, since it is also the
// initial value; called has to be checked with it to tell success from a completion that never
// ran.
struct Result {
  bool called = false;
  bool onExpectedQueue = false;
  platform::ErrorRef error;
  bool flagged = false;
};

// Members are destroyed in reverse order, so commander_ and helper_ go while env_ and dir_ still
// exist. Keep env_ first when adding members that may post work as they go.
class VKRootCommanderTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs. The directories are switched before the
  // first preference is written, so the order of the statements matters.
  VKRootCommanderTest() {
    dir_.usePlatformDirectories();
    // The remembered states are per process (as per boot); each test starts from none.
    store(VKRootCommander::kDaemonsEnabledKey, platform::Value(int64_t{0}));
    // The two keys hold different integer types, int64_t for the daemon state and uint64_t for the
    // cleanup index, and the expectations compare against values of the same types.
    store(VKRootCommander::kCleanupIndexKey, platform::Value(uint64_t{0}));
  }
  void TearDown() override {
    // The shared connection outlives the test: let it see this helper go.
    helper_.reset();
    env_.runUntilIdle();
  }

  static void store(const char* key, platform::Value value) {
    VKRootCommander::prefs()->setObject_forKeyedSubscript(value, key);
  }
  static std::optional<platform::Value> stored(const char* key) {
    return VKRootCommander::prefs()->objectForKeyedSubscript(key);
  }

  // The completion keeps a reference to r, so r must outlive any reply still pending, while the
  // queue is captured by value. A null queue means queue_ here. The queue check happens inside the
  // callback because isCurrent() only says something while the completion is running.
  VKRootCommander::ErrorCompletion into(Result& r, platform::DispatchQueueRef queue = nullptr) {
    if (!queue) queue = queue_;
    return [&r, queue](const platform::ErrorRef& e) {
      r.called = true;
      r.onExpectedQueue = queue->isCurrent();
      r.error = e;
    };
  }
  // Draining the environment means a helper that replies at once has been heard by the time this
  // returns. With a reply delay set, the result would still be untouched here, so tests of delays
  // call the commander directly.
  void enable(bool flag, Result& r) {
    commander_.enableVeskDaemonsWithBool_withQueue_withCompletion(flag, queue_, into(r));
    env_.runUntilIdle();
  }
  // Each call sends a fresh random UUID, so two calls with the same index have nothing but the
  // index in common. A skipped second call therefore shows that the index decides, not the list of
  // stores.
  void cleanup(uint64_t index, Result& r) {
    commander_.cleanupPairedStoreWithUUIDs_withIndex_withQueue_withCompletion(
        {platform::UUID::random()}, index, queue_, into(r));
    env_.runUntilIdle();
  }
  // Live tokens are matched by the given name followed by a dot. rfind with position 0 is a prefix
  // test: "daemons" matches "daemons.4" but not "daemonsX.4" or "old.daemons.4".
  bool transactionLive(const std::string& name) const {
    for (const auto& n : VKOSTransactionLogger::sharedInstance()->outstandingTransactionNames()) {
      if (n.rfind(name + ".", 0) == 0) return true;
    }
    return false;
  }
  // A null error gives false rather than being dereferenced, so this can be used directly on a
  // Result whose request succeeded.
  static bool isPairingError5(const platform::ErrorRef& e) {
    return e && e->is(VKPairingErrorDomain, 5);
  }

  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir dir_;
  platform::testing::LogCapture log_;
  platform::DispatchQueueRef queue_ = platform::DispatchQueue::create("rootcommander.test");
  VKRootCommander commander_;
  std::shared_ptr<FakeRootHelper> helper_ = FakeRootHelper::create();
};

// The remembered state is 0 for nothing known, 1 for disabled and 2 for enabled. A request for the
// state already remembered is answered without the helper, yet its completion must still run on
// the caller's queue with no error.
TEST_F(VKRootCommanderTest, EnablingTwiceInOneBootReachesTheHelperOnce) {
  helper_->publishLocally();
  Result first, second, disable;
  enable(true, first);
  enable(true, second);
  for (const Result* r : {&first, &second}) {
    EXPECT_TRUE(r->called);
    EXPECT_TRUE(r->onExpectedQueue);
    EXPECT_EQ(r->error, nullptr);
  }
  // Two requests but one operation: the second was answered from the stored 2.
  EXPECT_EQ(helper_->operations(), std::vector<std::string>{wire::kEnable});
  EXPECT_TRUE(log_.contains("Skipping VeskLaunchDaemon setup because already set"));
  EXPECT_EQ(stored(VKRootCommander::kDaemonsEnabledKey), platform::Value(int64_t{2}));

  // Disabling differs from the remembered 2, so it goes out as the second call, which is why its
  // arguments are read at index 1 below.
  enable(false, disable);
  EXPECT_EQ(disable.error, nullptr);
  EXPECT_EQ(helper_->operations().size(), 2u);
  EXPECT_EQ(helper_->calls()[1].arguments.get("enable")->asBool(), false);
  EXPECT_EQ(stored(VKRootCommander::kDaemonsEnabledKey), platform::Value(int64_t{1}));
  EXPECT_TRUE(log_.contains("disabling VeskLaunchDaemons"));
}

// Pairing error 5 has two meanings. Sent by the helper as its reply, it counts as success: the
// caller gets no error and 2 is stored. Produced by the client because the helper could not be
// used, it goes to the caller and the state stays 0, as the unreachable-helper cases check. Other
// errors from the helper are passed on and leave nothing remembered, so the request can be tried
// again.
TEST_F(VKRootCommanderTest, HelperRepliesDecideWhatIsRemembered) {
  struct Case {
    const char* what;
    platform::ErrorRef reply;
    int64_t remembered;
    bool completionGetsError;
  };
  const std::vector<Case> cases = {
      {"no error", nullptr, 2, false},
      {"pairing error 5 counts as done", vkGetPairingError(5), 2, false},
      {"another error", platform::Error::withDescription("helper", 3, "failed"), 0, true},
      {"pairing error 4", vkGetPairingError(4), 0, true},
  };
  helper_->publishLocally();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this reset the 2 stored by the first case would cause the later requests to be
    // skipped, and their prepared replies would never be used.
    store(VKRootCommander::kDaemonsEnabledKey, platform::Value(int64_t{0}));
    helper_->setError(wire::kEnable, c.reply);
    Result r;
    enable(true, r);
    EXPECT_TRUE(r.called);
    EXPECT_EQ(r.error, c.completionGetsError ? c.reply : nullptr);
    EXPECT_EQ(stored(VKRootCommander::kDaemonsEnabledKey), platform::Value(c.remembered));
  }
}

// Only the last index is remembered, and it is compared for equality, not order. The steps 7, 7,
// 8, 6, 6 give running totals of 1, 1, 2, 3, 3 helper calls: going back from 8 to 6 is sent,
// although 6 is the lower number.
TEST_F(VKRootCommanderTest, OnlyTheSameCleanupIndexIsSkipped) {
  helper_->publishLocally();
  struct Step {
    uint64_t index;
    bool reachesHelper;
  };
  const std::vector<Step> steps = {{7, true}, {7, false}, {8, true}, {6, true}, {6, false}};
  size_t expectedCalls = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.index);
    Result r;
    cleanup(step.index, r);
    if (step.reachesHelper) ++expectedCalls;
    EXPECT_TRUE(r.called);
    EXPECT_TRUE(r.onExpectedQueue);
    EXPECT_EQ(helper_->operations().size(), expectedCalls);
  }
  EXPECT_TRUE(log_.contains("Skipping cleanup, looks like we've already completed it"));
}

// A helper that replies with an error has still answered, and that is enough for the index to be
// remembered. The second call with index 3 therefore succeeds without reaching the helper. This
// differs from enabling, where an error reply leaves the state at 0, and from an unreachable
// helper, which leaves the old index in place.
TEST_F(VKRootCommanderTest, AFailedCleanupIsNotRetriedForTheSameIndex) {
  helper_->publishLocally();
  auto failure = platform::Error::withDescription("helper", 9, "disk");
  helper_->setError(wire::kCleanup, failure);
  Result failed, again;
  cleanup(3, failed);
  EXPECT_EQ(failed.error, failure);
  EXPECT_TRUE(log_.contains("qlnCleanupPairingStoreWithUUIDs: Error"));
  cleanup(3, again);
  EXPECT_EQ(again.error, nullptr);
  EXPECT_EQ(helper_->operations().size(), 1u);
}

// Every request of the client, with what a caller gets when the helper does not answer.
class VKRootCommanderRequestsTest : public VKRootCommanderTest {
 protected:
  // The label is more than a name for the trace: it must equal the text the client logs in quotes
  // after "QLN error", since the tests search for it there.
  struct Case {
    const char* label;
    std::function<void(Result&)> call;
    std::function<void(const Result&)> check;
  };
  // Requests fail in three ways: pairing error 5, registry error 111 for the two recovery flag
  // requests, and nothing but a log line for deleting quarantined data. The lambdas copy id, so a
  // temporary UUID may be passed in and the returned cases stay usable. They also hold this, so
  // they must not outlive the fixture.
  std::vector<Case> everyRequest(const platform::UUID& id) {
    auto expect5 = [](const Result& r) { EXPECT_TRUE(isPairingError5(r.error)); };
    auto expect111 = [](const Result& r) {
      // ASSERT_NE leaves only this lambda, not the test that calls it. It is here to keep the
      // lines below from dereferencing a null error.
      ASSERT_NE(r.error, nullptr);
      EXPECT_TRUE(r.error->is("com.orvix.VeskRegistry", 111));
      EXPECT_EQ(r.error->localizedDescription(), "Can't connect to root daemon");
      EXPECT_FALSE(r.flagged);
    };
    return {
        {"setting vesk daemon state",
         [=, this](Result& r) {
           commander_.enableVeskDaemonsWithBool_withQueue_withCompletion(true, queue_, into(r));
         },
         [=](const Result& r) {
           expect5(r);
           // Nothing is remembered for a request that got no usable answer, so the next attempt to
           // enable is sent instead of skipped.
           EXPECT_EQ(stored(VKRootCommander::kDaemonsEnabledKey), platform::Value(int64_t{0}));
         }},
        {"deleting paired store",
         [=, this](Result& r) {
           commander_.deletePairedStoreWithUUID_withQueue_withCompletion(id, queue_, into(r));
         },
         expect5},
        {"cleaning up paired stores",
         [=, this](Result& r) {
           // Index 9 must differ from the 5 that the tests store beforehand, otherwise the request
           // would be skipped and no failure seen. After the failure the stored 5 has to be
           // unchanged.
           commander_.cleanupPairedStoreWithUUIDs_withIndex_withQueue_withCompletion({id}, 9, queue_,
                                                                                     into(r));
         },
         [=](const Result& r) {
           expect5(r);
           EXPECT_EQ(stored(VKRootCommander::kCleanupIndexKey), platform::Value(uint64_t{5}));
         }},
        {"quarantining data",
         [=, this](Result& r) {
           // The service list is optional. It is absent here and given as one entry in the next
           // case, so both forms are covered.
           commander_.quarantineDataWithStoreUUID_services_queue_completion(id, std::nullopt, queue_,
                                                                            into(r));
         },
         expect5},
        {"unquarantining data",
         [=, this](Result& r) {
           commander_.unquarantineDataWithStoreUUID_services_queue_completion(
               id, std::vector<std::string>{"a"}, queue_, into(r));
         },
         expect5},
        {"deleting quarantined data",
         [=, this](Result& r) {
           // This completion takes no arguments, so into() does not fit and the error keeps its
           // initial null. The caller learns only that the request is over; the failure shows in
           // the log alone.
           commander_.deleteQuarantinedDataWithStoreUUID_queue_completion(id, queue_, [&r, this] {
             r.called = true;
             r.onExpectedQueue = queue_->isCurrent();
           });
         },
         [](const Result& r) { EXPECT_EQ(r.error, nullptr); }},
        {"checking recovery bootarg",
         [=, this](Result& r) {
           commander_.checkIfFlaggedForRecoveryWithQueue_completion(
               queue_, [&r, this](bool flagged, const platform::ErrorRef& e) {
                 r.called = true;
                 r.onExpectedQueue = queue_->isCurrent();
                 r.flagged = flagged;
                 r.error = e;
               });
         },
         expect111},
        {"clearing recovery bootarg",
         [=, this](Result& r) { commander_.clearRecoveryFlagWithQueue_completion(queue_, into(r)); },
         expect111},
    };
  }
};

// Every request against a helper that is not there, each answering on its own queue.
TEST_F(VKRootCommanderRequestsTest, UnreachableHelperGivesEachRequestItsError) {
  store(VKRootCommander::kCleanupIndexKey, platform::Value(uint64_t{5}));
  const auto cases = everyRequest(platform::UUID::random());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing per case makes sure that a matching line comes from this request and not from an
    // earlier one.
    log_.clear();
    Result r;
    c.call(r);
    env_.runUntilIdle();
    EXPECT_TRUE(r.called);
    EXPECT_TRUE(r.onExpectedQueue);
    c.check(r);
    EXPECT_TRUE(log_.contains(std::string("QLN error \"") + c.label + "\""));
    EXPECT_TRUE(log_.contains("Could not connect to root daemon"));
  }
  // The log was cleared at the start of the last round, so this line was written during the last
  // request, long after the first one had failed to connect.
  EXPECT_TRUE(log_.contains("Private daemon connection invalidated"));
}

// A helper that takes no notice of a request: after the timeout the caller gets what an
// unreachable helper gives, the keep-alive token goes, and the late reply is dropped.
TEST_F(VKRootCommanderRequestsTest, ASilentHelperIsAnsweredAsUnreachableAfterTheTimeout) {
  store(VKRootCommander::kCleanupIndexKey, platform::Value(uint64_t{5}));
  helper_->publishLocally();
  // The delay has to be longer than the request timeout, so that the timeout comes first and the
  // reply arrives when nobody waits for it.
  helper_->setReplyDelay(3600);
  for (const auto& c : everyRequest(platform::UUID::random())) {
    SCOPED_TRACE(c.label);
    log_.clear();
    Result r;
    c.call(r);
    env_.runUntilIdle();
    // Stops half a second short of the timeout, where the caller must still be waiting and the
    // token still held. Advancing by 1 then lands half a second past it.
    env_.advance(VKRootCommander::kRequestTimeout - 0.5);
    EXPECT_FALSE(r.called);
    EXPECT_FALSE(VKOSTransactionLogger::sharedInstance()->outstandingTransactionNames().empty());
    env_.advance(1);
    ASSERT_TRUE(r.called);
    EXPECT_TRUE(r.onExpectedQueue);
    c.check(r);
    EXPECT_TRUE(log_.contains(std::string("QLN error \"") + c.label + "\""));
    EXPECT_TRUE(log_.contains("Could not connect to root daemon"));
    EXPECT_TRUE(VKOSTransactionLogger::sharedInstance()->outstandingTransactionNames().empty());

    // The completion still refers to r, so a second run would set called again. Another 3600
    // seconds takes the clock beyond the moment the delayed reply is due, and r has to remain in
    // scope until then.
    r = Result{};
    env_.advance(3600);
    EXPECT_FALSE(r.called);
  }
}

// The same commander fails once with no helper published and then succeeds, so a failed connection
// is not kept. The helper counts one connection because the first attempt never got to it.
TEST_F(VKRootCommanderTest, AfterAnInvalidationTheNextRequestConnectsAnew) {
  Result unreachable, reached;
  commander_.clearRecoveryFlagWithQueue_completion(queue_, into(unreachable));
  env_.runUntilIdle();
  ASSERT_NE(unreachable.error, nullptr);

  helper_->publishLocally();
  commander_.clearRecoveryFlagWithQueue_completion(queue_, into(reached));
  env_.runUntilIdle();
  EXPECT_TRUE(reached.called);
  EXPECT_EQ(reached.error, nullptr);
  EXPECT_EQ(helper_->connectionCount(), 1u);
}

// The drop applies to one request only. The first ends with error 111, the second opens another
// connection and receives the flag, which makes two connections in the helper's count.
TEST_F(VKRootCommanderTest, ADroppedLinkFailsTheRequestAndTheNextOneReconnects) {
  helper_->publishLocally();
  helper_->setFlaggedForRecovery(true);
  helper_->dropConnectionOnNext(wire::kCheckRecovery);
  Result dropped, next;
  // into() takes only an error, while this completion also carries the flag. As with into(), the
  // Result must outlive the request.
  auto into3 = [this](Result& r) {
    return [&r, this](bool flagged, const platform::ErrorRef& e) {
      r.called = true;
      r.onExpectedQueue = queue_->isCurrent();
      r.flagged = flagged;
      r.error = e;
    };
  };
  commander_.checkIfFlaggedForRecoveryWithQueue_completion(queue_, into3(dropped));
  env_.runUntilIdle();
  ASSERT_NE(dropped.error, nullptr);
  EXPECT_TRUE(dropped.error->is("com.orvix.VeskRegistry", 111));
  EXPECT_TRUE(log_.contains("Private daemon connection interrupted"));

  commander_.checkIfFlaggedForRecoveryWithQueue_completion(queue_, into3(next));
  env_.runUntilIdle();
  EXPECT_EQ(next.error, nullptr);
  EXPECT_TRUE(next.flagged);
  EXPECT_EQ(helper_->connectionCount(), 2u);
}

// The helper is reachable here, but it presents itself as user 501. The caller gets the same
// pairing error 5 as for an absent helper, and the refusal comes before the request is sent.
TEST_F(VKRootCommanderTest, AHelperThatIsNotThePrivilegedUserIsRefused) {
  helper_->publishLocally(/*presentedUser=*/501);
  Result r;
  enable(true, r);
  EXPECT_TRUE(isPairingError5(r.error));
  EXPECT_TRUE(helper_->calls().empty()) << "nothing may reach an untrusted peer";
}

TEST_F(VKRootCommanderTest, FlagRequestsWithoutAQueueAnswerOnTheMainQueue) {
  helper_->publishLocally();
  Result check, clear;
  commander_.checkIfFlaggedForRecoveryWithQueue_completion(
      nullptr, [&](bool, const platform::ErrorRef& e) {
        check.called = true;
        check.onExpectedQueue = platform::DispatchQueue::main()->isCurrent();
        check.error = e;
      });
  // The main queue is named explicitly because into() would read a null queue as queue_, whereas
  // the commander reads it as the main queue.
  commander_.clearRecoveryFlagWithQueue_completion(nullptr, into(clear, platform::DispatchQueue::main()));
  env_.runUntilIdle();
  for (const Result* r : {&check, &clear}) {
    EXPECT_TRUE(r->called);
    EXPECT_TRUE(r->onExpectedQueue);
    EXPECT_EQ(r->error, nullptr);
  }
}

// Draining alone does not bring the reply, since it is due only after 5 simulated seconds. The
// token has to be live during that wait and gone once the completion has run.
TEST_F(VKRootCommanderTest, EachRequestHoldsItsTokenUntilTheReply) {
  helper_->publishLocally();
  helper_->setReplyDelay(5);
  Result r;
  commander_.enableVeskDaemonsWithBool_withQueue_withCompletion(true, queue_, into(r));
  env_.runUntilIdle();
  EXPECT_FALSE(r.called);
  EXPECT_TRUE(transactionLive("daemons"));
  env_.advance(5);
  EXPECT_TRUE(r.called);
  EXPECT_FALSE(transactionLive("daemons"));
}

TEST_F(VKRootCommanderTest, AnUnreadableReplyTakesTheConnectionFailurePath) {
  // The fixture's helper is not wanted here: a bare service takes the same service name below and
  // answers with something the client cannot read.
  helper_.reset();
  env_.runUntilIdle();
  // Shared with the handlers, which may outlive the test body.
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto junk = platform::ipc::sim::LocalService::publish(
      VKRootCommander::kServiceName, platform::ipc::PeerCredentials{1, 0, 0}, queue_,
      [asked](const platform::ipc::ServerConnectionRef& connection) {
        connection->setRequestHandler([asked](const std::string&, const platform::Value&,
                                              platform::ipc::ServerConnection::Reply reply) {
          ++*asked;
          // A plain string is a valid value to transport but cannot be read as a reply, so the
          // request does arrive and only the decoding fails.
          reply(platform::Value("not a reply"));
        });
        connection->start();
      });
  Result r;
  enable(true, r);
  // The failure must come from the reply, not from a helper that was never reached.
  EXPECT_EQ(asked->load(), 1);
  EXPECT_TRUE(isPairingError5(r.error));
  EXPECT_EQ(stored(VKRootCommander::kDaemonsEnabledKey), platform::Value(int64_t{0}));
  EXPECT_TRUE(log_.contains("QLN error \"setting vesk daemon state\""));
  EXPECT_TRUE(log_.contains("platform.ipc:4101"));

  // Gone, it drops its link: no later request of any test may reach it.
  junk.reset();
  env_.runUntilIdle();
  EXPECT_TRUE(log_.contains("Private daemon connection interrupted"));
  Result next;
  // The failed attempt left the state at 0, so this request is not skipped as already done. That
  // the count stays at 1 therefore shows the old service is out of reach.
  enable(true, next);
  EXPECT_EQ(asked->load(), 1);
}

// Requests are handed straight to the dispatcher, with no connection involved. One with a missing
// or wrongly typed argument, or an unknown name, must return false and leave the reply callback
// uncalled.
TEST(VKLaunchDaemonQLNDaemonWireTest, IllTypedRequestsReachNoOperation) {
  auto helper = FakeRootHelper::create();
  using platform::Value;
  auto dict = [](const char* key, Value v) {
    Value::Dictionary d;
    d[Value(key)] = std::move(v);
    return Value(d);
  };
  // The check below picks out the accepted request by position: index 4 is the quarantine entry.
  // Adding a case before it means changing that number.
  const std::vector<std::pair<const char*, Value>> cases = {
      {wire::kEnable, Value()},
      {wire::kEnable, dict("enable", Value(int32_t{1}))},
      {wire::kDeletePairedStore, dict("uuid", Value("not-a-uuid"))},
      {wire::kCleanup, dict("uuids", Value(Value::Array{Value("x")}))},
      {wire::kQuarantine, dict("uuid", Value(platform::UUID::random()))},
      {wire::kUnquarantine, Value(Value::Array{})},
      {"qlnSomethingElse:", Value()},
  };
  int replies = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const bool served = VKLaunchDaemonQLNDaemonWire::dispatchRequest(
        *helper, cases[i].first, cases[i].second, [&](Value) { ++replies; });
    // Quarantine without services is well-formed: the service list is optional.
    EXPECT_EQ(served, i == 4) << cases[i].first;
  }
  EXPECT_EQ(replies, 1);
}

TEST_F(VKRootCommanderTest, BackupHashIsAlwaysNone) { EXPECT_EQ(commander_.backupHash(), std::nullopt); }

}  // namespace

namespace {

// The whole path over a real socket, as when the daemon runs beside the tool: real
// threads, so each wait is for the completion, bounded generously.
TEST(VKRootCommanderSocketTest, TalksToAHelperOnTheRunDirectorysSocket) {
  platform::testing::TempDir dir;
  dir.usePlatformDirectories();
  // The helper runs in this process under the current user, so that user is declared the
  // privileged one for the duration of the test. It has to be set before the commander connects.
  const std::string uid = std::to_string(getuid());
  ::setenv(platform::ipc::kPrivilegedUserVariable, uid.c_str(), 1);
  auto helper = FakeRootHelper::create();
  platform::ErrorRef error;
  ASSERT_TRUE(helper->listen(VKRootCommander::kServiceName, &error))
      << (error ? error->description() : "");
  helper->setFlaggedForRecovery(true);

  VKRootCommander commander;
  std::promise<std::pair<bool, platform::ErrorRef>> answered;
  commander.checkIfFlaggedForRecoveryWithQueue_completion(
      platform::DispatchQueue::create("rootcommander.socket"),
      [&](bool flagged, const platform::ErrorRef& e) { answered.set_value({flagged, e}); });
  // Taking the future after sending the request loses nothing: the promise's shared state exists
  // from its construction and keeps an answer that came earlier.
  auto future = answered.get_future();
  // An assertion, not an expectation, because get() below would block without limit if no answer
  // had come.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto [flagged, replyError] = future.get();
  EXPECT_TRUE(flagged);
  EXPECT_EQ(replyError, nullptr);
  EXPECT_EQ(helper->operations(), std::vector<std::string>{wire::kCheckRecovery});

  // The helper goes away; the shared connection must have noticed before the next test
  // uses it, and a request answered after the drop proves it has.
  helper.reset();
  std::promise<void> settled;
  // The error is ignored on purpose. What counts is that the completion has run, whatever the
  // outcome.
  commander.clearRecoveryFlagWithQueue_completion(
      platform::DispatchQueue::create("rootcommander.socket.settle"),
      [&](const platform::ErrorRef&) { settled.set_value(); });
  ASSERT_EQ(settled.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ::unsetenv(platform::ipc::kPrivilegedUserVariable);
}

}  // namespace
