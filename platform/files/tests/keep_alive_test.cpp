/*
 * Checks that the process counts as busy exactly while at least one token is alive, first step by
 * step and then with tokens made and dropped on several threads. The set of holders is shared by
 * the whole process, so each test has to release its tokens before the next begins.
 */
#include "platform/files/keep_alive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(KeepAliveTransactionTest, LiveTokensKeepTheProcessBusy) {
  // A token left over from elsewhere would spoil the lists below, so the test stops here if there
  // is one.
  ASSERT_FALSE(KeepAliveTransaction::isBusy());
  auto a = KeepAliveTransaction::create("com.orvix.a");
  auto b = KeepAliveTransaction::create("com.orvix.b");
  auto again = KeepAliveTransaction::create("com.orvix.a");
  EXPECT_EQ(a->name(), "com.orvix.a");
  EXPECT_EQ(a->description(), "KeepAliveTransaction: com.orvix.a");
  // Holders are listed in order of creation, and a name held twice appears twice.
  EXPECT_THAT(KeepAliveTransaction::holders(), ElementsAre("com.orvix.a", "com.orvix.b", "com.orvix.a"));

  a.reset();
  // Dropping the first token removes its own entry and not the later one of the same name.
  EXPECT_THAT(KeepAliveTransaction::holders(), ElementsAre("com.orvix.b", "com.orvix.a"));
  EXPECT_TRUE(KeepAliveTransaction::isBusy());
  b.reset();
  again.reset();
  EXPECT_THAT(KeepAliveTransaction::holders(), IsEmpty());
  EXPECT_FALSE(KeepAliveTransaction::isBusy());
}

TEST(KeepAliveTransactionTest, TokensFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        auto token = KeepAliveTransaction::create("worker");
        // Other threads drop tokens at the same time, but this thread's own is enough to keep the
        // answer true.
        EXPECT_TRUE(KeepAliveTransaction::isBusy());
      }
    });
  }
  auto held = KeepAliveTransaction::create("held");
  for (auto& th : threads) th.join();
  EXPECT_THAT(KeepAliveTransaction::holders(), ElementsAre("held"));
}

}  // namespace
}  // namespace platform
