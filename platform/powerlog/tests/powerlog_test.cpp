#include "platform/powerlog/powerlog.h"

#include <gtest/gtest.h>

namespace platform::powerlog {
namespace {

TEST(PowerLogTest, RecordingLogSeesEventsWhileInstalledAndRestoresThePreviousOne) {
  PowerLog* before = &shared();
  {
    RecordingPowerLog outer;
    {
      RecordingPowerLog inner;
      shared().sendEvent(1, "Inner", {{Value("k"), Value(1)}});
      EXPECT_EQ(inner.events().size(), 1u);
    }
    shared().sendEvent(1, "Outer", {});
    ASSERT_EQ(outer.events().size(), 1u);
    EXPECT_EQ(outer.events()[0].name, "Outer");
  }
  EXPECT_EQ(&shared(), before);
}

}  // namespace
}  // namespace platform::powerlog
