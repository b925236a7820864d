#include "platform/keybag/keybag.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/task_environment.h"

namespace platform {
namespace {

TEST(KeyBag, DefaultBackendIsUnlocked) {
  EXPECT_TRUE(KeyBag::shared()->hasUnlockedSinceBoot());
  EXPECT_EQ(KeyBag::shared()->lockState(), LockState::Unlocked);
}

class SimulatedKeyBagTest : public ::testing::Test {
 protected:
  testing::TaskEnvironment env_;
  DispatchQueueRef queue_ = DispatchQueue::create("keybag.test");
};

TEST_F(SimulatedKeyBagTest, FirstUnlockLastsUntilReboot) {
  keybag::sim::SimulatedKeyBag bag;
  auto shared = KeyBag::shared();
  EXPECT_FALSE(shared->hasUnlockedSinceBoot());
  EXPECT_EQ(shared->lockState(), LockState::Locked);
  bag.unlock();
  bag.lock();
  EXPECT_TRUE(shared->hasUnlockedSinceBoot());
  EXPECT_EQ(shared->lockState(), LockState::Locked);
  bag.reboot();
  EXPECT_FALSE(shared->hasUnlockedSinceBoot());
}

TEST_F(SimulatedKeyBagTest, ObserversHearEachChangeLaterOnTheirQueue) {
  keybag::sim::SimulatedKeyBag bag;
  std::vector<LockState> heard;
  auto token = KeyBag::shared()->addLockStateObserver(queue_, [&](LockState s) {
    EXPECT_TRUE(queue_->isCurrent());
    heard.push_back(s);
  });
  queue_->suspend();  // holds deliveries back, whatever the workers do
  bag.unlock();
  EXPECT_TRUE(heard.empty()) << "never inside the call";
  bag.unlock();  // no change, nothing told
  bag.lock();
  queue_->resume();
  env_.runUntilIdle();
  EXPECT_EQ(heard, (std::vector<LockState>{LockState::Unlocked, LockState::Locked}));

  queue_->suspend();
  bag.unlock();
  KeyBag::shared()->removeLockStateObserver(token);
  queue_->resume();
  env_.runUntilIdle();
  EXPECT_EQ(heard.size(), 2u) << "removed before delivery";
}

TEST_F(SimulatedKeyBagTest, SystemRebootRebootsTheKeyBag) {
  system::sim::SimulatedSystem device;
  keybag::sim::SimulatedKeyBag bag(/*unlockedSinceBoot=*/true);
  EXPECT_TRUE(KeyBag::shared()->hasUnlockedSinceBoot());
  device.reboot();
  EXPECT_FALSE(KeyBag::shared()->hasUnlockedSinceBoot());
  EXPECT_EQ(KeyBag::shared()->lockState(), LockState::Locked);
}

}  // namespace
}  // namespace platform
