/*
 * Drives the local property monitor through its cycle: read the properties through their getters,
 * compare them with the cache, and tell observers. The tests alter a simulated source, then poll,
 * refresh or let a change notice arrive, and inspect the calls the recording observer kept. A poll
 * reports just the differences with the all flag false, while a refresh reports the whole set with
 * it true. Polls and registrations go through onDaemonQueue, which also drains the queues, because
 * a poll made from elsewhere ends the process. Further tests cover phone capabilities, the stored
 * key revision and archiving.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/foundation/VKCapabilitySet.h"
#include "daemon/foundation/VKNonSecurePropertyKeys.h"
#include "daemon/foundation/tests/propmon_fixture.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/device/cellular_plan.h"
#include "platform/log/log.h"
#include "platform/notificationcenter/notification_center.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/archive.h"

namespace propmon_test {
namespace {

using platform::Value;
namespace attr = platform::deviceattributes::key;

// Has to equal the number of entries in the getter table, so publishing or dropping a property
// means changing it, together with the count in propsrc_test.cpp.
constexpr size_t kPublished = 57;

// The dictionaries are keyed by Value, so the C string is wrapped before the lookup.
const Value& at(const Value::Dictionary& d, const char* key) { return d.at(Value(key)); }

TEST_F(MonitorTest, SecondPollWithNothingChangedTellsNobody) {
  attributes_.setAnswer(attr::kSerialNumber, Value("C39XK"));
  makeMonitor();

  // makeMonitor has already run a first poll, so the cache holds C39XK and this poll finds no
  // difference.
  onDaemonQueue([&] { monitor_->pollProperties(); });
  EXPECT_TRUE(observer_->calls().empty());

  // setAnswer alters the source without sending a notice, so the change from C39XK to D40YL is
  // found by the poll below.
  attributes_.setAnswer(attr::kSerialNumber, Value("D40YL"));
  onDaemonQueue([&] { monitor_->pollProperties(); });
  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].all);
  EXPECT_EQ(calls[0].properties,
            (Value::Dictionary{{Value(VKDevicePropertySerialNumber), Value("D40YL")}}));
}

TEST_F(MonitorTest, ObserversAreCalledLaterOnTheDaemonQueueEvenWhenPollingRunsThere) {
  makeMonitor();
  // Starts at a number the check below would reject, so a lambda that never ran cannot pass for
  // zero calls.
  size_t callsInsideThePoll = 99;
  onDaemonQueue([&] {
    monitor_->refreshPropertyCache();
    // Counted in the same queue item as the refresh. Observers are called from a later item, so
    // the code that started the refresh finishes before they run: zero calls here, one after the
    // drain.
    callsInsideThePoll = observer_->calls().size();
  });
  EXPECT_EQ(callsInsideThePoll, 0u);
  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].onDaemonQueue);
}

TEST_F(MonitorTest, RefreshReportsEveryKeyWithTheAllFlagEvenWhenNothingChanged) {
  makeMonitor();
  // The two refreshes have no source change between them and still give two calls, since a refresh
  // is not held back by the comparison a poll makes.
  onDaemonQueue([&] { monitor_->refreshPropertyCache(); });
  onDaemonQueue([&] { monitor_->refreshPropertyCache(); });
  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_TRUE(call.all);
    // The size and the loop below work together: with 57 keys in the table and each of them
    // present, a report of 57 entries has no room for a stray key.
    EXPECT_EQ(call.properties.size(), kPublished);
    for (const auto& [key, getter] : VKLocalPropertyMonitor::getterTable()) {
      EXPECT_TRUE(call.properties.count(Value(key))) << key;
    }
    // No answer for the home-button type: its null marker stands in.
    EXPECT_TRUE(at(call.properties, VKDevicePropertyHomeButtonType).isNull());
  }
}

TEST_F(MonitorTest, MissingValueIsANullMarkerAndItsComingAndGoingAreChanges) {
  makeMonitor();
  onDaemonQueue([&] { monitor_->pollProperties(); });
  // A source without an answer is cached as a null marker and not left out, so the next poll has
  // an old value to compare with.
  EXPECT_TRUE(at(monitor_->propertyCache(), VKDevicePropertyHomeButtonType).isNull());

  attributes_.setAnswer(attr::kHomeButtonType, Value(int32_t{2}));
  onDaemonQueue([&] { monitor_->pollProperties(); });
  // Null to 2 is the first change and 2 back to null the second. The second report carries
  // Value(), which is how an observer learns that the value has gone.
  attributes_.removeAnswer(attr::kHomeButtonType);
  onDaemonQueue([&] { monitor_->pollProperties(); });

  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].properties,
            (Value::Dictionary{{Value(VKDevicePropertyHomeButtonType), Value(int32_t{2})}}));
  EXPECT_EQ(calls[1].properties,
            (Value::Dictionary{{Value(VKDevicePropertyHomeButtonType), Value()}}));
}

TEST_F(MonitorTest, PropertiesReturnsTheCacheWithNullMarkersAndTellsTheWholeSet) {
  attributes_.setAnswer(attr::kSerialNumber, Value("C39XK"));
  makeMonitor();
  Value::Dictionary props;
  // properties() both returns the set and reports it to observers, so a caller that is also an
  // observer receives it twice.
  onDaemonQueue([&] { props = monitor_->properties(); });
  EXPECT_EQ(props.size(), kPublished);
  EXPECT_EQ(at(props, VKDevicePropertySerialNumber), Value("C39XK"));
  EXPECT_TRUE(at(props, VKDevicePropertyChipID).isNull());
  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].all);
  EXPECT_EQ(calls[0].properties, props);
}

TEST_F(MonitorTest, ThrowingGetterGivesANullMarkerAndTheOthersAreStillDelivered) {
  attributes_.setAnswer(attr::kSerialNumber, Value("C39XK"));
  attributes_.setAnswer(attr::kModelNumber, Value("MX2"));
  makeMonitor();
  // The first poll cached C39XK. The failed read replaces it with a null marker, so observers are
  // not given an old serial number as if it were current.
  attributes_.setAnswerThrows(attr::kSerialNumber, true);
  onDaemonQueue([&] { monitor_->refreshPropertyCache(); });

  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].properties.size(), kPublished);
  EXPECT_TRUE(at(calls[0].properties, VKDevicePropertySerialNumber).isNull());
  EXPECT_EQ(at(calls[0].properties, VKDevicePropertyModelNumber), Value("MX2"));
  // The refresh reads this getter once, so there is one entry. The count is taken before the
  // subscript read below, which calls the getter again.
  EXPECT_EQ(log_.count("Getter VKDevicePropertySerialNumber threw"), 1u);
  EXPECT_TRUE(log_.contains("This is *SUPER-BAD*"));
  // A subscript read of it gives nothing too.
  EXPECT_FALSE(subscript(monitor_, VKDevicePropertySerialNumber).has_value());
  // An unknown key and a failing getter look the same to the caller: both give an empty optional.
  EXPECT_FALSE(subscript(monitor_, "NotAPublishedKey").has_value());
}

TEST_F(MonitorTest, ReadSlowerThanATenthOfASecondIsLogged) {
  struct Case {
    double latency;
    // The limit itself is not slow: 0.1 leaves no entry and 0.11 does.
    bool logged;
  } cases[] = {{0.05, false}, {0.1, false}, {0.11, true}, {2.5, true}};
  makeMonitor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latency);
    // Without this, the 2.5 row would also count the entry left by the 0.11 row and find two.
    log_.clear();
    attributes_.setAnswerLatency(attr::kChipID, c.latency);
    // Queued directly and not through onDaemonQueue, whose drain would come before the clock is
    // advanced. Time is virtual, so the slow read ends only when advance() moves it by the
    // latency. The lambda holds its own reference to the monitor while it waits.
    VKQueue::registryDaemonQueue()->dispatchAsync([m = monitor_] { m->pollProperties(); });
    env_.advance(c.latency);
    env_.runUntilIdle();
    EXPECT_EQ(log_.count("Property VKDevicePropertyChipID took"), c.logged ? 1u : 0u);
    EXPECT_EQ(log_.count("seconds to query! That seems like a long time."), c.logged ? 1u : 0u);
  }
  // Puts the latency back, so that a read during TearDown does not wait for a clock nobody
  // advances.
  attributes_.setAnswerLatency(attr::kChipID, 0);
}

TEST_F(MonitorTest, CellularIdentitiesAreLoggedOnlyAsPrivateArguments) {
  attributes_.setAnswer(attr::kInternationalMobileEquipmentIdentity, Value("356938035643809"));
  makeMonitor();
  log_.clear();
  onDaemonQueue([&] { monitor_->refreshPropertyCache(); });
  // Guards the loop: if no record matched, the checks inside it would not run and the test would
  // pass without testing anything.
  bool found = false;
  for (const auto& r : log_.records()) {
    if (r.text.find("Property VKDevicePropertyIMEI reads as 356938035643809") == std::string::npos) {
      continue;
    }
    found = true;
    // text holds the full line and redactedText the form with private arguments hidden. The number
    // has to be in the first and give way to <private> in the second.
    EXPECT_EQ(r.redactedText.find("356938035643809"), std::string::npos) << r.redactedText;
    EXPECT_NE(r.redactedText.find("<private>"), std::string::npos);
  }
  EXPECT_TRUE(found);
  // Other properties are not logged unless every read is asked for.
  EXPECT_FALSE(log_.contains("Property VKDevicePropertySerialNumber reads as"));
}

TEST_F(MonitorTest, RegisteringTwiceRegistersOnceAndAgainAfterUnregistering) {
  makeMonitor();
  const auto& center = platform::NotificationCenter::shared();
  // Taken as a baseline, since other objects in the process may observe the same notification; the
  // test looks for one more than this.
  const size_t localeBefore = center->observerCount(platform::locale::kCurrentLocaleDidChangeNotification);
  onDaemonQueue([&] {
    monitor_->registerForNotifications();
    // The second call must change nothing. A double registration could deliver each change twice
    // and leave one behind after a single unregister.
    monitor_->registerForNotifications();
  });
  // The silent full read tells nobody.
  EXPECT_TRUE(observer_->calls().empty());
  auto registrations = attributes_.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  std::vector<std::string> watched = registrations[0];
  // Both lists are sorted before they are compared, because the order in which attributes are
  // registered carries no meaning.
  std::sort(watched.begin(), watched.end());
  std::vector<std::string> groupB = {attr::kUserAssignedDeviceName,
                                     attr::kInternationalMobileEquipmentIdentity,
                                     attr::kMobileEquipmentIdentifier,
                                     attr::kInternationalMobileEquipmentIdentity2,
                                     attr::kMobileEquipmentInfoCSN};
  std::sort(groupB.begin(), groupB.end());
  EXPECT_EQ(watched, groupB);
  EXPECT_EQ(center->observerCount(platform::locale::kCurrentLocaleDidChangeNotification),
            localeBefore + 1);
  // Registering also brings the shared cellular plan manager into being, which the plan change
  // test needs before it can post a notice.
  EXPECT_TRUE(platform::device::CellularPlanManager::sharedManagerExists());

  onDaemonQueue([&] { monitor_->unregisterFromNotifications(); });
  EXPECT_TRUE(attributes_.registrations().empty());
  // The token goes back to its unregistered value, and the last step shows that registering works
  // again from there.
  EXPECT_EQ(monitor_->attributeUpdatesToken(), platform::deviceattributes::kNoRegistration);
  EXPECT_EQ(center->observerCount(platform::locale::kCurrentLocaleDidChangeNotification), localeBefore);

  onDaemonQueue([&] { monitor_->registerForNotifications(); });
  EXPECT_EQ(attributes_.registrations().size(), 1u);
}

TEST_F(MonitorTest, WatchedAttributeChangeRereadsOnlyThatProperty) {
  attributes_.setAnswer(attr::kUserAssignedDeviceName, Value("Ana's Watch"));
  makeListeningMonitor();

  // Unlike setAnswer, changeAnswer also sends the notice, so the test makes no poll of its own.
  attributes_.changeAnswer(attr::kUserAssignedDeviceName, Value("Running Watch"));
  env_.runUntilIdle();
  // makeListeningMonitor cleared the query record after its full read, so this list holds just
  // what the notice caused.
  EXPECT_EQ(attributes_.queriedKeys(), std::vector<std::string>{attr::kUserAssignedDeviceName});
  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].all);
  EXPECT_TRUE(calls[0].onDaemonQueue);
  EXPECT_EQ(calls[0].properties,
            (Value::Dictionary{{Value(VKDevicePropertyName), Value("Running Watch")}}));
  EXPECT_TRUE(log_.contains("Quorvel says property VKDevicePropertyName has changed"));

  // A report without a real change tells nobody.
  observer_->clear();
  // Sends the notice with the answer still at "Running Watch". The property is read again, equals
  // the cache, and is not reported.
  attributes_.reportChange({attr::kUserAssignedDeviceName});
  env_.runUntilIdle();
  EXPECT_TRUE(observer_->calls().empty());

  // Nothing arrives once unregistered.
  onDaemonQueue([&] { monitor_->unregisterFromNotifications(); });
  attributes_.changeAnswer(attr::kUserAssignedDeviceName, Value("Third"));
  env_.runUntilIdle();
  EXPECT_TRUE(observer_->calls().empty());
}

TEST_F(MonitorTest, LocaleChangeRereadsTheTwoLocaleProperties) {
  makeListeningMonitor();

  locale_.setCurrentLocale("fr_CH");
  env_.runUntilIdle();
  // Both properties come from the locale source, so the notice costs no device attribute query, as
  // a full poll would.
  EXPECT_TRUE(attributes_.queriedKeys().empty());
  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].all);
  // Both locale properties are read again, but the languages have not changed, so the report holds
  // the locale alone.
  EXPECT_EQ(calls[0].properties,
            (Value::Dictionary{{Value(VKDevicePropertyCurrentUserLocale), Value("fr_CH")}}));

  observer_->clear();
  locale_.setPreferredLanguages({"fr-CH", "de-CH"});
  env_.runUntilIdle();
  calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].properties,
            (Value::Dictionary{{Value(VKDevicePropertyPreferredLanguages),
                                Value(Value::Array{Value("fr-CH"), Value("de-CH")})}}));
}

TEST_F(MonitorTest, PasscodePolicyChangePollsOnlyWhenTheAnswerChanges) {
  // This monitor is not registered for notifications, so the passcode policy is watched without
  // registerForNotifications.
  makeMonitor();
  onDaemonQueue([&] { monitor_->refreshPropertyCache(); });
  observer_->clear();
  attributes_.clearQueries();

  // Notified, but the answer is the same: no poll.
  management_.postSettingsChanged();
  env_.runUntilIdle();
  EXPECT_TRUE(attributes_.queriedKeys().empty());

  // Changes the answer and sends the notice. The policy feeds the capability set, which is why
  // that is the one property in the report.
  management_.setEffectiveBool(platform::device::kSettingRequiresAlphanumericPasscode,
                               platform::device::EffectiveBool::Yes);
  env_.runUntilIdle();
  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].properties.size(), 1u);
  const Value& caps = at(calls[0].properties, _VKDevicePropertyCapabilities);
  ASSERT_TRUE(caps.isSet());
  // With an alphanumeric passcode required, the set must leave out this identifier. The assertion
  // above comes first because asSet() is dereferenced here.
  EXPECT_FALSE(caps.asSet()->count(Value(*platform::UUID::fromString("79C6122C-6767-4098-9B1E-30DE4D6D0180"))));
}

TEST_F(MonitorTest, CellularPlanChangePollsWhileRegistered) {
  makeListeningMonitor();
  attributes_.setAnswer(attr::kRegionInfo, Value("LL/A"));  // silently
  // The notice says nothing about the region, so finding "LL/A" shows that it starts a general
  // poll and not a read of selected properties.
  ASSERT_TRUE(platform::device::CellularPlanManager::postPlanInfoDidChange());
  env_.runUntilIdle();
  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].properties,
            (Value::Dictionary{{Value(VKDevicePropertyRegionInfo), Value("LL/A")}}));

  observer_->clear();
  // Gives a poll something new to find, so that silence after unregistering means no poll ran, not
  // that nothing had changed.
  attributes_.setAnswer(attr::kRegionInfo, Value("ZA/A"));
  onDaemonQueue([&] { monitor_->unregisterFromNotifications(); });
  platform::device::CellularPlanManager::postPlanInfoDidChange();
  env_.runUntilIdle();
  EXPECT_TRUE(observer_->calls().empty());
}

TEST_F(MonitorTest, GoneAndRemovedObserversAreNotCalled) {
  makeMonitor();
  auto second = std::make_shared<RecordingObserver>();
  auto gone = std::make_shared<RecordingObserver>();
  onDaemonQueue([&] {
    monitor_->addPropertyObserver(second);
    monitor_->addPropertyObserver(gone);
    // Dropped right after being added. The monitor must cope with an observer that goes away
    // without being removed, and the second one must still get its call.
    gone.reset();
    monitor_->removePropertyObserver(observer_);
  });
  onDaemonQueue([&] { monitor_->refreshPropertyCache(); });
  EXPECT_TRUE(observer_->calls().empty());
  EXPECT_EQ(second->calls().size(), 1u);
}

TEST_F(MonitorTest, PhoneCapabilitiesDecideTheMigrationFlag) {
  makeMonitor();
  const Value migration(VKMigrationCapability());
  const Value other(*platform::UUID::fromString("02168E84-5DD8-4B19-9204-A79F04B33A32"));

  // The set has to be stored before the poll that follows, because the watch's own published
  // capabilities depend on whether the phone has this one.
  onDaemonQueue([&] { monitor_->setPhoneCapabilities(Value(Value::Set{migration, other})); });
  EXPECT_TRUE(VKLocalPropertyMonitor::phoneSupportsMigration());
  // The poll publishes the watch's own migration capability.
  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(at(calls[0].properties, _VKDevicePropertyCapabilities).asSet()->count(migration));

  // A value of another kind keeps the stored set.
  onDaemonQueue([&] { monitor_->setPhoneCapabilities(Value("not a set")); });
  EXPECT_TRUE(VKLocalPropertyMonitor::phoneSupportsMigration());
  EXPECT_EQ(monitor_->phoneCapabilities()->count(), 2u);

  // A new set replaces the old one and is not merged with it: {migration, other} becomes {other},
  // and the flag turns false.
  onDaemonQueue([&] { monitor_->setPhoneCapabilities(Value(Value::Set{other})); });
  EXPECT_FALSE(VKLocalPropertyMonitor::phoneSupportsMigration());
}

TEST_F(MonitorTest, MigrationKeyRevisionIsStoredAndPublished) {
  makeMonitor();
  // A revision that was never written reads as 0.
  EXPECT_EQ(VKLocalPropertyMonitor::readMigrationKeyRevision(), 0);
  onDaemonQueue([&] { monitor_->writeMigrationKeyRevision(3); });
  EXPECT_EQ(VKLocalPropertyMonitor::readMigrationKeyRevision(), 3);
  // A separate store finds the 3 although the test calls no synchronize, so the write itself has
  // to see to the flush.
  EXPECT_EQ(platform::PreferencesStore(temp_.preferencesDirectory())
                .copyValue(VKLocalPropertyMonitor::kPreferencesDomain, "migrationKeyRevision"),
            Value(int64_t{3}));
  // The test starts no poll either; writing the revision is enough to have it reported.
  auto calls = observer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].properties,
            (Value::Dictionary{{Value(_VKDevicePropertyMigrationKeyRevision), Value(int64_t{3})}}));
}

TEST_F(MonitorTest, ArchiveKeepsTheCacheUnderItsKey) {
  attributes_.setAnswer(attr::kSerialNumber, Value("C39XK"));
  makeMonitor();
  onDaemonQueue([&] { monitor_->pollProperties(); });
  platform::ErrorRef error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(monitor_, &error);
  ASSERT_TRUE(data) << (error ? error->description() : "");
  // The facilities do not travel in the archive, so the decoder is handed a set of its own.
  const VKFoundationFacilities facilities = VKFoundationFacilities::inForce();
  auto decoded = decode(*data, &facilities, &error);
  ASSERT_TRUE(decoded) << (error ? error->description() : "");
  EXPECT_EQ(decoded->propertyCache(), monitor_->propertyCache());
  EXPECT_NE(decoded->description().find("VKDevicePropertySerialNumber=\"C39XK\" "),
            std::string::npos);
  // A backward search from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(decoded->description().rfind("VKLocalPropertyMonitor cache: ", 0), 0u);
}

// A monitor rebuilt from an archive reads the facilities its decoder was handed, not the
// ones in force; a decoder handed none gets no monitor and says why.
TEST_F(MonitorTest, ADecodedMonitorReadsTheFacilitiesItsDecoderWasHanded) {
  attributes_.setAnswer(attr::kSerialNumber, Value("ARCHIVED"));
  makeMonitor();
  platform::ErrorRef error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(monitor_, &error);
  ASSERT_TRUE(data) << (error ? error->description() : "");
  attributes_.setAnswer(attr::kSerialNumber, Value("HANDED-IN"));
  // Taken before the second simulation below comes into force, so this copy still leads to
  // attributes_. The three serial numbers tell the archive, the handed-in set and the set in force
  // apart.
  const VKFoundationFacilities handedIn = VKFoundationFacilities::inForce();

  platform::deviceattributes::sim::SimulatedDeviceAttributes inForce;
  inForce.setAnswer(attr::kSerialNumber, Value("IN-FORCE"));
  auto decoded = decode(*data, &handedIn, &error);
  ASSERT_TRUE(decoded) << (error ? error->description() : "");
  // Before its first poll the decoded monitor shows what was archived; the poll below is what
  // makes it read its facilities.
  EXPECT_EQ(decoded->propertyCache().at(Value(VKDevicePropertySerialNumber)), Value("ARCHIVED"));
  onDaemonQueue([&] { decoded->pollProperties(); });
  EXPECT_EQ(subscript(decoded, VKDevicePropertySerialNumber), Value("HANDED-IN"));
  // Zero queries also rules out a read from the set in force whose result was then replaced.
  EXPECT_EQ(inForce.queryCount(attr::kSerialNumber), 0u);

  EXPECT_FALSE(decode(*data, nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::ArchiveError::kClassFailed);
  EXPECT_NE(error->description().find("VKLocalPropertyMonitor decoded without facilities"), std::string::npos);
}

}  // namespace

using MonitorDeathTest = MonitorTest;

// The monitor's state belongs to the registry daemon queue; a call from elsewhere is
// stopped at once, while dropping it off the queue stays allowed.
TEST_F(MonitorDeathTest, ACallOffTheDaemonQueueStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  makeMonitor();
  // The child process runs the test from its start, so it makes its own monitor first. The call
  // then comes from the test's own thread, and the message names both the method and the queue it
  // needed.
  EXPECT_DEATH(monitor_->pollProperties(),
               "VKLocalPropertyMonitor::pollProperties: must run on queue \"com.orvix.veskregistry.registryDaemonQueue\"");
  // Registering first gives the destructor registrations to undo, so the drop below tests that
  // this work passes off the queue too.
  onDaemonQueue([&] { monitor_->registerForNotifications(); });
  monitor_.reset();
  env_.runUntilIdle();
}

}  // namespace propmon_test
