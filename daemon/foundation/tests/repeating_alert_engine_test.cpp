/*
 * Drives the alert engine from enabling an alert to the user's answer, with a simulated screen, a
 * simulated clock and preferences in a temporary directory. Enabling an alert stores an entry for
 * it, a home screen unlock shows it if it is due, and an answer updates the count and date in both
 * the item and the store. Calling start() again swaps in a new engine that knows only what was
 * stored, which is how restarts are tested. The engine works on queues, so tests let the
 * environment go idle before they check anything.
 */
#include <gtest/gtest.h>

#include "daemon/foundation/VKRepeatingAlertEngine.h"
#include "platform/bundle/bundle.h"
#include "platform/files/files.h"
#include "platform/locale/locale.h"
#include "platform/notify/notify.h"
#include "platform/prefs/preferences.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"
#include "platform/usernotification/sim/simulated_user_notifications.h"

namespace {

namespace un = platform::usernotification;
using platform::Value;

constexpr const char* kUpdated = VKRepeatingAlertEngine::kPairedWatchWasUpdated;
constexpr const char* kIncompatible = VKRepeatingAlertEngine::kPairedWatchIsIncompatible;

// Keys and values go into the XML unescaped, so they must not contain characters such as & or <.
// The path needs a slash: the part before the last one is created as the directory.
void writeTable(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (const auto& [k, v] : entries) xml += "<key>" + k + "</key><string>" + v + "</string>";
  xml += "</dict></plist>";
  platform::files::createDirectories(path.substr(0, path.rfind('/')));
  platform::files::writeFileAtomically(path, platform::Data(xml.begin(), xml.end()));
}

// The registry's strings bundle in a temporary directory, the user at a simulated screen,
// preferences in the temporary directory, and a fresh engine on each start().
class RepeatingAlertEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that the preferences read and written by the engine land in the temporary
    // directory. The bundle likewise has to be registered before start(), because resume() may
    // already show an alert.
    dir_.usePlatformDirectories();
    auto bundlePath = dir_.file("strings.bundle");
    writeTable(bundlePath + "/en.lproj/Localizable.strings",
               {{"PAIRED_WATCH_WAS_UPDATED_ALERT_HEADER", "Updated"},
                {"PAIRED_WATCH_WAS_UPDATED_ALERT_MESSAGE", "Your watch was updated."},
                {"PAIRED_WATCH_WAS_UPDATED_ALERT_DISMISS_BUTTOM", "OK"},
                {"PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_HEADER", "Incompatible"},
                {"PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_MESSAGE", "Update the app."},
                {"PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_RUN_VARLO_BUTTON", "Open"},
                {"PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_DISMISS_BUTTON", "Later"}});
    // The German table has the header alone, which lets the last test look up a key that is
    // missing in the matched language.
    writeTable(bundlePath + "/de.lproj/Localizable.strings", {{"PAIRED_WATCH_WAS_UPDATED_ALERT_HEADER", "Aktualisiert"}});
    bundle_ = platform::Bundle::bundleWithPath(bundlePath, VKRepeatingAlertEngineItem::kStringsBundleIdentifier);
    platform::Bundle::registerBundle(VKRepeatingAlertEngineItem::kStringsBundleIdentifier, bundle_);
    start();
  }

  void TearDown() override {
    // Releases the engine first and then lets queued work finish, so that no block still needs the
    // bundle when the registrations are reset.
    engine_.reset();
    env_.runUntilIdle();
    platform::bundle::testing::reset();
  }

  // A daemon (re)start: a new engine over what is stored.
  void start() {
    // The old engine is let go before its successor is created, so the fixture never holds two of
    // them over the same store and screen.
    engine_.reset();
    engine_ = VKRepeatingAlertEngine::createWithQueue(
        daemonQueue_, {platform::PreferencesStore::shared(), un::UserNotificationCenter::shared()});
    engine_->resume();
    env_.runUntilIdle();
  }

  void unlockHomeScreen() {
    platform::notify::post(VKRepeatingAlertEngine::kHomeScreenUnlockedNotification);
    env_.runUntilIdle();
  }

  // at() throws for a name outside the table, so this suits the known alerts only.
  std::shared_ptr<VKRepeatingAlertEngineItem> item(const char* name) { return engine_->items().at(name); }

  std::optional<Value> storedEntry(const char* name) {
    // Synchronizes first so that pending writes are seen. The result is nullopt both when the
    // whole status dictionary is missing and when it lacks this name. The entry is copied out
    // because it points into the local status value.
    platform::PreferencesStore::shared()->synchronize(VKRepeatingAlertEngineItem::kPreferencesDomain);
    auto status = platform::PreferencesStore::shared()->copyValue(VKRepeatingAlertEngineItem::kPreferencesDomain,
                                                                  VKRepeatingAlertEngineItem::kAlertStatusKey);
    const Value* entry = status ? status->get(name) : nullptr;
    if (!entry) return std::nullopt;
    return *entry;
  }

  // The alert of that header on screen, or nullptr.
  un::UserNotificationRef showing(const std::string& header) {
    for (const auto& alert : screen_.showing()) {
      if (alert->contents().header == header) return alert;
    }
    return nullptr;
  }

  void answer(const std::string& header, uint64_t flags) {
    auto alert = showing(header);
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with its
    // next line.
    ASSERT_TRUE(alert) << header << " is not showing";
    ASSERT_TRUE(screen_.respond(alert, flags));
    env_.runUntilIdle();
  }

  // Members are destroyed in reverse order, so the environment outlives the queue, the screen and
  // the engine that depend on it.
  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir dir_;
  platform::testing::LogCapture logs_;
  platform::locale::sim::SimulatedLocale locale_;
  un::sim::SimulatedUserNotificationCenter screen_;
  platform::DispatchQueueRef daemonQueue_ = platform::DispatchQueue::create("test.registryDaemonQueue");
  platform::BundleRef bundle_;
  std::shared_ptr<VKRepeatingAlertEngine> engine_;
};

