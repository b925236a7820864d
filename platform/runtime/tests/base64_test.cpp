/*
 * Checks that standard Base64 survives a round trip at each padding length and that malformed text
 * is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/base64.h"

TEST(Base64Test, StrictStandardDecoding) {
  for (const std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto encoded = platform::base64Encode(platform::dataFromString(text));
    EXPECT_EQ(platform::base64Decode(encoded), platform::dataFromString(text)) << encoded;
  }
  EXPECT_EQ(platform::base64Encode(platform::dataFromString("foobar")), "Zm9vYmFy");
  // Refused here are lengths that are not a multiple of four, whitespace, misplaced or surplus
  // padding, and data after padding.
  for (const char* bad : {"Zm9", "Zm9v\n", "Zm=v", "=m9v", "Zm9v====", "Zm 9", "Zg==Zg=="}) {
    EXPECT_FALSE(platform::base64Decode(bad)) << bad;
  }
}
