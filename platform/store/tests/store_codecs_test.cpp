/*
 * Checks the store's text codecs against literal inputs: JSON decoding, encoding and key paths,
 * URL splitting, ISO 8601 date-times, and the radio station built from a decoded lockup. The tests
 * share no fixture or state. Tables of text inputs run in loops, with SCOPED_TRACE naming the
 * input at fault.
 */
#include <gtest/gtest.h>

#include "platform/store/catalog.h"
#include "platform/store/json.h"
#include "platform/store/url.h"

using platform::Value;
using namespace platform::store;

TEST(StoreJSON, DecodesTheStoreShapesAndRejectsTheRest) {
  // The big number is 2^64 - 1, beyond a signed 64-bit integer, so it must come back as UInt64 and
  // be written again without losing digits.
  auto v = decodeJSON(R"({"a": [1, -2, 2.5, "x", true, null], "big": 18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->get("a")->asArray()->at(1).asInt64(), -2);
  EXPECT_EQ(v->get("big")->type(), Value::Type::UInt64);
  EXPECT_EQ(*encodeJSON(*v), R"({"a":[1,-2,2.5,"x",true,null],"big":18446744073709551615})");
  // Two entries are not malformed by grammar: 1e999 overflows a double, and the byte 0xff cannot
  // occur in UTF-8.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1e999", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    platform::ErrorRef error;
    EXPECT_FALSE(decodeJSON(bad, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kJSONErrorDomain, kJSONErrorMalformed));
  }
  // Nesting depth is bounded: 300 arrays are refused and 150 accepted. Brackets balance in both
  // texts, so depth alone decides.
  std::string deep(300, '[');
  EXPECT_FALSE(decodeJSON(deep + std::string(300, ']')));
  std::string fine(150, '[');
  EXPECT_TRUE(decodeJSON(fine + std::string(150, ']')));
}

TEST(StoreJSON, ValuesJSONCannotHoldAreRefused) {
  for (const Value& v : {Value(platform::Date(1)), Value(platform::Data{1}), Value(Value::Set{Value(1)}),
                         Value(Value::Dictionary{{Value(1), Value(2)}}), Value(std::numeric_limits<double>::infinity())}) {
    platform::ErrorRef error;
    // The array around the value shows that the check reaches nested values, not just the root.
    EXPECT_FALSE(encodeJSON(Value(Value::Array{v}), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kJSONErrorInvalidValue);
  }
}

TEST(StoreJSON, KeyPathsThroughDictionariesAndLists) {
  auto v = *decodeJSON(R"({"a": {"b": [{"c": 1}, {"d": 2}, {"c": 3}]}})");
  // A list on the path is mapped over: {"d": 2} has no c and is skipped, which leaves [1, 3].
  EXPECT_EQ(*valueForKeyPath(v, "a.b.c"), Value(Value::Array{Value(int64_t{1}), Value(int64_t{3})}));
  EXPECT_FALSE(valueForKeyPath(v, "a.x"));
  EXPECT_FALSE(valueForKeyPath(Value("text"), "a"));
}

TEST(StoreURL, ComponentsWithoutABase) {
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    const char* last;  // nullptr: no last component
  };
  for (const Case& c : {Case{"radio://now-playing/7", true, "radio", "now-playing", "7"},
                        Case{"RADIO://Top-Level", true, "radio", "top-level", nullptr},
                        Case{"radio://now-playing/", true, "radio", "now-playing", nullptr},
                        Case{"https://u@store.test:443/a//b/?q=1#f", true, "https", "store.test", "b"},
                        Case{"no scheme", false, "", "", nullptr}, Case{"://x", false, "", "", nullptr},
                        Case{"radio://a b", false, "", "", nullptr}}) {
    SCOPED_TRACE(c.text);
    auto u = URLComponents::parse(c.text);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    // c.last may be nullptr, which must not be turned into a std::string, so that case is compared
    // with nullopt.
    EXPECT_EQ(u->lastPathComponent(), c.last ? std::optional<std::string>(c.last) : std::nullopt);
  }
}

TEST(StoreCatalog, ISO8601DateTimes) {
  EXPECT_EQ(parseISO8601DateTime("2001-01-01T00:00:00Z"), platform::Date(0));
  // 01:00:00.5 at offset +01:00 is 00:00:00.5 in UTC, half a second after Date(0).
  EXPECT_EQ(parseISO8601DateTime("2001-01-01T01:00:00.5+01:00"), platform::Date(0.5));
  for (const char* bad : {"", "2001-01-01", "2001-01-01T00:00:00", "2001-13-01T00:00:00Z", "2001-01-01T00:00:00Zjunk",
                          "2001-01-01T00:00:00+0100"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseISO8601DateTime(bad));
  }
}

TEST(StoreCatalog, StationFromALockup) {
  auto lockup = *decodeJSON(R"({"id": 12, "name": "N", "radioId": "ra.1", "artwork": {"url": "t"}})");
  auto s = buildRadioStation(&lockup);
  EXPECT_EQ(s->name(), "N");
  // The lockup holds the number 12, but the identifier is text.
  EXPECT_EQ(s->identifiers().contentItemID, "12");
  EXPECT_EQ(s->artworkCatalog()->cropStyle, kSpecificRectangleCropStyle);
  // A null lockup still gives a station, with an empty name and no artwork catalog.
  EXPECT_EQ(buildRadioStation(nullptr)->name(), "");
  EXPECT_FALSE(buildRadioStation(nullptr)->artworkCatalog());
}
