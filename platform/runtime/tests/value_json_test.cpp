/*
 * Exercises the JSON codec for Value from several sides: encoding then decoding, the direct codec
 * against the tree-based one, refusal of bad text, and a streaming decoder that hands over the
 * records found at a path. The texts are objects with a type tag under t and a payload under v,
 * nested for containers. Where a refusal must leave the output alone, the output is seeded with 7
 * beforehand so that a change would show. Comparisons rest on Value's own equality, which is
 * strict about type and width.
 */
#include "platform/runtime/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

// A failed decode is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The caller still gets whatever out holds and goes on to compare it.
Value roundTrip(const Value& v) {
  Value out;
  std::string reason;
  EXPECT_TRUE(decodeValueJSON(encodeValueJSON(v), out, reason)) << reason;
  return out;
}

TEST(ValueJSON, EveryTypeSurvivesARoundTripWithItsWidth) {
  const Value::Dictionary nested{{Value("k"), Value(Value::Array{Value(int8_t{-3}), Value()})}};
  // The integer rows sit at the limits of their widths. The string with an embedded nul passes its
  // length, 6, because a constructor given only the pointer would stop at the nul and keep three
  // characters.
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
  // Looks at the double itself with isnan, since a NaN never equals itself under the plain
  // comparison of doubles.
  EXPECT_TRUE(std::isnan(*roundTrip(Value(std::nan(""))).asDouble()));
}

TEST(ValueJSON, EncodingIsDeterministic) {
  // The pairs are listed out of key order, and the dictionary is copied into two separate Values,
  // so equal content has to give equal text.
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
  // Accepted and refused texts are mixed and the table does not say which is which: both decoders
  // only have to give the same answer. Some sit just past a limit, such as 32768 for i16, whose
  // maximum is 32767, and -9223372036854775809, one below the lowest i64.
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
      // Escapes where the direct decoder reads the text in place: in a type, in hex digits.
      R"({"t":"i\u0038","v":1})", R"({"t":"data","v":"\u0061b"})", R"({"t":"data","v":"a\"b"})",
      R"({"t" :"i8","v":1})", R"({"t":"i8" ,"v":1})", R"({"t":"i8","v" :1})", R"({"t":"i8","v":1)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Both outputs start from the same value, so the comparisons below also hold the two decoders
    // to the same effect when they fail.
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
  // Among these are 18446744073709551616, which is 2^64 and one too many for u64, hex data with an
  // odd number of digits, and a dictionary entry that has a key but no value.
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

