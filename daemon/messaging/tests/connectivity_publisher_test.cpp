/*
 * Checks how connection changes become a published 64-bit state and a posted notification. The
 * state holds the disconnected flag in its top bit and the number of drops below it. It outlives
 * the publisher that wrote it, which lets a second publisher take over the count and forces the
 * fixture to reset it around each test. One test makes registration fail to show that counting
 * then goes on in memory alone.
 */
#include <gtest/gtest.h>

#include "daemon/messaging/VKConnectivityPublisher.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace {

namespace notify = platform::notify;
// Flag and count share one word: after the first drop the state is 2^63 + 1, and after
// reconnecting it is 1.
constexpr uint64_t kDisconnected = uint64_t{1} << 63;

class ConnectivityPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override { notify::testing::reset(); }
  void TearDown() override { notify::testing::reset(); }

  uint64_t published() const { return notify::testing::stateForName(kVKDropoutCounterNotificationName); }
  size_t posts() const {
    size_t n = 0;
    // Posts under other names are ignored, so the count shows just this notification.
    for (const auto& name : notify::testing::postedNames()) n += name == kVKDropoutCounterNotificationName ? 1 : 0;
    return n;
  }

  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
};

TEST_F(ConnectivityPublisherTest, PublishesFlagAndDropCountOncePerChange) {
  auto publisher = VKConnectivityPublisher::init();
  EXPECT_EQ(publisher->queue()->label(), "com.orvix.veskregistry.connectivitypublisher");
  EXPECT_TRUE(publisher->isConnected());
  EXPECT_EQ(publisher->getDropoutCounter(), 0u);

  struct Step {
    bool connected;
    uint64_t state;
    size_t posts;
  };
  // Only a drop raises the count. Reconnecting clears the flag and keeps the number, so the third
  // change publishes the flag plus 2.
  const Step steps[] = {
      {true, 0, 0},                   // already connected: nothing
      {false, kDisconnected + 1, 1},  // first drop
      {false, kDisconnected + 1, 1},  // repeated state: nothing
      {true, 1, 2},
      {true, 1, 2},
      {false, kDisconnected + 2, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "row " << (&step - std::data(steps)));
    publisher->setConnected(step.connected);
    EXPECT_EQ(published(), step.state);
    EXPECT_EQ(posts(), step.posts);
  }
  EXPECT_EQ(publisher->dropoutCounter(), 2u);
  EXPECT_TRUE(logs.contains("with value 1"));
}

TEST_F(ConnectivityPublisherTest, NewInstanceStartsFromThePublishedState) {
  auto first = VKConnectivityPublisher::init();
  first->setConnected(false);
  first->setConnected(true);
  first->setConnected(false);

  // The first publisher left the flag set and a count of 2, and the new one must read both back
  // instead of starting at connected and 0.
  auto second = VKConnectivityPublisher::init();
  EXPECT_FALSE(second->isConnected());
  EXPECT_EQ(second->getDropoutCounter(), 2u);
  second->setConnected(true);
  // Reconnecting takes away the flag and leaves the inherited count as it was.
  EXPECT_EQ(published(), 2u);
}

TEST_F(ConnectivityPublisherTest, WithoutATokenItCountsInMemoryAndPublishesNothing) {
  notify::testing::setRegistrationFailure(kVKDropoutCounterNotificationName, true);
  auto publisher = VKConnectivityPublisher::init();
  // Registration would work again from here on, so the silence checked below comes from the token
  // that was missed at init.
  notify::testing::setRegistrationFailure(kVKDropoutCounterNotificationName, false);
  EXPECT_EQ(publisher->dropoutCounterNotifyToken(), -1);
  EXPECT_TRUE(logs.contains("Failed to register block and get notify token for"));

  publisher->setConnected(false);
  EXPECT_EQ(publisher->getDropoutCounter(), 1u);
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(published(), 0u);
  bool errorLogged = false;
  // A plain text search would not tell the level, so the records are walked to find the name in a
  // line logged as an error.
  for (const auto& r : logs.records()) {
    if (r.level == platform::LogLevel::Error && r.text.find(kVKDropoutCounterNotificationName) != std::string::npos)
      errorLogged = true;
  }
  EXPECT_TRUE(errorLogged);
}

}  // namespace
