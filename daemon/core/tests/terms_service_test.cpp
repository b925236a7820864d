/*
 * Exercises the terms acknowledgement service: what it accepts into its event log, how it answers
 * checks, how the log survives on disk, and who may reach it over IPC. Fixture helpers post each
 * call to the service's queue, drain the environment and turn the completion into a plain value,
 * so the tests read as synchronous. A fake delegate supplies the phone's record, while simulated
 * attributes give this watch its name and serial number. The listener fixture builds on the same
 * setup and sends encoded requests through a local connection instead of calling the service
 * directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "daemon/core/VKTermsAcknowledgementRegistryProxy.h"
#include "daemon/core/VKTermsAcknowledgementRegistryService.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/keybag/keybag.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/entitlements/entitlements.h"
#include "platform/files/files.h"
#include "platform/ipc/sim/local_service.h"
#include "platform/runtime/date.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::ErrorRef;
using platform::UUID;
using platform::Value;
namespace attr = platform::deviceattributes::key;
namespace wire = VKTermsAcknowledgementRegistryWire;

constexpr const char* kWatchName = "Ann's Watch";
constexpr const char* kWatchSerial = "W0001";
constexpr const char* kPhoneModel = "Phone";
constexpr const char* kPhoneSerial = "P0042";

// The daemon's lookups, answered asynchronously on the service's queue as the registry does.
class FakeLookups : public VKTermsAcknowledgementRegistryServiceDelegate {
 public:
  explicit FakeLookups(platform::DispatchQueueRef queue) : queue_(std::move(queue)) {}
  void termsAcknowledgementServiceGetDeviceMirrorFromDeviceID_block(const std::optional<UUID>& pairingID,
                                                                    DeviceMirrorBlock block) override {
    std::shared_ptr<const VKDevice> device;
    if (pairingID && devices.count(*pairingID)) device = devices[*pairingID];
    // The secure values go out even when no device matched, so a refusal of an unknown ID has to
    // rest on the null device alone.
    auto values = secureValues;
    // The answer is captured by value before posting, so later changes to the maps don't alter a
    // reply already on its way.
    queue_->async([block, device, values] { block(device, values); });
  }
  void termsAcknowledgementServiceGetVKIDFromBTID_block(const UUID& bluetoothID, PairingIDBlock block) override {
    std::optional<UUID> found;
    if (bluetoothIDs.count(bluetoothID)) found = bluetoothIDs[bluetoothID];
    queue_->async([block, found] { block(found); });
  }
  std::map<UUID, std::shared_ptr<const VKDevice>> devices;
  std::map<UUID, UUID> bluetoothIDs;
  std::optional<SecureValues> secureValues;

 private:
  platform::DispatchQueueRef queue_;
};

class TermsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.usePlatformDirectories();
    attributes_.setAnswer(attr::kUserAssignedDeviceName, Value(kWatchName));
    attributes_.setAnswer(attr::kSerialNumber, Value(kWatchSerial));
    service_ = VKTermsAcknowledgementRegistryService::create(queue_, platform::keybag::KeyBag::shared(),
                                                          platform::deviceattributes::DeviceAttributes::shared(),
                                                          platform::entitlements::EntitlementService::shared());
    lookups_ = std::make_shared<FakeLookups>(queue_);
    service_->setDelegate(lookups_);
    // The phone's record: its model in the clear, its serial number a secure value.
    UUID placeholder = UUID::random();
    // The serial number property holds only the placeholder. The same UUID keys the real serial in
    // secureValues below, and the two must agree for the service to match an event against the
    // phone.
    lookups_->devices[phoneID_] = std::make_shared<VKDevice>(
        phoneID_, VKDevice::Properties{{VKDevicePropertyLocalizedModel, Value(kPhoneModel)},
                                       {VKDevicePropertySerialNumber, VKSecureDevicePropertyID(placeholder).value()}});
    lookups_->secureValues = VKTermsAcknowledgementRegistryServiceDelegate::SecureValues{{placeholder, Value(kPhoneSerial)}};
    lookups_->bluetoothIDs[phoneBluetoothID_] = phoneID_;
  }

  // An event shown and acknowledged on this watch, now.
  std::shared_ptr<VKTermsEvent> watchEvent(int64_t type = 2, std::string text = "Terms of service v1") {
    // The defaults satisfy the rules for an event without a pairing ID: both device pairs name
    // this watch, the date is current, and the text is longer than ten characters. Tests then
    // change a single field to reach a single rule.
    auto event = std::make_shared<VKTermsEvent>();
    event->setTermsText(std::move(text));
    event->_setEventType(type);
    event->setEventDate(platform::Date::now().timeIntervalSinceReferenceDate());
    event->setAcknowledgedDeviceName(kWatchName);
    event->setAcknowledgedDeviceSerialNumber(kWatchSerial);
    event->setDisplayDeviceName(kWatchName);
    event->setDisplayDeviceSerialNumber(kWatchSerial);
    return event;
  }

  // Returns nullopt on success, the code for an error in the terms domain, and -1 for an error
  // from any other domain, so a foreign code can't pass for a rule's refusal.
  std::optional<int64_t> add(const std::shared_ptr<VKTermsEvent>& event, std::optional<UUID> pairingID = std::nullopt) {
    bool called = false;
    ErrorRef result;
    queue_->async([&] {
      service_->add_forDeviceID_withCompletion(event, pairingID, [&](const ErrorRef& error) {
        EXPECT_FALSE(called);
        called = true;
        result = error;
      });
    });
    // The blocks above write to locals by reference, so they must have finished before this
    // function returns.
    env_.runUntilIdle();
    EXPECT_TRUE(called);
    if (!result) return std::nullopt;
    if (result->domain() == VKTermsAcknowledgementRegistry::kErrorDomain) return result->code();
    return -1;
  }

  // Returns the answer together with the error code, or nullopt when there was no error. Unlike
  // add, it doesn't look at the error's domain.
  std::pair<bool, std::optional<int64_t>> check(const std::shared_ptr<VKTermsEvent>& event) {
    int calls = 0;
    bool acknowledged = false;
    ErrorRef result;
    queue_->async([&] {
      service_->checkForAcknowledgement_forDeviceID_withCompletion(event, std::nullopt,
                                                                   [&](bool ack, const ErrorRef& error) {
                                                                     ++calls;
                                                                     acknowledged = ack;
                                                                     result = error;
                                                                   });
    });
    env_.runUntilIdle();
    EXPECT_EQ(calls, 1);
    return {acknowledged, result ? std::optional<int64_t>(result->code()) : std::nullopt};
  }

  // Adds events straight to the log, as earlier runs would have.
  void seed(std::initializer_list<std::shared_ptr<VKTermsEvent>> events) {
    // Goes round the add rules, so events of types or dates that add might refuse can still be
    // placed. The initializer list stays alive because the environment is drained before
    // returning.
    queue_->async([&] {
      for (const auto& event : events) service_->events()->addObject(event);
      EXPECT_TRUE(service_->saveEvents());
    });
    env_.runUntilIdle();
  }

  size_t logged() {
    size_t count = 0;
    // Asking for the events loads the log if the service hasn't read it yet, so this counts stored
    // events as well as those added in this run.
    queue_->async([&] { count = service_->events()->count(); });
    env_.runUntilIdle();
    return count;
  }

  std::string logPath() const { return VKTermsAcknowledgementRegistryService::pathToTermsEventLog(); }

  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir temp_;
  platform::testing::LogCapture log_;
  platform::deviceattributes::sim::SimulatedDeviceAttributes attributes_;
  // Members are built in declaration order, so the task environment exists before the queue is
  // obtained and outlives the queue reference and the service.
  platform::DispatchQueueRef queue_ = VKQueue::registryDaemonQueue()->queue();
  std::shared_ptr<VKTermsAcknowledgementRegistryService> service_;
  std::shared_ptr<FakeLookups> lookups_;
  UUID phoneID_ = UUID::random();
  UUID phoneBluetoothID_ = UUID::random();
};

TEST_F(TermsServiceTest, AddChecksEachRuleInOrderAndWritesOnlyWhatPasses) {
  struct Case {
    const char* name;
    std::function<void(VKTermsEvent&)> change;
    bool forPhone;
    // The refusal code, or nullopt when the event must be accepted and logged.
    std::optional<int64_t> expected;
  };
  const double now = platform::Date::now().timeIntervalSinceReferenceDate();
  const std::vector<Case> cases = {
      {"plain", [](VKTermsEvent&) {}, false, std::nullopt},
      {"acknowledged elsewhere", [](VKTermsEvent& e) { e.setAcknowledgedDeviceSerialNumber("X"); }, false, 6},
      {"displayed elsewhere", [](VKTermsEvent& e) { e.setDisplayDeviceName("Other"); }, false, 6},
      {"type 0", [](VKTermsEvent& e) { e._setEventType(0); }, false, 3},
      {"9 characters", [](VKTermsEvent& e) { e.setTermsText("123456789"); }, false, 3},
      {"10 characters", [](VKTermsEvent& e) { e.setTermsText("1234567890"); }, false, std::nullopt},
      // Nine characters of two UTF-8 bytes each are still nine.
      {"9 wide characters", [](VKTermsEvent& e) { e.setTermsText("ééééééééé"); }, false, 3},
      {"60 s ago", [now](VKTermsEvent& e) { e.setEventDate(now - 60); }, false, std::nullopt},
      {"61 s ago", [now](VKTermsEvent& e) { e.setEventDate(now - 61); }, false, 7},
      {"61 s ahead", [now](VKTermsEvent& e) { e.setEventDate(now + 61); }, false, 7},
      {"wrong device and date: the device rule answers",
       [now](VKTermsEvent& e) {
         e.setDisplayDeviceSerialNumber("X");
         e.setEventDate(now - 600);
       },
       false, 6},
      {"shown on the phone",
       [](VKTermsEvent& e) {
         // With the phone's pairing ID, the display fields are compared with the phone's record:
         // the model serves as its name, and the serial is resolved through the secure values. The
         // watch's own name and serial are refused with 6 in the next case.
         e.setDisplayDeviceName(kPhoneModel);
         e.setDisplayDeviceSerialNumber(kPhoneSerial);
       },
       true, std::nullopt},
      {"phone record, watch as display", [](VKTermsEvent&) {}, true, 6},
  };
  // The log is shared by all cases, so the count carries over. It rises for "plain", "10
  // characters", "60 s ago" and "shown on the phone", ending at 4, and must stand still after each
  // refusal.
  size_t expectedCount = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = watchEvent();
    c.change(*event);
    EXPECT_EQ(add(event, c.forPhone ? std::optional<UUID>(phoneID_) : std::nullopt), c.expected);
    if (!c.expected) ++expectedCount;
    EXPECT_EQ(logged(), expectedCount);
  }
  // An unknown pairing ID is refused before anything else is looked at.
  EXPECT_EQ(add(watchEvent(), UUID::random()), 8);
  // Still 4, since the refused event wasn't written either.
  EXPECT_EQ(logged(), expectedCount);
}

TEST_F(TermsServiceTest, WithoutDelegateAddAndPhoneMessagesAnswer4) {
  service_->setDelegate(nullptr);
  // Even an add without a pairing ID, which needs no phone record, is refused when there is no
  // delegate.
  EXPECT_EQ(add(watchEvent()), 4);
  ErrorRef addError;
  // Starts as true so that the final expectation shows the callback really wrote NO.
  bool acknowledged = true;
  ErrorRef checkError;
  queue_->async([&] {
    service_->remoteObject_receivedAddTermsEvent_fromMXRBTUUID_responseBlock(
        nullptr, watchEvent(), phoneBluetoothID_, [&](const ErrorRef& e) { addError = e; });
    service_->remoteObject_receivedCheckTermsEvent_fromMXRBTUUID_responseBlock(
        nullptr, watchEvent(), phoneBluetoothID_, [&](bool ack, const ErrorRef& e) {
          acknowledged = ack;
          checkError = e;
        });
  });
  env_.runUntilIdle();
  ASSERT_TRUE(addError && checkError);
  EXPECT_EQ(addError->code(), 4);
  EXPECT_EQ(checkError->code(), 4);
  EXPECT_FALSE(acknowledged);
}

TEST_F(TermsServiceTest, TheFirstAddCreatesTheLogAndANewServiceReadsItBack) {
  // Creating the service in SetUp leaves the disk untouched; the log file appears with the first
  // add.
  EXPECT_FALSE(platform::files::fileExists(logPath()));
  EXPECT_EQ(add(watchEvent()), std::nullopt);
  EXPECT_TRUE(log_.contains("VKTermsAcknowledgementRegistryService: Creating new VKTermsEventCollection"));
  ASSERT_TRUE(platform::files::fileExists(logPath()));
  struct stat info {};
  ASSERT_EQ(::stat(logPath().c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second instance has no events in memory, so whatever it returns must have come from the
  // file.
  auto reread = VKTermsAcknowledgementRegistryService::create(queue_, platform::keybag::KeyBag::shared(),
                                                          platform::deviceattributes::DeviceAttributes::shared(),
                                                          platform::entitlements::EntitlementService::shared());
  queue_->async([&] {
    ErrorRef error;
    auto events = reread->events(&error);
    ASSERT_TRUE(events) << error->description();
    ASSERT_EQ(events->count(), 1u);
    EXPECT_EQ(events->objectAtIndex(0)->termsText(), "Terms of service v1");
    // The file carries digests; the log in memory does not.
    EXPECT_FALSE(events->objectAtIndex(0)->termsDigest());
    // Loading must not count as a change, or a mere read would leave the log marked for saving.
    EXPECT_FALSE(events->dirty());
  });
  env_.runUntilIdle();
  auto bytes = platform::files::readFile(logPath());
  ASSERT_TRUE(bytes);
  std::string text(bytes->begin(), bytes->end());
  EXPECT_NE(text.find("termsDigest"), std::string::npos);
}

TEST_F(TermsServiceTest, ADamagedLogIsSetAsideAndTheServiceStartsAfresh) {
  std::string garbage = "{\"not\": an archive";
  // Nothing has been saved yet, so the test makes the directory itself before planting the damaged
  // file.
  platform::files::createDirectories(temp_.file("state"), 0700);
  ASSERT_TRUE(platform::files::writeFileAtomically(logPath(), platform::Data(garbage.begin(), garbage.end()), 0600));
  EXPECT_EQ(add(watchEvent()), std::nullopt);
  EXPECT_TRUE(log_.contains("treated as absent"));
  // The unreadable bytes are kept whole under a new name rather than overwritten, and the add
  // still succeeds. The log then holds just the new event.
  auto aside = platform::files::readFile(logPath() + ".damaged");
  ASSERT_TRUE(aside);
  EXPECT_EQ(std::string(aside->begin(), aside->end()), garbage);
  EXPECT_EQ(logged(), 1u);
}

TEST_F(TermsServiceTest, TemporariesLeftByADeadWriterGoWhenTheLogIsRead) {
  const std::string directory = logPath().substr(0, logPath().rfind('/'));
  // The leftover sits beside the log, under the name pattern of a temporary file. Asking for the
  // events is enough to clear it; no add or save is needed.
  platform::files::createDirectories(directory, 0700);
  // A writer killed between its temporary and the rename leaves a whole copy of the log.
  const std::string leftover = directory + "/.termsEventLog.tmp-Ab12Cd";
  ASSERT_TRUE(platform::files::writeFileAtomically(leftover, platform::Data{'x'}, 0600));
  queue_->async([&] { ASSERT_TRUE(service_->events()); });
  env_.runUntilIdle();
  EXPECT_FALSE(platform::files::fileExists(leftover));
}

TEST_F(TermsServiceTest, AFailedSaveFailsTheAddAndTheNextSaveWritesTheEvent) {
  // Loading now puts the empty log in memory, so the obstacle placed next makes the save fail and
  // not the read.
  queue_->async([&] { ASSERT_TRUE(service_->events()); });  // no file yet: an empty log
  env_.runUntilIdle();
  // A directory where the log should be: the atomic rename cannot replace it.
  platform::files::createDirectories(logPath() + "/keep", 0700);
  auto first = add(watchEvent(2, "Terms of service v1"));
  // Only the presence of an error is checked, because a file failure may come from another domain,
  // which the helper reports as -1.
  EXPECT_TRUE(first.has_value());
  platform::files::removeFile(logPath());
  EXPECT_EQ(add(watchEvent(2, "Terms of service v2")), std::nullopt);
  auto reread = VKTermsAcknowledgementRegistryService::create(queue_, platform::keybag::KeyBag::shared(),
                                                          platform::deviceattributes::DeviceAttributes::shared(),
                                                          platform::entitlements::EntitlementService::shared());
  queue_->async([&] {
    auto events = reread->events();
    ASSERT_TRUE(events);
    // Both events are on disk: the first stayed in memory when its save failed, and the second
    // add's save wrote the whole log.
    EXPECT_EQ(events->count(), 2u);
  });
  env_.runUntilIdle();
}

TEST_F(TermsServiceTest, CheckDecidesOnTheNewestMatchingEvent) {
  auto stored = [&](int64_t type, const std::string& text) {
    auto event = watchEvent(type, text);
    return event;
  };
  // Listed oldest first. A goes from type 4 to 1, B from 1 to 4, and C has only type 3, so the
  // newest and the older events disagree for A and B.
  seed({stored(4, "Terms A long enough"), stored(1, "Terms A long enough"), stored(1, "Terms B long enough"),
        stored(4, "Terms B long enough"), stored(3, "Terms C long enough")});

  // Newest match of A has type 1: NO, even with an older type 4.
  EXPECT_EQ(check(watchEvent(2, "Terms A long enough")), std::make_pair(false, std::optional<int64_t>()));
  // Newest match of B has type 4: the query is added again as type 5, and YES.
  auto query = watchEvent(2, "Terms B long enough");
  EXPECT_EQ(check(query), std::make_pair(true, std::optional<int64_t>()));
  // The caller's own event object is retyped and logged, not a copy. The five seeded events plus
  // this one make six.
  EXPECT_EQ(query->eventType(), 5);
  EXPECT_EQ(logged(), 6u);
  // The type-5 event is skipped, so the next check adds once more.
  EXPECT_EQ(check(watchEvent(2, "Terms B long enough")), std::make_pair(true, std::optional<int64_t>()));
  EXPECT_EQ(logged(), 7u);
  // A failing re-add answers NO with its error.
  auto old = watchEvent(2, "Terms B long enough");
  // An hour back is outside the date window. The match on B alone would give YES, but the re-add
  // fails with 7 and that error decides the answer.
  old->setEventDate(old->eventDate() - 3600);
  EXPECT_EQ(check(old), std::make_pair(false, std::optional<int64_t>(7)));
  // Only other types, or no match at all: NO.
  EXPECT_EQ(check(watchEvent(2, "Terms C long enough")), std::make_pair(false, std::optional<int64_t>()));
  EXPECT_EQ(check(watchEvent(2, "Terms D long enough")), std::make_pair(false, std::optional<int64_t>()));
  // Acknowledged on another device: NO and 8.
  auto elsewhere = watchEvent(2, "Terms B long enough");
  // A check reports this mismatch as 8, whereas add answers 6 for an event acknowledged elsewhere.
  elsewhere->setAcknowledgedDeviceName("Other");
  EXPECT_EQ(check(elsewhere), std::make_pair(false, std::optional<int64_t>(8)));
  EXPECT_TRUE(log_.contains("Checking terms acceptance event: "));
}

TEST_F(TermsServiceTest, PhoneMessagesNeedARegistryRecordForTheSender) {
  auto phoneShown = [&] {
    auto event = watchEvent();
    event->setDisplayDeviceName(kPhoneModel);
    event->setDisplayDeviceSerialNumber(kPhoneSerial);
    return event;
  };
  std::vector<ErrorRef> addErrors;
  std::vector<std::pair<bool, ErrorRef>> checks;
  queue_->async([&] {
    // The first sender maps to the phone's pairing ID through the fake's table; the random one
    // maps to nothing. Each sends one add and one check.
    for (const UUID& sender : {phoneBluetoothID_, UUID::random()}) {
      service_->remoteObject_receivedAddTermsEvent_fromMXRBTUUID_responseBlock(
          nullptr, phoneShown(), sender, [&](const ErrorRef& e) { addErrors.push_back(e); });
      service_->remoteObject_receivedCheckTermsEvent_fromMXRBTUUID_responseBlock(
          nullptr, phoneShown(), sender, [&](bool ack, const ErrorRef& e) { checks.emplace_back(ack, e); });
    }
  });
  env_.runUntilIdle();
  ASSERT_EQ(addErrors.size(), 2u);
  ASSERT_EQ(checks.size(), 2u);
  // Puts the success before the refusal, so the expectations below don't depend on which sender
  // was answered first.
  std::sort(addErrors.begin(), addErrors.end(), [](auto& a, auto& b) { return !a && b; });
  EXPECT_FALSE(addErrors[0]);  // the known phone's event was added
  ASSERT_TRUE(addErrors[1]);
  EXPECT_EQ(addErrors[1]->code(), 8);
  size_t refused = 0;
  for (const auto& [ack, error] : checks) {
    if (error) {
      EXPECT_EQ(error->code(), 8);
      EXPECT_FALSE(ack);
      ++refused;
    }
  }
  // Exactly one of the two checks carries an error, so the known phone's check went through
  // without one.
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(logged(), 1u);
}

// Clients reach the service through its listener; only entitled ones are heard.
class TermsListenerTest : public TermsServiceTest {
 protected:
  void SetUp() override {
    // The base setup has to come first, because the listener below uses the service's server and
    // queue.
    TermsServiceTest::SetUp();
    local_ = platform::ipc::sim::LocalService::publish(
        kVKTermsAcknowledgementRegistryServiceName, platform::ipc::PeerCredentials{1, 0, 0},
        service_->server()->queue(), [this](const platform::ipc::ServerConnectionRef& connection) {
          service_->server()->handleNewConnection(connection);
        });
  }
  void TearDown() override {
    // The local service's handler captures this, so it is withdrawn and pending work drained while
    // the fixture's members still exist.
    local_.reset();
    env_.runUntilIdle();
  }

  // A refusal by a terms rule arrives inside reply, under the error key. The error field is for a
  // request that got no reply, as when the client isn't entitled.
  struct Outcome {
    std::optional<Value> reply;
    ErrorRef error;
  };
  Outcome request(const std::string& operation, const Value& body) {
    auto connection = platform::ipc::Connection::create(kVKTermsAcknowledgementRegistryServiceName, {});
    connection->resume();
    Outcome outcome;
    connection->sendRequest(
        operation, body, [&](const Value& reply) { outcome.reply = reply; },
        [&](const ErrorRef& error) { outcome.error = error; });
    env_.runUntilIdle();
    // The callbacks hold references to outcome, so the connection is closed and drained again
    // before the function returns.
    connection->invalidate();
    env_.runUntilIdle();
    return outcome;
  }

  platform::entitlements::sim::SimulatedEntitlements entitlements_;
  std::shared_ptr<platform::ipc::sim::LocalService> local_;
};

TEST_F(TermsListenerTest, AnEntitledClientAddsAndChecksThroughItsProxy) {
  // Client and service share the test process, so the entitlement is granted to its own process
  // ID. The path matters too: its last component becomes the event's logging process name.
  entitlements_.setProcess(::getpid(), "/usr/libexec/setupassistant",
                           {{Value(kVKTermsAcknowledgementRegistryServiceName), Value(true)}});
  // Type 4 is chosen so that the later check, which uses the same default text, finds an
  // acknowledging event and answers YES.
  auto added = request(wire::kAddOperation, wire::encodeRequest(*watchEvent(4), std::nullopt));
  ASSERT_TRUE(added.reply) << (added.error ? added.error->description() : "");
  ASSERT_TRUE(added.reply->asDictionary());
  // Success is a dictionary without the error key, not an empty reply.
  EXPECT_EQ(added.reply->asDictionary()->count(Value(wire::kErrorKey)), 0u);
  queue_->async([&] {
    ASSERT_EQ(service_->events()->count(), 1u);
    EXPECT_EQ(service_->events()->objectAtIndex(0)->loggingProcessName(), "setupassistant");
    EXPECT_TRUE(service_->events()->objectAtIndex(0)->isWritable());
  });
  env_.runUntilIdle();
  EXPECT_TRUE(log_.contains("/usr/libexec/setupassistant called add:forDeviceID:withCompletion: "
                            "VKTermsAcknowlegementRegistryProxy: add:("));

  auto checked = request(wire::kCheckOperation, wire::encodeRequest(*watchEvent(2), std::nullopt));
  ASSERT_TRUE(checked.reply);
  EXPECT_EQ(checked.reply->asDictionary()->at(Value(wire::kAcknowledgedKey)), Value(true));

  // A rule's refusal travels back as the terms error.
  auto refused = request(wire::kAddOperation, wire::encodeRequest(*watchEvent(0), std::nullopt));
  ASSERT_TRUE(refused.reply);
  auto error = refused.reply->asDictionary()->at(Value(wire::kErrorKey)).asError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VKTermsAcknowledgementRegistry::kErrorDomain);
  EXPECT_EQ(error->code(), 3);

  // An unreadable body is answered with an error, and nothing is added.
  auto garbled = request(wire::kAddOperation, Value(Value::Dictionary{{Value(wire::kEventKey), Value("x")}}));
  // The service still replies to a body it can't decode, with the error key set, so the client
  // isn't left waiting.
  ASSERT_TRUE(garbled.reply);
  EXPECT_TRUE(garbled.reply->asDictionary()->count(Value(wire::kErrorKey)));
  queue_->async([&] { EXPECT_EQ(service_->events()->count(), 2u); });  // the first add and the re-added check
  env_.runUntilIdle();
}

TEST_F(TermsListenerTest, AClientWithoutTheEntitlementIsNotHeard) {
  // A false value, a string and a missing entry are all refused, while boolean true is accepted in
  // the test above. The null value stands for the missing entry, since it is never put in the
  // dictionary.
  for (const Value& grant : {Value(false), Value("yes"), Value()}) {
    SCOPED_TRACE(grant.description());
    Value::Dictionary entitlements;
    if (!grant.isNull()) entitlements[Value(kVKTermsAcknowledgementRegistryServiceName)] = grant;
    entitlements_.setProcess(::getpid(), "/tmp/intruder", entitlements);
    auto outcome = request(wire::kAddOperation, wire::encodeRequest(*watchEvent(), std::nullopt));
    EXPECT_FALSE(outcome.reply);
    EXPECT_TRUE(outcome.error);
    EXPECT_TRUE(log_.contains("client /tmp/intruder (pid "));
  }
  EXPECT_EQ(logged(), 0u);
  // The count above had the service look for its log, so this also shows that reading an absent
  // log doesn't create the file.
  EXPECT_FALSE(platform::files::fileExists(logPath()));
}

}  // namespace

namespace {

// The log line and the socket file are checked right after resume, without draining the
// environment, so both must be in place by the time it returns.
TEST_F(TermsServiceTest, ResumeListensUnderTheServiceName) {
  service_->resume();
  EXPECT_TRUE(log_.contains(
      "VKTermsAcknowledgementRegistryService: Listening to com.orvix.veskregistry.termsacknowledgementregistry"));
  EXPECT_TRUE(platform::files::fileExists(platform::ipc::socketPathForService(kVKTermsAcknowledgementRegistryServiceName)));
  // Ends the listening that resume started, so it doesn't carry on past this test.
  service_->server()->cancel();
}

}  // namespace
