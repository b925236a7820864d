/*
 * Walks one stream through the registry: two events are added, one is removed, and the other is
 * fired without and then with a handler. The registry outlives a test, so it is reset at both
 * ends.
 */
#include "platform/launch/launch.h"

#include <gtest/gtest.h>

#include "platform/testing/task_environment.h"

namespace launch = platform::launch;
using platform::Value;

namespace {

TEST(LaunchRegistryTest, EventsAreAddedRemovedAndFired) {
  launch::testing::reset();
  platform::testing::TaskEnvironment env;
  const std::string stream = launch::kNotificationMatchingStream;
  launch::setEvent(stream, "n.one", launch::notificationDescriptor("n.one"));
  launch::setEvent(stream, "n.two", launch::notificationDescriptor("n.two"));
  launch::setEvent(stream, "n.one", std::nullopt);
  EXPECT_EQ(launch::testing::registeredEventNames(stream), std::vector<std::string>{"n.two"});
  EXPECT_EQ(launch::testing::history().size(), 3u);
  // The removal is the third entry and is told apart by its missing descriptor.
  EXPECT_FALSE(launch::testing::history()[2].descriptor);

  EXPECT_FALSE(launch::testing::fireEvent(stream, "n.two")) << "no handler yet";
  auto queue = platform::DispatchQueue::create("launch.test");
  std::vector<Value::Dictionary> events;
  launch::setStreamHandler(stream, queue, [&](const Value::Dictionary& e) { events.push_back(e); });
  EXPECT_TRUE(launch::testing::fireEvent(stream, "n.two"));
  // The handler runs on the queue, so events stays empty until this drain.
  env.runUntilIdle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at(Value(launch::kEventNameKey)), Value("n.two"));
  // Comes from the descriptor, while the event name above is added on firing.
  EXPECT_EQ(events[0].at(Value(launch::kNotificationKey)), Value("n.two"));
  launch::testing::reset();
}

}  // namespace
