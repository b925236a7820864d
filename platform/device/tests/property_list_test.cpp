/*
 * Feeds XML text to the property-list reader and checks the values or errors that come out. One
 * document covers the supported elements together, the broken inputs in a table must fail with the
 * malformed error, and a missing file must give the file layer's error. The plist helper adds the
 * XML header and root element, so most cases give only the body.
 */
#include <gtest/gtest.h>

#include "platform/device/property_list.h"
#include "platform/files/files.h"

namespace platform::device {
namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
}

TEST(PropertyListTest, ReadsEveryKind) {
  ErrorRef error;
  auto v = propertyListFromXML(
      plist("<dict><key>s</key><string>a &amp; b</string><key>i</key><integer>-7</integer>"
            "<key>r</key><real>1.5</real><key>t</key><true/><key>f</key><false/>"
            "<key>d</key><date>2001-01-01T00:01:00Z</date><key>b</key><data>AQID</data>"
            "<key>a</key><array><string>x</string><integer>2</integer></array></dict>"),
      &error);
  ASSERT_TRUE(v) << error->description();
  // Date(60) is one minute after the start of 2001, from which Date counts, and AQID is base64 for
  // the bytes 1, 2, 3.
  EXPECT_EQ(*v, Value(Value::Dictionary{
                    {Value("s"), Value("a & b")},
                    {Value("i"), Value(int64_t{-7})},
                    {Value("r"), Value(1.5)},
                    {Value("t"), Value(true)},
                    {Value("f"), Value(false)},
                    {Value("d"), Value(Date(60))},
                    {Value("b"), Value(Data{1, 2, 3})},
                    {Value("a"), Value(Value::Array{Value("x"), Value(int64_t{2})})},
                }));
}

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<array>";
  for (int i = 0; i < depth; ++i) s += "</array>";
  return s;
}

TEST(PropertyListTest, MalformedInputIsAnErrorNeverACrash) {
  // The long integer exceeds the 64-bit limit of 9223372036854775807, and 200 arrays pass the
  // depth limit of 64, so the reader stops at the one at depth 65.
  const std::string cases[] = {
      "",
      "not xml",
      "<plist>",
      plist(""),
      "<other><string>x</string></other>",
      plist("<dict><key>k</key></dict>"),
      plist("<dict><string>v</string></dict>"),
      plist("<integer>12x</integer>"),
      plist("<integer>99999999999999999999</integer>"),
      plist("<date>yesterday</date>"),
      plist("<data>!!</data>"),
      plist("<unknown/>"),
      plist(nested(200)),
  };
  for (const auto& c : cases) {
    // plist() puts 59 characters in front, so 80 leaves 21 of the body to tell the cases apart.
    SCOPED_TRACE(c.substr(0, 80));
    // Declared inside the loop, so an error left by one case can't satisfy the next.
    ErrorRef error;
    EXPECT_FALSE(propertyListFromXML(c, &error).has_value());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(PropertyListError::kDomain, PropertyListError::kMalformed));
  }
}

TEST(PropertyListTest, MissingFileGivesTheFileError) {
  ErrorRef error;
  EXPECT_FALSE(readPropertyListFile("/nonexistent/dir/x.plist", &error));
  EXPECT_TRUE(files::isNoSuchFileError(error));
}

}  // namespace
}  // namespace platform::device
