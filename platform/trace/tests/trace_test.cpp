/*
 * Checks how trace events are routed to recorders and what a recorder keeps. The tests nest and
 * swap recorders, emit events through the free record() function and read them back, and one fills
 * a small recorder directly. The installed recorder is process-wide state, so the tests that
 * install one end by checking that none is left.
 */
#include <gtest/gtest.h>

#include "platform/testing/task_environment.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"

namespace trace = platform::trace;
using platform::Value;

namespace {

TEST(TraceTest, EventsReachOnlyTheInstalledRecorderInOrderWithTheirTime) {
  platform::testing::TaskEnvironment env;
  trace::record("before");  // no recorder: nothing kept anywhere
  {
    trace::ScopedRecorder outer;
    trace::record("a", {{Value("n"), Value(int32_t{1})}});
    // Virtual time stands still unless advanced, so the two "a" events lie exactly two seconds
    // apart.
    env.advance(2);
    {
      trace::ScopedRecorder inner;
      trace::record("b");
      EXPECT_EQ(inner->count("b"), 1u);
    }
    trace::record("a", {{Value("n"), Value(int32_t{2})}});
    const auto events = outer->events();
    ASSERT_EQ(events.size(), 2u);  // "b" went to the inner recorder only
    EXPECT_EQ(events[0].fields.at(Value("n")), Value(int32_t{1}));
    EXPECT_EQ(events[1].fields.at(Value("n")), Value(int32_t{2}));
    EXPECT_EQ(events[1].monotonicNanos - events[0].monotonicNanos, 2 * platform::Clock::kNanosPerSecond);
    EXPECT_EQ(outer->eventsNamed("a").size(), 2u);
  }
  EXPECT_EQ(trace::installed(), nullptr);
}

TEST(TraceTest, AnInstalledRecorderOutlivesAScopedOneAndLeavesWhenUninstalled) {
  auto installed = std::make_shared<trace::Recorder>();
  EXPECT_EQ(trace::install(installed), nullptr);
  EXPECT_EQ(trace::install(installed), installed);  // installing it again keeps it in force
  trace::record("a");
  {
    trace::ScopedRecorder scoped;
    trace::record("b");
    EXPECT_EQ(scoped->count("b"), 1u);
  }
  trace::record("c");
  EXPECT_EQ(installed->count("a"), 1u);
  EXPECT_EQ(installed->count("b"), 0u);
  EXPECT_EQ(installed->count("c"), 1u);
  EXPECT_EQ(trace::install(nullptr), installed);
  trace::record("d");
  // The test still holds the recorder, so it can check that "d" no longer reached it.
  EXPECT_EQ(installed->count("d"), 0u);
  EXPECT_EQ(trace::installed(), nullptr);
  {
    trace::ScopedRecorder scoped;  // with nothing installed, a scoped recorder still records
    trace::record("e");
    EXPECT_EQ(scoped->count("e"), 1u);
  }
  EXPECT_EQ(trace::installed(), nullptr);
}

TEST(TraceTest, AFullRecorderDropsTheOldestAndCountsThem) {
  trace::Recorder recorder(3);
  // Events 0 to 4 go into room for three: 3 pushes out 0 and 4 pushes out 1, leaving 2, 3 and 4
  // with two dropped.
  for (int32_t i = 0; i < 5; ++i) recorder.record("e", {{Value("i"), Value(i)}});
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.front().fields.at(Value("i")), Value(int32_t{2}));
  EXPECT_EQ(recorder.droppedCount(), 2u);
  recorder.clear();
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(recorder.droppedCount(), 0u);
}

}  // namespace
