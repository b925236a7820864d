/*
 * Checks that the shared monitor reports each real change once, later and to live observers only.
 */
#include <gtest/gtest.h>

#include "platform/networkmonitor/sim/simulated_network.h"
#include "platform/testing/task_environment.h"

namespace {

class Counter : public platform::networkmonitor::EnvironmentMonitorObserver {
 public:
  void environmentMonitorDidChangeNetworkReachability(platform::networkmonitor::EnvironmentMonitor& m) override {
    // Records the answer as it stands at delivery, not at the moment of the change.
    answers.push_back(m.isRemoteServerLikelyReachable());
  }
  std::vector<bool> answers;
};

TEST(EnvironmentMonitor, ChangesReachLiveObserversLaterOnce) {
  platform::testing::TaskEnvironment env;
  platform::networkmonitor::sim::SimulatedNetwork network;
  auto& monitor = platform::networkmonitor::EnvironmentMonitor::shared();
  auto counter = std::make_shared<Counter>();
  monitor.registerObserver(counter);
  // Registering twice must not give two answers below.
  monitor.registerObserver(counter);
  network.setReachable(false);
  EXPECT_TRUE(counter->answers.empty());
  network.setReachable(false);  // no change, no report
  env.runUntilIdle();
  EXPECT_EQ(counter->answers, std::vector<bool>{false});
  monitor.unregisterObserver(counter.get());
  // A real change, but the counter is no longer registered, so its size stays 1.
  network.setReachable(true);
  env.runUntilIdle();
  EXPECT_EQ(counter->answers.size(), 1u);
  auto gone = std::make_shared<Counter>();
  monitor.registerObserver(gone);
  // Drops the last strong reference while the monitor still lists the observer; the count below
  // skips such expired entries and gives 0.
  gone.reset();
  network.setReachable(false);
  env.runUntilIdle();
  EXPECT_EQ(monitor.observerCount(), 0u);
}

}  // namespace
