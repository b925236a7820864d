/*
 * Tests the bulk reader and writer through a subclass that scripts its decisions and records its
 * results, against a simulated phone with one readable and one writable characteristic. When the
 * phone is near, the subclass is asked whether to read and what to write; the work is tracked in a
 * device entry, and a read ends in readResult with data, empty data or none. The object is
 * created, invalidated and told to force reads on the factory queue, while the test moves
 * simulated time forward to let the exchange happen.
 */
#include "daemon/bluetooth/EPBulkCharacteristicReaderWriter.h"

#include <gtest/gtest.h>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/tests/device_support.h"
#include "platform/testing/log_capture.h"

namespace {

using platform::Value;
namespace bt = platform::bluetooth;

const platform::UUID kPhoneID = *platform::UUID::fromString("1B1B1B1B-2222-3333-4444-555555555555");
const platform::UUID kReadID = *platform::UUID::fromString("E168D473-8EFD-4485-A1FD-B25EDAD4DCE2");
const platform::UUID kWriteID = *platform::UUID::fromString("1F9636E6-CA97-4C30-BC5F-C477D6A6CF32");
const platform::Data kMetadata{1, 2, 3};
const platform::Data kPush{'p', 'u', 's', 'h'};

class TestBulk : public EPBulkCharacteristicReaderWriter {
 public:
  using EPBulkCharacteristicReaderWriter::EPBulkCharacteristicReaderWriter;
  bool shouldAttemptReadFromAdvertisedName_bluetoothDeviceID(const std::optional<std::string>& name,
                                                             const platform::UUID&) override {
    // Counted before the answer, so a test can tell "never asked" from "asked and declined".
    ++readChecks;
    return allowRead;
  }
  std::optional<platform::Data> writeDataForAdvertisedName_bluetoothDeviceID(const std::optional<std::string>&,
                                                                             const platform::UUID&) override {
    return writeData;
  }
  void readResult_advertisedName_bluetoothDeviceID(const std::optional<platform::Data>& data,
                                                   const std::optional<std::string>& name,
                                                   const platform::UUID& identifier) override {
    results.push_back(data);
    // A missing name is stored as an empty string, which keeps names and results the same length.
    names.push_back(name.value_or(""));
    EXPECT_EQ(identifier, kPhoneID);
  }
  std::string className() const override { return "TestBulk"; }

  bool allowRead = true;
  std::optional<platform::Data> writeData = kPush;
  int readChecks = 0;
  std::vector<std::optional<platform::Data>> results;
  std::vector<std::string> names;
};

class BulkReaderWriterTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override {
    factory = theFactory(env);
    factory->discovererManager()->installConnectorDiscovery();
    phone = air->addPhone(kPhoneID, -40);
    phone->startAdvertising(std::string("Watch2ab"), {EPPairingServiceUUID()});
    phone->addCharacteristic(EPPairingServiceUUID(), kReadID, bt::CharacteristicProperty::kRead, kMetadata);
    phone->addCharacteristic(EPPairingServiceUUID(), kWriteID, bt::CharacteristicProperty::kWrite);
    phone->setWriteHandler(kWriteID, [](const platform::Data&) { return bt::ATTResult::kSuccess; });
  }
  void TearDown() override {
    onFactoryQueue(env, [&] {
      // Invalidated before the last reference goes, and in an earlier block than the discoverer
      // clean-up, so that discovery is cleared with no reader or writer still using it.
      if (bulk) bulk->invalidate();
      bulk.reset();
    });
    onFactoryQueue(env, [&] {
      factory->discovererManager()->clear();
      factory->discovererManager()->update();
    });
    env.advance(10.0);
  }
  // Passing no UUID for one direction turns that direction off. Each call makes a new object whose
  // results and counters start from nothing.
  void start(std::optional<platform::UUID> write, std::optional<platform::UUID> read) {
    onFactoryQueue(env, [&] { bulk = EPBulkCharacteristicReaderWriter::create<TestBulk>(write, read, 9.0); });
  }

  std::shared_ptr<EPFactory> factory;
  bt::sim::RemotePhoneRef phone;
  std::shared_ptr<TestBulk> bulk;
};

TEST_F(BulkReaderWriterTest, ProximatePeerIsReadAndWrittenOnce) {
  platform::testing::LogCapture logs;
  start(kWriteID, kReadID);
  env.advance(3.0);
  ASSERT_EQ(bulk->results.size(), 1u);
  EXPECT_EQ(bulk->results[0], kMetadata);
  EXPECT_EQ(bulk->names[0], "Watch2ab");
  // Both were started; the write's outcome is not reported (and the writer may take the
  // reader's characteristic discovery as the answer to its own and end early).
  EXPECT_EQ(logs.count("EPBulkCharacteristicReaderWriter: Reading characteristic on BT device Watch2ab"), 1u);
  EXPECT_EQ(logs.count("EPBulkCharacteristicReaderWriter: Writing characteristic on BT device Watch2ab"), 1u);
  // An entry lasts as long as its reader or writer does, so an empty list means neither is still
  // running.
  EXPECT_TRUE(bulk->deviceEntries().empty());  // both finished
  env.advance(3.0);
  EXPECT_EQ(bulk->results.size(), 1u);  // no new proximity report, no new read
}