TEST_F(RepeatingAlertEngineTest, TheTableHoldsTheTwoAlerts) {
  ASSERT_EQ(engine_->items().size(), 2u);
  auto incompatible = item(kIncompatible);
  EXPECT_EQ(incompatible->className(), "VKRepeatingAlertEngineItemLaunchVarlo");
  EXPECT_EQ(incompatible->maxAcknowledgementCount(), 5);
  // The interval is in seconds: 28800 is the eight hours that a later test waits out, and the
  // update notice below uses one minute.
  EXPECT_EQ(incompatible->reoccuranceInterval(), 28800);
  EXPECT_EQ(incompatible->strings().size(), 4u);
  auto updated = item(kUpdated);
  EXPECT_EQ(updated->className(), "VKRepeatingAlertEngineItem");
  EXPECT_EQ(updated->maxAcknowledgementCount(), 1);
  EXPECT_EQ(updated->reoccuranceInterval(), 60);
  // The spelling BUTTOM is part of the key. The strings table written in SetUp uses the same
  // spelling, and changing one side alone would break the lookup of the button title.
  EXPECT_EQ(updated->strings().back(), "PAIRED_WATCH_WAS_UPDATED_ALERT_DISMISS_BUTTOM");
  EXPECT_NE(engine_->notifyToken(), -1);
  EXPECT_EQ(engine_->privateQueue()->label(), "com.orvix.VeskRegistry.repeatingAlertEngine");
  // Nothing is enabled, so nothing shows and nothing is stored.
  unlockHomeScreen();
  EXPECT_TRUE(screen_.created().empty());
  EXPECT_FALSE(storedEntry(kUpdated));
}

