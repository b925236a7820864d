/*
 * Walks one simulated screen through an answered alert, an answer cut off by invalidation, a
 * failed creation and a cancel of nothing. The task environment holds posted blocks until
 * runUntilIdle(), which lets the test look at the state between respond() and the callback. The
 * steps share the answers and the screen, so their order matters to the later counts.
 */
#include "platform/usernotification/usernotification.h"

#include <gtest/gtest.h>

#include "platform/testing/task_environment.h"
#include "platform/usernotification/sim/simulated_user_notifications.h"

namespace platform::usernotification {
namespace {

TEST(SimulatedUserNotifications, AnswersArriveLaterOnTheSourcesQueueAndNotAfterInvalidation) {
  testing::TaskEnvironment env;
  sim::SimulatedUserNotificationCenter screen;
  auto center = UserNotificationCenter::shared();
  int32_t error = -1;
  auto alert = center->createAlert(0, AlertLevel::Caution, {"Header", "Message", "OK", "Later"}, &error);
  ASSERT_TRUE(alert);
  EXPECT_EQ(error, 0);
  auto queue = DispatchQueue::create("test.answers");
  std::vector<uint64_t> answers;
  auto source = center->createResponseSource(alert, queue, [&](const UserNotificationRef& a, uint64_t flags) {
    EXPECT_EQ(a, alert);
    EXPECT_TRUE(queue->isCurrent());
    answers.push_back(flags);
  });
  ASSERT_TRUE(screen.respond(alert, kResponseAlternate));
  EXPECT_TRUE(answers.empty());
  env.runUntilIdle();
  EXPECT_EQ(answers, std::vector<uint64_t>{kResponseAlternate});
  EXPECT_TRUE(screen.showing().empty());
  EXPECT_FALSE(screen.respond(alert, kResponseDefault));

  auto second = center->createAlert(0, AlertLevel::Note, {"Second", "", "OK", std::nullopt}, &error);
  auto secondSource = center->createResponseSource(second, queue, [&](const UserNotificationRef&, uint64_t flags) {
    answers.push_back(flags);
  });
  ASSERT_TRUE(screen.respond(second, kResponseDefault));
  // Comes after the answer was accepted but before its block runs, so the count below stays at the
  // 1 from the first alert.
  secondSource->invalidate();
  env.runUntilIdle();
  EXPECT_EQ(answers.size(), 1u);

  screen.setCreationFailure(7);
  EXPECT_FALSE(center->createAlert(0, AlertLevel::Caution, {}, &error));
  EXPECT_EQ(error, 7);
  center->cancel(nullptr);
  // Answered alerts are not cancellations, and null matches no showing alert.
  EXPECT_EQ(screen.cancellationCount(), 0u);
}

}  // namespace
}  // namespace platform::usernotification
