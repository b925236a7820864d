/*
 * Checks the property codec from both ends. Most tests send a dictionary through packing, bytes,
 * parsing and unpacking, then compare the result with what went in. Others stop after packing to
 * look at the record itself, or build records by hand to stand for a peer that sends what the
 * packer would not. The codec is called through static functions, so the tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "daemon/foundation/VKValueGeometryExtensions.h"
#include "daemon/messaging/VKRemoteObjectClassCPropertyCodec.h"
#include "platform/testing/task_environment.h"
#include "platform/time/clock.h"

namespace {

using platform::Value;
using Codec = VKRemoteObjectClassCPropertyCodec;

// Packs, serialises, parses and unpacks, as between the two ends.
Value::Dictionary throughTheWire(const Value::Dictionary& in) {
  // Passing true asks for a complete set, which yields a record even for an empty dictionary, so a
  // null result here is a failure whatever the input.
  auto changed = Codec::packProperties_thisIsAllOfThem(in, true);
  EXPECT_TRUE(changed);
  // The ASSERT macros cannot be used in a function that returns a value, so the failure is
  // recorded above and the early return keeps the null pointer from being read.
  if (!changed) return {};
  auto parsed = VKPBPropertiesChanged::initWithData(changed->data());
  EXPECT_TRUE(parsed);
  if (!parsed) return {};
  return Codec::_unpackProperties(parsed->properties());
}

Value roundTrip(const Value& v) {
  Value::Dictionary out = throughTheWire({{Value("k"), v}});
  auto it = out.find(Value("k"));
  // A property lost on the way and one that came back null look the same to the caller, so tests
  // that must tell them apart look at the dictionary instead.
  return it == out.end() ? Value() : it->second;
}

TEST(CodecTest, EveryScalarKindComesBackAsItWent) {
  // The values sit where a wrong width or a lost sign would show. For example 2^63 + 12345 and the
  // largest uint64 do not fit a signed 64-bit integer, and 200 does not fit a signed 8-bit one.
  const Value cases[] = {
      Value(int8_t{-1}),  Value(uint8_t{200}),   Value(int16_t{-32768}),
      Value(uint16_t{65535}), Value(int32_t{-5}), Value(uint32_t{4000000000u}),
      Value(int64_t{std::numeric_limits<int64_t>::min()}),
      Value(uint64_t{(1ull << 63) + 12345}), Value(std::numeric_limits<uint64_t>::max()),
      Value(true), Value(false), Value(1.5f), Value(-2.25), Value("text"), Value(""),
      Value(platform::Data{0, 1, 2}), Value(platform::Data{}),
      Value(*platform::UUID::fromString("0123ABCD-4567-89EF-0123-456789ABCDEF")),
  };
  for (const Value& v : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&v - std::data(cases)));
    Value back = roundTrip(v);
    // The type is checked apart from the value, so a number that returns in another width is
    // reported whether or not equality looks at the type.
    EXPECT_EQ(back.type(), v.type()) << v.description();
    EXPECT_EQ(back, v) << v.description() << " came back as " << back.description();
  }
}

TEST(CodecTest, BoxedSizeTravelsAsASizeRecord) {
  // Both numbers are exact in binary floating point, which is why the comparison with == at the
  // end of the test can hold.
  const Value size = VKValueGeometryExtensions::vkValueWithSize(VKSize{184.0f, 224.5f});
  auto record = VKRemoteObjectClassCPropertyCodec::_packPropertyValue(size);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->hasSizeValue());
  EXPECT_FLOAT_EQ(record->sizeValue()->width(), 184.0f);
  EXPECT_FLOAT_EQ(record->sizeValue()->height(), 224.5f);
  // The size has a field of its own and must not also appear as a list of members.
  EXPECT_TRUE(record->arrayValues().empty());

  const Value back = roundTrip(size);
  EXPECT_EQ(back, size);
  EXPECT_EQ(VKValueGeometryExtensions::sizeValue(back), (VKSize{184.0f, 224.5f}));
}

TEST(CodecTest, NumbersPackWithTheirTypeFlags) {
  // The last two columns go together: an 8-bit number carries the flag set to false, a 16-bit one
  // carries it set to true, and wider numbers leave it out. Absent and false therefore mean
  // different things.
  struct Case {
    Value value;
    bool int32, int64, isUnsigned, hasShortOrChar, shortOrChar;
  } cases[] = {
      {Value(int8_t{1}), true, false, false, true, false},
      {Value(uint8_t{1}), true, false, true, true, false},
      {Value(int16_t{1}), true, false, false, true, true},
      {Value(uint16_t{1}), true, false, true, true, true},
      {Value(int32_t{1}), true, false, false, false, false},
      {Value(uint32_t{1}), true, false, true, false, false},
      {Value(int64_t{1}), false, true, false, false, false},
      {Value(uint64_t{1}), false, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    auto p = Codec::_packPropertyValue(c.value);
    ASSERT_TRUE(p && p->hasNumberValue()) << c.value.description();
    const auto& n = *p->numberValue();
    EXPECT_EQ(n.hasInt32Value(), c.int32) << c.value.description();
    EXPECT_EQ(n.hasInt64Value(), c.int64) << c.value.description();
    // A signed number may leave the flag out or carry false; the two count as the same here.
    EXPECT_EQ(n.hasIsUnsigned() && n.isUnsigned(), c.isUnsigned) << c.value.description();
    EXPECT_EQ(n.hasIsShortOrChar(), c.hasShortOrChar) << c.value.description();
    // For 32-bit and 64-bit numbers the flag is absent, and reading it must then give false.
    EXPECT_EQ(n.isShortOrChar(), c.shortOrChar) << c.value.description();
  }
  auto b = Codec::_packPropertyValue(Value(true));
  EXPECT_TRUE(b->numberValue()->hasBoolValue());
}

TEST(CodecTest, ReceivedEightBitIntegerIsCutToItsWidth) {
  // A peer's int32 of 300 flagged as 8-bit unsigned arrives cut to 8 bits.
  auto n = std::make_shared<VKPBNumber>();
  n->setInt32Value(300);
  // False but present means 8 bits. Without this call the number would count as a plain 32-bit one
  // and keep its 300.
  n->setIsShortOrChar(false);
  n->setIsUnsigned(true);
  auto v = std::make_shared<VKPBPropertyValue>();
  v->setNumberValue(n);
  // 300 is 256 + 44, so the low eight bits hold 44.
  EXPECT_EQ(Codec::_unpackPropertyValue(v), Value(uint8_t{44}));
  // A number record with no value unpacks to null.
  v->setNumberValue(std::make_shared<VKPBNumber>());
  EXPECT_TRUE(Codec::_unpackPropertyValue(v).isNull());
}

TEST(CodecTest, NestedContainersRoundTripWithTheirKinds) {
  Value::Set set{Value(int32_t{1}), Value("two")};
  Value::Array arrayOfSets{Value(set), Value(Value::Set{Value(uint16_t{3})})};
  Value::Dictionary inner{{Value("list"), Value(arrayOfSets)}, {Value("n"), Value(2.0)}};
  // Number keys are fine inside a value. Only the keys of the outermost property set must be
  // strings, because they become property names.
  Value::Dictionary numberKeys{{Value(int32_t{1}), Value("one")},
                               {Value(uint8_t{2}), Value("two")}};
  Value::Dictionary top{{Value("inner"), Value(inner)}, {Value("numbers"), Value(numberKeys)}};
  EXPECT_EQ(roundTrip(Value(top)), Value(top));
}

TEST(CodecTest, EmptyAndNullOnlyContainersAreLeftOut) {
  // Emptiness works its way up: in the array holding a null and an empty array neither member
  // survives, so the outer array is left out too.
  const Value cases[] = {
      Value(),
      Value(Value::Array{}),
      Value(Value::Set{}),
      Value(Value::Dictionary{}),
      Value(Value::Set{Value()}),
      Value(Value::Array{Value(), Value(Value::Array{})}),
      Value(platform::Date(5)),  // not a property kind
  };
  for (const Value& v : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&v - std::data(cases)));
    // The second property shows that just the empty value is dropped and the rest of the set still
    // arrives.
    Value::Dictionary out = throughTheWire({{Value("k"), v}, {Value("kept"), Value(1)}});
    EXPECT_EQ(out.count(Value("k")), 0u) << v.description();
    EXPECT_EQ(out.count(Value("kept")), 1u) << v.description();
  }
  // A null value still travels as a property, without a value.
  auto p = Codec::_packProperty_withValue("k", Value());
  EXPECT_EQ(p->name(), "k");
  EXPECT_FALSE(p->hasValue());
  // A set whose members all vanish is still marked as a set.
  auto s = Codec::_packPropertyValue(Value(Value::Set{Value()}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->isSet());
  EXPECT_EQ(s->arrayValuesCount(), 0u);
}

TEST(CodecTest, PackingAPropertySet) {
  platform::testing::TaskEnvironment env;
  // An empty partial set says nothing, so there is no record to send. An empty complete set does
  // say something, namely that there are no properties at all, and so gets a record.
  EXPECT_EQ(Codec::packProperties_thisIsAllOfThem({}, false), nullptr);
  auto all = Codec::packProperties_thisIsAllOfThem({}, true);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->thisIsAllOfThem());
  EXPECT_EQ(all->propertiesCount(), 0u);
  EXPECT_TRUE(all->hasBornOn());
  // Two clock readings are compared exactly, so the clock must not move between packing and this
  // check.
  EXPECT_EQ(all->bornOn(), platform::Clock::wallNow());

  auto some = Codec::packProperties_thisIsAllOfThem(
      {{Value("a"), Value(1)}, {Value("b"), Value()}, {Value(int32_t{3}), Value(1)}}, false);
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->thisIsAllOfThem());
  ASSERT_EQ(some->propertiesCount(), 2u);  // the number key has no name to travel under
  // The indexes rely on the properties being packed in key order, a before b.
  EXPECT_TRUE(some->propertiesAtIndex(0)->hasValue());
  EXPECT_FALSE(some->propertiesAtIndex(1)->hasValue());
}

TEST(CodecTest, LaterPropertyOfTheSameNameWinsAndNullRemoves) {
  auto prop = [](const char* name, const Value& v) {
    return Codec::_packProperty_withValue(name, v);
  };
  auto nameless = std::make_shared<VKPBProperty>();
  nameless->setValue(Codec::_packPropertyValue(Value(9)));
  // Traced in order: a becomes 1 and then 2, b becomes 1 and is then removed by its null, and the
  // nameless and null entries are skipped. Only a with 2 is left.
  Value::Dictionary out = Codec::_unpackProperties(
      {prop("a", Value(1)), prop("a", Value(2)), prop("b", Value(1)), prop("b", Value()),
       nameless, nullptr});
  EXPECT_EQ(out, (Value::Dictionary{{Value("a"), Value(2)}}));

  std::optional<std::string> name;
  // The name is handed out even when the value is null, so the caller can still tell which
  // property is meant.
  EXPECT_TRUE(Codec::_unpackProperty_name(prop("n", Value()), &name).isNull());
  EXPECT_EQ(name, "n");
}

TEST(CodecTest, DictionaryEntriesWithNullKeysOrValues) {
  // Built by hand as a peer might send it.
  auto entry = [](std::shared_ptr<VKPBPropertyValue> key, std::shared_ptr<VKPBPropertyValue> v) {
    if (!v) v = std::make_shared<VKPBPropertyValue>();
    v->setDictionaryKey(std::move(key));
    return v;
  };
  auto str = [](const char* s) {
    auto v = std::make_shared<VKPBPropertyValue>();
    v->setStringValue(s);
    return v;
  };
  auto dict = std::make_shared<VKPBPropertyValue>();
  dict->addArrayValues(entry(str("x"), str("1")));
  dict->addArrayValues(entry(str("y"), str("2")));
  dict->addArrayValues(entry(std::make_shared<VKPBPropertyValue>(), str("3")));  // null key
  dict->addArrayValues(entry(str("y"), nullptr));                              // removes y
  dict->addArrayValues(str("no key"));                                         // skipped
  // Of the five entries only x remains: y is set and then removed, and the entries with a null key
  // or no key add nothing.
  EXPECT_EQ(Codec::_unpackPropertyValue(dict),
            Value(Value::Dictionary{{Value("x"), Value("1")}}));
}

TEST(CodecTest, ShortUUIDBytesAreLeftOut) {
  auto v = std::make_shared<VKPBPropertyValue>();
  // A UUID needs 16 bytes. One byte fewer gives null, while one more is accepted, so the length is
  // checked as a minimum.
  v->setUUIDValue(platform::Data(15, 1));
  EXPECT_TRUE(Codec::_unpackPropertyValue(v).isNull());
  v->setUUIDValue(platform::Data(17, 1));
  EXPECT_TRUE(Codec::_unpackPropertyValue(v).isUUID());
}

TEST(CodecTest, NestingIsBoundedBothWays) {
  Value deep("leaf");
  // Ten levels past the limit leaves no doubt that the bound is crossed, whichever way the levels
  // are counted.
  for (int i = 0; i < Codec::kMaxValueDepth + 10; ++i) deep = Value(Value::Array{deep});
  auto packed = Codec::_packPropertyValue(deep);
  ASSERT_TRUE(packed);
  // What packs stays readable by the peer inside its envelope.
  auto changed = Codec::packProperties_thisIsAllOfThem({{Value("k"), deep}}, true);
  ASSERT_TRUE(VKPBPropertiesChanged::initWithData(changed->data()));

  Value shallow("leaf");
  // The string takes one level itself, so kMaxValueDepth - 1 arrays around it make the deepest
  // value that must survive whole.
  for (int i = 0; i < Codec::kMaxValueDepth - 1; ++i) shallow = Value(Value::Array{shallow});
  EXPECT_EQ(roundTrip(shallow), shallow);

  // Records built deeper than the limit unpack to null instead of recursing on.
  auto v = std::make_shared<VKPBPropertyValue>();
  v->setStringValue("leaf");
  // Built straight from records, because the packer is bound by the limit that the unpacker is
  // being tested against.
  for (int i = 0; i < Codec::kMaxValueDepth + 10; ++i) {
    auto outer = std::make_shared<VKPBPropertyValue>();
    outer->addArrayValues(v);
    v = outer;
  }
  EXPECT_TRUE(Codec::_unpackPropertyValue(v).isNull());
}

}  // namespace
