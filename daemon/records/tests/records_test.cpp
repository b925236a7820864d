/*
 * Pins the wire format and the object behaviour of a selection of records: exact bytes, decoding
 * back, rejection of damaged input, equality, copying and merging. Encoded keys follow protobuf,
 * field number << 3 | wire type, and many expected byte strings are spelled out by hand. A failed
 * decode is reported as a null pointer, which is why tests assert the result before they read from
 * it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "daemon/records/VKPBAddTermsEventRequest.h"
#include "daemon/records/VKPBBTMigrationCiphertext.h"
#include "daemon/records/VKPBBTMigrationOOBRead.h"
#include "daemon/records/VKPBCheckTermsEventResponse.h"
#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/records/VKPBDeviceWillUnpairResponse.h"
#include "daemon/records/VKPBMigrationKeyForKeychain.h"
#include "daemon/records/VKPBMigrationRequest.h"
#include "daemon/records/VKPBMigrationSetKeyRequest.h"
#include "daemon/records/VKPBNSError.h"
#include "daemon/records/VKPBPairingModeRequest.h"
#include "daemon/records/VKPBPingRequest.h"
#include "daemon/records/VKPBPropertiesChanged.h"
#include "daemon/records/VKPBPropertyRequest.h"
#include "daemon/records/VKPBSwitchRecord.h"
#include "daemon/records/VKPBSwitchRecordCollection.h"
#include "daemon/records/VKPBWatchPairingExtendedMetadata.h"

namespace {

using platform::Data;

// Joins byte runs so an expected encoding can be written as keys and bodies side by side; an empty
// part adds nothing.
Data concat(std::initializer_list<Data> parts) {
  Data out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RecordsTest, FieldlessRecordsAreZeroBytesBothWays) {
  EXPECT_TRUE(VKPBDeviceWillUnpairResponse().data().empty());
  EXPECT_TRUE(VKPBPropertyRequest().data().empty());
  auto a = VKPBDeviceWillUnpairResponse::initWithData({});
  auto b = VKPBPropertyRequest::initWithData({});
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->isEqual(VKPBDeviceWillUnpairResponse()));
  EXPECT_FALSE(a->isEqual(*b));  // same shape, different class
}

TEST(RecordsTest, PairingModeRequestWithOnlyTheModeIsTwoBytes) {
  VKPBPairingModeRequest r;
  r.setPairingMode(3);
  // 0x08 is field 1 as a varint; the unset version fields add no bytes and stay absent after
  // decoding.
  EXPECT_EQ(r.data(), (Data{0x08, 0x03}));
  auto back = VKPBPairingModeRequest::initWithData(r.data());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pairingMode(), 3);
  EXPECT_FALSE(back->hasPhonePairingProtocolVersionMax());
  EXPECT_FALSE(back->hasWatchPairingProtocolVersion());
  EXPECT_FALSE(back->hasPhonePairingProtocolVersionMin());
}

TEST(RecordsTest, NegativeAndWideIntegersKeepEveryBit) {
  VKPBDeviceWillUnpairRequest u;
  u.setAdvertisedName("W");
  u.setPairingFailureCode(-1);
  Data d = u.data();
  // 0a 01 'W', then key 0x18 and the ten-byte varint of -1.
  ASSERT_EQ(d.size(), 3u + 1u + 10u);
  // Index 3 follows the three name bytes, and 0x18 is field 3 as a varint. A negative value is
  // sign-extended to 64 bits, which is why it needs ten bytes.
  EXPECT_EQ(d[3], 0x18);
  auto back = VKPBDeviceWillUnpairRequest::initWithData(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pairingFailureCode(), -1);

  // 1 << 62 and the two limits would lose bits if the code passed through 32 bits anywhere on the
  // way.
  for (int64_t code : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{1} << 62,
                       std::numeric_limits<int64_t>::max()}) {
    VKPBNSError e;
    e.setCode(code);
    auto b = VKPBNSError::initWithData(e.data());
    ASSERT_TRUE(b) << code;
    EXPECT_EQ(b->code(), code);
  }
}

TEST(RecordsTest, AlwaysWrittenStringIsWrittenWhenUnset) {
  VKPBDeviceWillUnpairRequest u;
  u.setShouldBrick(false);
  // 0x0a 0x00 is the required name with length zero; 0x28 0x00 is field 5 holding an explicit
  // false.
  EXPECT_EQ(u.data(), (Data{0x0a, 0x00, 0x28, 0x00}));
  EXPECT_EQ(u.dictionaryRepresentation().size(), 1u);  // the absent name is not shown
}

TEST(RecordsTest, TruncatedInputYieldsNoRecord) {
  VKPBPropertiesChanged c;
  c.setThisIsAllOfThem(true);
  auto p = std::make_shared<VKPBProperty>();
  p->setName("name");
  auto v = std::make_shared<VKPBPropertyValue>();
  v->setStringValue("value");
  p->setValue(v);
  c.addProperties(p);
  c.setBornOn(1.0);
  Data full = c.data();
  // Each cut falls inside a field, since a prefix ending between fields would still decode. The
  // last one leaves bornOn's key and three of its eight bytes.
  const size_t ends[] = {
      3,                // inside the embedded property's key/length
      9,                // inside the property's name
      full.size() - 5,  // inside bornOn's double
  };
  for (size_t n : ends) {
    EXPECT_EQ(VKPBPropertiesChanged::initWithData(Data(full.begin(), full.begin() + n)), nullptr)
        << n;
  }
  // A key cut inside its varint.
  EXPECT_EQ(VKPBPingRequest::initWithData({0x80}), nullptr);
  // A wire type that cannot be skipped.
  EXPECT_EQ(VKPBPingRequest::initWithData({0x0f}), nullptr);
  // A failing embedded record fails the whole record.
  EXPECT_EQ(VKPBAddTermsEventRequest::initWithData({0x0a, 0x02, 0x08, 0x80}), nullptr);
}

TEST(RecordsTest, UnknownFieldsAreSkippedAndRepeatedFieldsAppendInOrder) {
  auto prop = [](const char* name) {
    VKPBProperty p;
    p.setName(name);
    Data body = p.data();
    // 0x12 is field 2, length-delimited. The length is written as one byte, which holds only for
    // bodies shorter than 128 bytes.
    return concat({{0x12, static_cast<uint8_t>(body.size())}, body});
  };
  // 0x78 0x05 is unknown field 15 as a varint. 0xa2 0x06 decodes to 0x22 + (6 << 7) = 802, which
  // is 100 << 3 | 2, so field 100 has length 1 and one zero byte.
  Data d = concat({{0x08, 0x01}, prop("a"), {0x78, 0x05}, prop("b"), {0xa2, 0x06, 0x01, 0x00}});
  auto c = VKPBPropertiesChanged::initWithData(d);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->propertiesCount(), 2u);
  EXPECT_EQ(c->propertiesAtIndex(0)->name(), "a");
  EXPECT_EQ(c->propertiesAtIndex(1)->name(), "b");
  // Re-encoding drops the unknown fields 15 and 100.
  EXPECT_EQ(c->data(), concat({{0x08, 0x01}, prop("a"), prop("b")}));

  // Switch record with an unknown varint field 9.
  VKPBSwitchRecord s;
  s.setDeviceIDBytes(Data{1, 2});
  s.setDateTimeInterval(4.0);
  s.setSwitchIndex(7);
  // 0x48 is 9 << 3, a varint key placed after the known fields.
  auto sb = VKPBSwitchRecord::initWithData(concat({s.data(), {0x48, 0x01}}));
  ASSERT_TRUE(sb);
  EXPECT_TRUE(sb->isEqual(s));
}

TEST(RecordsTest, EqualityTellsExplicitFalseAndZeroFromAbsent) {
  VKPBMigrationRequest withFalse, without;
  withFalse.setShouldCancel(false);
  EXPECT_FALSE(withFalse.isEqual(without));

  VKPBWatchPairingExtendedMetadata zero, none;
  zero.setChipID(0);
  EXPECT_FALSE(zero.isEqual(none));

  VKPBSwitchRecord a, b;
  a.setDateTimeInterval(2.0);
  b.setDateTimeInterval(2.0);
  // Clearing the flag leaves the stored 2.0 in place, so raising it again below restores equality
  // without another set.
  b.setHasDateTimeInterval(false);
  EXPECT_FALSE(a.isEqual(b));
  b.setHasDateTimeInterval(true);
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
}

TEST(RecordsTest, ExactEncodingsOfBluetoothAndHistoryRecords) {
  VKPBMigrationKeyForKeychain k;
  // The 32 key bytes differ from one another, so a reordering would show; 0x20 is their length and
  // 0x10 is field 2 as a varint.
  Data key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  k.setKey(key);
  k.setKeyVersion(5);
  EXPECT_EQ(k.data(), concat({{0x0a, 0x20}, key, {0x10, 0x05}}));

  VKPBSwitchRecord s;
  s.setSwitchIndex(3);
  // Only switchIndex is set, so field 3 (3 << 3 = 0x18) is the entire encoding.
  EXPECT_EQ(s.data(), (Data{0x18, 0x03}));

  VKPBBTMigrationCiphertext c;
  c.setCiphertext(Data{9, 9});
  auto cb = VKPBBTMigrationCiphertext::initWithData(c.data());
  ASSERT_TRUE(cb);
  EXPECT_FALSE(cb->hasSalt());
  EXPECT_EQ(cb->ciphertext(), (Data{9, 9}));

  VKPBBTMigrationOOBRead o;
  o.setOobKey(Data(16, 1));
  o.setChallenge(Data(32, 2));
  auto ob = VKPBBTMigrationOOBRead::initWithData(o.data());
  ASSERT_TRUE(ob);
  EXPECT_FALSE(ob->hasErrorCode());
  EXPECT_FALSE(ob->hasErrorIsFatal());
  EXPECT_TRUE(ob->isEqual(o));
}

TEST(RecordsTest, DescriptionsShowNoKeyBytes) {
  const Data key{0xc0, 0xff, 0xee, 0x12, 0x34, 0x56};
  const std::string hex = "c0ffee123456";
  VKPBMigrationKeyForKeychain k;
  k.setKey(key);
  VKPBMigrationSetKeyRequest s;
  s.setKey(key);
  s.setRevision(2);
  VKPBBTMigrationOOBRead o;
  o.setOobKey(key);
  const platform::proto::Record* records[] = {&k, &s, &o};
  for (const auto* r : records) {
    std::string text = r->description();
    EXPECT_EQ(text.find(hex), std::string::npos) << text;
    // The class name must still appear, so an empty description does not pass.
    EXPECT_NE(text.find(r->className()), std::string::npos) << text;
  }
  // The data API still carries the key.
  EXPECT_EQ(*platform::Value(k.dictionaryRepresentation()).get("key"), platform::Value(key));
}

TEST(RecordsTest, CollectionCopyAndMergeHandleRecordsDeeply) {
  VKPBSwitchRecordCollection a;
  auto r = std::make_shared<VKPBSwitchRecord>();
  r->setSwitchIndex(1);
  a.addRecords(r);
  // The copy owns its own switch record; with a shared pointer the change to 2 would also show in
  // a.
  auto copy = a.copy();
  copy->recordsAtIndex(0)->setSwitchIndex(2);
  EXPECT_EQ(a.recordsAtIndex(0)->switchIndex(), 1);

  VKPBSwitchRecordCollection target;
  target.addRecords(std::make_shared<VKPBSwitchRecord>());
  target.addRecords(std::make_shared<VKPBSwitchRecord>());
  a.copyTo(target);
  EXPECT_EQ(target.recordsCount(), 1u);  // the target's list is replaced
  // Merging appends to a repeated field, giving indexes 1 then 2.
  target.mergeFrom(*copy);
  ASSERT_EQ(target.recordsCount(), 2u);
  EXPECT_EQ(target.recordsAtIndex(1)->switchIndex(), 2);
  EXPECT_EQ(VKPBSwitchRecordCollection::recordsType().name, std::string("VKPBSwitchRecord"));

  auto dict = platform::Value(target.dictionaryRepresentation());
  ASSERT_TRUE(dict.get("records"));
  EXPECT_EQ(dict.get("records")->asArray()->size(), 2u);
  // An empty list leaves no key in the dictionary.
  EXPECT_TRUE(platform::Value(VKPBSwitchRecordCollection().dictionaryRepresentation())
                  .asDictionary()
                  ->empty());

  VKPBCheckTermsEventResponse x, y;
  auto e = std::make_shared<VKPBNSError>();
  e->setDomain("d");
  x.setError(e);
  auto f = std::make_shared<VKPBNSError>();
  f->setCode(-5);
  y.setError(f);
  y.setAcknowledged(false);
  // Both sides hold an error, so the merge goes into the embedded record and keeps d beside -5.
  // The explicit false arrives as present.
  x.mergeFrom(y);
  EXPECT_EQ(x.error()->domain(), "d");
  EXPECT_EQ(x.error()->code(), -5);
  EXPECT_TRUE(x.hasAcknowledged());
}

}  // namespace
