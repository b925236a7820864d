/*
 * Checks that parsing a 64-bit integer takes a complete decimal string with an optional minus
 * sign, and yields no value for partial or padded ones.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/runtime/number_text.h"

TEST(NumberTextTest, OnlyAWholeDecimalIntegerInRange) {
  // 9223372036854775807 is the largest int64_t; one more must be refused, not wrapped or clamped.
  const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"316", 316},
      {"-7", -7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+12", std::nullopt},
      {"1.5", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::parseInt64(c.text), c.value);
  }
}