TEST_F(RepeatingAlertEngineTest, AnAcknowledgedUpdateNoticeStaysAwayUntilReset) {
  engine_->setEnabled_withName(true, kUpdated);
  env_.runUntilIdle();
  EXPECT_TRUE(logs_.contains("Enabling alert PairedWatchWasUpdated"));
  // Enabling stores an entry at once, with a zero count and date, before the alert has been on
  // screen.
  EXPECT_EQ(storedEntry(kUpdated),
            Value(Value::Dictionary{{Value("acknowledgementCount"), Value(int32_t{0})},
                                    {Value("lastAcknowledgedDate"), Value(0.0)}}));

  unlockHomeScreen();
  auto alert = showing("Updated");
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->contents().message, "Your watch was updated.");
  EXPECT_EQ(alert->contents().defaultButtonTitle, "OK");
  EXPECT_FALSE(alert->contents().alternateButtonTitle);
  EXPECT_EQ(alert->level(), un::AlertLevel::Caution);
  EXPECT_EQ(alert->timeout(), 0);
  EXPECT_TRUE(logs_.contains("Displaying alert PairedWatchWasUpdated"));

  // Already showing: a second unlock shows nothing new.
  unlockHomeScreen();
  EXPECT_EQ(screen_.created().size(), 1u);

  answer("Updated", un::kResponseDefault);
  EXPECT_TRUE(logs_.contains("Alert PairedWatchWasUpdated response- Default button"));
  EXPECT_FALSE(item(kUpdated)->isShowing());
  EXPECT_EQ(item(kUpdated)->acknowledgementCount(), 1);
  // The equality relies on the simulated clock standing still between the answer and this check.
  EXPECT_EQ(item(kUpdated)->lastAcknowledgedDate(), platform::Date::now());
  EXPECT_EQ(*storedEntry(kUpdated)->get("acknowledgementCount"), Value(int32_t{1}));

  // An hour is far beyond the 60 second interval, so what keeps the alert away is its limit of one
  // acknowledgement. The restart shows that the limit is also applied from the stored count.
  env_.advance(3600);
  unlockHomeScreen();
  start();
  unlockHomeScreen();
  EXPECT_EQ(screen_.created().size(), 1u);

  engine_->resetStateForAlertWithName(kUpdated);
  env_.runUntilIdle();
  EXPECT_TRUE(logs_.contains("Resetting alert PairedWatchWasUpdated"));
  EXPECT_FALSE(storedEntry(kUpdated));
  engine_->setEnabled_withName(true, kUpdated);
  env_.runUntilIdle();
  // Enabling alone does not present the alert; the count of created alerts stays at 1 until the
  // next unlock.
  EXPECT_EQ(screen_.created().size(), 1u);
  unlockHomeScreen();
  EXPECT_TRUE(showing("Updated"));
}

TEST_F(RepeatingAlertEngineTest, TheIncompatibilityNoticeWaitsEightHoursAndStopsAfterFiveAnswers) {
  engine_->setEnabled_withName(true, kIncompatible);
  unlockHomeScreen();
  auto first = showing("Incompatible");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->contents().defaultButtonTitle, "Open");
  EXPECT_EQ(first->contents().alternateButtonTitle, "Later");
  answer("Incompatible", un::kResponseAlternate);
  EXPECT_TRUE(logs_.contains("Alert PairedWatchIsIncompatible response- Alternate button"));

  // The boundary is inclusive: at 28799 seconds after the answer the alert stays away, and at
  // 28800 it is due again.
  env_.advance(28800 - 1);
  unlockHomeScreen();
  EXPECT_FALSE(showing("Incompatible"));
  env_.advance(1);
  unlockHomeScreen();
  EXPECT_TRUE(showing("Incompatible"));

  // One answer was given above, so pass 1 brings the count to 2 and pass 4 brings it to 5, the
  // limit. That is why the alert must reappear after passes 1 to 3 but not after pass 4. Odd
  // passes use the default button and even ones the alternate, since both count.
  for (int answered = 1; answered < 5; ++answered) {
    answer("Incompatible", answered % 2 ? un::kResponseDefault : un::kResponseAlternate);
    env_.advance(28800);
    start();  // the count survives restarts
    unlockHomeScreen();
    if (answered < 4) {
      EXPECT_TRUE(showing("Incompatible")) << answered;
    }
  }
  EXPECT_EQ(item(kIncompatible)->acknowledgementCount(), 5);
  EXPECT_FALSE(showing("Incompatible"));
  env_.advance(10 * 28800);
  unlockHomeScreen();
  EXPECT_FALSE(showing("Incompatible"));
  // Reaching the limit silences the alert without disabling it.
  EXPECT_TRUE(item(kIncompatible)->enabled());
}

