/*
 * Runs the app's named automation tests through runTest_options and checks what they play, push,
 * scroll and report. The return value only tells whether the name was taken up; the work itself
 * goes on in the loop, so each run is followed by runUntilIdle or by advancing the clock.
 * Iterations are driven by player state, new tracks or elapsed time, and the recorded playbacks,
 * commands and reports add up over a test unless they are cleared.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"

using namespace radio_test;
using platform::Value;

class HarnessTest : public AppFixture {
 protected:
  // Builds the option dictionary that a named test receives. If a key is given twice, the later
  // value replaces the earlier one.
  static Value options(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value::Dictionary d;
    for (const auto& [k, v] : entries) d[Value(k)] = v;
    return Value(d);
  }
  std::vector<std::string> playedStations() const {
    std::vector<std::string> names;
    // A playback without an intent adds an empty name, which keeps the positions in step with
    // player.playbacks().
    for (const auto& p : player.playbacks()) names.push_back(p.intent ? p.intent->title() : "");
    return names;
  }
};

TEST_F(HarnessTest, UnknownNamesGoToTheBaseAndLoadTopLevelIsTheExtendedLaunchTest) {
  launch();
  EXPECT_FALSE(app->runTest_options("Unknown", Value()));
  // LoadTopLevel is refused like an unknown name, because it is run as an extension of the launch
  // and not by this call.
  EXPECT_FALSE(app->runTest_options("LoadTopLevel", Value()));
  env.runUntilIdle();
  EXPECT_TRUE(player.playbacks().empty());
  EXPECT_EQ(nav()->viewControllers().size(), 1u);
  EXPECT_EQ(VKApplication::_extendLaunchTest(), "LoadTopLevel");
}

TEST_F(HarnessTest, ExtendedLaunchFinishesOnceTheTopLevelHasData) {
  launch(/*launchedToTest=*/true);
  EXPECT_EQ(app->testReports(), std::vector<std::string>{"finished Launch"});
  // Loading the top level a second time must not report the launch again, so the number of reports
  // stays at one.
  topLevel()->_retryButtonPressed();
  env.runUntilIdle();
  EXPECT_EQ(app->testReports().size(), 1u);
}

TEST_F(HarnessTest, ScrollTestsReachTheirScreens) {
  launch();
  EXPECT_TRUE(app->runTest_options("ScrollTopLevel", Value()));
  env.runUntilIdle();
  EXPECT_TRUE(app->runTest_options("ScrollStationGuide", options({{"origin", Value("companion")}})));
  // The loop runs before the top screen is read, since the test opens its screen as queued work.
  // The "companion" option selects the origin with identifier 2.
  env.runUntilIdle();
  auto guide = top<VKStationGuideTableViewController>();
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->origin()->uniqueIdentifier(), 2);
  EXPECT_TRUE(app->runTest_options("ScrollGenre", Value()));
  env.runUntilIdle();
  auto grid = top<VKStationsCollectionViewController>();
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->genre()->name(), "Hip-Hop/R&B");  // the last genre of the main page
  EXPECT_EQ(app->scrollTests(),
            (std::vector<std::string>{"ScrollTopLevel VKTopLevelCollectionViewController.collectionView",
                                      "ScrollStationGuide VKStationGuideTableViewController.tableView",
                                      "ScrollGenre VKStationsCollectionViewController.collectionView"}));
}

TEST_F(HarnessTest, NavigateAppRunsOnceInTheMinimalConfiguration) {
  launch();
  app->setMinimalConfiguration(true);
  // Three iterations are asked for, but the minimal configuration cuts the run to one playback.
  EXPECT_TRUE(app->runTest_options("NavigateApp", options({{"iterations", Value(int64_t{3})}})));
  env.runUntilIdle();
  EXPECT_EQ(playedStations(), std::vector<std::string>{"Night Jazz"});
  EXPECT_TRUE(nowPlayingOnTop());
}

