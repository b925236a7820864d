/*
 * Follows the top level screen from launch through its requests, cache use, background task, menu
 * and reloads. Launch performs the first load, so later requests, counts and log lines build on
 * it, and anything that must influence that load is set before launch(). Account, subscription and
 * network changes replace the loader behind dataSource(), while the foreground, retry and recently
 * played triggers load again. Tests tell these cases apart by loader identity and by the number of
 * requests to the featured address.
 */
#include <gtest/gtest.h>

#include "apps/radio/VKStrings.h"
#include "app_fixture.h"
#include "platform/notify/notify.h"

using namespace radio_test;
using platform::mediaui::MetricsReporter;

class TopLevelTest : public AppFixture {
 protected:
  // Asks the controller for a new set of requests, which counts as a further request after the one
  // made at launch. Gives null if there is no list, if it is empty, or if its first entry is of
  // another type.
  std::shared_ptr<VKStoreModelRadioRequest> firstRequest() {
    auto requests = topLevel()->modelRequestsForContentLoader(nullptr);
    if (!requests || requests->empty()) return nullptr;
    return std::const_pointer_cast<VKStoreModelRadioRequest>(
        std::dynamic_pointer_cast<const VKStoreModelRadioRequest>(requests->front()));
  }
};

TEST_F(TopLevelTest, OnlyTheFirstRequestMayUseTheCache) {
  launch();
  EXPECT_EQ(requestsTo(kFeaturedURL), 1u);
  // The launch has already used up the request that may read the cache, so this one must go to the
  // network yet still save its answer.
  auto request = firstRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->label(), "Top Level");
  EXPECT_EQ(request->type(), 0u);
  EXPECT_TRUE(request->saveResponseToCache());
  EXPECT_FALSE(request->useCacheIfAvailable());
}

TEST_F(TopLevelTest, CachedPageShowsFirstThenRefreshesFromTheNetwork) {
  auto request = radioRequest(0, "Top Level");
  // The page is stored under a request of the same type before launch, and the wait makes sure the
  // first load finds it. The cached page is shown and invalidated, and one network request then
  // refreshes it.
  VKStoreRequestCache::sharedCache()->storeResponse_forRequest(page(kTopLevelPage), request.get());
  VKStoreRequestCache::sharedCache()->waitForPendingWork();
  launch();
  EXPECT_TRUE(logs.contains("[Caching] Invalidating cached response for Top Level"));
  EXPECT_EQ(requestsTo(kFeaturedURL), 1u);
  EXPECT_EQ(topLevel()->dataSource()->totalItemCount(), 2u);
  EXPECT_TRUE(app->runningBackgroundTasks().empty());
  EXPECT_TRUE(logs.contains("Already have cached content 1"));
}

TEST_F(TopLevelTest, DemoModeWithoutAccountStillRequestsAndAlwaysUsesTheCache) {
  system.setDemoModeEnabled(true);
  store.setInitialAccount(0, false);
  launch();
  // Asking twice shows the difference from normal mode, where permission to use the cache ends
  // with the first request.
  for (int i = 0; i < 2; ++i) {
    auto request = firstRequest();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->useCacheIfAvailable());
  }
  EXPECT_TRUE(topLevel()->topLevelCollectionViewControllerShouldShowMenu(*topLevel()));
  EXPECT_EQ(facilities.artworkDataSource->cachePolicy, 3);
  EXPECT_EQ(topLevel()->artworkLoader()->formatSize, (platform::mediaui::Size{166, 166}));
}

TEST_F(TopLevelTest, NoAccountMakesNoRequestHidesTheMenuAndAsksToSignIn) {
  store.setInitialAccount(0, false);
  launch();
  EXPECT_TRUE(store.signedRequests().empty());
  EXPECT_TRUE(logs.contains("No active store account. nil model request"));
  EXPECT_FALSE(topLevel()->topLevelCollectionViewControllerShouldShowMenu(*topLevel()));
  EXPECT_EQ(topLevel()->contentUnavailableMessage(), "Sign in to Zuvio on your Callix to listen to Radio.");
  // An account known to the cloud but not active in the store changes the advice from signing in
  // on the phone to signing in through its settings. The non-breaking spaces are part of the
  // expected text, so ordinary spaces would not match.
  store.setCloudAccountIDs(0, 77);
  EXPECT_EQ(topLevel()->contentUnavailableMessage(),
            "Sign in to your Orvix\u00A0ID in General in the Orvix\u00A0Watch app on your Callix.");
  EXPECT_FALSE(topLevel()->contentUnavailableTitle());
}

