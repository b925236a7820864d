/*
 * Checks the default backend and the simulation through the service's shared accessor, as callers
 * reach them. Completions and reports are posted to a queue, so expectations about them come after
 * the environment has run until idle. The second test goes through an accepted, a refused and an
 * unobserved request in turn, then compares the whole request log.
 */
#include "platform/secureelement/secure_element.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/testing/task_environment.h"

namespace platform::secureelement {
namespace {

class Observer : public AppletDeletionObserver {
 public:
  // std::to_string prints six decimals, so 0.5 is recorded as "progress 0.500000".
  void appletDeletionProgress(double fraction) override { events.push_back("progress " + std::to_string(fraction)); }
  void appletDeletionFinished(bool success) override { events.push_back(success ? "finished ok" : "finished failed"); }
  std::vector<std::string> events;
};

TEST(SecureElementTest, DefaultBackendCannotMarkApplets) {
  testing::TaskEnvironment env;
  auto queue = DispatchQueue::create("se.test");
  std::optional<bool> answer;
  SecureElementService::shared()->markAllAppletsForDeletion(std::nullopt, queue, [&](bool ok) { answer = ok; });
  // Tests whether the optional is filled, not what it holds, so even an early answer of false
  // would fail here.
  EXPECT_FALSE(answer) << "never inside the call";
  env.runUntilIdle();
  EXPECT_EQ(answer, false);
}

TEST(SecureElementTest, SimulatedDeletionReportsToRegisteredObserversOnTheirQueue) {
  testing::TaskEnvironment env;
  sim::SimulatedSecureElementService sim;
  auto queue = DispatchQueue::create("se.test");
  auto observer = std::make_shared<Observer>();
  // Fetched after the simulation is made; fetched earlier, it would be the default backend.
  auto service = SecureElementService::shared();
  service->registerAppletDeletionObserver(observer, queue);
  std::optional<bool> answer;
  service->markAllAppletsForDeletion(std::nullopt, queue, [&](bool ok) { answer = ok; });
  env.runUntilIdle();
  EXPECT_EQ(answer, true);
  EXPECT_EQ(observer->events,
            (std::vector<std::string>{"progress 0.500000", "progress 1.000000", "finished ok"}));

  // A refused request reports nothing to observers; an unregistered observer hears nothing.
  sim.setDeletionScript({false, true, true});
  service->markAllAppletsForDeletion(Data{1}, queue, [&](bool ok) { answer = ok; });
  env.runUntilIdle();
  EXPECT_EQ(answer, false);
  EXPECT_EQ(observer->events.size(), 3u);
  service->unregisterAppletDeletionObserver(observer.get());
  sim.setDeletionScript({});
  // The default script accepts and reports, so a count still at three shows that the unregistering
  // worked.
  service->markAllAppletsForDeletion(std::nullopt, queue, nullptr);
  env.runUntilIdle();
  EXPECT_EQ(observer->events.size(), 3u);
  EXPECT_EQ(sim.requests(),
            (std::vector<std::string>{"register", "markAll", "markAll+auth", "unregister", "markAll"}));
}

}  // namespace
}  // namespace platform::secureelement