TEST_F(HarnessTest, StartPlaybackContinuesTheCountAcrossRuns) {
  launch();
  // The counter belongs to the class and outlives a single run, so the test works from its present
  // value instead of assuming zero. If base is 5, the four playbacks take stations 1, 0, 1, 0, and
  // the counter ends at 9.
  uint64_t base = VKApplication::startPlaybackIterationCounter();
  auto opts = options({{"iterations", Value(int64_t{2})}});
  EXPECT_TRUE(app->runTest_options("StartPlayback", opts));
  env.runUntilIdle();
  EXPECT_TRUE(app->runTest_options("StartPlayback", opts));
  env.runUntilIdle();
  ASSERT_EQ(player.playbacks().size(), 4u);
  const std::vector<std::string> stations{"Night Jazz", "Morning Mix"};
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(playedStations()[i], stations[(base + i) % 2]);
  EXPECT_EQ(VKApplication::startPlaybackIterationCounter(), base + 4);
}

TEST_F(HarnessTest, StartPlaybackWaitsUntilTheStationPlays) {
  launch();
  // The player records the request but does not start, so the first iteration stays open and the
  // second playback is missing. Reporting the playing state is what releases it.
  player.setPlaysWhenAsked(false);
  EXPECT_TRUE(app->runTest_options("StartPlayback", options({{"iterations", Value(int64_t{2})}})));
  env.runUntilIdle();
  EXPECT_EQ(player.playbacks().size(), 1u);
  setPlaying(player.local());
  EXPECT_EQ(player.playbacks().size(), 2u);
}

TEST_F(HarnessTest, EmptyTopLevelFailsTheNamedTest) {
  // The empty page has to be in place before launch, because the launch loads the top level that
  // the test then takes its stations from.
  store.setPage(kFeaturedURL, R"({"contentIds": []})");
  launch();
  EXPECT_TRUE(app->runTest_options("StartPlayback", options({{"testName", Value("StartPlayback")}})));
  env.runUntilIdle();
  EXPECT_EQ(app->testReports(), std::vector<std::string>{"failed StartPlayback"});
  EXPECT_TRUE(player.playbacks().empty());
}

TEST_F(HarnessTest, SkipToNextTrackEndsAnIterationOnlyOnANewTrack) {
  launch();
  EXPECT_TRUE(app->runTest_options("SkipToNextTrack", options({{"iterations", Value(int64_t{3})}})));
  env.runUntilIdle();
  EXPECT_EQ(player.commands().size(), 3u);
  for (const auto& c : player.commands()) EXPECT_EQ(c.command, platform::mediaplayer::kCommandNextTrack);
  EXPECT_TRUE(nowPlayingOnTop()->marqueePaused());

  // The second run starts from the root screen again. The earlier commands are kept, so the five
  // counted below are three from the first run and two from this one.
  nav()->popToRootViewControllerAnimated(false);
  env.runUntilIdle();
  player.setNextTrackIdentifier(std::string("same"));
  EXPECT_TRUE(app->runTest_options("SkipToNextTrack", options({{"iterations", Value(int64_t{3})}})));
  env.runUntilIdle();
  // The first skip reaches "same"; the next finds no new track and never completes.
  EXPECT_EQ(player.commands().size(), 5u);
}

TEST_F(HarnessTest, PlaybackAutomationWithAStationIDNeedsNoRequest) {
  launch();
  store.clearRecords();
  auto opts = options({{"stationID", Value("ra.77")}, {"stationName", Value("Seventy")}, {"delay", Value(1.5)},
                       {"duration", Value(2.0)}, {"iterations", Value(int64_t{2})}});
  EXPECT_TRUE(app->runTest_options("PlaybackAutomation", opts));
  env.runUntilIdle();
  EXPECT_TRUE(player.playbacks().empty());
  // The first playback starts when the delay of 1.5 seconds has passed, and the second follows 2
  // seconds later, at 3.5. As the options carry the station ID, no page is loaded to look it up.
  env.advance(1.5);
  ASSERT_EQ(player.playbacks().size(), 1u);
  env.advance(2);
  ASSERT_EQ(player.playbacks().size(), 2u);
  EXPECT_EQ(player.playbacks()[1].intent->coreIntent().radioStationStringID, "ra.77");
  EXPECT_TRUE(store.signedRequests().empty());
}

