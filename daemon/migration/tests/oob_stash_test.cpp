/*
 * Checks the 300-second life of the out-of-band key in the stash: a store starts the timer,
 * another store restarts it, a recall leaves it alone, and clearing or storing nothing cancels it.
 * Time is moved by the task environment, so the edges are tested to the second.
 */
#include "daemon/migration/EPSagaServiceOOBStash.h"

#include <gtest/gtest.h>

#include "platform/testing/task_environment.h"

namespace {

class OOBStashTest : public ::testing::Test {
 protected:
  platform::testing::TaskEnvironment env;
  std::shared_ptr<EPSagaServiceOOBStash> stash = std::make_shared<EPSagaServiceOOBStash>();
  const platform::Data keyA{0x01, 0x02, 0x03};
  const platform::Data keyB{0x0B, 0x0B};
};

TEST_F(OOBStashTest, AKeyLastsThreeHundredSecondsFromItsStoreAndRecallsDoNotExtendIt) {
  stash->setOobKey(keyA);
  EXPECT_EQ(stash->oobKey(), keyA);
  env.advance(299);
  EXPECT_EQ(stash->recallOOBKey(), keyA);
  EXPECT_EQ(stash->recallOOBKey(), keyA) << "a recall does not remove the key";
  // Completes 300 s since the store; the recalls at 299 s gained the key nothing.
  env.advance(1);
  EXPECT_EQ(stash->recallOOBKey(), std::nullopt);
  EXPECT_FALSE(stash->hasExpirationTimer());
}

TEST_F(OOBStashTest, EveryStoreRestartsTheWindow) {
  stash->storeOOBKeyWithTimeout(keyA);
  env.advance(200);
  stash->storeOOBKeyWithTimeout(keyB);
  env.advance(299);
  EXPECT_EQ(stash->recallOOBKey(), keyB) << "499 s after the first store";
  env.advance(1);
  EXPECT_EQ(stash->recallOOBKey(), std::nullopt);
}

TEST_F(OOBStashTest, TheWindowCountsWhileTheDeviceSleeps) {
  stash->storeOOBKeyWithTimeout(keyA);
  // The key is gone straight after the sleep, so time asleep has been counted in full.
  env.simulateSleep(300);
  EXPECT_EQ(stash->recallOOBKey(), std::nullopt);
}

TEST_F(OOBStashTest, StoringNoneOrClearingEmptiesAtOnceAndLeavesNoTimer) {
  stash->clearOOBKey();  // empty: nothing happens
  EXPECT_FALSE(stash->hasExpirationTimer());
  stash->storeOOBKeyWithTimeout(keyA);
  EXPECT_TRUE(stash->hasExpirationTimer());
  stash->storeOOBKeyWithTimeout(std::nullopt);
  EXPECT_EQ(stash->recallOOBKey(), std::nullopt);
  EXPECT_FALSE(stash->hasExpirationTimer());

  stash->setOobKey(keyB);
  stash->clearOOBKey();
  EXPECT_EQ(stash->oobKey(), std::nullopt);
  EXPECT_FALSE(stash->hasExpirationTimer());
  // keyB consists of 0B bytes, so finding them in the description would mean that it prints the
  // key.
  EXPECT_EQ(stash->description().find("0B"), std::string::npos);
  env.advance(400);
  EXPECT_EQ(stash->oobKey(), std::nullopt);
}

TEST_F(OOBStashTest, AStashGoneBeforeItsTimerLeavesNothingToFire) {
  stash->storeOOBKeyWithTimeout(keyA);
  // The pending timer must neither keep the stash alive nor touch it after it is gone.
  stash.reset();
  env.advance(301);
}

}  // namespace
