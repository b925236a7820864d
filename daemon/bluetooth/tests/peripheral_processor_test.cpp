/*
 * Runs a one-shot job that looks up a list of device IDs, calls a block on the peripherals it
 * finds and then calls a completion. The job waits until Bluetooth is powered on, keeps itself
 * alive meanwhile and lets go of itself when finished. The tests watch that lifetime through a
 * weak pointer and collect the results in the fixture.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/EPPeripheralProcessor.h"
#include "daemon/bluetooth/tests/test_support.h"

namespace {

using platform::bluetooth::ManagerState;

const platform::UUID kA = *platform::UUID::fromString("AAAA0000-2222-3333-4444-555555555555");
const platform::UUID kB = *platform::UUID::fromString("BBBB0000-2222-3333-4444-555555555555");
const platform::UUID kUnknown = *platform::UUID::fromString("CCCC0000-2222-3333-4444-555555555555");

class PeripheralProcessorTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override { theFactory(env); }
  // Starts a job; the caller lets go of it at once, the job holds itself.
  std::weak_ptr<EPPeripheralProcessor> start(std::vector<platform::UUID> ids, bool withCompletion = true) {
    std::weak_ptr<EPPeripheralProcessor> weak;
    onFactoryQueue(env, [&] {
      // Both callbacks capture the fixture, so it has to outlive the job. They write seen and
      // completions without a lock, and the tests read these once start has returned.
      auto processor = EPPeripheralProcessor::initWithDeviceIDs_block_completion(
          std::move(ids), [this](const platform::bluetooth::PeripheralRef& p) { seen.push_back(p->identifier()); },
          withCompletion ? EPPeripheralProcessor::Completion([this] { ++completions; }) : nullptr);
      // The strong pointer ends with this block. From then on the weak one shows whether the job
      // still holds itself.
      weak = processor;
    });
    return weak;
  }
  std::vector<platform::UUID> seen;
  int completions = 0;
};

TEST_F(PeripheralProcessorTest, RunsTheBlockOnEachKnownPeripheralInOrderThenTheCompletionAndEnds) {
  air->addPhone(kA);
  air->addPairedPeer(kB);
  // The unknown ID in the middle is skipped without stopping the list, and the order is that of
  // the list, not that in which the peers were added.
  auto job = start({kB, kUnknown, kA});
  EXPECT_EQ(seen, (std::vector<platform::UUID>{kB, kA}));
  EXPECT_EQ(completions, 1);
  // Done: the self-hold is dropped and with it the job and its central handle.
  EXPECT_TRUE(job.expired());
  EXPECT_EQ(air->liveCentralManagerCount(), 0u);
}

TEST_F(PeripheralProcessorTest, AnEmptyListRunsOnlyTheCompletionAndANilCompletionIsFine) {
  start({});
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(completions, 1);
  air->addPhone(kA);
  auto job = start({kA}, false);
  EXPECT_EQ(seen, std::vector<platform::UUID>{kA});
  EXPECT_TRUE(job.expired());
}

TEST_F(PeripheralProcessorTest, WithBluetoothOffItWaitsAndRunsOnceWhenPowerComesOn) {
  air->addPhone(kA);
  air->setPowerState(ManagerState::PoweredOff);
  auto job = start({kA});
  // A minute without power neither runs nor ends the job; there is no timeout that gives up.
  env.advance(60);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(completions, 0);
  EXPECT_FALSE(job.expired());
  air->setPowerState(ManagerState::PoweredOn);
  env.runUntilIdle();
  EXPECT_EQ(seen, std::vector<platform::UUID>{kA});
  EXPECT_EQ(completions, 1);
  // A later change after the job has run does nothing.
  if (auto j = job.lock()) onFactoryQueue(env, [&] { j->update(); });
  air->setPowerState(ManagerState::PoweredOff);
  air->setPowerState(ManagerState::PoweredOn);
  env.runUntilIdle();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