TEST_F(HarnessTest, PlaybackAutomationFindsTheStationByNameOnTheMainPage) {
  launch();
  store.clearRecords();
  EXPECT_TRUE(app->runTest_options("PlaybackAutomation", options({{"stationName", Value("Feature Three")}})));
  env.runUntilIdle();
  EXPECT_EQ(requestsTo(kMainURL), 1u);
  ASSERT_EQ(player.playbacks().size(), 1u);
  EXPECT_EQ(player.playbacks()[0].intent->title(), "Feature Three");

  // The page loads but holds no station of this name, so the run is reported as failed under its
  // own test name.
  EXPECT_TRUE(app->runTest_options("PlaybackAutomation", options({{"stationName", Value("Nobody")}})));
  env.runUntilIdle();
  EXPECT_EQ(app->testReports(), std::vector<std::string>{"failed PlaybackAutomation"});
}

TEST_F(HarnessTest, PlaybackAutomationFailsOnceWhenTheStationPageNeverComes) {
  launch();
  store.setBagLoadHangs(true);
  EXPECT_TRUE(app->runTest_options("PlaybackAutomation", options({{"stationName", Value("Feature Three")}})));
  env.runUntilIdle();
  // The clock stops one second before the limit, where nothing may be reported yet; the next
  // second brings the single failure.
  env.advance(VKApplication::kPlaybackAutomationLookupTimeoutSeconds - 1);
  EXPECT_TRUE(app->testReports().empty());
  env.advance(1);
  EXPECT_EQ(app->testReports(), std::vector<std::string>{"failed PlaybackAutomation"});

  // The answer that comes after all starts nothing and reports nothing more.
  store.setBagLoadHangs(false);
  env.runUntilIdle();
  // The delayed lookup still goes on to request the main page, so it is its result that must be
  // ignored after the timeout.
  EXPECT_EQ(requestsTo(kMainURL), 1u);
  env.advance(10);
  EXPECT_TRUE(player.playbacks().empty());
  EXPECT_EQ(app->testReports(), std::vector<std::string>{"failed PlaybackAutomation"});
}

TEST_F(HarnessTest, EveryOriginObserverCallbackPostsTheStateChange) {
  launch();
  sharedRadioNowPlayingController()->registerObserver(app);
  auto posts = std::make_shared<int>(0);
  auto token = facilities.notificationCenter->addObserverForName_queue_usingBlock(
      kVKNowPlayingControllerStateChangedNotification, platform::DispatchQueue::main(),
      [posts](const platform::Notification&) { ++*posts; });
  struct Case {
    const char* name;
    std::function<void(platform::mediaplayer::NowPlayingState&)> change;
  };
  const Case cases[] = {
      {"info", [](auto& s) { s.title = "Other"; }},
      {"application", [](auto& s) { s.nowPlayingApplicationBundleIdentifier = "com.orvix.other"; }},
      {"playback state", [](auto& s) { s.playbackState = 2; }},
      {"supported commands", [](auto& s) { s.supportedCommands = {0, 4}; }},
      {"elapsed time", [](auto& s) { s.elapsedTime = 30; }},
      {"timestamp", [](auto& s) { s.timestamp = 700; }},
  };
  // One state is carried through all the cases and the changes pile up in it. Each step therefore
  // differs from the previous state in a single field, and the counter, reset every time, must
  // show exactly one post.
  auto state = sharedRadioNowPlayingController()->stateForOrigin(player.local());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *posts = 0;
    c.change(state);
    player.setState(player.local(), state);
    env.runUntilIdle();
    EXPECT_EQ(*posts, 1);
  }
  // The block and the app are registered with objects that the test does not own, so both are
  // removed before it ends.
  facilities.notificationCenter->removeObserver(token);
  sharedRadioNowPlayingController()->unregisterObserver(app.get());
}
