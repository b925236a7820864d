/*
 * Checks that UUID's generator, parser, formatter and hash agree with one another. Parsed values
 * are formatted again and compared with the upper-cased input, random ones go back through the
 * parser, and raw bytes are read to pin the bit layout.
 */
#include "platform/runtime/uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <unordered_set>

namespace platform {
namespace {

TEST(UUIDTest, RandomIsVersion4AndDistinct) {
  std::unordered_set<UUID> seen;
  for (int i = 0; i < 64; ++i) {
    UUID u = UUID::random();
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);
    // Eight digits, a dash, four digits and a dash fill indexes 0 to 13, so index 14 is the high
    // digit of byte 6, where the version sits.
    EXPECT_EQ(u.string()[14], '4');
    EXPECT_TRUE(seen.insert(u).second);
  }
}

TEST(UUIDTest, ParsesOnlyCanonicalForm) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The row starting 0123456-789AB has the full 36 characters, so the length test lets it through
  // and it fails where the dash at index 7 is read as a hex digit.
  const Case cases[] = {
      {"01234567-89AB-CDEF-0123-456789ABCDEF", true},
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"01234567-89AB-CDEF-0123-456789ABCDE", false},
      {"01234567-89AB-CDEF-0123-456789ABCDEF0", false},
      {"0123456-789AB-CDEF-0123-456789ABCDEF", false},
      {"01234567-89AB-CDEF-0123-456789ABCDEG", false},
      {"+1234567-89AB-CDEF-0123-456789ABCDEF", false},
      {"{1234567-89AB-CDEF-0123-456789ABCDE}", false},
      {"01234567-89AB-CDEF-0123 456789ABCDEF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    auto u = UUID::fromString(c.text);
    EXPECT_EQ(u.has_value(), c.valid) << c.text;
    if (u) {
      std::string upper(c.text);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(u->string(), upper);
    }
  }
}

TEST(UUIDTest, StringFormIsUpperCaseAndRoundTrips) {
  auto u = UUID::fromString("a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->string(), "A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90");
  EXPECT_EQ(u->bytes()[0], 0xa1);
  EXPECT_EQ(u->bytes()[15], 0x90);
  EXPECT_EQ(UUID::fromString(u->string()), u);
  UUID r = UUID::random();
  EXPECT_EQ(UUID::fromString(r.string()), r);
}

TEST(UUIDTest, NilAndHash) {
  EXPECT_TRUE(UUID().isNil());
  EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
  // The version and variant bits keep bytes 6 and 8 nonzero, so this cannot fail by chance.
  EXPECT_FALSE(UUID::random().isNil());
  UUID a = UUID::random();
  UUID b(a.bytes());
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<UUID>{}(a), std::hash<UUID>{}(b));
}

}  // namespace
}  // namespace platform
