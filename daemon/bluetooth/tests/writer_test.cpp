/*
 * Drives a characteristic writer against a simulated phone and checks both what reaches the phone
 * and what comes back to the caller. The fixture makes the writer and queues writes on the factory
 * queue, and its callbacks record begin blocks and completions in two lists. Each fixture test
 * then moves time on with env.advance and compares those lists with the outcome it expects, often
 * beside the phone's own record of writes. The last two fixture tests run a reader next to the
 * writer on one peer, with the creation order swapped.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/EPCharacteristicReader.h"
#include "daemon/bluetooth/EPCharacteristicWriter.h"
#include "daemon/bluetooth/tests/connector_support.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace CharacteristicProperty = platform::bluetooth::CharacteristicProperty;
using platform::bluetooth::ManagerState;

const platform::UUID kPhoneID = *platform::UUID::fromString("D4D4D4D4-2222-3333-4444-555555555555");
const platform::UUID kService = *platform::UUID::fromString("0000AAAA-0000-1000-8000-00805F9B34FB");
const platform::UUID kCharacteristic = *platform::UUID::fromString("0000BBBB-0000-1000-8000-00805F9B34FB");
// Sits on the same service as the target and is writable too, so a write sent to the wrong
// characteristic would be recorded here.
const platform::UUID kOtherCharacteristic = *platform::UUID::fromString("0000CCCC-0000-1000-8000-00805F9B34FB");
const platform::UUID kReadCharacteristic = *platform::UUID::fromString("0000EEEE-0000-1000-8000-00805F9B34FB");

// One finished write: the number it was queued with and its error, null on success. Entries are
// appended as completions run, so their position gives the completion order.
struct Outcome {
  int index;
  platform::ErrorRef error;
};

class WriterTest : public ObservedPhoneTest {
 protected:
  WriterTest() : ObservedPhoneTest(kPhoneID, 40) {}
  void preparePhone() override {
    phone->startAdvertising("phone", {});
    phone->addCharacteristic(kService, kCharacteristic, CharacteristicProperty::kWrite);
    phone->addCharacteristic(kService, kOtherCharacteristic, CharacteristicProperty::kWrite);
  }
  // Invalidation completes whatever is still queued, and those completions append to this
  // fixture's lists, so it comes before the reference is dropped. A test that made no writer
  // passes straight through.
  void releaseObjects() override {
    if (writer) writer->invalidate();
    writer.reset();
  }

  // The defaults name an attribute that preparePhone adds; the missing-attribute test passes its
  // own. The block borrows the parameters by reference, so it has to finish before this returns,
  // and tests do use the writer on the very next line.
  void makeWriter(const platform::UUID& service = kService, const platform::UUID& characteristic = kCharacteristic) {
    onFactoryQueue(env, [&] {
      auto observer = observers->newObserverWithDelegate(nullptr);
      writer = EPCharacteristicWriter::initWithPeripheral_serviceUUID_characteristicUUID(observer, service, characteristic);
    });
  }
  // Queues write number `index` with its own timeout.
  void queueWrite(int index, double timeout = 30.0) {
    // index and timeout are copied, and the inner callbacks copy index again, because a completion
    // can run long after this call's parameters are gone.
    onFactoryQueue(env, [&, index, timeout] {
      writer->writeData_timeout_begin_completion(
          platform::Data{static_cast<uint8_t>(index)}, timeout, [this, index] { begins.push_back(index); },
          [this, index](const platform::ErrorRef& error) { outcomes.push_back({index, error}); });
    });
  }
  std::shared_ptr<EPPeripheralConnectorManager> connectorManager() {
    return EPPeripheralConnectorManagerFactory::sharedConnectorManagerFactory()->connectorManagerWithUuid(kPhoneID);
  }

  std::shared_ptr<EPCharacteristicWriter> writer;
  std::vector<int> begins;
  std::vector<Outcome> outcomes;
};

TEST_F(WriterTest, QueuedWritesGoOutBackToBackAndCompleteInQueueOrderThenTheWriterIdles) {
  makeWriter();
  // Each write reaches the phone before any response has come back.
  int arrived = 0;
  // The check runs on each arrival: when the third write lands, the first must still be
  // uncompleted. A writer that waited for each response would already have one outcome at the
  // second arrival.
  phone->setWriteHandler(kCharacteristic, [&](const platform::Data&) {
    ++arrived;
    EXPECT_TRUE(outcomes.empty());
    return platform::bluetooth::ATTResult::kSuccess;
  });
  onFactoryQueue(env, [&] {
    for (int i = 1; i <= 3; ++i) {
      writer->writeData_begin_completion(
          platform::Data{static_cast<uint8_t>(i)}, [this, i] { begins.push_back(i); },
          [this, i](const platform::ErrorRef& error) { outcomes.push_back({i, error}); });
    }
  });
  env.advance(2);
  EXPECT_EQ(arrived, 3);
  EXPECT_EQ(phone->writesTo(kCharacteristic),
            (std::vector<platform::Data>{platform::Data{1}, platform::Data{2}, platform::Data{3}}));
  EXPECT_EQ(begins, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(outcomes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcomes[i].index, i + 1);
    EXPECT_EQ(outcomes[i].error, nullptr);
  }
  EXPECT_TRUE(phone->writesTo(kOtherCharacteristic).empty());
  // Nothing queued: Idle, and the connection goes after the connector's grace period.
  EXPECT_EQ(writer->state(), EPCharacteristicWriterStateIdle);
  EXPECT_EQ(writer->queuedWriteCount(), 0u);
  env.advance(1.5);
  // One cancel request for the three writes together, not one per write.
  EXPECT_EQ(air->cancelRequests().size(), 1u);
}

TEST_F(WriterTest, WithBluetoothOffAWriteWaitsInConnectingAndTimesOut) {
  air->setPowerState(ManagerState::PoweredOff);
  makeWriter();
  // The 5 s count starts here although no connection can be made: at 4.9 s nothing has completed,
  // at 5.1 s the timeout has.
  queueWrite(1, 5.0);
  EXPECT_EQ(writer->state(), EPCharacteristicWriterStateConnecting);
  env.advance(4.9);
  EXPECT_TRUE(outcomes.empty());
  env.advance(0.2);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].error);
  // The domain is spelled out instead of using the constant, so a change to the constant's text
  // shows up here; later tests compare with the constant.
  EXPECT_TRUE(outcomes[0].error->is("com.orvix.veskregistry.extensiblepair.write", 555));
  EXPECT_EQ(outcomes[0].error->localizedDescription(), "Timeout writing to Bluetooth characteristic");
  // The begin block belongs to a write that is being sent, so one that expires while still
  // connecting must not run it.
  EXPECT_TRUE(begins.empty());
  EXPECT_EQ(writer->state(), EPCharacteristicWriterStateIdle);
}

TEST_F(WriterTest, TheDefaultTimeoutIsThirtySecondsCountedFromQueueing) {
  phone->setSilent(true);  // connects, then never answers
  makeWriter();
  onFactoryQueue(env, [&] {
    // The begin block may be null. Connecting must not restart the count: the completion is due
    // between 29.9 s and 30.1 s after this call.
    writer->writeData_begin_completion(platform::Data{9}, nullptr,
                                       [this](const platform::ErrorRef& error) { outcomes.push_back({9, error}); });
  });
  env.advance(29.9);
  EXPECT_TRUE(outcomes.empty());
  env.advance(0.2);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].error->is(EPCharacteristicWriterErrorDomain, 555));
}

TEST_F(WriterTest, InvalidatingCompletesEveryQueuedWriteOnceInOrderAndLaterWritesAtOnce) {
  air->setPowerState(ManagerState::PoweredOff);
  makeWriter();
  for (int i = 1; i <= 3; ++i) queueWrite(i);
  // No time is advanced between this and the checks, so all three completions must have run by the
  // time the call returns.
  onFactoryQueue(env, [&] { writer->invalidate(); });
  ASSERT_EQ(outcomes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcomes[i].index, i + 1);
    EXPECT_TRUE(outcomes[i].error->is(EPCharacteristicWriterErrorDomain, 666));
    EXPECT_EQ(outcomes[i].error->localizedDescription(), "Writer invalidated");
  }
  EXPECT_EQ(writer->queuedWriteCount(), 0u);
  EXPECT_EQ(writer->state(), EPCharacteristicWriterStateIdle);
  queueWrite(4);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[3].error->is(EPCharacteristicWriterErrorDomain, 666));
  // Longer than the 30 s each of the four writes was given, so a timer left running would show up
  // as a fifth outcome.
  env.advance(40);  // no timer fires a second completion
  EXPECT_EQ(outcomes.size(), 4u);
}

TEST_F(WriterTest, AnAttributeProtocolRetryWritesAgainButRunsTheBeginBlockOnce) {
  makeWriter();
  int attempts = 0;
  phone->setWriteHandler(kCharacteristic, [&](const platform::Data&) {
    // The first attempt answers with the reconnect code and the second with success, so attempts
    // ends at 2 while begins holds a single 1. The caller sees one successful completion and
    // nothing of the retry.
    return ++attempts == 1 ? int32_t{EPAttributeProtocolReconnectCode} : platform::bluetooth::ATTResult::kSuccess;
  });
  queueWrite(1);
  env.advance(2);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(begins, std::vector<int>{1});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error, nullptr);
}

TEST_F(WriterTest, PlatformWriteErrorsReachTheCompletionAsTheyAre) {
  makeWriter();
  phone->setWriteHandler(kCharacteristic,
                         [](const platform::Data&) { return platform::bluetooth::ATTResult::kWriteNotPermitted; });
  queueWrite(1);
  env.advance(2);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].error);
  // The error keeps the platform's domain and code and is not wrapped in the writer's own domain,
  // so a caller can tell a refusal by the phone from a timeout (555) or an invalidation (666).
  EXPECT_TRUE(outcomes[0].error->is(platform::bluetooth::kATTErrorDomain, platform::bluetooth::ATTResult::kWriteNotPermitted));
}

TEST_F(WriterTest, AMissingServiceOrCharacteristicFailsTheWriteAtOnce) {
  const platform::UUID missing = *platform::UUID::fromString("0000DDDD-0000-1000-8000-00805F9B34FB");
  struct Case {
    const char* name;
    platform::UUID service, characteristic;
    int64_t code;
    const char* text;
  };
  // One half of the address is wrong in each case: an absent service gives 565, a present service
  // without the characteristic gives 575.
  for (const Case& c : {Case{"service", missing, kCharacteristic, 565, "Service not discovered"},
                        Case{"characteristic", kService, missing, 575, "Characteristic not discovered"}}) {
    SCOPED_TRACE(c.name);
    // Outcomes of the previous round would otherwise be counted in this round's size check.
    outcomes.clear();
    makeWriter(c.service, c.characteristic);
    queueWrite(1);
    // One second is far below the 30 s timeout, so the error has to come from discovery and not
    // from the timer.
    env.advance(1);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].error);
    EXPECT_TRUE(outcomes[0].error->is(EPCharacteristicWriterErrorDomain, c.code));
    EXPECT_EQ(outcomes[0].error->localizedDescription(), c.text);
    EXPECT_TRUE(phone->writesTo(kCharacteristic).empty());
    // The round's writer is ended before the next makeWriter replaces it, and the extra time lets
    // its connection wind down so the next case starts afresh.
    onFactoryQueue(env, [&] { writer->invalidate(); });
    env.advance(2);
  }
}

// A reader of another characteristic on the same peer discovers its characteristic first;
// that answer is not the writer's and must not fail the write.
TEST_F(WriterTest, AReadersCharacteristicDiscoveryOnTheSamePeerDoesNotFailTheWrite) {
  phone->addCharacteristic(kService, kReadCharacteristic, CharacteristicProperty::kRead, platform::Data{9, 9});
  auto recorder = std::make_shared<RecordingReaderDelegate>();
  std::shared_ptr<EPCharacteristicReader> reader;
  onFactoryQueue(env, [&] {
    // The reader is made before the writer so that its discovery goes out first. Both are made in
    // one block, which leaves no gap for the reader to finish before the writer has queued its
    // write.
    reader = EPCharacteristicReader::initWithDelegate_peripheral_serviceUUID_characteristicUUID(
        recorder, observers->newObserverWithDelegate(nullptr), kService, kReadCharacteristic);
    writer = EPCharacteristicWriter::initWithPeripheral_serviceUUID_characteristicUUID(
        observers->newObserverWithDelegate(nullptr), kService, kCharacteristic);
    writer->writeData_begin_completion(platform::Data{1}, nullptr,
                                       [this](const platform::ErrorRef& error) { outcomes.push_back({1, error}); });
  });
  env.advance(1);
  ASSERT_EQ(outcomes.size(), 1u);
  // The streamed text is evaluated only when the check fails, so the null error of a successful
  // write is not dereferenced.
  EXPECT_FALSE(outcomes[0].error) << outcomes[0].error->description();
  EXPECT_EQ(phone->writesTo(kCharacteristic).size(), 1u);
  ASSERT_EQ(recorder->reads.size(), 1u);
  EXPECT_EQ(recorder->reads[0], std::optional<platform::Data>(platform::Data{9, 9}));
  // releaseObjects handles the writer but not this local reader, so the test ends it itself, on
  // the queue it was made on.
  onFactoryQueue(env, [&] {
    reader->invalidate();
    reader.reset();
  });
}

// 0 and 6 are named states and 7 is just past the last one named here, so it must give the
// fallback text and not read beyond the names.
TEST(WriterStateNames, NamesAndUnknown) {
  EXPECT_EQ(EPCharacteristicWriter::stringForEPCharacteristicWriterState(0), "EPCharacteristicWriterStateIdle");
  EXPECT_EQ(EPCharacteristicWriter::stringForEPCharacteristicWriterState(6), "EPCharacteristicWriterStateWriting");
  EXPECT_EQ(EPCharacteristicWriter::stringForEPCharacteristicWriterState(7), "EPCharacteristicWriterState unknown");
}

}  // namespace

// The other way round: the writer's discovery answer reaches the reader first, on the
// service the reader waits on; the reader must wait for its own answer, not end without data.
TEST_F(WriterTest, AWritersCharacteristicDiscoveryOnTheSamePeerDoesNotEndTheRead) {
  phone->addCharacteristic(kService, kReadCharacteristic, CharacteristicProperty::kRead, platform::Data{9, 9});
  auto recorder = std::make_shared<RecordingReaderDelegate>();
  std::shared_ptr<EPCharacteristicReader> reader;
  onFactoryQueue(env, [&] {
    // Here the writer comes first and has its write queued before the reader exists, which puts
    // the writer's discovery answer ahead of the reader's.
    writer = EPCharacteristicWriter::initWithPeripheral_serviceUUID_characteristicUUID(
        observers->newObserverWithDelegate(nullptr), kService, kCharacteristic);
    writer->writeData_begin_completion(platform::Data{1}, nullptr,
                                       [this](const platform::ErrorRef& error) { outcomes.push_back({1, error}); });
    reader = EPCharacteristicReader::initWithDelegate_peripheral_serviceUUID_characteristicUUID(
        recorder, observers->newObserverWithDelegate(nullptr), kService, kReadCharacteristic);
  });
  env.advance(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].error) << outcomes[0].error->description();
  ASSERT_EQ(recorder->reads.size(), 1u);
  EXPECT_EQ(recorder->reads[0], std::optional<platform::Data>(platform::Data{9, 9}));
  // A read that ended early and then recovered could still deliver the data, so the absence of
  // errors is checked separately.
  EXPECT_TRUE(recorder->errors.empty());
  onFactoryQueue(env, [&] {
    reader->invalidate();
    reader.reset();
  });
}
