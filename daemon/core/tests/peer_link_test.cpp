// The daemon's side of the messaging link with a simulated phone, on virtual time: link
// readiness, the phone's facts in its record, the property exchange both ways, the
// phone's unpair and pairing-mode requests, and pings.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/VKPairingCompatibilityVersionInfo.h"
#include "daemon/core/tests/daemon_fixture.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKSyncPowerAssertion.h"
#include "daemon/messaging/VKConnectivityPublisher.h"
#include "daemon/messaging/VKImmutableMXRDevice.h"
#include "daemon/messaging/tests/endpoint_fixture.h"
#include "daemon/records/VKPBPingRequest.h"
#include "daemon/records/VKPBPropertyResponse.h"
#include "daemon/records/VKPBPingResponse.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/keybag/sim/simulated_keybag.h"

namespace daemon_test {
namespace {

// Records the events the daemon feeds its machine.
class EventRecordingDaemon : public daemon_test::RecordingDaemon {
 public:
  using RecordingDaemon::RecordingDaemon;
  // The shared pointer owns the daemon before init() runs, and init() works on the complete
  // object, so an event fed during set-up already reaches the override below.
  static std::shared_ptr<EventRecordingDaemon> make(const VKFoundationProcessObjects& processObjects = {}) {
    std::shared_ptr<EventRecordingDaemon> daemon(
        new EventRecordingDaemon(daemon_test::daemonFacilities(), processObjects));
    daemon->init();
    return daemon;
  }
  // The event is stored before it is handed on. If handling it feeds another event, the list still
  // shows the outer one first, in order of arrival, and the real machine still acts on both.
  void processEvent(const std::string& event) override {
    events.push_back(event);
    VKPairingDaemon::processEvent(event);
  }
  // Grows from construction on. Tests clear it before the step they measure, because many
  // expectations compare exact counts or the whole list.
  std::vector<std::string> events;
};

// The messaging tests' paired phone, under a fixed UUID and with a build.
platform::mxr::DeviceFacts phoneFacts(const UUID& uuid) {
  // The qualified name reaches the messaging fixture's function of the same name. Its facts are
  // kept except for the four fields set here; the build "21A100" is what the record test later
  // looks for.
  auto facts = endpoint_testing::phoneFacts();
  facts.uuid = uuid;
  facts.productName = "PhoneOS";
  facts.productVersion = "17.0";
  facts.productBuildVersion = "21A100";
  return facts;
}

// Swaps the base fixture's daemon for a recording one and gives it a single paired, active record,
// kWatchA, tied to the phone kPhoneBT. Each test starts with the machine in "paired", the link up
// and an empty event list.
class PeerLinkTest : public daemon_test::DaemonTest {
 protected:
  PeerLinkTest() {
    // The base fixture's daemon goes first, and its queued work is drained, so that it can't run
    // alongside the replacement made below.
    daemon_.reset();
    env_.runUntilIdle();
    // Account and device are in place before the new daemon exists, so its endpoints can find them
    // from the start.
    phone_->setAccounts({platform::mxr::Account{"account-1", "user@example.invalid", true}});
    phone_->addDevice(phoneFacts(kPhoneBT));
    // As the process entry hands its daemon the sync power assertion it made.
    const auto foundation = daemon_test::daemonFacilities().foundation;
    syncPower_ = VKSyncPowerAssertion::initWithQueue(VKQueue::registryDaemonQueue(), VKPowerAssertion::sharedInstance(),
                                                     foundation.keyBag, foundation.pairedSync);
    VKFoundationProcessObjects handed;
    handed.syncPowerAssertion = syncPower_;
    events_ = EventRecordingDaemon::make(handed);
    // Both pointers share one daemon: the base fixture's helpers work through daemon_, while
    // events_ gives the tests the recorded list.
    daemon_ = events_;
    env_.runUntilIdle();
    // The Bluetooth identifier ties this record to the simulated phone. Requests are accepted or
    // dropped by comparing their sender with it, so it must equal the UUID given to the device
    // above.
    addRecords({{kWatchA,
                 {{VKDevicePropertyIsPaired, Value(true)},
                  {VKDevicePropertyIsActive, Value(true)},
                  {VKDevicePropertyAdvertisedName, Value("W")},
                  {_VKDevicePropertyBluetoothIdentifier, Value(kPhoneBT)}}}});
    onDaemon([&] {
      // A fresh publisher gives each test its own connection state and dropout counter. The mirror
      // is updated afterwards, once the record has been written.
      hook().connectivityPublisher() = VKConnectivityPublisher::init();
      daemon_->updateMirrorWithCollection(*daemon_->collection());
    });
    machine_ = machineIn("paired", kWatchA);
    // Unpair requests carry an advertised name that is matched against this one: "W" is accepted
    // and "X" is turned away.
    machine_->state()->setAdvertisedName(std::string("W"));
    manager_ = managerFor(kWatchA, true);
    makeActive(machine_, manager_);
    // As the launch continuation does for a paired watch.
    onDaemon([&] {
      daemon_->connectMXRIfNeeded();
      daemon_->startFirstUnlockQueueIfNotAlreadyUnlocked();
    });
    // Connecting feeds events of its own accord, so the list is emptied last, and tests count only
    // what they cause themselves.
    events_->events.clear();
  }

  // Drains queued work while the fixture's members still exist. Left to run later, a task could
  // touch members that are already destroyed.
  ~PeerLinkTest() override { env_.runUntilIdle(); }