TEST_F(RepeatingAlertEngineTest, DisablingAShowingAlertDismissesItAndDropsOnlyTheStoredEntry) {
  engine_->setEnabled_withName(true, kIncompatible);
  unlockHomeScreen();
  answer("Incompatible", un::kResponseDefault);
  env_.advance(28800);
  unlockHomeScreen();
  ASSERT_TRUE(showing("Incompatible"));
  auto acknowledged = item(kIncompatible)->lastAcknowledgedDate();

  // Disabling cancels the visible alert and removes the stored entry, while the item in memory
  // keeps its count of 1 and its date.
  engine_->setEnabled_withName(false, kIncompatible);
  env_.runUntilIdle();
  EXPECT_TRUE(logs_.contains("Disabling alert PairedWatchIsIncompatible"));
  EXPECT_FALSE(showing("Incompatible"));
  EXPECT_EQ(screen_.cancellationCount(), 1u);
  EXPECT_FALSE(storedEntry(kIncompatible));
  EXPECT_EQ(item(kIncompatible)->acknowledgementCount(), 1);
  EXPECT_EQ(item(kIncompatible)->lastAcknowledgedDate(), acknowledged);

  engine_->setEnabled_withName(true, kIncompatible);
  env_.runUntilIdle();
  // The kept count is written back on enabling, so switching off and on within one run does not
  // start the count over.
  EXPECT_EQ(*storedEntry(kIncompatible)->get("acknowledgementCount"), Value(int32_t{1}));

  engine_->setEnabled_withName(false, kIncompatible);
  env_.runUntilIdle();
  // With the entry gone, the new engine finds nothing to read: the alert is disabled, its count is
  // 0 and it has no date. A stored entry is thus also what marks an alert as enabled.
  start();
  EXPECT_FALSE(item(kIncompatible)->enabled());
  EXPECT_EQ(item(kIncompatible)->acknowledgementCount(), 0);
  EXPECT_FALSE(item(kIncompatible)->lastAcknowledgedDate());
}

TEST_F(RepeatingAlertEngineTest, UnrecognisedAnswersDismissWithoutCounting) {
  engine_->setEnabled_withName(true, kUpdated);
  // None of these answers is counted or dated, so the next unlock can show the alert again at
  // once, without any advance of the clock.
  for (uint64_t flags : {uint64_t{2}, uint64_t{3}, uint64_t{0x106}}) {
    unlockHomeScreen();
    answer("Updated", flags);
    EXPECT_FALSE(item(kUpdated)->isShowing()) << flags;
  }
  EXPECT_EQ(logs_.count("Alert PairedWatchWasUpdated response- unknown response type"), 3u);
  EXPECT_EQ(item(kUpdated)->acknowledgementCount(), 0);
  EXPECT_EQ(*storedEntry(kUpdated)->get("acknowledgementCount"), Value(int32_t{0}));
}

TEST_F(RepeatingAlertEngineTest, NamesOutsideTheTableChangeNothing) {
  engine_->setEnabled_withName(true, "SamePhone");
  engine_->presentAlertIfEnabledWithName("SamePhone");
  engine_->resetStateForAlertWithName("SamePhone");
  env_.runUntilIdle();
  EXPECT_FALSE(logs_.contains("Enabling"));
  EXPECT_FALSE(storedEntry("SamePhone"));
  EXPECT_TRUE(screen_.created().empty());
}

TEST_F(RepeatingAlertEngineTest, AFailedAlertIsTriedAgainAtTheNextTrigger) {
  engine_->setEnabled_withName(true, kUpdated);
  env_.runUntilIdle();
  // The failure lasts until it is set back to 0. The item must not be left marked as showing, or
  // the next trigger would take it for an alert already on screen.
  screen_.setCreationFailure(-2);
  engine_->presentAlertsIfNeeded();
  env_.runUntilIdle();
  EXPECT_TRUE(logs_.contains("Failed to create alert PairedWatchWasUpdated error #-2"));
  EXPECT_FALSE(item(kUpdated)->isShowing());
  EXPECT_TRUE(item(kUpdated)->enabled());

  screen_.setCreationFailure(0);
  unlockHomeScreen();
  EXPECT_TRUE(showing("Updated"));
}

TEST_F(RepeatingAlertEngineTest, WithoutTheHomeScreenNotificationAlertsShowOnlyWhenAsked) {
  engine_->setEnabled_withName(true, kUpdated);
  env_.runUntilIdle();
  // Set before start(), because resume() is where the engine registers for the notification.
  platform::notify::testing::setRegistrationFailure(VKRepeatingAlertEngine::kHomeScreenUnlockedNotification, true);
  start();
  EXPECT_EQ(engine_->notifyToken(), -1);
  EXPECT_TRUE(logs_.contains("Failed to register block and get notify token for com.orvix.tilebase.homescreenunlocked"));
  // resume() itself looked once.
  EXPECT_TRUE(showing("Updated"));
  // A cancel does not use up the single acknowledgement, so the alert is still due. It stays away
  // at the unlock because nobody is registered to hear it, and asking for it by name brings it
  // back.
  answer("Updated", un::kResponseCancel);
  unlockHomeScreen();
  EXPECT_FALSE(showing("Updated"));
  engine_->presentAlertIfEnabledWithName(kUpdated);
  env_.runUntilIdle();
  EXPECT_TRUE(showing("Updated"));

  platform::notify::testing::setRegistrationFailure(VKRepeatingAlertEngine::kHomeScreenUnlockedNotification, false);
  // Calling resume() again on the same engine retries the registration.
  engine_->resume();
  env_.runUntilIdle();
  EXPECT_NE(engine_->notifyToken(), -1);
}

