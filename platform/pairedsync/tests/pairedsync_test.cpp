/*
 * Follows the shared observer before, during and after a simulation's life: the default state, one
 * delayed delivery, silence after removal, and the default state again once the inner scope ends.
 * Callbacks are queued, so the recorder is checked after env.runUntilIdle().
 */
#include "platform/pairedsync/pairedsync.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/pairedsync/sim/simulated_pairedsync.h"
#include "platform/testing/task_environment.h"

namespace ps = platform::pairedsync;

namespace {

struct Recorder : ps::SessionStateObserverDelegate {
  std::vector<ps::SessionState> seen;
  void syncClientStateDidChange(const ps::SessionState& s) override { seen.push_back(s); }
};

TEST(PairedSyncTest, DefaultIsIdleAndSimulationDeliversLater) {
  EXPECT_EQ(ps::SessionStateObserver::shared()->currentState(), ps::SessionState{});
  platform::testing::TaskEnvironment env;
  auto recorder = std::make_shared<Recorder>();
  {
    ps::sim::SimulatedPairedSync sync;
    auto observer = ps::SessionStateObserver::shared();
    observer->addObserver(recorder);
    // The repeat must be ignored: otherwise the count would be 2 and the recorder would see the
    // state twice.
    observer->addObserver(recorder);
    EXPECT_EQ(sync.observerCount(), 1u);
    const ps::SessionState syncing{ps::kSessionStateSyncing, {"a", "b"}};
    sync.setState(syncing);
    // The new state is readable at once, before the queue has run.
    EXPECT_EQ(observer->currentState(), syncing);
    env.runUntilIdle();
    EXPECT_EQ(recorder->seen, std::vector<ps::SessionState>{syncing});

    observer->removeObserver(recorder.get());
    sync.setState({});
    env.runUntilIdle();
    EXPECT_EQ(recorder->seen.size(), 1u);
  }
  EXPECT_EQ(ps::SessionStateObserver::shared()->currentState(), ps::SessionState{});
}

}  // namespace
