/*
 * A table of show lists is run against one fixed instant to pin which upcoming show a live station
 * reports as current, including both edges of a show and overlapping shows.
 */
#include <gtest/gtest.h>

#include "apps/radio/VKRadioModels.h"
#include "platform/testing/task_environment.h"

namespace {

VKModelRadioLiveShowRef show(std::string title, double start, double end) {
  auto s = std::make_shared<VKModelRadioLiveShow>();
  s->title = std::move(title);
  s->startTime = platform::Date(start);
  s->endTime = platform::Date(end);
  return s;
}

TEST(VKModelRadioLiveStation, CurrentShowIsStrictlyInsideAndFirstInListOrder) {
  platform::testing::TaskEnvironment env;
  // Read once, so that a show built to start or end at now touches exactly the instant currentShow
  // compares with.
  const double now = platform::Date::now().timeIntervalSinceReferenceDate();
  struct Case {
    const char* name;
    std::vector<VKModelRadioLiveShowRef> shows;
    const char* expected;
  };
  // Both bounds are exclusive. In the overlapping case both shows contain now, and the earlier
  // list entry wins although the second one started later.
  std::vector<Case> cases{
      {"starts exactly now", {show("a", now, now + 10)}, nullptr},
      {"ends exactly now", {show("a", now - 10, now)}, nullptr},
      {"inside", {show("past", now - 20, now - 10), show("on", now - 1, now + 1)}, "on"},
      {"overlapping", {show("first", now - 5, now + 5), show("second", now - 1, now + 1)}, "first"},
      {"none", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VKModelRadioLiveStation station;
    station.setUpcomingShows(c.shows);
    auto current = station.currentShow();
    if (c.expected) {
      ASSERT_TRUE(current);
      EXPECT_EQ(current->title, c.expected);
    } else {
      EXPECT_FALSE(current);
    }
  }
}

}  // namespace