// Records at the path come as the tree decoder would give them, with the rest of the
// document around an empty dictionary; anything but string-keyed dictionaries there is
// refused, so the caller starts over with the whole tree.
TEST(ValueJSON, RecordsAtThePathComeStraightFromTheTextAsTheTreeHoldsThem) {
  const UUID a = *UUID::fromString("6F2A1C1E-0B8D-4C4B-9A57-1D2E3F405162");
  const UUID b = *UUID::fromString("00000000-0000-4000-8000-000000000001");
  // Places the records at body/devices with a sibling on both levels, format outside and n inside,
  // to show that the surroundings survive streaming.
  const auto document = [](Value records) {
    return Value(Value::Dictionary{{Value("format"), Value("f")},
                                   {Value("body"), Value(Value::Dictionary{{Value("devices"), std::move(records)},
                                                                           {Value("n"), Value(3)}})}});
  };
  // The inner devices key lies inside a record and so off the path body/devices; it must stay
  // ordinary record data. The text field holds a byte that is not valid UTF-8.
  const Value::Dictionary fields{{Value("flag"), Value(true)},
                                 {Value("nested"), Value(Value::Dictionary{{Value("devices"), Value(1)}})},
                                 {Value("text"), Value(std::string("bad \xff utf-8"))}};
  const Value records(Value::Dictionary{{Value(a), Value(fields)}, {Value(b), Value(Value::Dictionary{})}});
  const std::string encoded = encodeValueJSON(document(records));
  std::string spaced;
  // Adds a space after each colon and comma. The strings in this document contain neither, so only
  // the layout changes.
  for (char c : encoded) spaced += c == ':' || c == ',' ? std::string(1, c) + " " : std::string(1, c);
  // Written by hand because a Dictionary holds one value per key, so encoding one could not give j
  // twice. The hex 6b is the letter k. The repeated j carries 2 and then 3, and the streamed
  // record must settle on the same one as the tree.
  const std::string strxKey = R"({"t":"dict","v":[[{"t":"str","v":"body"},{"t":"dict","v":[[{"t":"str","v":"devices"},)"
                              R"({"t":"dict","v":[[{"t":"uuid","v":"6f2a1c1e-0b8d-4c4b-9a57-1d2e3f405162"},)"
                              R"({"t":"dict","v":[[{"t":"strx","v":"6b"},{"t":"i8","v":1}],[{"t":"str","v":"j"},)"
                              R"({"t":"i8","v":2}],[{"t":"str","v":"j"},{"t":"i8","v":3}]]}]]}]]}]]})";
  struct Case {
    const char* name;
    std::string text;
    // Whether decodeValueJSONStreaming should take the text; a row marked false can still be valid
    // for the full decoder, as the one keyed by a number shows.
    bool streams;
  };
  const Case cases[] = {
      {"as the encoder writes it", encoded, true},
      {"with spaces", spaced, true},
      {"a key written as hex, a repeated key", strxKey, true},
      {"a record keyed by a number",
       encodeValueJSON(document(Value(Value::Dictionary{{Value(a), Value(Value::Dictionary{{Value(1), Value(2)}})}}))),
       false},
      {"a record that is not a dictionary", encodeValueJSON(document(Value(Value::Dictionary{{Value(a), Value("x")}}))),
       false},
      {"cut short", encoded.substr(0, encoded.size() - 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value tree;
    std::string reason;
    // Not asserted yet, because the row that is cut short has no valid tree; the result matters
    // only once streaming has succeeded.
    const bool treeDecodes = decodeValueJSON(c.text, tree, reason);
    Value::Dictionary streamed;
    Value rest(7);
    const bool streams = decodeValueJSONStreaming(
        c.text, {"body", "devices"},
        [&](Value key, StringKeyedDictionary record) {
          // The record arrives with plain string keys, so they are wrapped in Values again to make
          // it comparable with the dictionary in the tree.
          Value::Dictionary asValues;
          for (auto& [name, item] : record) asValues.emplace(Value(name), std::move(item));
          streamed.emplace(std::move(key), Value(std::move(asValues)));
          return true;
        },
        rest);
    ASSERT_EQ(streams, c.streams);
    if (!streams) {
      EXPECT_EQ(rest, Value(7)) << "output untouched";
      continue;
    }
    ASSERT_TRUE(treeDecodes) << reason;
    const Value* devices = tree.get("body") ? tree.get("body")->get("devices") : nullptr;
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(Value(streamed), *devices);
    const Value* restDevices = rest.get("body") ? rest.get("body")->get("devices") : nullptr;
    ASSERT_NE(restDevices, nullptr);
    EXPECT_TRUE(restDevices->asDictionary()->empty());
    // Turns an absent key into a null Value. The handwritten text has neither format nor n, so
    // both sides read null there and still compare equal.
    const auto valueAt = [](const Value* v) { return v ? *v : Value(); };
    EXPECT_EQ(valueAt(rest.get("format")), valueAt(tree.get("format")));
    EXPECT_EQ(valueAt(rest.get("body")->get("n")), valueAt(tree.get("body")->get("n")));
  }

  // A refused record stops the decoding.
  Value rest;
  // The same text streams in full in the first row above, so the false result here comes from the
  // callback's answer.
  EXPECT_FALSE(decodeValueJSONStreaming(encoded, {"body", "devices"}, [](Value, StringKeyedDictionary) { return false; },
                                        rest));
}

TEST(ValueJSON, DeepNestingIsRefusedNotOverflowed) {
  std::string text;
  // Each round opens an object and an array, so the text nests 10000 JSON levels deep while its
  // brackets still balance. The decoder has to refuse it before the nesting can use up the stack.
  for (int i = 0; i < 5000; ++i) text += R"({"t":"array","v":[)";
  text += R"({"t":"null"})";
  for (int i = 0; i < 5000; ++i) text += "]}";
  Value out;
  std::string reason;
  EXPECT_FALSE(decodeValueJSON(text, out, reason));
}

}  // namespace
}  // namespace platform