TEST_F(TopLevelTest, ForegroundReloadsAfterMoreThan480SecondsOrAfterErrors) {
  launch();
  ASSERT_EQ(requestsTo(kFeaturedURL), 1u);
  // Exactly 480 seconds is not yet enough; the reload comes at 481.
  env.advance(480);
  app->enterForeground();
  env.runUntilIdle();
  EXPECT_EQ(requestsTo(kFeaturedURL), 1u);
  env.advance(1);
  app->enterForeground();
  env.runUntilIdle();
  EXPECT_EQ(requestsTo(kFeaturedURL), 2u);
  EXPECT_TRUE(logs.contains("Reloading for min reload time interval of 480"));

  store.setFailure(kFeaturedURL, platform::Error::make("com.test", 1));
  topLevel()->_retryButtonPressed();
  env.runUntilIdle();
  ASSERT_TRUE(topLevel()->dataSource()->errors());
  // No time has passed since the last load, so only its errors can cause this reload. The count of
  // 4 is made up of the launch, the reload at 481 seconds, the retry and this one.
  app->enterForeground();
  env.runUntilIdle();
  EXPECT_EQ(requestsTo(kFeaturedURL), 4u);
  EXPECT_TRUE(logs.contains("Reloading for application did enter foreground"));
}

TEST_F(TopLevelTest, LoadErrorsShowTheGenericMessageAndARetryButton) {
  store.setFailure(kFeaturedURL, platform::Error::make("com.test", 1));
  launch();
  EXPECT_EQ(topLevel()->contentUnavailableMessage(), VKErrorStrings::genericErrorMessage());
  auto view = topLevel()->contentUnavailableView();
  auto button = vk_retryButton(*view);
  ASSERT_TRUE(button);
  // The page is repaired before the button is used, so the retry can succeed and the new view no
  // longer offers a button.
  store.setPage(kFeaturedURL, kTopLevelPage);
  button->action();
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("Retry button pressed. Reloading top level view."));
  EXPECT_EQ(topLevel()->dataSource()->totalItemCount(), 2u);
  EXPECT_FALSE(vk_retryButton(*topLevel()->contentUnavailableView()));
}

TEST_F(TopLevelTest, GoingOfflineSwapsInTheEmptyLoaderAndHidesStations) {
  launch();
  auto menu = topLevel()->viewControllerForMenu();
  ASSERT_TRUE(topLevel()->stationsMenuItem());
  EXPECT_TRUE(topLevel()->stationsMenuItem()->isVisible());
  // The loader is kept for comparison: coming back online must restore this same object with its
  // content, without sending a single request.
  auto realLoader = topLevel()->dataSource();
  network.setReachable(false);
  env.runUntilIdle();
  EXPECT_EQ(topLevel()->dataSource()->className(), "_VKEmptyContentLoader");
  EXPECT_FALSE(topLevel()->stationsMenuItem()->isVisible());
  EXPECT_EQ(topLevel()->contentUnavailableTitle(), "No Internet");
  EXPECT_FALSE(vk_retryButton(*topLevel()->contentUnavailableView()));
  size_t before = store.signedRequests().size();
  network.setReachable(true);
  env.runUntilIdle();
  EXPECT_EQ(topLevel()->dataSource(), realLoader);
  EXPECT_TRUE(topLevel()->stationsMenuItem()->isVisible());
  EXPECT_EQ(store.signedRequests().size(), before);
}

