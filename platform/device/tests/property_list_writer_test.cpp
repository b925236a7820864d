/*
 * Writes value trees as XML and reads them back with propertyListFromXML, so writer and reader are
 * tested as a pair. The second test hands over values that have no XML form and expects an error
 * in the property-list domain and no data.
 */
#include "platform/device/property_list_writer.h"

#include <gtest/gtest.h>

#include "platform/device/property_list.h"
#include "platform/runtime/date.h"

namespace platform::device {
namespace {

TEST(PropertyListWriterTest, WhatItWritesReadsBackTheSame) {
  // The text holds characters that XML reserves, which must be escaped on the way out and decoded
  // on return, and a non-ASCII letter.
  Value::Dictionary inner{{Value("text"), Value("a < b & \"c\" é")}, {Value("n"), Value(int64_t{-42})}};
  Value root(Value::Dictionary{
      {Value("bytes"), Value(Data{0, 1, 2, 0xfe, 0xff})},
      {Value("empty"), Value(Data{})},
      {Value("flag"), Value(true)},
      {Value("off"), Value(false)},
      {Value("list"), Value(Value::Array{Value("x"), Value(Value::Dictionary(inner))})},
      {Value("real"), Value(2.5)},
      {Value("when"), Value(Date::fromUnixTime(1766310358))},
  });
  auto xml = xmlDataFromPropertyList(root);
  ASSERT_TRUE(xml);
  std::string text(xml->begin(), xml->end());
  // rfind with position 0 matches only at the start, so nothing may come before the declaration.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_NE(text.find("<plist version=\"1.0\">"), std::string::npos);
  ErrorRef error;
  auto back = propertyListFromXML(text, &error);
  ASSERT_TRUE(back) << error->description();
  const Value::Dictionary& d = *back->asDictionary();
  EXPECT_EQ(d.at(Value("bytes")), Value(Data{0, 1, 2, 0xfe, 0xff}));
  EXPECT_EQ(*d.at(Value("list")).asArray()->at(1).asDictionary()->at(Value("text")).asString(), "a < b & \"c\" é");
  EXPECT_EQ(*d.at(Value("list")).asArray()->at(1).asDictionary()->at(Value("n")).asInt64(), -42);
  EXPECT_EQ(d.at(Value("flag")), Value(true));
  EXPECT_EQ(*d.at(Value("real")).asDouble(), 2.5);
  // Exact equality holds because the time is in whole seconds; the writer drops fractions.
  EXPECT_EQ(d.at(Value("when")).asDate()->timeIntervalSince1970(), 1766310358);
  // The same value always gives the same bytes.
  EXPECT_EQ(*xmlDataFromPropertyList(root), *xml);
}

TEST(PropertyListWriterTest, RefusesWhatNoPropertyListHolds) {
  // The last value hides a null two arrays deep, so the refusal in write has to pass back up
  // through both levels; the one before it has an integer as a dictionary key.
  for (const Value& bad : {Value(), Value(UUID::random()), Value(Value::Set{Value(1)}),
                           Value(Value::Dictionary{{Value(1), Value("x")}}),
                           Value(Value::Array{Value(Value::Array{Value()})})}) {
    ErrorRef error;
    EXPECT_FALSE(xmlDataFromPropertyList(bad, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), PropertyListError::kDomain);
  }
}

}  // namespace
}  // namespace platform::device
