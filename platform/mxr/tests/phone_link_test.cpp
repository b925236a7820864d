/*
 * Drives one Service and the simulated Phone inside one process to check the link's promises on
 * callback queues, send reports, message order and local pairing. A fixture wires a recording
 * delegate to the service and adds one device to the phone; each test then provokes traffic and
 * lets the task environment run the queued work. Reports arrive later than the calls that cause
 * them, so the tests drain or advance the environment before they read the recorder or the phone.
 * Simulated time, not real waiting, makes send timeouts expire.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/mxr/mxr.h"
#include "platform/mxr/sim/phone.h"
#include "platform/testing/task_environment.h"

namespace platform::mxr {
namespace {

// Records every report it gets, with the queue it ran on.
class Recorder : public ServiceDelegate {
 public:
  // The queue must be the one passed to addDelegate, because reports are compared with it.
  explicit Recorder(DispatchQueueRef queue) : queue_(std::move(queue)) {}

  void service_account_identifier_didSendWithSuccess_error(const ServiceRef&, const AccountRef&,
                                                           const std::string& identifier, bool success,
                                                           const ErrorRef& error) override {
    std::lock_guard lock(mutex);
    finished.push_back({identifier, success, error});
    // Latches: one send report on another queue keeps this false for the rest of the test,
    // whatever follows.
    onQueue = onQueue && queue_->isCurrent();
  }
  void service_devicesChanged(const ServiceRef&, const std::vector<DeviceRef>& devices) override {
    std::lock_guard lock(mutex);
    lastDevices = devices;
    ++devicesReports;
  }

  struct Finished {
    std::string identifier;
    bool success;
    ErrorRef error;
  };
  std::mutex mutex;
  std::vector<Finished> finished;
  std::vector<DeviceRef> lastDevices;
  int devicesReports = 0;
  bool onQueue = true;

 private:
  DispatchQueueRef queue_;
};

class PhoneLinkTest : public ::testing::Test {
 protected:
  // The phone comes first because create() installs it as the one services talk to. The delegate
  // is added before the device, so the report of the new device can reach the recorder.
  void SetUp() override {
    phone = sim::Phone::create();
    queue = DispatchQueue::create("test.mxr");
    service = Service::create("com.orvix.test.mxr");
    recorder = std::make_shared<Recorder>(queue);
    service->addDelegate(recorder, queue);
    DeviceFacts facts;
    facts.uuid = UUID::random();
    facts.isDefaultPairedDevice = true;
    device = phone->addDevice(facts);
  }

  SendResult send(const std::string& text, SendOptions options = {}) {
    auto envelope = std::make_shared<const ProtobufEnvelope>(dataFromString(text), 1, false);
    return service->sendProtobuf_toDestinations_priority_options(envelope, {"device:" + device.string()}, 300,
                                                                 options);
  }

  // Declared first, so it is built before the other members and destroyed after them.
  testing::TaskEnvironment env;
  std::shared_ptr<sim::Phone> phone;
  DispatchQueueRef queue;
  ServiceRef service;
  std::shared_ptr<Recorder> recorder;
  UUID device;
};

// Each callback runs on the queue its receiver named, so never on the calling thread.
TEST_F(PhoneLinkTest, CallbacksRunOnTheNamedQueue) {
  // Drains the reports caused by SetUp, so the count taken next is a clean baseline for the one
  // report the rename should add.
  env.runUntilIdle();
  const int reportsBefore = recorder->devicesReports;
  phone->updateDevice(device, [](DeviceFacts& f) { f.name = "Renamed"; });
  auto result = send("x");
  ASSERT_TRUE(result.success);

  // Both flags start false, so a completion that never runs fails the test too. The callback holds
  // them by reference and must finish before they go out of scope.
  std::atomic<bool> completed{false};
  std::atomic<bool> onNamedQueue{false};
  LocalPairing::addPairedDevice(device, queue, [&](const ErrorRef& e) {
    EXPECT_EQ(e, nullptr);
    onNamedQueue = queue->isCurrent();
    completed = true;
  });
  env.runUntilIdle();
  EXPECT_TRUE(onNamedQueue);
  EXPECT_TRUE(recorder->onQueue);
  ASSERT_EQ(recorder->finished.size(), 1u);
  EXPECT_TRUE(completed);
  EXPECT_EQ(recorder->devicesReports, reportsBefore + 1);
  EXPECT_EQ(phone->locallyPairedDevices(), std::set<UUID>{device});
}

TEST_F(PhoneLinkTest, EveryAcceptedSendIsReportedExactlyOnce) {
  SendOptions fireAndForget;
  fireAndForget.fireAndForget = true;
  SendOptions shortTimeout;
  shortTimeout.timeout = 5;

  // A zero timeout is what a peer gets that names none; the link is up, so it still arrives.
  SendOptions forgottenAtOnce = fireAndForget;
  forgottenAtOnce.timeout = 0;

  auto delivered = send("delivered");
  auto forgotten = send("forgotten", fireAndForget);
  auto zeroTimeout = send("zero-timeout", forgottenAtOnce);
  env.runUntilIdle();
  phone->setLinkUp(false);
  auto expired = send("expired", shortTimeout);
  // Fire-and-forget counts as finished on acceptance, so this one reports success although its 5
  // second timeout passes while the link is down and the phone never gets it.
  auto forgottenWhileDown = send("forgotten-while-down", [] {
    SendOptions o;
    o.fireAndForget = true;
    o.timeout = 5;
    return o;
  }());
  // Six seconds exceeds the 5 second timeouts while the link is still down, so restoring it
  // afterwards must not deliver either waiting message.
  env.advance(6);
  phone->setLinkUp(true);
  env.runUntilIdle();
  // Passes the longest possible timeout, giving a late second report of any send the chance to
  // show up.
  env.advance(kMaximumMessageTimeout + 1);

  // Collects each identifier's outcomes in a list, so a duplicate report gives {true, true} and
  // fails against {true}.
  std::map<std::string, std::vector<bool>> outcomes;
  for (const auto& f : recorder->finished) outcomes[f.identifier].push_back(f.success);
  EXPECT_EQ(outcomes[delivered.identifier], std::vector<bool>{true});
  EXPECT_EQ(outcomes[forgotten.identifier], std::vector<bool>{true});
  EXPECT_EQ(outcomes[expired.identifier], std::vector<bool>{false});
  EXPECT_EQ(outcomes[forgottenWhileDown.identifier], std::vector<bool>{true});
  EXPECT_EQ(outcomes[zeroTimeout.identifier], std::vector<bool>{true});
  // Five sends, five identifiers: a report under an unknown identifier would make this larger.
  EXPECT_EQ(outcomes.size(), 5u);
  EXPECT_TRUE(recorder->onQueue);
  // The phone got what was delivered in time, with the identifiers the sends returned.
  auto received = phone->received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].identifier, delivered.identifier);
  EXPECT_EQ(received[1].identifier, forgotten.identifier);
  EXPECT_EQ(received[2].identifier, zeroTimeout.identifier);
}

TEST_F(PhoneLinkTest, MessagesToTheWatchWaitForTheLinkInOrder) {
  std::vector<std::string> arrived;
  std::mutex m;
  service->setProtobufAction_forIncomingRequestsOfType(
      [&](const ProtobufEnvelopeRef& envelope) {
        std::lock_guard lock(m);
        arrived.push_back(stringFromData(envelope->data()));
        // The requests name no sender, so the phone's first device is used, and the fixture adds
        // just one.
        EXPECT_EQ(service->deviceForFromID(envelope->context().fromID)->uuid(), device);
      },
      2, queue);
  phone->setLinkUp(false);
  phone->sendRequest("com.orvix.test.mxr", 2, dataFromString("a"));
  phone->sendRequest("com.orvix.test.mxr", 2, dataFromString("b"));
  // No action is registered for type 9, so once the link returns this adds to the unhandled count
  // instead of arriving.
  phone->sendRequest("com.orvix.test.mxr", 9, dataFromString("unhandled"));
  env.runUntilIdle();
  EXPECT_TRUE(arrived.empty());
  phone->setLinkUp(true);
  env.runUntilIdle();
  EXPECT_EQ(arrived, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(phone->unhandledCount(), 1);
  EXPECT_FALSE(recorder->lastDevices.empty());
}

}  // namespace
}  // namespace platform::mxr

namespace platform::mxr {
namespace {

// The unpair calls of the local pairing: recorded in order, the final deregistration
// synchronously with its limit, and a held operation never completes.
TEST_F(PhoneLinkTest, UnpairCallsAreRecordedAndAHeldOneNeverCompletes) {
  // Takes index 0 in the recorded calls and makes the device locally paired, so the empty set
  // checked at the end shows a real change.
  LocalPairing::addPairedDevice(device, queue, nullptr);
  env.runUntilIdle();
  int completions = 0;
  phone->holdLocalPairing("stop", true);
  LocalPairing::unpairStartForDevice(device, queue, [&](const ErrorRef& e) {
    EXPECT_EQ(e, nullptr);
    ++completions;
  });
  LocalPairing::stopForDevice(device, queue, [&](const ErrorRef&) { ++completions; });
  LocalPairing::triggerFinalDeregistration(30);
  env.runUntilIdle();
  // Only unpairStart completes; the held stop is recorded and carried out, but its callback would
  // have made this 2.
  EXPECT_EQ(completions, 1);
  auto calls = phone->localPairingCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].operation, "unpairStart");
  EXPECT_EQ(calls[2].operation, "stop");
  EXPECT_EQ(calls[3].operation, "finalDeregister");
  EXPECT_EQ(calls[3].timeoutSeconds, 30);
  EXPECT_TRUE(phone->locallyPairedDevices().empty());
}

}  // namespace
}  // namespace platform::mxr