TEST_F(BulkReaderWriterTest, WriteOnlyNeverReadsAndNilWriteDataMakesNoWriter) {
  start(kWriteID, std::nullopt);
  env.advance(3.0);
  EXPECT_TRUE(bulk->results.empty());
  // Without a read UUID the subclass is not even asked.
  EXPECT_EQ(bulk->readChecks, 0);
  EXPECT_EQ(phone->writesTo(kWriteID).size(), 1u);

  onFactoryQueue(env, [&] { bulk->invalidate(); });
  bulk.reset();
  platform::testing::LogCapture logs;
  onFactoryQueue(env, [&] {
    bulk = EPBulkCharacteristicReaderWriter::create<TestBulk>(kWriteID, std::nullopt, 9.0);
    // Set in the same queue block as the creation, so it is in place before a proximity report can
    // ask for the data.
    bulk->writeData = std::nullopt;
  });
  env.advance(3.0);
  // Still the one write from the first half of the test, since the phone keeps its record across
  // both objects.
  EXPECT_EQ(phone->writesTo(kWriteID).size(), 1u);
  EXPECT_TRUE(logs.contains("subclass write check- ignoring BT device Watch2ab"));
}

TEST_F(BulkReaderWriterTest, MissingCharacteristicReadsEmptyAndAFailedReadReadsNil) {
  const platform::UUID absent = *platform::UUID::fromString("2C2C2C2C-2222-3333-4444-555555555555");
  start(std::nullopt, absent);
  env.advance(3.0);
  ASSERT_EQ(bulk->results.size(), 1u);
  // A characteristic the phone lacks gives empty data, whereas a read that fails gives no value at
  // all, as checked below.
  EXPECT_EQ(bulk->results[0], platform::Data{});

  onFactoryQueue(env, [&] { bulk->invalidate(); });
  phone->setReadHandler(kReadID, [](size_t) { return std::make_pair(bt::ATTResult::kReadNotPermitted, platform::Data{}); });
  phone->addCharacteristic(EPPairingServiceUUID(), kReadID, bt::CharacteristicProperty::kRead);
  phone->setReadHandler(kReadID, [](size_t) { return std::make_pair(bt::ATTResult::kReadNotPermitted, platform::Data{}); });
  start(std::nullopt, kReadID);
  // Ten times the wait used for a good read, and the failure must still be reported exactly once.
  env.advance(30.0);
  // One again, not two: start() replaced the object, so the earlier result is not in this list.
  ASSERT_EQ(bulk->results.size(), 1u);
  EXPECT_EQ(bulk->results[0], std::nullopt);
}

TEST_F(BulkReaderWriterTest, ForcedReadByNameReadsAgainAndUnknownNamesAreForgotten) {
  start(std::nullopt, kReadID);
  env.advance(3.0);
  ASSERT_EQ(bulk->results.size(), 1u);
  platform::testing::LogCapture logs;
  onFactoryQueue(env, [&] { bulk->readDiscoveredDevice("NoSuchWatch"); });
  env.advance(3.0);
  EXPECT_EQ(bulk->results.size(), 1u);
  // A name that matches no discovered device is dropped, so it cannot force a read if such a
  // device turns up later.
  EXPECT_TRUE(bulk->forceReadDevices().empty());
  onFactoryQueue(env, [&] { bulk->readDiscoveredDevice("Watch2ab"); });
  env.advance(3.0);
  // The phone has stayed near all along, which by itself brings no second read; the forced request
  // does.
  EXPECT_EQ(bulk->results.size(), 2u);
  EXPECT_TRUE(logs.contains("EPBulkCharacteristicReaderWriter: Forcing read for device Watch2ab"));
  // By identifier, and a subclass that declines.
  bulk->allowRead = false;
  // The identifier works as well as the name. Forcing does not bypass the subclass: its check
  // declines, and the count stays at 2.
  onFactoryQueue(env, [&] { bulk->readDiscoveredDevice(kPhoneID.string()); });
  env.advance(3.0);
  EXPECT_EQ(bulk->results.size(), 2u);
  EXPECT_TRUE(logs.contains("subclass read check- ignoring BT device Watch2ab"));
}

TEST_F(BulkReaderWriterTest, BluetoothOffForgetsEveryEntry) {
  phone->setSilent(true);  // the read stays pending
  start(std::nullopt, kReadID);
  env.advance(2.0);
  EXPECT_EQ(bulk->deviceEntries().size(), 1u);
  // A second proximity report while the read runs starts no second reader.
  onFactoryQueue(env, [&] { bulk->readDiscoveredDevice("Watch2ab"); });
  env.advance(1.0);
  // Still one entry, the one whose read is waiting for the silent phone.
  EXPECT_EQ(bulk->deviceEntries().size(), 1u);
  air->setPowerState(bt::ManagerState::PoweredOff);
  env.runUntilIdle();
  EXPECT_TRUE(bulk->deviceEntries().empty());
  // The interrupted read is dropped without a report; readResult is not called even with an empty
  // optional.
  EXPECT_TRUE(bulk->results.empty());
  // Phone and radio are put back to normal so that TearDown() runs with Bluetooth on.
  phone->setSilent(false);
  air->setPowerState(bt::ManagerState::PoweredOn);
  env.advance(3.0);
}

}  // namespace