TEST_F(TopLevelTest, AccountAndSubscriptionChangesRebuildTheLoader) {
  launch();
  auto loader = topLevel()->dataSource();
  store.setActiveAccountDSID(5);  // the same DSID: no notification, nothing changes
  // The notification is posted by hand because setting the same DSID sends none. The screen
  // compares the DSID and keeps its loader, whereas a change to 6 replaces it.
  facilities.notificationCenter->postNotificationName_userInfo(platform::store::kAccountStoreDidChangeNotification);
  env.runUntilIdle();
  EXPECT_EQ(topLevel()->dataSource(), loader);
  store.setActiveAccountDSID(6);
  env.runUntilIdle();
  EXPECT_NE(topLevel()->dataSource(), loader);
  EXPECT_EQ(topLevel()->activeStoreAccountDSID(), 6u);
  EXPECT_TRUE(logs.contains("Active store account DSID changed: 6"));
  loader = topLevel()->dataSource();
  // Here the account stays the same, so the subscription notification alone is enough to get a new
  // loader.
  facilities.notificationCenter->postNotificationName_userInfo(
      platform::store::kSubscriptionStatusDidChangeNotification);
  env.runUntilIdle();
  EXPECT_NE(topLevel()->dataSource(), loader);
  EXPECT_TRUE(logs.contains("Handling subscription status did change notification"));
}

TEST_F(TopLevelTest, PrelaunchTaskCoversTheFirstLoadUntilTheSnapshot) {
  // The failure is set before launch so that the very first load fails while the task covers it.
  store.setFailure(kFeaturedURL, platform::Error::make("com.test", 1));
  launch();
  // A failed load still ends the task after the snapshot step.
  EXPECT_TRUE(logs.contains("[VeskRadio Prelaunch] Beginning CachePrelaunch background task"));
  EXPECT_TRUE(logs.contains("[VeskRadio Prelaunch] Did finish Top Level request"));
  EXPECT_TRUE(logs.contains("[VeskRadio Prelaunch] Ending CachePrelaunch background task"));
  EXPECT_TRUE(app->runningBackgroundTasks().empty());
}

TEST_F(TopLevelTest, PrelaunchTaskExpiresAfter180Seconds) {
  store.setPage(kFeaturedURL, kTopLevelPage);
  // The bag error makes the first load fail, so no page is cached and the task can be started
  // again by hand below.
  store.setBagError(platform::Error::make("com.test.bag", 1));
  launch();
  auto screen = topLevel();
  EXPECT_TRUE(logs.contains("Beginning CachePrelaunch"));
  // The load finished (with an error) and the snapshot step ended the task; begin again
  // with a load that never finishes.
  store.setBag(storeBag());
  ASSERT_FALSE(screen->isCachePrelaunchTaskRunning());
  screen->_startCachePrelaunchBackgroundTask();
  ASSERT_TRUE(screen->isCachePrelaunchTaskRunning());
  // Starting again while the task runs only logs the state; the list still holds one task and not
  // two.
  screen->_startCachePrelaunchBackgroundTask();
  EXPECT_TRUE(logs.contains("Already have background task running 1 Already have cached content 0"));
  EXPECT_EQ(app->runningBackgroundTasks(), std::vector<std::string>{"CachePrelaunch"});
  // At 179 seconds the task is still running, and one more second ends it.
  env.advance(179);
  EXPECT_TRUE(screen->isCachePrelaunchTaskRunning());
  env.advance(1);
  EXPECT_FALSE(screen->isCachePrelaunchTaskRunning());
  EXPECT_TRUE(logs.contains("[VeskRadio Prelaunch] Expiring background task because we're taking too long"));
}

TEST_F(TopLevelTest, SelectionPlaysOnTheWatch) {
  launch();
  // Section 0, item 1 is the second station of the page, which ties the title, the station ID and
  // the position in the metrics event together.
  topLevel()->selectItemAtIndexPath({0, 1});
  env.runUntilIdle();
  ASSERT_TRUE(nowPlayingOnTop());
  auto intent = std::dynamic_pointer_cast<VKPlaybackIntent>(nowPlayingOnTop()->playbackIntent());
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->title(), "Morning Mix");
  EXPECT_EQ(intent->playActivityFeatureName(), "radio/radio_stack");
  ASSERT_EQ(player.playbacks().size(), 1u);
  EXPECT_TRUE(player.playbacks()[0].origin->isLocal());
  auto started = facilities.playbackAppController->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].core->radioStationStringID, "ra.11");
  bool counted = false;
  // Launch and navigation may add events of their own, so the list is searched for the playback
  // event instead of being compared as a whole.
  for (const auto& e : facilities.metricsReporter->events()) {
    counted |= e == MetricsReporter::Event{"playbackStart", 0, 1, 1};
  }
  EXPECT_TRUE(counted);
  EXPECT_TRUE(logs.contains("Did select radio station from top level"));
}

