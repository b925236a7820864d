/*
 * Checks how operands resolve within one slip and how they come through an archive. The fixture
 * builds two entries: the consumer's operands only name a place in the slip and the producer's
 * hold the values, so a read on the consumer walks back through the slip. The tests write into the
 * producer after the slip is made and then look at what the consumer, or a restored copy of the
 * slip, reads.
 */
#include "daemon/migration/EPSagaOperand.h"

#include <gtest/gtest.h>

#include "daemon/migration/EPRoutingSlip.h"
#include "daemon/migration/tests/saga_test_support.h"

using namespace sagatest;

namespace {

const platform::UUID kPeer = *platform::UUID::fromString("8E6E2F1C-3D9B-4F0A-9C61-2B7D5E4A1F03");

VKDeviceCollectionDiff sampleDiff() {
  return VKDeviceCollectionDiff(
      {{kPeer, VKDeviceDiffType::update({{"name", VKDevicePropertyDiffType::set(platform::Value("Watch"))}})}});
}

class SagaOperandTest : public ::testing::Test {
 protected:
  // Both registrations come before any test body: the archive test unarchives a slip by class name
  // and then expects the step class found in the shared table.
  void SetUp() override {
    EPRoutingSlip::registerArchivedClasses();
    EPTransactionClassTable::shared().registerClass(ScriptedStep::kClass);
  }
  // "producer" writes what "consumer" reads through a dynamic operand.
  EPRoutingSlipRef makeSlip() {
    // The producer starts with no operands, so the consumer's links lead to nothing until a test
    // writes the value.
    auto producer = EPRoutingSlipEntry::initWithName_transactionClass_operands("producer", ScriptedStep::kClass, {});
    // Four shapes of link: a direct one, one to an entry that does not exist, one to another link,
    // and one that names itself.
    auto consumer = EPRoutingSlipEntry::initWithName_transactionClass_operands(
        "consumer", ScriptedStep::kClass,
        {{"peer", EPSagaOperandDynamic::initWithEntryName_operandName("producer", "tanDrelID")},
         {"missingEntry", EPSagaOperandDynamic::initWithEntryName_operandName("nobody", "tanDrelID")},
         {"chained", EPSagaOperandDynamic::initWithEntryName_operandName("consumer", "peer")},
         {"loop", EPSagaOperandDynamic::initWithEntryName_operandName("consumer", "loop")}});
    return EPRoutingSlip::initWithRoutingSlipEntries({producer, consumer});
  }
};

TEST_F(SagaOperandTest, ADynamicOperandReadsItsTargetAnewOnEveryCall) {
  auto slip = makeSlip();
  auto consumer = slip->objectForKeyedSubscript("consumer");
  EXPECT_TRUE(consumer->objectForKeyedSubscript("peer").isNone()) << "nothing produced yet";
  EXPECT_EQ(consumer->operands()["peer"]->description(), "EPSagaOperandDynamic: producer[tanDrelID] = (null)");

  // operands() gives access to the entry's own map, so this write is seen by the links made
  // earlier.
  slip->objectForKeyedSubscript("producer")->operands()["tanDrelID"] = EPSagaOperandUUID::initWithUUID(kPeer);
  EXPECT_EQ(consumer->objectForKeyedSubscript("peer").uuid(), kPeer);
  EXPECT_EQ(consumer->objectForKeyedSubscript("chained").uuid(), kPeer) << "a chain resolves link by link";
  EXPECT_EQ(consumer->operands()["peer"]->description(),
            "EPSagaOperandDynamic: producer[tanDrelID] = " + kPeer.string());

  EXPECT_TRUE(consumer->objectForKeyedSubscript("missingEntry").isNone());
  EXPECT_TRUE(consumer->objectForKeyedSubscript("absent").isNone());
  // The link names itself, so following it without a stop would never end.
  EXPECT_TRUE(consumer->objectForKeyedSubscript("loop").isNone()) << "a loop reads as no value";
}

TEST_F(SagaOperandTest, OperandsSurviveTheArchiveAndDynamicOnesFollowTheRestoredSlip) {
  auto slip = makeSlip();
  auto producer = slip->objectForKeyedSubscript("producer");
  producer->operands()["tanDrelID"] = EPSagaOperandUUID::initWithUUID(kPeer);
  producer->operands()["label"] = EPSagaOperandString::initWithString("new phone");
  producer->operands()["done"] = EPSagaOperandNumber::initWithNumber(platform::Value(true));
  // A negative count shows that the sign is kept.
  producer->operands()["count"] = EPSagaOperandNumber::initWithNumber(platform::Value(int64_t(-4)));
  producer->operands()["transactionDiff"] = EPSagaOperandDiff::initWithDiff(sampleDiff());
  producer->addError(platform::Error::withDescription("test.domain", 3, "went wrong"));

  auto data = platform::KeyedArchiver::archivedDataWithRootObject(slip);
  ASSERT_TRUE(data);
  platform::ErrorRef error;
  auto restored = platform::KeyedUnarchiver::unarchivedObjectOfClass<EPRoutingSlip>("EPRoutingSlip", *data, &error);
  ASSERT_TRUE(restored) << (error ? error->description() : "");
  // Archiving the restored slip again must give the same bytes, so nothing may be lost, added or
  // reordered on the way.
  EXPECT_EQ(platform::KeyedArchiver::archivedDataWithRootObject(restored), data) << "archives are stable";

  auto again = restored->objectForKeyedSubscript("producer");
  EXPECT_EQ(again->objectForKeyedSubscript("label").string(), "new phone");
  EXPECT_EQ(again->objectForKeyedSubscript("done").boolValue(), true);
  EXPECT_EQ(again->objectForKeyedSubscript("count").value()->asInt64(), -4);
  ASSERT_NE(again->objectForKeyedSubscript("transactionDiff").diff(), nullptr);
  EXPECT_EQ(*again->objectForKeyedSubscript("transactionDiff").diff(), sampleDiff());
  ASSERT_EQ(again->errors().size(), 1u);
  EXPECT_EQ(again->errors()[0]->localizedDescription(), "went wrong");
  // Addresses are compared, so the restored entry must point at the table's own record and not at
  // an equal copy.
  EXPECT_EQ(again->transactionClass(), &*EPTransactionClassTable::shared().find("ScriptedStep"));

  auto consumer = restored->objectForKeyedSubscript("consumer");
  EXPECT_EQ(consumer->objectForKeyedSubscript("peer").uuid(), kPeer);
  // The old slip's change is not the restored one's.
  slip->objectForKeyedSubscript("producer")->operands().erase("tanDrelID");
  // A link still bound to the old slip would read no value here, because its producer has just
  // lost the operand.
  EXPECT_EQ(consumer->objectForKeyedSubscript("peer").uuid(), kPeer);
}

TEST_F(SagaOperandTest, DescriptionsNameTheClassAndTheValue) {
  EXPECT_EQ(EPSagaOperandString::initWithString("abc")->description(), "EPSagaOperandString: abc");
  EXPECT_EQ(EPSagaOperandUUID::initWithUUID(kPeer)->description(), "EPSagaOperandUUID: " + kPeer.string());
  EXPECT_EQ(EPSagaOperandNumber::initWithNumber(platform::Value(int64_t(1)))->description(),
            "EPSagaOperandNumber: 1");
  // An operand that was never put in an entry belongs to no slip.
  EXPECT_EQ(EPSagaOperandString::initWithString("x")->routingSlip(), nullptr);
}

}  // namespace
