/*
 * Exercises the notification table through its public calls: deferred delivery, state shared by
 * name, the changed flag, cancellation and failed registrations. The table is process-wide, so the
 * fixture resets it around each test. Deliveries go to the fixture's queue and are drained with
 * runUntilIdle() before the results are checked.
 */
#include "platform/notify/notify.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/testing/task_environment.h"

namespace notify = platform::notify;

namespace {

class NotifyTest : public ::testing::Test {
 protected:
  NotifyTest() { notify::testing::reset(); }
  // Runs before the members are destroyed, so handlers that captured the fixture are released
  // while its queue still exists.
  ~NotifyTest() override { notify::testing::reset(); }

  // Declared before the queue, hence built first and destroyed last.
  platform::testing::TaskEnvironment env_;
  platform::DispatchQueueRef queue_ = platform::DispatchQueue::create("notify.test");
};

TEST_F(NotifyTest, DispatchRegistrationHearsEachPostLaterOnItsQueue) {
  std::vector<int> heard;
  // Comparing thread ids catches a handler run directly by post().
  const auto poster = std::this_thread::get_id();
  int token = notify::kInvalidToken;
  ASSERT_EQ(notify::registerDispatch("a.b", &token, queue_,
                                     [&](int t) {
                                       EXPECT_TRUE(queue_->isCurrent());
                                       EXPECT_NE(std::this_thread::get_id(), poster)
                                           << "delivery must never run inside post()";
                                       heard.push_back(t);
                                     }),
            notify::kStatusOK);
  ASSERT_NE(token, notify::kInvalidToken);

  notify::post("a.b");
  // Has no registration, so it must not show up among the tokens heard.
  notify::post("other");
  notify::post("a.b");
  env_.runUntilIdle();
  // Two posts of the name give two entries, each carrying the token of the registration.
  EXPECT_EQ(heard, (std::vector<int>{token, token}));
}

TEST_F(NotifyTest, StateIsSharedByEveryRegistrationOfTheName) {
  int writer = notify::kInvalidToken, reader = notify::kInvalidToken, other = notify::kInvalidToken;
  ASSERT_EQ(notify::registerCheck("state.name", &writer), notify::kStatusOK);
  ASSERT_EQ(notify::registerCheck("state.name", &reader), notify::kStatusOK);
  ASSERT_EQ(notify::registerCheck("state.other", &other), notify::kStatusOK);

  // Starts at a nonzero value, so a getState() that left its output untouched would fail the test.
  uint64_t state = 42;
  ASSERT_EQ(notify::getState(reader, &state), notify::kStatusOK);
  EXPECT_EQ(state, 0u) << "a name never set reads 0";

  // Sets the highest and the lowest bit, so losing either half of the 64 bits would show.
  const uint64_t big = (uint64_t{1} << 63) | 1;
  ASSERT_EQ(notify::setState(writer, big), notify::kStatusOK);
  ASSERT_EQ(notify::getState(reader, &state), notify::kStatusOK);
  EXPECT_EQ(state, big);
  // A state set under one name must not leak into another.
  ASSERT_EQ(notify::getState(other, &state), notify::kStatusOK);
  EXPECT_EQ(state, 0u);
}

TEST_F(NotifyTest, CheckReportsPostsSinceTheLastCheck) {
  int token = notify::kInvalidToken;
  ASSERT_EQ(notify::registerCheck("checked", &token), notify::kStatusOK);
  bool changed = false;
  // True without any post, because a new registration starts out as changed.
  notify::check(token, &changed);
  EXPECT_TRUE(changed);
  // The previous check cleared the flag and nothing was posted since.
  notify::check(token, &changed);
  EXPECT_FALSE(changed);
  notify::post("checked");
  notify::check(token, &changed);
  EXPECT_TRUE(changed);
}

TEST_F(NotifyTest, CancelledTokenIsInvalidAndMissesAQueuedDelivery) {
  int calls = 0;
  int token = notify::kInvalidToken;
  ASSERT_EQ(notify::registerDispatch("gone", &token, queue_, [&](int) { ++calls; }),
            notify::kStatusOK);
  notify::post("gone");
  // Cancelled after the post but before the queue is drained: the queued block finds no
  // registration and returns without calling the handler.
  ASSERT_EQ(notify::cancel(token), notify::kStatusOK);
  env_.runUntilIdle();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(notify::isValidToken(token));

  uint64_t state = 0;
  // The out-pointers here are valid, so the status can only come from the token lookup.
  EXPECT_EQ(notify::getState(token, &state), notify::kStatusInvalidToken);
  EXPECT_EQ(notify::setState(token, 1), notify::kStatusInvalidToken);
  bool changed = false;
  EXPECT_EQ(notify::check(token, &changed), notify::kStatusInvalidToken);
  // A second cancel is reported as an error and changes nothing.
  EXPECT_EQ(notify::cancel(token), notify::kStatusInvalidToken);
  // -1 takes the same path as a stale token, since tokens count up from 0.
  EXPECT_EQ(notify::getState(notify::kInvalidToken, &state), notify::kStatusInvalidToken);
}

TEST_F(NotifyTest, FailedRegistrationsLeaveTheInvalidToken) {
  struct Case {
    const char* what;
    std::function<uint32_t(int*)> call;
  };
  // Makes registrations of this one name fail; the other rows fail on their own arguments.
  notify::testing::setRegistrationFailure("refused", true);
  const std::vector<Case> cases = {
      {"empty name", [](int* t) { return notify::registerCheck("", t); }},
      {"simulated failure", [](int* t) { return notify::registerCheck("refused", t); }},
      {"no queue", [](int* t) { return notify::registerDispatch("x", t, nullptr, [](int) {}); }},
      {"no handler",
       [this](int* t) { return notify::registerDispatch("x", t, queue_, nullptr); }},
  };
  for (const auto& c : cases) {
    // The row number is the element's offset from the start of the table.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    // Any value but -1 will do: the check below passes only if the failed call overwrote it.
    int token = 7;
    EXPECT_NE(c.call(&token), notify::kStatusOK) << c.what;
    EXPECT_EQ(token, notify::kInvalidToken) << c.what;
  }
  // Lifting the failure makes the same name usable again.
  notify::testing::setRegistrationFailure("refused", false);
  int token = notify::kInvalidToken;
  EXPECT_EQ(notify::registerCheck("refused", &token), notify::kStatusOK);
}

}  // namespace
