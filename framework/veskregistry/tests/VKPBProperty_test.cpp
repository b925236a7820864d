/*
 * Checks the protobuf form of properties and terms events. Fixed expected bytes pin the layout,
 * which a round trip alone could not do, since a writer and a reader changed together would still
 * agree. The later tests write a message, read it back and compare, and also feed the reader a
 * shortened message.
 */
#include "framework/veskregistry/VKPBProperty.h"

#include <gtest/gtest.h>

#include "framework/veskregistry/VKPBTermsEvent.h"

namespace {

using platform::Data;

// The layout is shared with the phone, so these bytes must never change.
TEST(VKPBPropertyTest, LayoutStaysStable) {
  auto number = std::make_shared<VKPBNumber>();
  // 200 does not fit in the seven payload bits of one varint byte, so it takes two: 0xc8 0x01.
  number->setInt32Value(200);
  number->setIsUnsigned(true);
  // A field set to false is still written; it accounts for the last two expected bytes.
  number->setIsShortOrChar(false);
  auto value = std::make_shared<VKPBPropertyValue>();
  value->setNumberValue(number);
  VKPBProperty p;
  p.setName("n");
  p.setValue(value);
  EXPECT_EQ(p.data(), (Data{0x0a, 0x01, 'n', 0x12, 0x09, 0x0a, 0x07, 0x08, 0xc8, 0x01, 0x30,
                            0x01, 0x38, 0x00}));

  auto size = std::make_shared<VKPBSize>();
  size->setWidth(1.0f);
  size->setHeight(2.0f);
  VKPBPropertyValue sv;
  sv.setSizeValue(size);
  sv.setIsSet(true);
  EXPECT_EQ(sv.data(), (Data{0x12, 0x0a, 0x0d, 0x00, 0x00, 0x80, 0x3f, 0x15, 0x00, 0x00, 0x00,
                             0x40, 0x38, 0x01}));

  VKPBPropertyValue dict;
  auto entry = std::make_shared<VKPBPropertyValue>();
  entry->setStringValue("v");
  auto key = std::make_shared<VKPBPropertyValue>();
  key->setDataValue(Data{0x01});
  entry->setDictionaryKey(key);
  dict.addArrayValues(entry);
  // Set last but expected first: fields are written in the order of their numbers, not of the
  // calls.
  dict.setUUIDValue(Data(16, 0xaa));
  Data expected{0x22, 0x10};
  expected.insert(expected.end(), 16, 0xaa);
  Data rest{0x32, 0x08, 0x1a, 0x01, 'v', 0x42, 0x03, 0x2a, 0x01, 0x01};
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(dict.data(), expected);
}

TEST(VKPBPropertyTest, ReaderParsesNestedValuesAndRefusesTruncation) {
  auto inner = std::make_shared<VKPBPropertyValue>();
  inner->setStringValue("x");
  auto value = std::make_shared<VKPBPropertyValue>();
  value->addArrayValues(inner);
  // Adds a separate object with equal content, so the count of 2 below shows that repeated equal
  // elements are all kept.
  value->addArrayValues(inner->copy());
  value->setIsSet(true);
  VKPBProperty p;
  p.setName("name");
  p.setValue(value);
  Data bytes = p.data();

  VKPBProperty back;
  platform::proto::Reader reader(bytes);
  ASSERT_TRUE(VKPBPropertyReadFrom(back, reader));
  EXPECT_TRUE(back.isEqual(p));
  EXPECT_EQ(back.value()->arrayValuesCount(), 2u);
  EXPECT_EQ(VKPBPropertyValue::arrayValuesType().name, std::string("VKPBPropertyValue"));

  // The value is written last, so the lost byte comes out of it: its length prefix now promises
  // one byte more than is left, and the reader must fail rather than give a partial value.
  Data cut(bytes.begin(), bytes.end() - 1);
  VKPBProperty broken;
  platform::proto::Reader cutReader(cut);
  EXPECT_FALSE(VKPBPropertyReadFrom(broken, cutReader));
}

TEST(VKPBPropertyTest, TermsEventRoundTripsEveryField) {
  VKPBTermsEvent e;
  e.setTermsText("Terms and conditions");
  e.setEventType(2);
  // The half is exactly representable in a double but would be lost in a float at this size, so
  // the exact comparison below also checks the width of the field.
  e.setEventDate(700000000.5);
  e.setAcknowledgedDeviceName("Watch");
  e.setAcknowledgedDeviceSerialNumber("W1");
  e.setDisplayDeviceName("Phone");
  e.setDisplayDeviceSerialNumber("P1");
  Data bytes = e.data();
  VKPBTermsEvent back;
  platform::proto::Reader reader(bytes);
  ASSERT_TRUE(VKPBTermsEventReadFrom(back, reader));
  EXPECT_TRUE(back.isEqual(e));
  EXPECT_EQ(back.eventDate(), 700000000.5);
  EXPECT_EQ(back.displayDeviceSerialNumber(), "P1");
  auto d = back.dictionaryRepresentation();
  // One entry for each of the seven fields set above.
  EXPECT_EQ(d.size(), 7u);
}

}  // namespace
