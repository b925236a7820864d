/*
 * Drives the app through launch, URL opening, activation, background and foreground changes and
 * posted notifications, and checks which screen ends up on the navigation stack. Cases typically
 * launch through the fixture, give simulated origins something to play, act, and let queued work
 * run before looking. Order is the point of many checks: a push asked for by a URL can wait for
 * the next activation, and prewarming starts only after a delay. In the expected values the local
 * origin has identifier 1 and the companion 2.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "platform/mediaplayer/facilities.h"
#include "platform/notificationcenter/notification_center.h"

using namespace radio_test;
using platform::Value;
using platform::mediaui::MetricsReporter;

class AppEntryTest : public AppFixture {
 protected:
  // Opens `url`, makes the app active and answers the origin of the now-playing screen then
  // on top (-1: none).
  int32_t originShownAfterOpening(const std::string& url) {
    EXPECT_TRUE(app->openURL(url));
    // The push may be waiting for this activation, and its effects for the queue, so the top
    // screen is read only after both.
    app->becomeActive();
    env.runUntilIdle();
    return nowPlayingOnTop() ? nowPlayingOnTop()->origin()->uniqueIdentifier() : -1;
  }
};

TEST_F(AppEntryTest, LaunchWiresTheMediaStackAndPrewarmsLater) {
  launch();
  ASSERT_TRUE(nav());
  EXPECT_TRUE(nav()->removesViewControllersForUnavailableOriginsAutomatically());
  EXPECT_TRUE(topLevel());
  EXPECT_EQ(facilities.playbackAppController->playbackIntentClassName(), "VKPlaybackIntent");
  EXPECT_EQ(facilities.playbackAppController->nowPlayingViewControllerClassName(), "VKNowPlayingViewController");
  auto& playback = *facilities.playbackController;
  EXPECT_TRUE(playback.radioSupportEnabled());
  EXPECT_TRUE(playback.handlesMediaRemoteCommands());
  EXPECT_EQ(playback.nowPlayingController(), sharedRadioNowPlayingController());
  EXPECT_EQ(sharedRadioNowPlayingController()->options(), 2);
  EXPECT_TRUE(sharedRadioNowPlayingController()->isObservingOrigins());
  ASSERT_TRUE(delegate->playbackControllerErrorHandler());
  EXPECT_EQ(delegate->playbackControllerErrorHandler()->type, 1);
  EXPECT_TRUE(facilities.prewarmer->requestedOptions().empty());
  namespace mediaplayer = platform::mediaplayer;
  // These counters belong to the process and not to this app, so they are noted before prewarming
  // and compared by difference.
  const uint64_t tokens = mediaplayer::ReportingHierarchyToken::createdCount();
  const uint64_t contexts = mediaplayer::PlaybackContext::createdCount();
  const uint64_t identities = mediaplayer::UserIdentityStore::accessCount();
  const uint64_t items = mediaplayer::ContentItem::createdCount();
  const uint64_t audio = mediaplayer::systemAudioControllerClassLookups();
  // Prewarming sits behind a delay that launch() does not wait out: the request list was empty
  // above and is filled only once time has moved on.
  env.advance(0.05);
  EXPECT_EQ(facilities.prewarmer->requestedOptions(), std::vector<int32_t>{127});
  EXPECT_TRUE(playback.playbackEngineReady());
  // The custom step touches each facility once.
  EXPECT_EQ(mediaplayer::ReportingHierarchyToken::createdCount(), tokens + 1);
  EXPECT_EQ(mediaplayer::PlaybackContext::createdCount(), contexts + 1);
  EXPECT_EQ(mediaplayer::UserIdentityStore::accessCount(), identities + 1);
  EXPECT_EQ(mediaplayer::ContentItem::createdCount(), items + 1);
  EXPECT_EQ(mediaplayer::ContentItem::lastCreatedIdentifier(), "prewarm");
  EXPECT_EQ(mediaplayer::systemAudioControllerClassLookups(), audio + 1);
  EXPECT_EQ(topLevel()->dataSource()->totalItemCount(), 2u);
}

TEST_F(AppEntryTest, NowPlayingRoutePushesAtTheNextActivation) {
  // Both spellings of the route must behave alike. Each round launches a new app, and the one
  // before is uninstalled at the end of the loop body.
  for (const char* url : {"radio://now-playing/7", "radio://show-now-playing/7"}) {
    SCOPED_TRACE(url);
    launch();
    auto watch7 = player.addOrigin(7, "Other");
    setPlaying(watch7);
    // Drops the events of the launch itself, so that the first one found below comes from opening
    // the URL.
    facilities.metricsReporter->clear();
    EXPECT_TRUE(app->openURL(url));
    // Nothing is pushed yet although the URL was accepted; the metrics event, by contrast, is
    // reported at once.
    EXPECT_FALSE(nowPlayingOnTop());
    EXPECT_EQ(facilities.metricsReporter->events().at(0), (MetricsReporter::Event{"launch", 0, -1, 0}));
    app->becomeActive();
    env.runUntilIdle();
    ASSERT_TRUE(nowPlayingOnTop());
    EXPECT_EQ(nowPlayingOnTop()->origin()->uniqueIdentifier(), 7);
    EXPECT_TRUE(logs.contains("Successfully handled openURL command. Displaying nowPlaying for the targetOrigin:"));
    platform::mediaui::Application::install(nullptr);
  }
}

// Two different fallbacks. A number that matches no origin, 999, leads to the active origin, here
// the companion (2). Text that is not a number, "abc", leads to the local origin (1), whichever
// origin is active.
TEST_F(AppEntryTest, UnknownOriginFallsBackToTheActiveOrTheLocalOrigin) {
  launch();
  setPlaying(player.companion(), "Phone song");
  setPlaying(player.local(), "Watch song");
  player.setActiveOrigin(player.companion());
  EXPECT_EQ(originShownAfterOpening("radio://now-playing/999"), 2);
  EXPECT_TRUE(logs.contains("Defaulting to display now playing for the current active origin"));

  // Back to the root, so that the screen left by the first URL cannot be taken for the result of
  // the second.
  nav()->popToRootViewControllerAnimated(false);
  auto other = player.addOrigin(9, "Speaker");
  setPlaying(other);
  // With the speaker (9) active, an answer of 1 can come only from the local fallback.
  player.setActiveOrigin(other);
  EXPECT_EQ(originShownAfterOpening("radio://now-playing/abc"), 1);
  EXPECT_TRUE(logs.contains("Defaulting to display now playing for the local origin"));
}

TEST_F(AppEntryTest, NowPlayingRouteKeepsOrReplacesTheTopScreen) {
  launch();
  setPlaying(player.local());
  setPlaying(player.companion());
  nav()->pushViewController_animated(nowPlayingScreen(player.local()), false);
  // Holding the old screen keeps it alive, so its address cannot be reused and the inequality
  // below really means a new object.
  auto before = nowPlayingOnTop();
  EXPECT_TRUE(app->openURL("radio://now-playing/1"));
  EXPECT_EQ(nowPlayingOnTop(), before);
  // The app is already active with a now-playing screen on top, so the change happens without
  // another activation. The new screen takes the old one's place: the stack stays at two and
  // nothing is left pending.
  EXPECT_TRUE(app->openURL("radio://now-playing/2"));
  ASSERT_TRUE(nowPlayingOnTop());
  EXPECT_NE(nowPlayingOnTop(), before);
  EXPECT_EQ(nowPlayingOnTop()->origin()->uniqueIdentifier(), 2);
  EXPECT_EQ(nav()->viewControllers().size(), 2u);
  EXPECT_FALSE(delegate->hasPendingTransition());
}

TEST_F(AppEntryTest, OriginWithoutInfoChangesNothingButIsHandled) {
  launch();
  // The companion has no now-playing info here. The URL still counts as handled, which the helper
  // checks, but no screen appears, hence -1.
  EXPECT_EQ(originShownAfterOpening("radio://now-playing/2"), -1);
}

TEST_F(AppEntryTest, OtherRoutesAndSchemes) {
  launch();
  nav()->pushViewController_animated(VKStationGuideTableViewController::initWithOrigin(facilities, player.local()),
                                     false);
  facilities.metricsReporter->clear();
  // Returns to the root at once, without waiting for an activation.
  EXPECT_TRUE(app->openURL("radio://top-level"));
  EXPECT_EQ(nav()->viewControllers().size(), 1u);
  EXPECT_EQ(facilities.metricsReporter->events().at(0).type, 2);
  // Refused in turn: an unknown route, a known route under another scheme, and text that is no
  // URL.
  EXPECT_FALSE(app->openURL("radio://other"));
  EXPECT_FALSE(app->openURL("https://now-playing/1"));
  EXPECT_FALSE(app->openURL("not a url"));
  EXPECT_TRUE(logs.contains("Recieved openURL command with url:"));
}

TEST_F(AppEntryTest, OnlyTheLastPendingPushHappens) {
  launch();
  setPlaying(player.local());
  setPlaying(player.companion());
  // Both URLs arrive before the activation. The second replaces the first, so the stack holds the
  // root and one screen, not two.
  app->openURL("radio://now-playing/1");
  app->openURL("radio://now-playing/2");
  app->becomeActive();
  env.runUntilIdle();
  EXPECT_EQ(nav()->viewControllers().size(), 2u);
  EXPECT_EQ(nowPlayingOnTop()->origin()->uniqueIdentifier(), 2);
  // The pending push was used up by the first activation, so a second one must not repeat it.
  app->becomeActive();
  EXPECT_EQ(nav()->viewControllers().size(), 2u);
}

TEST_F(AppEntryTest, ForegroundDropsAPhoneScreenThatStoppedPlaying) {
  launch();
  setPlaying(player.companion());
  nav()->pushViewController_animated(nowPlayingScreen(player.companion()), false);
  app->enterBackground();
  EXPECT_FALSE(sharedRadioNowPlayingController()->isObservingOrigins());
  // Playback ends while the app is not observing origins, so coming to the foreground has to
  // notice it by itself. The screen is already gone before any queued work runs.
  player.setState(player.companion(), {});
  env.runUntilIdle();
  app->enterForeground();
  EXPECT_TRUE(sharedRadioNowPlayingController()->isObservingOrigins());
  EXPECT_FALSE(nowPlayingOnTop());
  env.advance(0.05);
  EXPECT_EQ(facilities.prewarmer->requestedOptions().back(), 36);
}

TEST_F(AppEntryTest, AssistantReloadPushesTheLocalScreenOnce) {
  launch();
  auto post = [&](Value context) {
    facilities.notificationCenter->postNotificationName_userInfo(
        platform::mediaplayer::kPlayerWillReloadWithPlaybackContextNotification,
        Value(Value::Dictionary{{Value(platform::mediaplayer::kPlaybackContextKey), context}}));
    env.runUntilIdle();
  };
  // A context without an assistant reference must push nothing; the same notification with one
  // pushes the local screen.
  post(Value(Value::Dictionary{}));
  EXPECT_FALSE(nowPlayingOnTop());
  Value fromAssistant(Value::Dictionary{{Value(platform::mediaplayer::kAssistantReferenceIdentifierKey), Value("ref-1")}});
  post(fromAssistant);
  ASSERT_TRUE(nowPlayingOnTop());
  EXPECT_TRUE(nowPlayingOnTop()->origin()->isLocal());
  // The screen is already on top, so repeating the notification leaves the stack at two.
  post(fromAssistant);
  EXPECT_EQ(nav()->viewControllers().size(), 2u);
}

TEST_F(AppEntryTest, ReturnToPrimaryUIShowsTheActiveOriginOnTop) {
  launch();
  // The local origin has no info yet, so the first call ends at the root. Once it plays, the same
  // call brings up its screen.
  nav()->pushViewController_animated(nowPlayingScreen(player.local()), false);
  delegate->returnToPrimaryUI();
  EXPECT_EQ(nav()->viewControllers().size(), 1u);
  setPlaying(player.local());
  delegate->returnToPrimaryUI();
  EXPECT_TRUE(nowPlayingOnTop());
  EXPECT_FALSE(delegate->currentSnapshotCapableUI());
}

TEST_F(AppEntryTest, BackgroundLaunchDoesNotObserveOrigins) {
  // The controller is shared. If it were already observing, the final check would fail whatever
  // this launch did.
  sharedRadioNowPlayingController()->endObservingOrigins();
  VKRegisterRadioClasses(facilities);
  app = std::make_shared<VKApplication>(facilities);
  // The state must be set between making the app and launching it. That is why the fixture's
  // launch(), which also activates the app, is not used.
  app->setApplicationState(platform::mediaui::ApplicationState::Background);
  platform::mediaui::Application::install(app);
  delegate = std::make_shared<VKAppDelegate>(facilities);
  app->setDelegate(delegate);
  app->launch();
  EXPECT_FALSE(sharedRadioNowPlayingController()->isObservingOrigins());
}
