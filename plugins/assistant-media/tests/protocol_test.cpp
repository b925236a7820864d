/*
 * Checks how library items and radio stations are written as URLs and read back: persistent ids,
 * binary universal identifiers, the content origin told by the host, and the leniency of number
 * reading against the strictness of URL and data parsing. The functions under test take plain
 * values and need no simulated services or shared fixture, so the tests do not depend on each
 * other.
 */
#include "plugins/assistant-media/QDAssistantProtocol.h"

#include <gtest/gtest.h>

#include "platform/medialibrary/medialibrary.h"

namespace ml = platform::medialibrary;
using platform::Value;

namespace {

// Holds the persistent id and no other property, which is all the identifier functions need here.
ml::MediaItemRef itemWithID(uint64_t pid) {
  return std::make_shared<ml::MediaItem>(Value::Dictionary{{Value(ml::property::kPersistentID), Value(pid)}});
}

TEST(IdentifierURLTest, LocalAndRadioIdentifiers) {
  EXPECT_EQ(QDAssistantProtocolCreateLocalEntityIdentifier(itemWithID(42)).absoluteString(),
            "x-tolpmeditem://device/42");
  // Ids are unsigned but written as signed numbers, so the largest one becomes -1. Reading gives
  // -1 back, and the cast restores the full value.
  const auto all = QDAssistantProtocolCreateLocalEntityIdentifier(itemWithID(UINT64_MAX));
  EXPECT_EQ(all.escapedPath(), "/-1");
  EXPECT_EQ(static_cast<uint64_t>(QDAssistantIdentifierNumber(all)), UINT64_MAX);
  EXPECT_EQ(QDAssistantProtocolCreateRadioTrackIdentifier(7).absoluteString(), "x-tolpradiotrack://device/7");
  EXPECT_EQ(QDAssistantProtocolCreateRadioStationIdentifier(7).absoluteString(), "x-tolpradiotrack://device/7");
  EXPECT_EQ(QDAssistantProtocolCreateRadioStationIdentifier(-5).absoluteString(), "x-tolpradiotrack://device/-5");
}

TEST(IdentifierURLTest, UniversalDataIsEscapedTwiceAndReadsBack) {
  // These two bytes are chosen because their Base64 form, "+/8=", contains a slash. Encoding turns
  // it into "+%2F8=", and building the URL escapes the percent sign again to "%252F", so the slash
  // cannot split the path.
  const platform::Data data{0xFB, 0xFF};
  EXPECT_EQ(QDAssistantEncodeURLData(data), "+%2F8=");
  const auto url = QDURL::fromComponents(QDAssistantProtocolItemURLScheme, QDAssistantProtocolUniversalURLHost,
                                         "/" + QDAssistantEncodeURLData(data));
  EXPECT_EQ(url.escapedPath(), "/+%252F8=");
  EXPECT_EQ(url.absoluteString(), "x-tolpmeditem://pluvera/+%252F8=");
  const auto parsed = QDURL::parse(url.absoluteString());
  ASSERT_TRUE(parsed);
  // Taking the last component removes one layer of escaping; decoding the data removes the other.
  EXPECT_EQ(parsed->lastPathComponent(), "+%2F8=");
  EXPECT_EQ(QDAssistantDecodeURLData(parsed->lastPathComponent()), data);

  // Strict decoding: white space, a bad length or a bad escape give no data.
  for (const char* bad : {"+%2F8 =", "+/8", "%zz", "+/8=\n", "a=bc"}) {
    EXPECT_FALSE(QDAssistantDecodeURLData(bad)) << bad;
  }
  // The escaped space becomes a real one in the component, and the strict decoder then refuses it.
  const auto spaced = QDURL::fromComponents("x-tolpmeditem", "pluvera", "/ab%20cd");
  EXPECT_FALSE(QDAssistantDecodeURLData(spaced.lastPathComponent()));

  // The universal identifier of a library item round-trips through its URL.
  const auto item = itemWithID(77);
  const auto universal = QDAssistantProtocolCreateUniversalEntityIdentifier(item);
  ASSERT_TRUE(universal);
  const auto bytes = QDAssistantDecodeURLData(QDURL::parse(universal->absoluteString())->lastPathComponent());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(ml::UniversalIdentifier::fromData(*bytes)->persistentID(), 77u);
}

// The host is compared with case, so "Device" has origin 0 although "device" has 1. A port is not
// part of the host, and an unknown or absent host, like an absent URL, gives 0.
TEST(IdentifierURLTest, ContentOriginsByExactHost) {
  const struct {
    const char* url;
    int64_t origin;
  } cases[] = {
      {"x-tolpmeditem://device/1", 1},   {"x-tolpmeditem://pluvera/AA==", 2},
      {"x-tolpmeditem://store/5", 3},     {"x-tolpmeditem://Device/1", 0},
      {"x-tolpmeditem://library/1", 0},   {"x-tolpmeditem:/1", 0},
      {"x-tolpmeditem://store:80/5", 3},
  };
  for (const auto& c : cases) {
    const auto url = QDURL::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(QDAssistantProtocolContentOriginFromEntityIdentifier(*url), c.origin) << c.url;
  }
  EXPECT_EQ(QDAssistantProtocolContentOriginFromEntityIdentifier(std::optional<QDURL>()), 0);
}

// Leading spaces are skipped, reading ends at the first character that is no digit, and text
// without a number gives 0. Values out of range stop at the nearest limit: the largest unsigned id
// in decimal would read as INT64_MAX, so only its signed form survives a round trip.
TEST(IdentifierURLTest, NumbersReadAsTheLibraryReadsThem) {
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {
      {"42", 42}, {"  -17x", -17}, {"+8", 8}, {"abc", 0}, {"", 0},
      {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
      {"-9223372036854775808", INT64_MIN}, {"18446744073709551615", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(QDLongLongValue(c.text), c.value) << c.text;
  EXPECT_EQ(QDAssistantIdentifierNumber(*QDURL::parse("x-tolpmeditem://device/abc")), 0);
}

TEST(IdentifierURLTest, ParsingRejectsWhatIsNoURL) {
  for (const char* bad : {"", "://x", "1abc://x", "no scheme", "x-a://h/%g1", "x-a://h/\xC3\xA9", "x-a://h/%4"}) {
    EXPECT_FALSE(QDURL::parse(bad)) << bad;
  }
  const auto url = QDURL::parse("x-tolpplaylist://store/pl.x?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "x-tolpplaylist");
  EXPECT_EQ(url->host(), "store");
  EXPECT_EQ(url->lastPathComponent(), "pl.x");
  // Three edge cases: no path gives an empty component, a bare slash gives the slash itself, and a
  // slash at the end is ignored.
  EXPECT_EQ(QDURL::parse("x-a://h")->lastPathComponent(), "");
  EXPECT_EQ(QDURL::parse("x-a://h/")->lastPathComponent(), "/");
  EXPECT_EQ(QDURL::parse("x-a://h/a/b/")->lastPathComponent(), "b");
}

}  // namespace