TEST_F(RepeatingAlertEngineTest, StoredValuesOfTheWrongTypeReadAsNothing) {
  auto store = platform::PreferencesStore::shared();
  // The first entry has strings where numbers belong: it still enables its alert, but the count
  // reads 0 and the date is absent. The second shows that a 64-bit count is accepted although the
  // engine itself stores 32-bit ones.
  store->setValue(VKRepeatingAlertEngineItem::kPreferencesDomain, VKRepeatingAlertEngineItem::kAlertStatusKey,
                  Value(Value::Dictionary{
                      {Value(kIncompatible), Value(Value::Dictionary{{Value("acknowledgementCount"), Value("five")},
                                                                     {Value("lastAcknowledgedDate"), Value("today")}})},
                      {Value(kUpdated), Value(Value::Dictionary{{Value("acknowledgementCount"), Value(int64_t{7})},
                                                                {Value("lastAcknowledgedDate"), Value(12.5)}})}}));
  store->synchronize(VKRepeatingAlertEngineItem::kPreferencesDomain);
  start();
  EXPECT_TRUE(item(kIncompatible)->enabled());
  EXPECT_EQ(item(kIncompatible)->acknowledgementCount(), 0);
  EXPECT_FALSE(item(kIncompatible)->lastAcknowledgedDate());
  EXPECT_EQ(item(kUpdated)->acknowledgementCount(), 7);
  EXPECT_EQ(item(kUpdated)->lastAcknowledgedDate(), platform::Date(12.5));
}

TEST_F(RepeatingAlertEngineTest, TerminationDismissesEveryAlert) {
  engine_->setEnabled_withName(true, kUpdated);
  engine_->setEnabled_withName(true, kIncompatible);
  unlockHomeScreen();
  ASSERT_EQ(screen_.showing().size(), 2u);
  // Runs sigTerm on the daemon queue the engine was created with. The block holds its own
  // reference, which keeps the engine alive until it has run.
  daemonQueue_->async([engine = engine_] { engine->sigTerm(); });
  env_.runUntilIdle();
  EXPECT_TRUE(screen_.showing().empty());
  EXPECT_EQ(screen_.cancellationCount(), 2u);
  EXPECT_TRUE(item(kUpdated)->enabled());
}

TEST_F(RepeatingAlertEngineTest, LocalizedStringsFollowTheGivenLanguagesOrTheBundlesOwnLookup) {
  const std::string header = "PAIRED_WATCH_WAS_UPDATED_ALERT_HEADER";
  // There is no de-AT table, so the lookup falls back to de. In the next line fr has no table at
  // all and the second choice, en, is used.
  EXPECT_EQ(localizedStringForPreferredLanguages(header, "Localizable", bundle_, {"de-AT"}), "Aktualisiert");
  EXPECT_EQ(localizedStringForPreferredLanguages(header, "Localizable", bundle_, {"fr", "en"}), "Updated");
  // Missing in the matched table: the bundle's own lookup for the user's language.
  EXPECT_EQ(localizedStringForPreferredLanguages("PAIRED_WATCH_WAS_UPDATED_ALERT_DISMISS_BUTTOM", "Localizable",
                                                 bundle_, {"de"}),
            "OK");
  // An unknown key or an empty table name gives an empty string, while a null bundle gives
  // nullopt, so callers can tell the two apart.
  EXPECT_EQ(localizedStringForPreferredLanguages("NO_SUCH_KEY", "Localizable", bundle_, {}), "");
  EXPECT_EQ(localizedStringForPreferredLanguages(header, "", bundle_, {"de"}), "");
  EXPECT_EQ(localizedStringForPreferredLanguages(header, "Localizable", nullptr, {"de"}), std::nullopt);

  locale_.setPreferredLanguages({"de-DE"});
  EXPECT_EQ(item(kUpdated)->localizedString(0), "Aktualisiert");
  // Without the bundle the key itself is shown; a key the table lacks reads empty.
  platform::bundle::testing::reset();
  // The same item returned German text a moment ago, so it has to find the bundle anew on each
  // call instead of keeping the text or the bundle.
  EXPECT_EQ(item(kUpdated)->localizedString(0), header);
}

}  // namespace