TEST_F(TopLevelTest, MenuItemsAndTheirActions) {
  struct Case {
    int variant;
    double side;
  };
  for (const Case& c : {Case{0, 24}, Case{1, 27}, Case{2, 27}, Case{3, 30}, Case{5, 0}}) {
    SCOPED_TRACE(c.variant);
    // The variant is set before the screen is created, so each menu takes its image size from it.
    // Variant 0 gives 24, variant 3 gives 30, and variant 5 gives 0.
    platform::mediaui::setDeviceVariant(c.variant);
    auto screen = VKTopLevelCollectionViewController::create(facilities, {});
    EXPECT_EQ(screen->viewControllerForMenu()->sections.at(0).at(0)->imageSquareSide, c.side);
  }
  platform::mediaui::setDeviceVariant(1);
  launch();
  auto menu = topLevel()->viewControllerForMenu();
  // The menu is built once and then reused, so items held by a caller remain those of the screen.
  EXPECT_EQ(menu, topLevel()->viewControllerForMenu());
  ASSERT_EQ(menu->sections.size(), 2u);
  EXPECT_EQ(menu->sections[0][0]->text, "On Callix");
  EXPECT_EQ(menu->sections[1][0]->text, "Now Playing");
  EXPECT_EQ(menu->sections[1][1]->text, "Stations");
  menu->sections[0][0]->action(*topLevel());
  auto guide = top<VKStationGuideTableViewController>();
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->origin()->uniqueIdentifier(), 2);
  ASSERT_EQ(guide->topItems().size(), 1u);
  EXPECT_EQ(guide->topItems()[0]->text, "Now Playing");
  guide->topItems()[0]->action(*guide);
  ASSERT_TRUE(nowPlayingOnTop());
  EXPECT_EQ(nowPlayingOnTop()->origin()->uniqueIdentifier(), 2);
  // Returning to the root removes the companion's screens, so the guide found next must come from
  // the Stations item, which opens the local origin.
  nav()->popToRootViewControllerAnimated(false);
  menu->sections[1][1]->action(*topLevel());
  ASSERT_TRUE(top<VKStationGuideTableViewController>());
  EXPECT_TRUE(top<VKStationGuideTableViewController>()->origin()->isLocal());
  EXPECT_TRUE(topLevel()->topLevelCollectionViewControllerShouldShowMenu(*topLevel()));
  EXPECT_GT(topLevel()->heightForContentUnavailableViewInTopLevelCollectionViewController(*topLevel()), 0);
}

TEST_F(TopLevelTest, RecentlyPlayedChangeReloads) {
  launch();
  ASSERT_EQ(requestsTo(kFeaturedURL), 1u);
  // This goes through platform::notify and not through the notification center used for account
  // changes, so the screen has to listen to both.
  platform::notify::post(platform::store::kRecentlyPlayedDidChangeNotification);
  env.runUntilIdle();
  EXPECT_EQ(requestsTo(kFeaturedURL), 2u);
}

TEST_F(TopLevelTest, ReleasedScreenEndsItsTaskAndObservations) {
  launch();
  // The launch has saved its page, and storing nullopt for the same kind of request clears it.
  // Without this the new screen would find cached content when its task is started.
  VKStoreRequestCache::sharedCache()->storeResponse_forRequest(std::nullopt, radioRequest(0).get());
  VKStoreRequestCache::sharedCache()->waitForPendingWork();
  auto screen = VKTopLevelCollectionViewController::create(facilities, app);
  screen->_startCachePrelaunchBackgroundTask();
  EXPECT_EQ(app->runningBackgroundTasks().size(), 1u);
  // The count is taken while the second screen is observing, so releasing it must lower the number
  // by exactly one and leave the launched screen registered.
  size_t observers = facilities.environmentMonitor->observerCount();
  screen.reset();
  EXPECT_TRUE(app->runningBackgroundTasks().empty());
  EXPECT_EQ(facilities.environmentMonitor->observerCount(), observers - 1);
}