  // Looked up afresh at each call, so a test sees the record as it stands after the latest write
  // and not an older object.
  std::shared_ptr<const VKDevice> phoneRecord() { return daemon_->collection()->objectForKeyedSubscript(kWatchA); }
  // The returned pointer points into the record held by record_, which keeps it alive. The next
  // call replaces record_, so use or copy the value before calling again. Null means that the
  // record or the property is absent.
  const Value* recorded(const char* key) {
    record_ = phoneRecord();
    return record_ ? record_->valueForProperty(key) : nullptr;
  }
  // Copies the value, so unlike the pointer from recorded() it outlives later lookups. An absent
  // property becomes the string "<absent>", which makes a comparison fail with a readable message
  // where dereferencing null would crash.
  Value at(const char* key) {
    const Value* value = recorded(key);
    return value ? *value : Value("<absent>");
  }
  // Takes the phone's device as the given service sees it at this moment. Facts changed later call
  // for a new snapshot. A UUID the service doesn't list gives null.
  static VKImmutableMXRDeviceRef snapshot(const std::string& service, const UUID& uuid) {
    for (const auto& device : platform::mxr::sim::Phone::current()->devicesForService(service)) {
      auto snap = VKImmutableMXRDevice::initWithMXRDevice(device);
      if (snap && snap->nsuuid() == uuid) return snap;
    }
    return nullptr;
  }
  // Counts the held transactions whose name starts with the given name and a dot; rfind with
  // position 0 matches at the start only. The dot keeps a longer name that merely shares the
  // prefix from being counted.
  static size_t transactionsNamed(const std::string& name) {
    size_t count = 0;
    for (const auto& held : VKOSTransactionLogger::sharedInstance()->outstandingTransactionNames())
      if (held.rfind(name + ".", 0) == 0) ++count;
    return count;
  }
  // The active phone's unpair request (never bricking), as the base endpoint hands it over.
  void phoneAsksToUnpair(const std::string& advertisedName, bool obliterate, bool keepESim,
                         std::optional<int32_t> failureCode = std::nullopt,
                         std::optional<std::string> abortReason = std::nullopt) {
    onDaemon([&] {
      daemon_->remoteObject_receivedUnpairRequestWithAdvertisedName_shouldObliterate_shouldBrick_shouldPreserveESim_withPairingFailureCode_withAbortReason_withRequestIdentifier_fromMXRBTUUID(
          daemon_->mxrService(), advertisedName, obliterate, false, keepESim, failureCode, abortReason, nullptr, kPhoneBT);
    });
  }
  // Delivers a property set as the class C endpoint would, on the daemon's queue. Pass another
  // sender to test a set that doesn't come from the active phone.
  void receive(const Value::Dictionary& properties, bool all, const UUID& sender = kPhoneBT) {
    onDaemon([&] {
      daemon_->remoteObject_receivedPropertyChanges_isAllProperties_fromMXRBTUUID(daemon_->mxrServiceClassC(),
                                                                                properties, all, sender);
    });
  }

