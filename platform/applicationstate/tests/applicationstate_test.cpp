/*
 * Asks the shared service first with the default backend and then with a simulation installed, and
 * checks that answers arrive on the named queue and not during the call.
 */
#include "platform/applicationstate/applicationstate.h"

#include <gtest/gtest.h>

#include "platform/applicationstate/sim/simulated_applicationstate.h"
#include "platform/testing/task_environment.h"

namespace platform::applicationstate {
namespace {

TEST(ApplicationState, AnswersComeLaterOnTheCallersQueue) {
  testing::TaskEnvironment env;
  auto queue = DispatchQueue::create("appstate.test");
  std::vector<std::optional<ApplicationInfo>> answers;
  auto ask = [&](const std::string& id) {
    ApplicationStateService::shared()->applicationInfoForBundleIdentifier(id, queue, [&](const auto& info) {
      EXPECT_TRUE(queue->isCurrent());
      answers.push_back(info);
    });
  };
  ask("com.example.app");  // the default backend runs nothing
  // Has to run before the simulation is installed, so that the first answer is in when the count
  // of 1 is checked below.
  env.runUntilIdle();
  {
    sim::SimulatedApplicationState apps;
    apps.setApplication("com.example.app", ApplicationInfo{true});
    ask("com.example.app");
    ask("com.example.other");
    EXPECT_EQ(answers.size(), 1u) << "never inside the call";
    env.runUntilIdle();
    // Only two queries are listed, since the first went to the default backend.
    EXPECT_EQ(apps.queries(), (std::vector<std::string>{"com.example.app", "com.example.other"}));
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[0]);
  EXPECT_EQ(answers[1], ApplicationInfo{true});
  EXPECT_FALSE(answers[2]);
}

}  // namespace
}  // namespace platform::applicationstate
