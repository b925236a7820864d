#include "platform/runtime/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

Value roundTrip(const Value& v) {
  Value out;
  std::string reason;
  EXPECT_TRUE(decodeValueJSON(encodeValueJSON(v), out, reason)) << reason;
  return out;
}

TEST(ValueJSON, EveryTypeSurvivesARoundTripWithItsWidth) {
  const Value::Dictionary nested{{Value("k"), Value(Value::Array{Value(int8_t{-3}), Value()})}};
  const std::vector<Value> cases = {
      Value(), Value(true), Value(false),
      Value(int8_t{-128}), Value(int16_t{-32768}), Value(int32_t{INT32_MIN}),
      Value(int64_t{INT64_MIN}), Value(uint8_t{255}), Value(uint16_t{65535}),
      Value(uint32_t{UINT32_MAX}), Value(uint64_t{UINT64_MAX}),
      Value(1.5f), Value(0.1), Value(-0.0), Value(std::numeric_limits<double>::infinity()),
      Value("plain"), Value(std::string("bad \xff\xfe utf-8")), Value(std::string("nul\0in", 6)),
      Value(Data{0, 1, 0xfe, 0xff}), Value(Data{}), Value(Date(12345.678)),
      Value(*UUID::fromString("6F2A1C1E-0B8D-4C4B-9A57-1D2E3F405162")),
      Value(Error::make("dom", 7, {{Value("a"), Value(1)}})),
      Value(Value::Array{Value(1), Value("x")}),
      Value(Value::Set{Value(1), Value(2)}),
      Value(Value::Dictionary{{Value(1), Value("int key")},
                              {Value("n"), Value(nested)}}),
  };
  for (const Value& v : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&v - std::data(cases)));
    Value back = roundTrip(v);
    EXPECT_EQ(back.type(), v.type()) << v.description();
    EXPECT_EQ(back, v) << v.description();
  }
  EXPECT_TRUE(std::isnan(*roundTrip(Value(std::nan(""))).asDouble()));
}

TEST(ValueJSON, EncodingIsDeterministic) {
  Value::Dictionary a{{Value("b"), Value(2)}, {Value("a"), Value(1)}};
  EXPECT_EQ(encodeValueJSON(Value(a)), encodeValueJSON(Value(a)));
}

// The direct codec and the document-tree one must agree byte for byte on encoding and
// on every decoding result, whichever form the text takes.
TEST(ValueJSON, DirectCodecAgreesWithTheDocumentTreeCodec) {
  const Value::Dictionary nested{{Value("k"), Value(Value::Array{Value(int8_t{-3}), Value()})}};
  const std::vector<Value> values = {
      Value(), Value(false), Value(int8_t{-128}), Value(int64_t{INT64_MIN}), Value(uint64_t{UINT64_MAX}),
      Value(1.5f), Value(0.1), Value(-0.0), Value(1e300), Value(5e-324), Value(123456789.0),
      Value(std::numeric_limits<double>::infinity()), Value(std::nan("")), Value(Date(-1.25)),
      Value("quote \" slash \\ controls \b\f\n\r\t \x01\x1f del \x7f"),
      Value("\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"), Value(std::string("bad \xff utf-8")),
      Value(Data{0, 0xab}), Value(*UUID::fromString("6F2A1C1E-0B8D-4C4B-9A57-1D2E3F405162")),
      Value(Error::make("dom", -7, {{Value("a"), Value(1)}})),
      Value(Value::Set{Value(1), Value("x")}),
      Value(Value::Dictionary{{Value(1), Value("int key")}, {Value("n"), Value(nested)}}),
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.description());
    EXPECT_EQ(encodeValueJSON(v), value_json_detail::encodeWithTree(v));
  }
  const char* texts[] = {
      R"({"t":"i32","v":-5})", R"( { "t" : "u8" , "v" : 7 } )", R"({"v":7,"t":"u8"})",
      R"({"t":"i8","v":-0})", R"({"t":"i16","v":32768})", R"({"t":"i64","v":-9223372036854775809})",
      R"({"t":"u64","v":1e3})", R"({"t":"f64","v":3})", R"({"t":"f64","v":-2})", R"({"t":"f32","v":1e-50})",
      R"({"t":"f64","v":01})", R"({"t":"f64","v":1.})", R"({"t":"f64","v":"inf"})",
      R"({"t":"str","v":"\u00e9\ud83d\ude00\/"})", R"({"t":"str","v":"\ud83d"})", R"({"t":"str","v":"a\qb"})",
      "{\"t\":\"str\",\"v\":\"tab\there\"}", "{\"t\":\"str\",\"v\":\"\xff\"}",
      R"({"t":"data","v":"ABcd"})", R"({"t":"strx","v":"ff00"})", R"({"t":"uuid","v":"6f2a1c1e-0b8d-4c4b-9a57-1d2e3f405162"})",
      R"({"t":"set","v":[{"t":"i8","v":1},{"t":"i8","v":1}]})",
      R"({"t":"dict","v":[[{"t":"i8","v":1},{"t":"null"}],[{"t":"i8","v":1},{"t":"bool","v":true}]]})",
      R"({"t":"array","v":[]})", R"({"t":"array","v":[{"t":"null"},]})", R"({"t":"null","v":1})",
      R"({"t":"null"} x)", R"({"t":"bool","v":true,"x":1})", R"({"t":"bool","v":true})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Value direct(7), tree(7);
    std::string reason, treeReason;
    const bool ok = decodeValueJSON(text, direct, reason);
    EXPECT_EQ(ok, value_json_detail::decodeWithTree(text, tree, treeReason));
    EXPECT_EQ(direct.type(), tree.type());
    EXPECT_EQ(direct, tree);
    EXPECT_EQ(reason, treeReason);
  }
}

TEST(ValueJSON, MalformedInputIsRefusedWithAReason) {
  const char* cases[] = {
      "", "{", "[]", "42", R"({"v":1})", R"({"t":"i8","v":300})", R"({"t":"u8","v":-1})",
      R"({"t":"i64","v":1.5})", R"({"t":"u64","v":18446744073709551616})",
      R"({"t":"data","v":"abc"})", R"({"t":"data","v":"zz"})", R"({"t":"uuid","v":"nope"})",
      R"({"t":"dict","v":[[{"t":"null"}]]})", R"({"t":"array","v":{}})", R"({"t":"what","v":1})",
      R"({"t":"error","v":{"domain":"d","code":1,"userInfo":{"t":"i8","v":1}}})",
      R"({"t":"bool"})", R"({"t":"f64","v":"NaN?"})",
  };
  for (const char* text : cases) {
    Value out(7);
    std::string reason;
    EXPECT_FALSE(decodeValueJSON(text, out, reason)) << text;
    EXPECT_FALSE(reason.empty()) << text;
    EXPECT_EQ(out, Value(7)) << "output untouched for " << text;
  }
}

TEST(ValueJSON, DeepNestingIsRefusedNotOverflowed) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += R"({"t":"array","v":[)";
  text += R"({"t":"null"})";
  for (int i = 0; i < 5000; ++i) text += "]}";
  Value out;
  std::string reason;
  EXPECT_FALSE(decodeValueJSON(text, out, reason));
}

}  // namespace
}  // namespace platform