  // The same object the daemon was handed, so a test can see directly whether the daemon holds the
  // activity.
  std::shared_ptr<VKSyncPowerAssertion> syncPower_;
  std::shared_ptr<EventRecordingDaemon> events_;
  VKStateMachineRef machine_;
  VKRecoveryManagerRef manager_;
  // Keeps alive the record behind the last pointer that recorded() returned.
  std::shared_ptr<const VKDevice> record_;
};

TEST_F(PeerLinkTest, TheEndpointsAreMadeOnceAndASecondSetUpOnlyDisconnectsThem) {
  ASSERT_TRUE(daemon_->mxrService());
  ASSERT_TRUE(daemon_->mxrServiceClassC());
  ASSERT_TRUE(daemon_->mxrServiceClassA());
  ASSERT_TRUE(daemon_->mxrServiceCloud());
  auto classD = daemon_->mxrService();
  // The completion block must run even though nothing is created the second time; a caller waiting
  // for it would otherwise never go on.
  bool ran = false;
  onDaemon([&] { daemon_->initMXRAsyncWithBlock([&] { ran = true; }); });
  EXPECT_TRUE(ran);
  // Same object, not an equal one: whoever already holds the endpoint keeps a valid one. What
  // changes is its state, which is now disconnected and without a default paired device.
  EXPECT_EQ(daemon_->mxrService(), classD);
  EXPECT_TRUE(logs_.contains("MXR services created, just disconnecting"));
  EXPECT_TRUE(classD->isDisconnected());
  EXPECT_FALSE(daemon_->mxrService()->defaultPairedDevice());
}

TEST_F(PeerLinkTest, OfTwoCreationsAtOnceOneKeepsItsEndpointsAndTheOtherLosesTheRace) {
  int ran = 0;
  onDaemon([&] {
    // With the endpoint cleared, neither call can take the "just disconnecting" path of the
    // previous test. Both are made in one block on the daemon's queue, so they compete to create
    // the endpoints.
    hook().mxrService() = nullptr;
    daemon_->initMXRAsyncWithBlock([&] { ++ran; });
    daemon_->initMXRAsyncWithBlock([&] { ++ran; });
  });
  // Losing the race must not cost a caller its completion block, so both run, while the loss is
  // logged exactly once.
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(logs_.count("Init race lost"), 1u);
  ASSERT_TRUE(daemon_->mxrService());
  EXPECT_TRUE(daemon_->mxrService()->isDisconnected());
}

TEST_F(PeerLinkTest, ReadinessNeedsOneDefaultPairedPhoneOnClassCAndD) {
  // A second phone is needed so that the "different phones" case has a real snapshot for class D;
  // without the device snapshot() would return null and the case would test a missing phone
  // instead.
  phone_->addDevice(phoneFacts(kOtherPhoneBT));
  env_.runUntilIdle();
  const std::string c = kVKRemoteObjectClassCServiceName;
  const std::string d = kVKRemoteObjectClassDServiceName;
  struct Case {
    const char* name;
    std::optional<UUID> classC, classD;
    // alreadyPresent is the machine's flag before the update, and ready is whether the update
    // should find the phone.
    bool alreadyPresent, ready;
  };
  const Case cases[] = {
      {"same phone", kPhoneBT, kPhoneBT, false, true},
      {"same phone, first-ready work done", kPhoneBT, kPhoneBT, true, true},
      {"different phones", kPhoneBT, kOtherPhoneBT, true, false},
      {"class D missing", kPhoneBT, std::nullopt, true, false},
      {"both missing", std::nullopt, std::nullopt, true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    onDaemon([&] {
      // Each value is preset to the opposite of what an unready phone should leave behind:
      // connected, no full set pending, registered for notifications. A change made by the update
      // is then visible, and nothing carries over from the previous case.
      machine_->state()->setMXRAccountAndDevicePresent(test.alreadyPresent);
      daemon_->connectivityPublisher()->setConnected(true);
      hook().initRemoteProperties() = false;
      daemon_->localProperties()->registerForNotifications();
    });
    logs_.clear();
    events_->events.clear();
    onDaemon([&] {
      daemon_->_updateMXRIsReadyWithClassCDevice_andClassDDevice(test.classC ? snapshot(c, *test.classC) : nullptr,
                                                                test.classD ? snapshot(d, *test.classD) : nullptr);
    });
    EXPECT_EQ(logs_.contains("MXR account+device found"), test.ready);
    // The event marks the first time the phone is found. The first case starts with the flag off
    // and expects one event; the second starts with it on and expects none, although both are
    // ready.
    const auto fed = std::count(events_->events.begin(), events_->events.end(), "MXRAccountAndDevicePresent");
    EXPECT_EQ(fed, test.ready && !test.alreadyPresent ? 1 : 0);
    if (test.ready) continue;
    // Any unready result makes the full property set pending again and stops the local monitor,
    // even if just one class lacks its phone.
    EXPECT_TRUE(daemon_->initRemoteProperties());
    EXPECT_FALSE(daemon_->localProperties()->hasRegisteredForNotifications());
    // Only the loss of both devices clears the presence flag and the publisher's connection. With
    // class D alone missing, or two different phones, both keep the true they were preset to.
    const bool bothMissing = !test.classC && !test.classD;
    EXPECT_EQ(machine_->state()->MXRAccountAndDevicePresent(), !bothMissing);
    EXPECT_EQ(daemon_->connectivityPublisher()->isConnected(), !bothMissing);
  }
}

TEST_F(PeerLinkTest, OnlyTheBaseEndpointsConnectionMovesThePublisherAndTheFirstEdgeSetsTheBaseline) {
  onDaemon([&] {
    daemon_->connectivityPublisher()->setConnected(true);
    // -1 stands for a baseline not yet taken. The class C drop must leave it and the publisher
    // alone.
    machine_->state()->mxrDisconnectCounter = -1;
    daemon_->remoteObject_isConnected(daemon_->mxrServiceClassC(), false);
  });
  EXPECT_TRUE(daemon_->connectivityPublisher()->isConnected());
  EXPECT_EQ(machine_->state()->mxrDisconnectCounter, -1);

  uint64_t baseline = 0;
  onDaemon([&] {
    daemon_->remoteObject_isConnected(daemon_->mxrService(), false);
    // Read in the same block as the edge, before any later task on the queue could move the
    // counter.
    baseline = daemon_->connectivityPublisher()->dropoutCounter();
  });
  EXPECT_FALSE(daemon_->connectivityPublisher()->isConnected());
  EXPECT_EQ(machine_->state()->mxrDisconnectCounter, static_cast<int64_t>(baseline));
  // Later edges count drops; the baseline stays.
  onDaemon([&] {
    // A connect followed by a drop adds a further dropout. The counter rises above the baseline
    // while the baseline itself stays, so their difference tells how many drops came after it.
    daemon_->remoteObject_isConnected(daemon_->mxrService(), true);
    daemon_->remoteObject_isConnected(daemon_->mxrService(), false);
  });
  EXPECT_EQ(machine_->state()->mxrDisconnectCounter, static_cast<int64_t>(baseline));
  EXPECT_GT(daemon_->connectivityPublisher()->dropoutCounter(), baseline);
}

// Only the base endpoint's link keeps the watch awake, through the assertion it was handed.
TEST_F(PeerLinkTest, TheBaseEndpointsConnectionHoldsTheConnectedPowerActivity) {
  // held is the state expected after the step. The steps build on each other, so their order
  // matters.
  struct Step {
    const char* name;
    bool baseEndpoint;
    bool connected;
    bool held;
  };
  // The phone's link came up while the fixture set the daemon up.
  EXPECT_TRUE(syncPower_->holdsConnectedActivity());
  // Class C is tried against both states: connecting it must not take the activity, and dropping
  // it must not release one the base endpoint holds.
  const Step steps[] = {
      {"the base endpoint drops", true, false, false},
      {"another endpoint connects", false, true, false},
      {"the base endpoint connects", true, true, true},
      {"another endpoint drops", false, false, true},
      {"the base endpoint drops again", true, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    onDaemon([&] {
      // Both branches are converted to the common reference type because the endpoints have
      // different classes, which the conditional operator could not otherwise bring together.
      const VKRemoteObjectRef endpoint =
          step.baseEndpoint ? VKRemoteObjectRef(daemon_->mxrService()) : VKRemoteObjectRef(daemon_->mxrServiceClassC());
      daemon_->remoteObject_isConnected(endpoint, step.connected);
    });
    EXPECT_EQ(syncPower_->holdsConnectedActivity(), step.held);
  }
}

TEST_F(PeerLinkTest, ThePhonesFactsAndVersionsGoToItsRecordAndTheAbsentVersionNever) {
  // The number that means "no version given". It must never reach the record, where it would pass
  // for a very high version.
  constexpr uint32_t kAbsent = VKPairingDaemon::kMXRVersionAbsent;
  struct Case {
    const char* name;
    uint32_t min, max, protocol;
    // No value means that nothing may be written, so the checks fall back on what the record and
    // the machine held before.
    std::optional<int64_t> wantMax, wantMin;
    bool marketingRemoved;
  };
  // In the first case the maximum 0 gives way to protocol version 7. As 7 differs from the stored
  // 5, the marketing version is removed. In the third the maximum 5 equals the stored 5, so
  // protocol 7 is ignored and "5.0" stays.
  const Case cases[] = {
      {"maximum 0 takes the protocol version", 0, 0, 7, 7, 7, true},
      {"all absent writes none", kAbsent, kAbsent, kAbsent, std::nullopt, std::nullopt, false},
      {"an unchanged maximum keeps the marketing version", 3, 5, 7, 5, 3, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Written again for each case, since the one before may have changed the versions or removed
    // the marketing version.
    addRecords({{kWatchA,
                 {{VKDevicePropertyMaxPairingCompatibilityVersion, Value(int64_t{5})},
                  {VKDevicePropertyMinPairingCompatibilityVersion, Value(int64_t{3})},
                  {VKDevicePropertyMarketingVersion, Value("5.0")}}}});
    // A starting value of 1 differs from all wanted versions, so the "all absent" case can show
    // that the machine's version was left alone.
    onDaemon([&] { machine_->state()->setRemotePairingVersion(1); });
    phone_->updateDevice(kPhoneBT, [&](platform::mxr::DeviceFacts& facts) {
      facts.minCompatibilityVersion = test.min;
      facts.maxCompatibilityVersion = test.max;
      facts.pairingProtocolVersion = test.protocol;
    });
    env_.runUntilIdle();
    onDaemon([&] {
      // The snapshots are taken after the facts were changed and the queue drained, so that they
      // carry this case's versions.
      daemon_->_updateMXRIsReadyWithClassCDevice_andClassDDevice(snapshot(kVKRemoteObjectClassCServiceName, kPhoneBT),
                                                                snapshot(kVKRemoteObjectClassDServiceName, kPhoneBT));
    });
    EXPECT_EQ(at(VKDevicePropertySystemBuildVersion), Value("21A100"));
    EXPECT_EQ(machine_->state()->remoteDeviceBuild(), std::optional<std::string>("21A100"));
    EXPECT_EQ(machine_->state()->remotePairingVersion(), test.wantMax ? *test.wantMax : 1);
    EXPECT_EQ(recorded(VKDevicePropertyMaxPairingCompatibilityVersion)->asInt64(), test.wantMax.value_or(5));
    if (test.wantMax) {
      // Looked at only when a maximum was written. The set-up doesn't supply this property, so in
      // the "all absent" case it may be missing and the pointer null.
      EXPECT_EQ(recorded(VKDevicePropertyPairingCompatibilityVersion)->asInt64(), *test.wantMax);
    }
    EXPECT_EQ(recorded(VKDevicePropertyMinPairingCompatibilityVersion)->asInt64(), test.wantMin.value_or(3));
    EXPECT_EQ(recorded(VKDevicePropertyMarketingVersion) == nullptr, test.marketingRemoved);
    for (const char* key : {VKDevicePropertyMaxPairingCompatibilityVersion, VKDevicePropertyMinPairingCompatibilityVersion,
                            VKDevicePropertyPairingCompatibilityVersion}) {
      // A missing property passes as well; what is ruled out is the absent marker stored as a
      // number, compared here as a 64-bit integer.
      const Value* value = recorded(key);
      EXPECT_TRUE(!value || value->asInt64() != int64_t{kAbsent}) << key;
    }
  }
}

TEST_F(PeerLinkTest, TheWatchsFullSetGoesOutOnlyUnlockedAndConnectedAndFeedsTheMachine) {
  const std::string c = kVKRemoteObjectClassCServiceName;
  // Setting up the link may already have sent messages, so later checks look only at those beyond
  // this count.
  const size_t before = phone_->received(c).size();
  onDaemon([&] {
    hook().isDeviceUnlocked() = false;
    hook().initRemoteProperties() = true;
    daemon_->refreshPropertyCache();
  });
  EXPECT_TRUE(logs_.contains("Deferring sending all the device properties"));
  // A single change while the full set is pending is not sent on its own.
  onDaemon([&] {
    // The name would go out twice if it were sent now and again with the full set, so the pending
    // flag holds it back.
    daemon_->localMonitor_propertiesDidChange_thisIsAllOfThem(daemon_->localProperties(),
                                                             {{Value(VKDevicePropertyName), Value("Mine")}}, false);
  });
  EXPECT_EQ(phone_->received(c).size(), before);
  EXPECT_TRUE(events_->events.empty());

  onDaemon([&] {
    hook().isDeviceUnlocked() = true;
    // The same call as before, now unlocked: the device state alone decides between deferring and
    // sending. A successful start of the send clears the pending flag.
    daemon_->refreshPropertyCache();
  });
  EXPECT_TRUE(logs_.contains("MXR is paired and connected! Sending all the properties now."));
  EXPECT_FALSE(daemon_->initRemoteProperties());
  const auto sent = phone_->received(c);
  ASSERT_GT(sent.size(), before);
  // Starts at the old count, so only the messages of this send must have the property type 2 and
  // priority 300.
  for (size_t i = before; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].type, 2);
    EXPECT_EQ(sent[i].priority, 300);
  }
  // At least one, not exactly one: the test doesn't fix how often the full set is reported as
  // sent, only that no failure is.
  EXPECT_GE(std::count(events_->events.begin(), events_->events.end(), "initialPropertiesSent"), 1);
  EXPECT_EQ(std::count(events_->events.begin(), events_->events.end(), "initialPropertiesSendFailure"), 0);
}

TEST_F(PeerLinkTest, AFullSetSentToAPhoneThatIsNoLongerActiveFeedsNothing) {
  onDaemon([&] {
    daemon_->mxrSendProperties_thisIsAllOfThem({{Value(VKDevicePropertyName), Value("Mine")}}, true);
  });
  // The normal outcome first, as a contrast: with the phone still active, the finished send feeds
  // its event once.
  EXPECT_EQ(std::count(events_->events.begin(), events_->events.end(), "initialPropertiesSent"), 1);

  events_->events.clear();
  // The next send is set to be refused, so the outcome to be reported is a failure rather than a
  // success.
  phone_->refuseNextSend(kVKRemoteObjectClassCServiceName, nullptr);
  onDaemon([&] {
    daemon_->mxrSendProperties_thisIsAllOfThem({{Value(VKDevicePropertyName), Value("Mine")}}, true);
    // The active device changes before the send is reported.
    writeRecords(*daemon_, {{kWatchA, {{_VKDevicePropertyBluetoothIdentifier, Value(kOtherPhoneBT)}}}});
  });
  // The whole list must be empty. An outcome that belongs to a device no longer active must not
  // move the machine, which by then works for another phone.
  EXPECT_TRUE(events_->events.empty());
}

TEST_F(PeerLinkTest, TheSetFromThePhoneIsWrittenWithoutTheDaemonsOwnKeys) {
  // One set mixes three kinds of property: ordinary ones that are stored, a serial number that
  // goes to the secure store, and keys the daemon keeps for itself. The phone's values for the
  // last kind differ from the record's, so an overwrite would show.
  receive({{Value(VKDevicePropertyName), Value("Phone of W")},
           {Value(VKDevicePropertyPairedDate), Value(int64_t{0})},
           {Value(VKDevicePropertySerialNumber), Value("F2LXX")},
           {Value(VKDevicePropertyIsPaired), Value(false)},
           {Value(_VKDevicePropertyBluetoothIdentifier), Value(kOtherPhoneBT)},
           {Value(VKDevicePropertyLocalPairingDataStorePath), Value("/etc")}},
          true);
  EXPECT_EQ(at(VKDevicePropertyName), Value("Phone of W"));
  // The phone sent the integer 0 and the record holds a date, so the value is converted on its way
  // in.
  EXPECT_EQ(at(VKDevicePropertyPairedDate), Value(platform::Date(0)));
  // A secure value stays in the secure store; the record holds its placeholder.
  ASSERT_TRUE(recorded(VKDevicePropertySerialNumber));
  // The record's value must parse as a secure property identifier; the real serial number is found
  // only by asking the secure store with it.
  auto placeholder = VKSecureDevicePropertyID::fromValue(at(VKDevicePropertySerialNumber));
  ASSERT_TRUE(placeholder);
  ASSERT_TRUE(daemon_->secureProperties());
  EXPECT_EQ(daemon_->secureProperties()->securePropertyForID(*placeholder), Value("F2LXX"));
  // Still the values from the fixture: the phone's false and its other UUID were dropped. A phone
  // able to change them could unpair the record or tie it to a different sender.
  EXPECT_EQ(at(VKDevicePropertyIsPaired), Value(true));
  EXPECT_EQ(at(_VKDevicePropertyBluetoothIdentifier), Value(kPhoneBT));
  EXPECT_FALSE(recorded(VKDevicePropertyLocalPairingDataStorePath));
  for (const char* key : {VKDevicePropertyIsPaired, _VKDevicePropertyBluetoothIdentifier,
                          VKDevicePropertyLocalPairingDataStorePath}) {
    EXPECT_TRUE(logs_.contains(std::string("Property ") + key + " from the phone is the daemon's own, dropped")) << key;
  }
  EXPECT_TRUE(logs_.contains("Full set of properties received from remote device"));
  EXPECT_EQ(std::count(events_->events.begin(), events_->events.end(), "initialPropertiesReceived"), 1);

  // Null markers remove ordinary and secure properties alike.
  receive({{Value(VKDevicePropertyName), Value()}, {Value(VKDevicePropertySerialNumber), Value()}}, false);
  EXPECT_FALSE(recorded(VKDevicePropertyName));
  EXPECT_FALSE(recorded(VKDevicePropertySerialNumber));
  EXPECT_TRUE(logs_.contains("Property update received from remote device (partial properties)"));
  // The keep-alive for received properties must be gone once they are written; a leftover would
  // count as work still outstanding.
  EXPECT_EQ(transactionsNamed("unsavedreceivedproperties"), 0u);
}

TEST_F(PeerLinkTest, APropertyRequestWritesThePhonesAnswerOrReportsItsFailure) {
  const std::string c = kVKRemoteObjectClassCServiceName;
  // Stands in for the phone: it packs a full set into a response and returns the request's
  // identifier, by which the answer is matched to the waiting request.
  phone_->onRequest(c, 4, [](platform::mxr::sim::Phone& phone, const platform::mxr::sim::SentMessage& message) {
    VKPBPropertyResponse response;
    auto packed = VKRemoteObjectClassC::packProperties_thisIsAllOfThem({{Value(VKDevicePropertyName), Value("Asked")}},
                                                                       true);
    response.setProperties(packed->properties());
    phone.sendResponse(kVKRemoteObjectClassCServiceName, 4, response.data(), message.identifier);
  });
  // A list rather than a single flag, so that a block called twice, or too early, shows up as well
  // as a wrong result.
  std::vector<bool> outcomes;
  onDaemon([&] {
    daemon_->sendPropertyRequestWithTimeout_toDeviceID_withBlock(60, kWatchA, [&](bool ok) { outcomes.push_back(ok); });
  });
  EXPECT_EQ(outcomes, std::vector<bool>{true});
  EXPECT_EQ(at(VKDevicePropertyName), Value("Asked"));
  EXPECT_EQ(transactionsNamed("unsavedreceivedproperties"), 0u);

  // A phone that stays silent: NO once the request's time is up.
  phone_->onRequest(c, 4, [](platform::mxr::sim::Phone&, const platform::mxr::sim::SentMessage&) {});
  onDaemon([&] {
    daemon_->sendPropertyRequestWithTimeout_toDeviceID_withBlock(60, kWatchA, [&](bool ok) { outcomes.push_back(ok); });
  });
  // Still just the first outcome: silence must not be reported before the time is up. The clock
  // then moves 61 seconds, one past the limit of 60.
  EXPECT_EQ(outcomes.size(), 1u);
  env_.advance(61);
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
  EXPECT_TRUE(logs_.contains("property request failed"));
}

TEST_F(PeerLinkTest, RequestsFromAnotherSenderThanTheActivePhoneAreDropped) {
  phone_->addDevice(phoneFacts(kOtherPhoneBT));
  // The sender is a known phone with a paired record of its own. Being paired is not enough:
  // kWatchA is the active record, and only its phone may make requests.
  addRecords({{kWatchB, {{VKDevicePropertyIsPaired, Value(true)}, {_VKDevicePropertyBluetoothIdentifier, Value(kOtherPhoneBT)}}}});
  receive({{Value(VKDevicePropertyName), Value("Intruder")}}, true, kOtherPhoneBT);
  onDaemon([&] {
    // Mode 3 feeds the configure event when it comes from the active phone, so the absence of that
    // event below shows that the request was dropped.
    daemon_->remoteObject_receivedPairingModeRequest_fromMXRBTUUID(daemon_->mxrService(), 3, kOtherPhoneBT);
    daemon_
        ->remoteObject_receivedUnpairRequestWithAdvertisedName_shouldObliterate_shouldBrick_shouldPreserveESim_withPairingFailureCode_withAbortReason_withRequestIdentifier_fromMXRBTUUID(
            daemon_->mxrService(), "W", true, false, false, std::nullopt, std::nullopt, nullptr, kOtherPhoneBT);
  });
  // Gives delayed work time to run, so that the checks for "nothing happened" aren't passed merely
  // by looking too soon.
  env_.advance(30);
  EXPECT_FALSE(daemon_->collection()->objectForKeyedSubscript(kWatchB)->valueForProperty(VKDevicePropertyName));
  for (const char* event : {"initialPropertiesReceived", "remotePairingModeRequestConfigure"})
    EXPECT_EQ(std::count(events_->events.begin(), events_->events.end(), event), 0) << event;
  EXPECT_FALSE(manager_->isRecoveryRequested());
  for (const char* request : {"Property update", "Pairing mode request", "Unpair request"}) {
    EXPECT_TRUE(logs_.contains(std::string(request) + ": dropped, sender " + kOtherPhoneBT.string() +
                               " is not the active device"))
        << request;
  }
}

// Doesn't use the fixture, whose set-up already starts the first-unlock queue. Here the key bag
// has to be locked before the daemon is made.
TEST(PeerLinkUnlockTest, TwoSetsBeforeTheFirstUnlockShareOneKeepAliveReleasedAfterTheSecondWrite) {
  platform::testing::TaskEnvironment env;
  platform::testing::TempDir temp;
  temp.usePlatformDirectories();
  platform::testing::LogCapture logs;
  // Starts locked; received properties wait until unlock() further down.
  platform::keybag::sim::SimulatedKeyBag keyBag(false);
  auto phone = platform::mxr::sim::Phone::create();
  auto daemon = EventRecordingDaemon::make();
  env.runUntilIdle();
  daemon_test::writeRecords(*daemon, {{kWatchA,
                                       {{VKDevicePropertyIsPaired, Value(true)},
                                        {VKDevicePropertyIsActive, Value(true)},
                                        {_VKDevicePropertyBluetoothIdentifier, Value(kPhoneBT)}}}});
  env.runUntilIdle();
  // The same count by prefix as the fixture's transactionsNamed(), which a plain TEST can't reach.
  auto held = [] {
    size_t count = 0;
    for (const auto& name : VKOSTransactionLogger::sharedInstance()->outstandingTransactionNames())
      if (name.rfind("unsavedreceivedproperties.", 0) == 0) ++count;
    return count;
  };
  // The block captures locals by reference and runs later, so the queue is drained right after
  // each dispatch, while they are still in scope.
  VKQueue::registryDaemonQueue()->dispatchAsync([&] { daemon->updateMirrorWithCollection(*daemon->collection()); });
  env.runUntilIdle();
  VKQueue::registryDaemonQueue()->dispatchAsync([&] {
    // The endpoint is null here; the set is still taken, as its sender matches the active record's
    // Bluetooth identifier.
    daemon->remoteObject_receivedPropertyChanges_isAllProperties_fromMXRBTUUID(
        nullptr, {{Value(VKDevicePropertyName), Value("One")}}, false, kPhoneBT);
    daemon->remoteObject_receivedPropertyChanges_isAllProperties_fromMXRBTUUID(
        nullptr, {{Value(VKDevicePropertySystemVersion), Value("17.1")}}, true, kPhoneBT);
  });
  env.runUntilIdle();
  // Two waiting sets, one transaction: the counter stands at 2 and each write takes one off.
  // Releasing at the first write would end the keep-alive while the second set was still unsaved.
  EXPECT_EQ(held(), 1u);
  EXPECT_EQ(daemon->receivedPropertiesTransactionRefCounter(), 2);
  EXPECT_FALSE(daemon->collection()->objectForKeyedSubscript(kWatchA)->valueForProperty(VKDevicePropertyName));

  keyBag.unlock();
  VKQueue::registryDaemonQueue()->dispatchAsync([&] { daemon->startFirstUnlockQueueIfNotAlreadyUnlocked(); });
  env.runUntilIdle();
  auto record = daemon->collection()->objectForKeyedSubscript(kWatchA);
  EXPECT_EQ(*record->valueForProperty(VKDevicePropertyName), Value("One"));
  EXPECT_EQ(*record->valueForProperty(VKDevicePropertySystemVersion), Value("17.1"));
  EXPECT_EQ(daemon->receivedPropertiesTransactionRefCounter(), 0);
  EXPECT_EQ(held(), 0u);
  // Only the second set was marked as complete, so just one event is due although two sets were
  // written.
  EXPECT_EQ(std::count(daemon->events.begin(), daemon->events.end(), "initialPropertiesReceived"), 1);
  // The daemon goes before the environment, key bag and phone it was made with, and what it leaves
  // on the queue is run while they still exist.
  daemon.reset();
  env.runUntilIdle();
}

TEST_F(PeerLinkTest, PairingModeRequestsSetTrafficClassesAndOnlyTheKnownModesFeedEvents) {
  struct Case {
    uint16_t mode;
    const char* event;
  };
  // Modes 0 and 5 feed no event. They lie on either side of the known values, and 2 is left out of
  // the table.
  const Case cases[] = {{0, nullptr}, {1, "remotePairingModeRequestCheck"}, {3, "remotePairingModeRequestConfigure"},
                        {4, "remotePairingModeRequestNormal"}, {5, nullptr}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.mode);
    events_->events.clear();
    onDaemon([&] { daemon_->remoteObject_receivedPairingModeRequest_fromMXRBTUUID(daemon_->mxrService(), test.mode, kPhoneBT); });
    // The received mode is stored even when it feeds no event, as for 0 and 5.
    EXPECT_EQ(machine_->state()->lastReceivedCompatibilityState, test.mode);
    EXPECT_EQ(events_->events, test.event ? std::vector<std::string>{test.event} : std::vector<std::string>{});
    if (test.mode == 3) {
      // The whole set is compared: in configure mode this is the only traffic class left allowed
      // for the phone.
      EXPECT_EQ(phone_->allowedTrafficClasses(kPhoneBT),
                std::set<std::string>{"com.orvix.mxr.trafficclass.veskregistry.configure"});
    }
  }
}

TEST_F(PeerLinkTest, TheUnpairRequestWhilePairedForcesObliterationAndStartsRecovery) {
  // An empty process killer, so that the recovery can't stop real processes on the machine running
  // the test.
  VKAccountsManager::sharedInstance()->setProcessKiller([](const std::string&) {});
  auto obliterate =
      VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(temp_.path(), VKStateMachineFacilities::inForce());
  // Added up front so that the daemon finds this step and sets its options on it, where the test
  // can read them.
  onDaemon([&] { manager_->addRecoveryStep(obliterate); });

  // Another advertised name is not this pairing.
  phoneAsksToUnpair("X", false, false);
  env_.advance(30);
  EXPECT_TRUE(logs_.contains("advertised name X does not match current pairing"));
  EXPECT_FALSE(obliterate->isObliterationEnabled());

  // The request itself doesn't ask for obliteration. It is turned on because the watch is already
  // paired, while the wish to keep the eSIM and not to brick is taken over as sent.
  phoneAsksToUnpair("W", false, true);
  env_.advance(30);
  EXPECT_TRUE(logs_.contains("Unpairing when already paired- forcing obliteration."));
  EXPECT_TRUE(obliterate->isObliterationEnabled());
  EXPECT_TRUE(obliterate->isPreserveESimEnabled());
  EXPECT_FALSE(obliterate->isBrickEnabled());
  // Enabling only marks the step for the recovery; the erase itself has not been done at this
  // point.
  EXPECT_FALSE(obliterate->hasAlreadyObliterated());
  EXPECT_TRUE(logs_.contains("MXR unpair message- enhanced recovery triggered"));
  EXPECT_TRUE(manager_->isRecoveryRequested());
}

TEST_F(PeerLinkTest, AnObliteratingUnpairWithoutAnEraseStepWipesAtOnce) {
  VKAccountsManager::sharedInstance()->setProcessKiller([](const std::string&) {});
  // Makes the simulated erase refuse, so the path can be followed through to its failure message.
  // No erase step is added to the manager beforehand, which is what leads to the immediate wipe.
  stateMachine_.deviceErase().setObliterateStatus(platform::deviceerase::kEraseNotSupported);
  onDaemon([&] {
    daemon_
        ->remoteObject_receivedUnpairRequestWithAdvertisedName_shouldObliterate_shouldBrick_shouldPreserveESim_withPairingFailureCode_withAbortReason_withRequestIdentifier_fromMXRBTUUID(
            daemon_->mxrService(), "W", true, false, false, std::nullopt, std::nullopt, nullptr, kPhoneBT);
  });
  env_.advance(30);
  EXPECT_EQ(logs_.count("VKRecovery: Triggering obliteration with options"), 1u);
  EXPECT_TRUE(logs_.contains("NoRecoveryFailsafe"));
  // The erase backend refuses: nothing is erased.
  EXPECT_TRUE(logs_.contains("VKRecovery: Obliteration failure"));
  // The simulation lists the attempt even though it refused it, so one entry means one call, not
  // one erase.
  EXPECT_EQ(stateMachine_.deviceErase().obliterations().size(), 1u);
  // The made step is not added to the manager.
  EXPECT_FALSE(manager_->objectForKeyedSubscript(VKRecoveryStepObliterate::kClassName));
  // A refused erase doesn't stop the rest: recovery is requested all the same.
  EXPECT_TRUE(manager_->isRecoveryRequested());
}

TEST_F(PeerLinkTest, AnUnpairRequestDuringPairingRecordsThePhonesFailure) {
  VKAccountsManager::sharedInstance()->setProcessKiller([](const std::string&) {});
  struct Case {
    const char* name;
    std::optional<int32_t> failureCode;
    const char* line;
  };
  // Both cases send the abort reason "phone gave up". With code 13 the log joins the two as
  // "13/phone gave up"; without a code the daemon still sets an error of its own.
  const Case cases[] = {
      {"with the phone's failure code", 13, "pairing failure code returned from paired device: 13/phone gave up"},
      {"without one", std::nullopt, "Setting pairing error: "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A new machine for each case, so an error set by the first can't make the second pass. It is
    // in "configure", not "paired", which is why obliteration isn't forced here.
    auto machine = machineIn("configure", kWatchA);
    machine->state()->setAdvertisedName(std::string("W"));
    makeActive(machine, manager_);
    logs_.clear();
    phoneAsksToUnpair("W", false, false, test.failureCode, std::string("phone gave up"));
    env_.advance(30);
    EXPECT_FALSE(logs_.contains("forcing obliteration"));
    EXPECT_TRUE(logs_.contains(test.line));
    EXPECT_TRUE(machine->state()->isPairingErrorSet());
    EXPECT_TRUE(logs_.contains("MXR unpair message- enhanced recovery triggered"));
  }
}

TEST_F(PeerLinkTest, AnUrgentPingIsAnsweredAndPingedBackAndItsAnswerAnnouncesTheActiveWatch) {
  // Installed before the phone's ping is sent, because the daemon pings back while handling it and
  // that ping needs an answer for the rest of the test.
  phone_->onRequest(kVKRemoteObjectClassDServiceName, 5, [](platform::mxr::sim::Phone& phone,
                                                            const platform::mxr::sim::SentMessage& message) {
    VKPBPingResponse response;
    response.setResponseDate(platform::Date::now().timeIntervalSinceReferenceDate());
    phone.sendResponse(kVKRemoteObjectClassDServiceName, 5, response.data(), message.identifier);
  });
  VKPBPingRequest urgent;
  urgent.setPingType(1);
  urgent.setTimeout(30);
  urgent.setResponseMXRPriority(300);
  phone_->sendRequest(kVKRemoteObjectClassDServiceName, 5, urgent.data());
  env_.runUntilIdle();

  const auto sent = phone_->received(kVKRemoteObjectClassDServiceName);
  // Exactly two messages, in this order: the answer to the phone's ping, then the daemon's own
  // ping back.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].isResponse);
  EXPECT_FALSE(sent[1].isResponse);
  auto back = VKPBPingRequest::initWithData(sent[1].data);
  ASSERT_TRUE(back);
  // The ping back has type 2, not the urgent type 1 it replies to. It takes over the phone's
  // priority 300 but has its own timeout of 120 seconds instead of the phone's 30.
  EXPECT_EQ(back->pingType(), 2);
  EXPECT_EQ(back->responseMXRPriority(), 300);
  EXPECT_EQ(back->timeout(), 120);
  EXPECT_EQ(sent[1].priority, 300);
  const auto posted = platform::notify::testing::postedNames();
  EXPECT_EQ(std::count(posted.begin(), posted.end(), VKPairedDeviceRegistryWatchDidBecomeActiveKestroNotification), 1);
  EXPECT_TRUE(logs_.contains("Companion URGENT ping time: ("));
}

TEST_F(PeerLinkTest, AClientPingAboveTheLargestMessageIsRefusedAndAPingWithoutAnswerFails) {
  std::vector<bool> outcomes;
  // Only success is kept; the two numbers that come with it are ignored.
  auto reply = [&](bool success, double, double) { outcomes.push_back(success); };
  onDaemon([&] {
    // One byte over the limit. The reply comes at once with a failure, and nothing reaches the
    // phone.
    daemon_->qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(300, kVKRemoteObjectClassDMaxPingSize + 1, reply);
  });
  EXPECT_EQ(outcomes, std::vector<bool>{false});
  EXPECT_TRUE(phone_->received(kVKRemoteObjectClassDServiceName).empty());

  // The phone never answers: a failure after the ping's two minutes.
  onDaemon([&] { daemon_->qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(300, 1000, reply); });
  const auto sent = phone_->received(kVKRemoteObjectClassDServiceName);
  ASSERT_EQ(sent.size(), 1u);
  // A request with the same priority and timeout but no payload, built to measure how many bytes
  // the fields take by themselves.
  VKPBPingRequest bare;
  bare.setResponseMXRPriority(300);
  bare.setTimeout(VKPairingDaemon::kPingTimeoutSeconds);
  auto request = VKPBPingRequest::initWithData(sent[0].data);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->pingType(), 0);
  // The requested size covers the fields too. If the bare request took 10 bytes, the payload would
  // be 990 and not 1000.
  EXPECT_EQ(request->payload().size(), 1000 - bare.data().size());
  // One second past the 120-second limit; the second failure joins the first, and neither ping is
  // reported twice.
  env_.advance(121);
  EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace daemon_test
