/*
 * Drives a characteristic reader against a simulated phone and checks what its delegate hears: one
 * value, one error or nothing. The reader connects, discovers the service and characteristic, then
 * reads, going back to an earlier step when power or the link is lost. Failures and timeouts share
 * a budget of three that are retried in silence; the next one is reported. Simulated time drives
 * the timers, and the reader is created and invalidated on the factory queue. The step names and
 * the discovery decisions are also checked without a phone.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/EPCharacteristicReader.h"
#include "daemon/bluetooth/EPCharacteristicWriter.h"
#include "daemon/bluetooth/tests/connector_support.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace CharacteristicProperty = platform::bluetooth::CharacteristicProperty;
namespace ATTResult = platform::bluetooth::ATTResult;
using platform::bluetooth::ManagerState;

const platform::UUID kPhoneID = *platform::UUID::fromString("E5E5E5E5-2222-3333-4444-555555555555");
const platform::UUID kOtherID = *platform::UUID::fromString("F6F6F6F6-2222-3333-4444-555555555555");
const platform::UUID kService = *platform::UUID::fromString("0000AAAA-0000-1000-8000-00805F9B34FB");
const platform::UUID kCharacteristic = *platform::UUID::fromString("0000BBBB-0000-1000-8000-00805F9B34FB");
const platform::UUID kMissing = *platform::UUID::fromString("0000DDDD-0000-1000-8000-00805F9B34FB");

// Each test gets a phone with one readable characteristic. The delegate records reads and errors
// separately, and reports() counts them together.
class ReaderTest : public ObservedPhoneTest {
 protected:
  ReaderTest() : ObservedPhoneTest(kPhoneID, 200) {}
  void preparePhone() override {
    phone->startAdvertising("phone", {});
    phone->addCharacteristic(kService, kCharacteristic, CharacteristicProperty::kRead);
  }
  void releaseObjects() override {
    // Invalidating off the factory queue stops the process, so this hook has to be run on that
    // queue.
    if (reader) reader->invalidate();
    reader.reset();
  }

  void makeReader(double timeout = 30.0, const platform::UUID& service = kService,
                  const platform::UUID& characteristic = kCharacteristic) {
    onFactoryQueue(env, [&] {
      // Observer and reader are made in one block on the factory queue. The fixture keeps the
      // reader and no handle of its own to the observer.
      auto observer = observers->newObserverWithDelegate(nullptr);
      reader = EPCharacteristicReader::initWithDelegate_timeout_peripheral_serviceUUID_characteristicUUID(
          delegate, timeout, observer, service, characteristic);
    });
  }
  // The phone answers reads from a script of results; past its end, with the value.
  void scriptReads(std::vector<int32_t> results) {
    // The script is captured by value because the handler outlives this call. readCount is not
    // reset, so a second script in one test would be entered at the current count. With two
    // failures scripted, reads 0 and 1 fail and read 2 returns {7, 7}.
    phone->setReadHandler(kCharacteristic, [this, results](size_t) {
      int32_t result = readCount < results.size() ? results[readCount] : ATTResult::kSuccess;
      ++readCount;
      return std::make_pair(result, platform::Data{7, 7});
    });
  }

  std::shared_ptr<RecordingReaderDelegate> delegate = std::make_shared<RecordingReaderDelegate>();
  std::shared_ptr<EPCharacteristicReader> reader;
  size_t readCount = 0;
};

TEST_F(ReaderTest, ASuccessfulReadIsReportedOnceAndLaterEventsChangeNothing) {
  scriptReads({});
  makeReader();
  EXPECT_EQ(reader->timeout(), 30.0);
  EXPECT_FALSE(reader->readData());
  env.advance(2);
  ASSERT_EQ(delegate->reads.size(), 1u);
  EXPECT_EQ(delegate->reads[0], (platform::Data{7, 7}));
  EXPECT_TRUE(delegate->errors.empty());
  // The value is not kept for later: whoever wants it has to take it from the delegate call.
  EXPECT_FALSE(reader->readData());

  // A second value update, a later availability change: no second report.
  onFactoryQueue(env, [&] {
    auto c = std::make_shared<platform::bluetooth::Characteristic>(kCharacteristic, CharacteristicProperty::kRead, 0);
    reader->peripheralDidUpdateValue(known.peripheral, c, nullptr);
  });
  env.advance(40);
  EXPECT_EQ(delegate->reports(), 1u);
  // Delivered: the next decision step tears the reader down.
  onFactoryQueue(env, [&] { reader->invalidate(); });
  // After a delivered result invalidation is silent; it adds no error to the one report.
  EXPECT_EQ(reader->state(), EPCharacteristicReaderStateIdle);
  EXPECT_EQ(delegate->reports(), 1u);
}

TEST_F(ReaderTest, TheDefaultInitGivesThirtySeconds) {
  onFactoryQueue(env, [&] {
    reader = EPCharacteristicReader::initWithDelegate_peripheral_serviceUUID_characteristicUUID(
        delegate, observers->newObserverWithDelegate(nullptr), kService, kCharacteristic);
  });
  EXPECT_EQ(reader->timeout(), 30.0);
}

TEST_F(ReaderTest, AMissingServiceOrCharacteristicIsAReadWithoutData) {
  for (const auto& [service, characteristic] :
       {std::make_pair(kMissing, kCharacteristic), std::make_pair(kService, kMissing)}) {
    // A fresh delegate for each pass keeps the counts at one; the old reader is invalidated at the
    // end of the pass, before makeReader replaces it.
    delegate = std::make_shared<RecordingReaderDelegate>();
    makeReader(30.0, service, characteristic);
    env.advance(2);
    ASSERT_EQ(delegate->reads.size(), 1u);
    // An absent attribute is an answer, not a failure: the delegate gets a read with no data, and
    // no error.
    EXPECT_FALSE(delegate->reads[0]);
    EXPECT_TRUE(delegate->errors.empty());
    onFactoryQueue(env, [&] { reader->invalidate(); });
  }
}

TEST_F(ReaderTest, ThreeFailuresAreAbsorbedAndTriedAgainTheFourthIsReported) {
  // The script succeeds past its end, so a reader that absorbed the fourth failure too would make
  // a fifth read and report a value instead of the error.
  scriptReads({ATTResult::kReadNotPermitted, ATTResult::kReadNotPermitted, ATTResult::kReadNotPermitted,
               ATTResult::kReadNotPermitted});
  makeReader();
  env.advance(5);
  EXPECT_EQ(readCount, 4u);
  ASSERT_EQ(delegate->errors.size(), 1u);
  EXPECT_TRUE(delegate->errors[0]->is(platform::bluetooth::kATTErrorDomain, ATTResult::kReadNotPermitted));
  EXPECT_TRUE(delegate->reads.empty());
}

TEST_F(ReaderTest, ASuccessAfterAbsorbedFailuresIsReportedAtOnce) {
  scriptReads({ATTResult::kReadNotPermitted, ATTResult::kReadNotPermitted});
  makeReader();
  env.advance(5);
  // Two failures plus the read that succeeded. The unused part of the budget causes no further
  // reads.
  EXPECT_EQ(readCount, 3u);
  ASSERT_EQ(delegate->reads.size(), 1u);
  EXPECT_EQ(delegate->reads[0], (platform::Data{7, 7}));
}

TEST_F(ReaderTest, AttributeProtocolRetriesAreNotCounted) {
  // Five of these in a row exceed the budget of three, yet the sixth read is reached and succeeds:
  // this code asks for another try and costs nothing.
  const int32_t retry = static_cast<int32_t>(EPAttributeProtocolReconnectCode);
  scriptReads({retry, retry, retry, retry, retry});
  makeReader();
  env.advance(5);
  EXPECT_EQ(readCount, 6u);
  ASSERT_EQ(delegate->reads.size(), 1u);
  EXPECT_TRUE(delegate->errors.empty());
}

TEST_F(ReaderTest, ASilentPeerEndsInATimeoutAfterFourAttempts) {
  phone->setSilent(true);
  platform::testing::LogCapture logs;
  makeReader(5.0);
  // With 5 seconds for each attempt, the timeouts at about 5, 10 and 15 seconds are absorbed and
  // logged. The fourth, at 20, is reported, so 19.9 lies just before it and 20.1 just after.
  env.advance(19.9);
  EXPECT_EQ(logs.count("Read timed out"), 3u);
  EXPECT_EQ(delegate->reports(), 0u);
  env.advance(0.2);
  ASSERT_EQ(delegate->errors.size(), 1u);
  EXPECT_TRUE(delegate->errors[0]->is("com.orvix.veskregistry.extensiblepair.read", 555));
  EXPECT_EQ(delegate->errors[0]->localizedDescription(), "Timeout reading from Bluetooth characteristic");
}

TEST_F(ReaderTest, BluetoothOffGoesIdleAndPowerOnStartsAFreshAttemptWithAFreshTimer) {
  phone->setSilent(true);
  platform::testing::LogCapture logs;
  makeReader(5.0);
  env.advance(3);
  air->setPowerState(ManagerState::PoweredOff);
  env.advance(1);
  EXPECT_EQ(reader->state(), EPCharacteristicReaderStateIdle);
  // The first timer would have fired at 5 seconds; the clock now stands at 14, so a timer left
  // running would show in the log.
  env.advance(10);
  EXPECT_EQ(logs.count("Read timed out"), 0u);  // cancelled with the move to Idle
  air->setPowerState(ManagerState::PoweredOn);
  // Power came back at 14 seconds, so the new timer is due at 19. The checks are at 18.5 and 19.5;
  // keeping the 2 seconds left of the old timer would have ended the attempt at 16.
  env.advance(4.5);
  EXPECT_EQ(logs.count("Read timed out"), 0u);
  env.advance(1);
  EXPECT_EQ(logs.count("Read timed out"), 1u);

  phone->setSilent(false);
  scriptReads({});
  // Ten seconds leave room for an attempt begun in silence to use up its 5 seconds and for another
  // to follow and succeed.
  env.advance(10);
  ASSERT_EQ(delegate->reads.size(), 1u);
}

TEST_F(ReaderTest, InvalidatedBeforeAResultTheDelegateHearsNothing) {
  phone->setSilent(true);
  makeReader();
  env.advance(1);
  onFactoryQueue(env, [&] { reader->invalidate(); });
  EXPECT_EQ(reader->state(), EPCharacteristicReaderStateIdle);
  // Long past the 30-second timeout, to show that no timer or retry survives invalidation.
  env.advance(200);
  EXPECT_EQ(delegate->reports(), 0u);
}

TEST_F(ReaderTest, AfterThreeAbsorbedFailuresInvalidationIsReported) {
  phone->setSilent(true);
  makeReader(5.0);
  // Timeouts at about 5, 10 and 15 seconds use up the budget, and the fourth attempt is still
  // running at 16.
  env.advance(16);  // three timeouts absorbed
  EXPECT_EQ(delegate->reports(), 0u);
  onFactoryQueue(env, [&] { reader->invalidate(); });
  ASSERT_EQ(delegate->errors.size(), 1u);
  // With the budget used up, invalidation counts as the failure that is reported. With no failure
  // before it, as in InvalidatedBeforeAResultTheDelegateHearsNothing, the delegate hears nothing.
  EXPECT_TRUE(delegate->errors[0]->is(EPCharacteristicReaderErrorDomain, 666));
  EXPECT_EQ(delegate->errors[0]->localizedDescription(), "Reader invalidated");
}

TEST_F(ReaderTest, EventsOfAnotherPeerAreIgnored) {
  phone->setSilent(true);  // the reader's own peer never answers
  auto other = air->addPhone(kOtherID);
  auto otherKnown = knownPeripheral(env, kOtherID);
  ASSERT_TRUE(otherKnown.peripheral);
  makeReader();
  env.advance(1);
  // The state is noted before the foreign events. Taken for the reader's own, they would move it
  // through discovery and deliver the value {1}.
  auto state = reader->state();
  auto service = std::make_shared<platform::bluetooth::Service>(kService, true);
  auto c = std::make_shared<platform::bluetooth::Characteristic>(kCharacteristic, CharacteristicProperty::kRead, 0,
                                                                 platform::Data{1});
  onFactoryQueue(env, [&] {
    reader->peripheralDidDiscoverServices(otherKnown.peripheral, nullptr);
    reader->peripheralDidDiscoverCharacteristics(otherKnown.peripheral, service, nullptr);
    reader->peripheralDidUpdateValue(otherKnown.peripheral, c, nullptr);
  });
  EXPECT_EQ(reader->state(), state);
  EXPECT_EQ(delegate->reports(), 0u);
  // Handles are let go on the factory queue, where they are used.
  onFactoryQueue(env, [&] { otherKnown = {}; });
}

// Silences the phone as soon as the characteristic is found, so the read that follows hangs.
class SilencingOwner : public EPResourceOwnerDelegate, public platform::bluetooth::PeripheralDelegate {
 public:
  std::string className() const override { return "SilencingOwner"; }
  void peripheralDidDiscoverCharacteristics(const platform::bluetooth::PeripheralRef&,
                                            const platform::bluetooth::ServiceRef&, const platform::ErrorRef&) override {
    phone->setSilent(true);
  }
  platform::bluetooth::sim::RemotePhoneRef phone;
};

TEST_F(ReaderTest, ALinkLostWhileReadingGoesBackToConnectingAndTheTimerKeepsRunning) {
  auto silencer = std::make_shared<SilencingOwner>();
  silencer->phone = phone;
  std::shared_ptr<EPPeripheralObserver> first;
  // The silencer has to be registered before the reader: it then mutes the phone before the reader
  // reacts to the same discovery event by sending its read.
  onFactoryQueue(env, [&] { first = observers->newObserverWithDelegate(silencer); });  // hears events first
  platform::testing::LogCapture logs;
  makeReader(5.0);
  env.advance(1);
  ASSERT_EQ(reader->state(), EPCharacteristicReaderStateReading);
  phone->setRSSI(-120);  // out of range: the link drops and cannot come back
  env.advance(0.5);
  EXPECT_EQ(reader->state(), EPCharacteristicReaderStateConnecting);
  // The clock is at 4.9 seconds, then 5.1. A timer restarted when the link dropped, after 1
  // second, would not fire until about 6.
  env.advance(3.4);  // 4.9 s after the first attempt began
  EXPECT_EQ(logs.count("Read timed out"), 0u);
  env.advance(0.2);
  EXPECT_EQ(logs.count("Read timed out"), 1u);
  onFactoryQueue(env, [&] { first.reset(); });
}

TEST(ReaderStateNames, NamesAndUnknown) {
  EXPECT_EQ(EPCharacteristicReader::stringForEPCharacteristicReaderState(1), "EPCharacteristicReaderStateConnecting");
  EXPECT_EQ(EPCharacteristicReader::stringForEPCharacteristicReaderState(6), "EPCharacteristicReaderStateReading");
  // A value outside the enum still gives text, so a log line can be built from it without a check.
  EXPECT_EQ(EPCharacteristicReader::stringForEPCharacteristicReaderState(9), "EPCharacteristicReaderState unknown");
}

// Every step keeps the name the logs show, and the steps taken once connected need what
// discovery found: with nothing found the reader stays where it waits.
TEST(ReaderStateNames, EveryStepAndWhereItGoesOnceConnectedWithNothingFound) {
  struct Case {
    EPCharacteristicReaderState state;
    const char* name;
    EPCharacteristicReaderState onceConnected;
  };
  const Case cases[] = {
      {EPCharacteristicReaderStateIdle, "EPCharacteristicReaderStateIdle", EPCharacteristicReaderStateConnecting},
      {EPCharacteristicReaderStateConnecting, "EPCharacteristicReaderStateConnecting",
       EPCharacteristicReaderStateDiscoverServices},
      {EPCharacteristicReaderStateDiscoverServices, "EPCharacteristicReaderStateDiscoverServices",
       EPCharacteristicReaderStateDiscoverServices},
      {EPCharacteristicReaderStateWaitingForServices, "EPCharacteristicReaderStateWaitingForServices",
       EPCharacteristicReaderStateWaitingForServices},
      {EPCharacteristicReaderStateDiscoverNextCharacteristics, "EPCharacteristicReaderStateDiscoverNextCharacteristics",
       EPCharacteristicReaderStateDiscoverNextCharacteristics},
      {EPCharacteristicReaderStateWaitingForCharacteristics, "EPCharacteristicReaderStateWaitingForCharacteristics",
       EPCharacteristicReaderStateWaitingForCharacteristics},
      {EPCharacteristicReaderStateReading, "EPCharacteristicReaderStateReading", EPCharacteristicReaderStateReading},
  };
  // Nothing is ever fed to this object, so the steps that need a service or characteristic have
  // nowhere to go. Idle leads to Connecting and Connecting to DiscoverServices because neither
  // depends on findings.
  const EPGattDiscovery nothingFound(kService, kCharacteristic);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EPCharacteristicReader::stringForEPCharacteristicReaderState(c.state), c.name);
    EXPECT_EQ(nothingFound.stepOnceConnected(c.state), c.onceConnected);
  }
  // The writer has its own names for its steps, with its own prefix, so log lines of the two can
  // be told apart.
  EXPECT_EQ(EPCharacteristicWriter::stringForEPCharacteristicWriterState(EPCharacteristicWriterStateWaitingForServices),
            "EPCharacteristicWriterStateWaitingForServices");
}

}  // namespace

using ReaderDeathTest = ReaderTest;

// The reader's state belongs to the factory queue; a call from elsewhere is stopped at once.
TEST_F(ReaderDeathTest, ACallOffTheFactoryQueueStopsTheProcess) {
  // This style runs the test again in a new process instead of continuing in a plain fork, which
  // would lack the other threads of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  makeReader();
  EXPECT_DEATH(reader->invalidate(), "EPCharacteristicReader::invalidate: must run on queue");
}
