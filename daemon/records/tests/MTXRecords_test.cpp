/*
 * Round-trips and compares four report records whose fields carry presence, so an explicit zero is
 * kept apart from an unset field. Exact bytes are checked first, then decoding, equality, hash and
 * dictionary for one filled record of each class. The last tests pin the hash formula and the
 * difference between copying over a target and merging into it.
 */
#include <gtest/gtest.h>

#include "daemon/records/MTXVeskRegistryMigrationReport.h"
#include "daemon/records/MTXVeskRegistryPairingAttemptReport.h"
#include "daemon/records/MTXVeskRegistryRequestReport.h"
#include "daemon/records/MTXVeskRegistrySwitchReport.h"

namespace {

using platform::Data;

TEST(MTXRecordsTest, ResponseCodeIsWrittenOnlyWhenSet) {
  MTXVeskRegistryRequestReport r;
  r.setRequestType("pair");
  // 0x2a is field 5 with wire type 2 (5 << 3 | 2), then the length 4 and the text.
  EXPECT_EQ(r.data(), (Data{0x2a, 0x04, 'p', 'a', 'i', 'r'}));
  r.setRequestResponseCode(0);
  EXPECT_EQ(r.data(), (Data{0x2a, 0x04, 'p', 'a', 'i', 'r', 0x38, 0x00}));
  // Field 3 (0x1a) comes out ahead of field 5 although it was set last, so output follows field
  // order and not the order of the setter calls.
  r.setWobbetBuild("");
  EXPECT_EQ(r.data(), (Data{0x1a, 0x00, 0x2a, 0x04, 'p', 'a', 'i', 'r', 0x38, 0x00}));
  EXPECT_TRUE(r.hasWobbetBuild());
  EXPECT_FALSE(r.hasWobbetHardware());
}

TEST(MTXRecordsTest, EveryRecordSurvivesEncodeAndDecode) {
  MTXVeskRegistryRequestReport req;
  req.setTimestamp(~0ull);
  req.setIsAutomated(true);
  req.setRequestDuration(1'500'000'000ull);
  req.setRequestResponseCode(0xffffffffu);
  req.setWobbetHardware("N1");

  MTXVeskRegistryMigrationReport mig;
  mig.setAttemptCounter(2);
  mig.setErrorDomain("d");
  mig.setErrorNumber(7);
  mig.setLossOfMXRConnectivity(0);

  MTXVeskRegistrySwitchReport sw;
  sw.setSwitchDuration(1ull << 40);
  sw.setSwitchType(1);
  sw.setIsAutomated(false);

  MTXVeskRegistryPairingAttemptReport pa;
  pa.setAccurateTimestamp(123);
  pa.setBtPairingRetryCount(25);
  pa.setIpV6("::1");
  pa.setReason(3);

  const platform::proto::Record* records[] = {&req, &mig, &sw, &pa};
  for (const auto* r : records) {
    Data bytes = r->data();
    std::shared_ptr<platform::proto::Record> back;
    // The array holds base pointers and initWithData is chosen by class, so the dynamic type picks
    // the decoder.
    if (dynamic_cast<const MTXVeskRegistryRequestReport*>(r))
      back = MTXVeskRegistryRequestReport::initWithData(bytes);
    else if (dynamic_cast<const MTXVeskRegistryMigrationReport*>(r))
      back = MTXVeskRegistryMigrationReport::initWithData(bytes);
    else if (dynamic_cast<const MTXVeskRegistrySwitchReport*>(r))
      back = MTXVeskRegistrySwitchReport::initWithData(bytes);
    else
      back = MTXVeskRegistryPairingAttemptReport::initWithData(bytes);
    ASSERT_TRUE(back) << r->className();
    EXPECT_TRUE(back->isEqual(*r)) << r->className();
    EXPECT_EQ(back->hash(), r->hash()) << r->className();
    EXPECT_EQ(back->dictionaryRepresentation(), r->dictionaryRepresentation());
  }
  auto d = platform::Value(req.dictionaryRepresentation());
  EXPECT_EQ(*d.get("timestamp"), platform::Value(~0ull));
  EXPECT_EQ(*d.get("requestResponseCode"), platform::Value(0xffffffffu));
  EXPECT_EQ(*d.get("isAutomated"), platform::Value(true));
}

TEST(MTXRecordsTest, HashIsTheXorOfLow32BitProducts) {
  MTXVeskRegistrySwitchReport r;
  EXPECT_EQ(r.hash(), 0u);
  r.setSwitchType(3);
  r.setSwitchDuration((5ull << 32) | 2);  // only the low 32 bits count
  // 3 gives 0xDAA66D13 and 2 gives 0x3C6EF362, so the result is 0xE6C89E71; the products must wrap
  // at 32 bits before the XOR.
  EXPECT_EQ(r.hash(), static_cast<size_t>(static_cast<uint32_t>(3u * 0x9E3779B1u) ^
                                          static_cast<uint32_t>(2u * 0x9E3779B1u)));
}

TEST(MTXRecordsTest, CopyTakesEveryFieldAndMergeOnlyPresentOnes) {
  MTXVeskRegistryMigrationReport a, target;
  a.setSwitchCounter(4);
  a.setWobbetBuild("B");
  target.setAttemptCounter(9);
  target.setWobbetHardware("H");
  a.copyTo(target);
  EXPECT_TRUE(target.isEqual(a));  // fields and flags all taken over
  EXPECT_FALSE(target.hasAttemptCounter());

  MTXVeskRegistryMigrationReport m;
  m.setAttemptCounter(9);
  m.setWobbetHardware("H");
  // Fields unset in a leave m's own values alone, so counter 9 and H survive beside the merged 4
  // and B.
  m.mergeFrom(a);
  EXPECT_EQ(m.attemptCounter(), 9u);
  EXPECT_EQ(m.switchCounter(), 4u);
  EXPECT_EQ(m.wobbetHardware(), "H");
  EXPECT_EQ(m.wobbetBuild(), "B");

  MTXVeskRegistryMigrationReport unset;
  // A present zero must still differ from a record with nothing set.
  unset.setSwitchCounter(0);
  EXPECT_FALSE(unset.isEqual(MTXVeskRegistryMigrationReport()));
  EXPECT_NE(a.description().find("MTXVeskRegistryMigrationReport"), std::string::npos);
}

}  // namespace
