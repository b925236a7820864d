#include "platform/prefs/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
