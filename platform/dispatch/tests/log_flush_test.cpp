// Held log lines leave when the process's dispatch work runs dry, not at each block.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/log/batching.h"
#include "platform/log/log.h"
#include "platform/testing/task_environment.h"
#include "platform/time/clock.h"

namespace platform {
namespace {

class LogFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setStandardErrorLogging(true, LogLevel::Default);
    // The callback captures the fixture, so TearDown has to replace it before the written lines
    // are destroyed.
    setStandardErrorLogOutput([this](std::string_view line) { written.emplace_back(line); });
    setStandardErrorBatching(true);
  }
  void TearDown() override {
    setStandardErrorBatching(false);
    setStandardErrorLogOutput({});
  }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  size_t writtenWith(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : written) n += line.find(text) != std::string::npos;
    return n;
  }

  testing::TaskEnvironment env;
  LogRef log_ = Log::create("com.orvix.test", "flush");
  std::vector<std::string> written;
};

TEST_F(LogFlushTest, AChainOfBlocksIsWrittenWhenTheLastEnds) {
  auto first = DispatchQueue::create("first");
  auto second = DispatchQueue::create("second");
  // A value the test cannot reach by itself, so the later check for 0 also proves that the last
  // block ran.
  size_t writtenWhenLastRan = 99;
  first->async([&] {
    log_->logDefault("step 1");
    second->async([&] {
      log_->logDefault("step 2");
      first->async([&] {
        log_->logDefault("step 3");
        writtenWhenLastRan = written.size();
      });
    });
  });
  env.runUntilIdle();
  // All three lines were still held while the last block ran, and they came out once the chain had
  // ended.
  EXPECT_EQ(writtenWhenLastRan, 0u);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(writtenWith("step 3"), 1u);
}

TEST_F(LogFlushTest, ABlockWaitingOnAnotherLetsTheLinesBeforeItOut) {
  auto queue = DispatchQueue::create("waiter");
  auto semaphore = DispatchSemaphore::create(0);
  size_t writtenAfterWait = 99;
  queue->async([&] {
    log_->logDefault("before the wait");
    // Nothing signals this semaphore, so the wait ends by its one-second timeout.
    semaphore->wait(Clock::kNanosPerSecond);
    writtenAfterWait = writtenWith("before the wait");
  });
  env.runUntilIdle();
  // runUntilIdle() brings the block as far as its wait; this moves virtual time to the deadline,
  // and the block then counts what was written meanwhile.
  env.advance(1.0);
  EXPECT_EQ(writtenAfterWait, 1u);
}

}  // namespace
}  // namespace platform
