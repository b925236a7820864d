/*
 * Pins down how Value compares, converts, looks up keys and prints, largely through tables of
 * cases. A Value's type is part of its identity here, so the same number in two widths makes two
 * different keys. The numeric readers are looser: they convert between number types and clamp
 * instead of failing. Sets and dictionaries depend on the ordering tested here, which has to agree
 * with equality.
 */
#include "platform/runtime/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/runtime/error.h"

namespace platform {
namespace {

TEST(ValueTest, EqualityIsStrictAboutType) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // A null ErrorRef gives a null Value, hence the match with Value(). Errors are compared by
  // content, so two separately made ones can be equal. NaN equals NaN and 0.0 equals -0.0, which
  // differs in the first case from plain doubles.
  const Case cases[] = {
      {Value(int32_t{1}), Value(int32_t{1}), true},
      {Value(int32_t{1}), Value(int64_t{1}), false},
      {Value(int64_t{1}), Value(uint64_t{1}), false},
      {Value(true), Value(int32_t{1}), false},
      {Value(1.0f), Value(1.0), false},
      {Value(1.0), Value(int64_t{1}), false},
      {Value("1"), Value(int32_t{1}), false},
      {Value(), Value(nullptr), true},
      {Value(ErrorRef()), Value(), true},
      {Value(Value::Array{1, "a"}), Value(Value::Array{1, "a"}), true},
      {Value(Value::Array{1, "a"}), Value(Value::Array{"a", 1}), false},
      {Value(Value::Array{1}), Value(Value::Set{1}), false},
      {Value(Data{1, 2}), Value(Data{1, 2}), true},
      {Value(Date(5)), Value(Date(5)), true},
      {Value(Error::make("D", 1)), Value(Error::make("D", 1)), true},
      {Value(Error::make("D", 1)), Value(Error::make("D", 2)), false},
      {Value(std::nan("")), Value(std::nan("")), true},
      {Value(0.0), Value(-0.0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
    // Asked the other way round as well, to show that equality is symmetric.
    EXPECT_EQ(c.b == c.a, c.equal) << c.b.description() << " vs " << c.a.description();
    // Equality and ordering must agree, or sets and dictionary keys break.
    EXPECT_EQ(!(c.a < c.b) && !(c.b < c.a), c.equal) << c.a.description();
  }
}

TEST(ValueTest, OrdersByTypeThenValue) {
  EXPECT_LT(Value(), Value(false));
  EXPECT_LT(Value(true), Value(int8_t{-100}));
  // The type decides before the number does, so int32 100 sorts below int64 -100.
  EXPECT_LT(Value(int32_t{100}), Value(int64_t{-100}));
  EXPECT_LT(Value(int64_t{-5}), Value(int64_t{3}));
  EXPECT_LT(Value(uint64_t{std::numeric_limits<uint64_t>::max()}), Value(0.5f));
  EXPECT_LT(Value("abc"), Value("abd"));
  // Even an empty Data sorts after a string, because String comes before Data in the type order.
  EXPECT_LT(Value("z"), Value(Data{}));
  EXPECT_LT(Value(1.0), Value(std::nan("")));
  // When one array is a prefix of the other, the shorter one sorts first.
  EXPECT_LT(Value(Value::Array{1}), Value(Value::Array{1, 2}));

  // Five insertions leave four elements: int32 1, int64 1 and true differ in type, while the
  // second NaN equals the first and is dropped.
  Value::Set mixed{Value(int32_t{1}), Value(int64_t{1}), Value(true), Value(std::nan("")),
                   Value(std::nan(""))};
  EXPECT_EQ(mixed.size(), 4u);
}

TEST(ValueTest, DictionaryLookupByStringOrValueKey) {
  UUID id = UUID::random();
  // Mixes a string key with a UUID key; a lookup has to match the key's type as well as its
  // content.
  Value dict(Value::Dictionary{{"name", "watch"}, {id, int32_t{7}}});
  ASSERT_NE(dict.get("name"), nullptr);
  EXPECT_EQ(*dict.get("name"), Value("watch"));
  ASSERT_NE(dict.get(Value(id)), nullptr);
  EXPECT_EQ(*dict.get(Value(id)), Value(int32_t{7}));
  EXPECT_EQ(dict.get("missing"), nullptr);
  EXPECT_EQ(Value("not a dictionary").get("name"), nullptr);
}

TEST(ValueTest, NumericReadsClamp) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    Value v;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
    std::optional<bool> b;
  };
  // Out-of-range reads stop at the nearest limit: the largest uint64 reads as the largest int64,
  // and -1 reads as 0 unsigned. NaN reads as 0 and false. 2^63 is one past the int64 maximum but
  // fits uint64 exactly, so only the signed read clamps. Fractions are cut toward zero, so -1.9
  // gives -1. Text is not parsed, so "12" yields no number.
  const Case cases[] = {
      {Value(uint64_t{kUMax}), kMax, kUMax, true},
      {Value(int32_t{-1}), -1, 0, true},
      {Value(int8_t{0}), 0, 0, false},
      {Value(std::nan("")), 0, 0, false},
      {Value(std::numeric_limits<double>::infinity()), kMax, kUMax, true},
      {Value(-std::numeric_limits<double>::infinity()), kMin, 0, true},
      {Value(1e300), kMax, kUMax, true},
      {Value(-1e300), kMin, 0, true},
      {Value(9223372036854775808.0), kMax, 9223372036854775808ull, true},  // 2^63
      {Value(18446744073709551616.0), kMax, kUMax, true},                  // 2^64
      {Value(-1.9), -1, 0, true},
      {Value(2.9f), 2, 2, true},
      {Value(true), 1, 1, true},
      {Value(false), 0, 0, false},
      {Value("12"), std::nullopt, std::nullopt, std::nullopt},
      {Value(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(c.v.asInt64(), c.i64) << c.v.description();
    EXPECT_EQ(c.v.asUInt64(), c.u64) << c.v.description();
    EXPECT_EQ(c.v.asBool(), c.b) << c.v.description();
  }
  // 2^64-1 has no exact double; the conversion and the literal both round to 2^64, so they match.
  EXPECT_EQ(Value(uint64_t{kUMax}).asDouble(), 18446744073709551615.0);
  EXPECT_EQ(Value("1").asDouble(), std::nullopt);
}

TEST(ValueTest, TypedReadsAnswerOnlyTheirType) {
  Value s("text");
  EXPECT_NE(s.asString(), nullptr);
  EXPECT_EQ(s.asData(), nullptr);
  EXPECT_EQ(s.asArray(), nullptr);
  EXPECT_EQ(s.asDictionary(), nullptr);
  EXPECT_EQ(s.asUUID(), std::nullopt);
  EXPECT_EQ(s.asDate(), std::nullopt);
  EXPECT_EQ(s.asError(), nullptr);
  EXPECT_FALSE(s.isNumber());
  EXPECT_TRUE(Value(uint16_t{3}).isInteger());
  EXPECT_FALSE(Value(3.0).isInteger());
  EXPECT_TRUE(Value(3.0f).isNumber());
  // A bool reads as 0 or 1 through the numeric readers, yet it does not count as a number.
  EXPECT_FALSE(Value(true).isNumber());
}

TEST(ValueTest, IntegralConstructorsKeepWidthAndSignedness) {
  EXPECT_EQ(Value(int8_t{1}).type(), Value::Type::Int8);
  EXPECT_EQ(Value(short{1}).type(), Value::Type::Int16);
  EXPECT_EQ(Value(1).type(), Value::Type::Int32);
  // long and long long are distinct types that both land on Int64; for long this holds where it is
  // 64 bits wide.
  EXPECT_EQ(Value(1L).type(), Value::Type::Int64);
  EXPECT_EQ(Value(1LL).type(), Value::Type::Int64);
  EXPECT_EQ(Value(uint8_t{1}).type(), Value::Type::UInt8);
  EXPECT_EQ(Value(1u).type(), Value::Type::UInt32);
  EXPECT_EQ(Value(size_t{1}).type(), Value::Type::UInt64);
}

TEST(ValueTest, Description) {
  UUID id = *UUID::fromString("01234567-89ab-cdef-0123-456789abcdef");
  struct Case {
    Value v;
    const char* text;
  };
  // A string stays bare only if it is nonempty and made of plain characters; the date is quoted
  // because its text contains spaces. Containers print in sorted order, not insertion order, so
  // the set built from 2, 1 shows 1 first and the dictionary shows a before b.
  const Case cases[] = {
      {Value(), "<null>"},
      {Value(true), "1"},
      {Value(int32_t{-42}), "-42"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(0.1), "0.1"},
      {Value(2.5f), "2.5"},
      {Value("plain_word.1"), "plain_word.1"},
      {Value("two words"), "\"two words\""},
      {Value(""), "\"\""},
      {Value("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {Value(Data{0x0a, 0xff}), "<0aff>"},
      {Value(id), "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {Value(Date(0)), "\"2001-01-01 00:00:00 +0000\""},
      {Value(Value::Array{}), "()"},
      {Value(Value::Array{1, "a b"}), "( 1, \"a b\" )"},
      {Value(Value::Set{2, 1}), "{( 1, 2 )}"},
      {Value(Value::Dictionary{}), "{}"},
      {Value(Value::Dictionary{{"b", 2}, {"a", Value::Array{1}}}), "{ a = ( 1 ); b = 2; }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.description(), c.text);
}

}  // namespace
}  // namespace platform
