/*
 * Checks that there is no client without a shell, and that a simulated shell answers on the given
 * queue, stays silent or refuses clients as it is told.
 */
#include "platform/ecomode/ecomode.h"

#include <gtest/gtest.h>

#include "platform/testing/task_environment.h"

namespace platform::ecomode {
namespace {

TEST(EcoModeTest, NoShellNoClient) { EXPECT_EQ(EcoModeClient::create(), nullptr); }

TEST(EcoModeTest, SimulatedShellAnswersAsynchronouslyOnTheNamedQueueOrNotAtAll) {
  testing::TaskEnvironment env;
  sim::SimulatedEcoModeShell shell;
  auto queue = DispatchQueue::create("ecomode.test");
  auto client = EcoModeClient::create();
  ASSERT_NE(client, nullptr);
  int answered = 0;
  client->eraseSettings(queue, [&] {
    EXPECT_TRUE(queue->isCurrent());
    ++answered;
  });
  EXPECT_EQ(answered, 0) << "never inside the call";
  env.runUntilIdle();
  EXPECT_EQ(answered, 1);

  // The existing client shares the shell's state, so the switch affects its next request, which is
  // still recorded.
  shell.setAnswers(false);
  client->eraseSettings(queue, [&] { ++answered; });
  env.runUntilIdle();
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(shell.requests(), (std::vector<std::string>{"create", "eraseSettings", "eraseSettings"}));

  shell.setAvailable(false);
  EXPECT_EQ(EcoModeClient::create(), nullptr);
}

}  // namespace
}  // namespace platform::ecomode
