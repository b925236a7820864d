/*
 * Checks the decoding of an advertised name made of five characters of name followed by three that
 * each stand for a number from 0 to 61, their position in the alphabet. The first test takes
 * single digits, the others whole payloads that depend on them. Log capture separates input that
 * is rejected silently from input that is also logged.
 */
#include "daemon/bluetooth/VKAdvertisingInfo.h"

#include <gtest/gtest.h>

#include "platform/testing/log_capture.h"

namespace {

using platform::Value;

TEST(VKAdvertisingDigitValueTest, AlphabetPositionsAndEverythingElse) {
  platform::testing::LogCapture logs;
  EXPECT_EQ(VKAdvertisingDigitValue(VKAdvertisingAlphabet.substr(0, 1)), 0);
  EXPECT_EQ(VKAdvertisingDigitValue(VKAdvertisingAlphabet.substr(1, 1)), 1);
  EXPECT_EQ(VKAdvertisingDigitValue(VKAdvertisingAlphabet.substr(61, 1)), 61);
  EXPECT_EQ(VKAdvertisingAlphabet.size(), 62u);
  EXPECT_EQ(logs.count("Tried to get rep"), 0u);

  // One character outside the alphabet: invalid, not logged.
  for (std::string_view c : {std::string_view("-"), std::string_view(" "), std::string_view("\xc3\xa9"),
                             std::string_view("\0", 1)}) {
    // The accented letter is two bytes but one character, so it belongs here. The NUL is given
    // with its length, as a plain literal would stop at it and become the empty string.
    EXPECT_EQ(VKAdvertisingDigitValue(c), VKAdvertisingDigitInvalid);
  }
  EXPECT_EQ(logs.count("Tried to get rep of string rather than string-character"), 0u);
  // Any other length: invalid and logged.
  for (std::string_view s : {std::string_view(""), std::string_view("ab"), std::string_view("\xff")}) {
    // The lone 0xff byte is not valid UTF-8, so it does not count as one character and is logged
    // like the strings of length 0 and 2.
    EXPECT_EQ(VKAdvertisingDigitValue(s), VKAdvertisingDigitInvalid);
  }
  EXPECT_EQ(logs.count("Tried to get rep of string rather than string-character"), 3u);
}

TEST(VKAdvertisingInfoTest, DecodesTheThreeNumbersAfterTheNamePart) {
  // Three different digits, 1, 61 and 0, so that mixing up "v", "m" and "s" would show.
  std::string name = "Wobb1";
  name += VKAdvertisingAlphabet[1];
  name += VKAdvertisingAlphabet[61];
  name += VKAdvertisingAlphabet[0];
  auto info = VKAdvertisingInfoFromPayload(name);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size(), 4u);
  EXPECT_EQ(info->at(Value("n")), Value("Wobb1"));
  EXPECT_EQ(VKAdvertisingInfoInteger(info, "v"), 1);
  EXPECT_EQ(VKAdvertisingInfoInteger(info, "m"), 61);
  EXPECT_EQ(VKAdvertisingInfoInteger(info, "s"), 0);

  // The name part is counted in characters, not bytes.
  auto accented = VKAdvertisingInfoFromPayload("\xc3\xa9t\xc3\xa9s" "a234");
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->at(Value("n")), Value("\xc3\xa9t\xc3\xa9s" "a"));
  // The name part is five characters in seven bytes; the "2" right after it is the first number.
  EXPECT_EQ(VKAdvertisingInfoInteger(accented, "v"), 2);
}

TEST(VKAdvertisingInfoTest, RejectsWrongLengthsAndCharactersOutsideTheAlphabet) {
  struct Case {
    std::string payload;
    const char* logged;
  };
  // "ABCDE1!3" has the right length, but "!" is no digit, so the log shows 2147483647 in its place
  // between 1 and 3.
  const Case cases[] = {
      {"ABCDE12", "Invalid Advertising Payload ABCDE12"},
      {"ABCDE1234", "Invalid Advertising Payload ABCDE1234"},
      {"", "Invalid Advertising Payload "},
      {"ABCDE1!3", "Invalid Advertising Payload ABCDE1!3 - ABCDE 1 2147483647 3"},
      {"ABCDE12\xc3\xa9", "Invalid Advertising Payload"},
      {"ABCDE12\xff", "Invalid Advertising Payload"},           // not UTF-8
      {"ABCD\xc0\xaf" "123", "Invalid Advertising Payload"},    // overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    platform::testing::LogCapture logs;
    EXPECT_FALSE(VKAdvertisingInfoFromPayload(c.payload));
    EXPECT_EQ(logs.count("Invalid Advertising Payload"), 1u);
    EXPECT_TRUE(logs.contains(c.logged));
    // Absent info reads as 0, the same as a real digit 0.
    EXPECT_EQ(VKAdvertisingInfoInteger(std::nullopt, "v"), 0);
  }
}

}  // namespace
