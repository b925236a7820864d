/*
 * A playback intent is followed from the station it wraps to its three uses: the feature name
 * reported for play activity, the queue descriptions handed to a local or companion player, and
 * the now playing screen that shows it. The feature name is derived from where the intent was
 * started, so those tests build a real navigation stack first. The screen tests feed player state
 * or origin resets in through the simulations, let the queued work run, and then look at the
 * placeholder or the stack.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "platform/notificationcenter/notification_center.h"

using namespace radio_test;
using platform::Value;
using platform::mediaplayer::RadioStation;

namespace {
// Sets only the name and the string station ID, so tests can vary one while holding the other
// equal.
platform::mediaplayer::RadioStationRef station(std::string name, std::string id) {
  auto s = std::make_shared<RadioStation>();
  s->setName(std::move(name));
  platform::mediaplayer::ModelIdentifiers ids;
  ids.radioStationStringID = std::move(id);
  s->setIdentifiers(ids);
  return s;
}
}  // namespace

class PlaybackIntentTest : public AppFixture {};

// One intent is configured again and again, so each expectation also shows that a new call
// replaces the earlier name instead of adding to it.
TEST_F(PlaybackIntentTest, FeatureNameFollowsTheTopmostBrowsingScreen) {
  launch();
  auto intent = VKPlaybackIntent::intentWithStation(station("A", "ra.1"));
  // The live station takes a different branch on the guide: it reports the guide itself, while an
  // ordinary station is reported under the guide's featured stations.
  auto liveIntent = VKPlaybackIntent::intentWithStation(std::make_shared<VKModelRadioLiveStation>());
  intent->configurePlayActivityInfoWithViewController(*topLevel());
  EXPECT_EQ(intent->playActivityFeatureName(), "radio/radio_stack");

  auto guide = VKStationGuideTableViewController::initWithOrigin(facilities, player.local());
  nav()->pushViewController_animated(guide, false);
  liveIntent->configurePlayActivityInfoWithViewController(*guide);
  EXPECT_EQ(liveIntent->playActivityFeatureName(), "radio/stations");
  intent->configurePlayActivityInfoWithViewController(*guide);
  EXPECT_EQ(intent->playActivityFeatureName(), "radio/stations/featured_stations");

  // The genre name becomes the last path part in lower case. Its own slash is kept, so Hip-Hop/R&B
  // yields two further levels, hip-hop and r&b.
  auto grid = VKStationsCollectionViewController::initWithGenre_origin(facilities, genre("Hip-Hop/R&B", kGenreURL),
                                                                       player.local());
  nav()->pushViewController_animated(grid, false);
  intent->configurePlayActivityInfoWithViewController(*grid);
  EXPECT_EQ(intent->playActivityFeatureName(), "radio/stations/genres/hip-hop/r&b");

  // This grid has no genre and was never pushed onto a stack, so no name can be derived. The
  // result is an empty string, not the genre path left by the previous call.
  auto loose = VKStationsCollectionViewController::initWithGenre_origin(facilities, nullptr, player.local());
  intent->configurePlayActivityInfoWithViewController(*loose);
  EXPECT_EQ(intent->playActivityFeatureName(), "");

  // A stack holding just a now playing screen has no browsing screen to name, which leaves the
  // bare radio prefix.
  auto plain = platform::mediaui::NavigationController::createWithRoot(nowPlayingScreen(player.local()));
  intent->configurePlayActivityInfoWithViewController(*plain->topViewController());
  EXPECT_EQ(intent->playActivityFeatureName(), "radio");
}

TEST_F(PlaybackIntentTest, PlaybackRepresentationsCarryTheStationID) {
  auto intent = VKPlaybackIntent::intentWithStation(station("Jazz", "ra.42"));
  intent->setPlayActivityFeatureName("radio/radio_stack");
  auto core = intent->coreIntent();
  EXPECT_EQ(core.radioStationStringID, "ra.42");
  EXPECT_EQ(core.tracklistSource, 1);
  EXPECT_EQ(core.playActivityFeatureName, "radio/radio_stack");
  // The handler writes to this local by reference, and the queue is checked with no run of the
  // task environment in between, so the intent has to call the handler before it returns.
  std::optional<platform::mediaplayer::SystemAppPlaybackQueue> queue;
  intent->getCompanionPlaybackQueueRepresentationWithCompletionHandler(
      [&](std::optional<platform::mediaplayer::SystemAppPlaybackQueue> q, platform::ErrorRef e) {
        queue = q;
        EXPECT_FALSE(e);
      });
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->type, 2);
  EXPECT_EQ(queue->radioStationIDType, 2);
  EXPECT_EQ(queue->radioStationStringIdentifier, "ra.42");
  // An empty handler must be accepted; the call has nobody to report to and must not invoke it.
  intent->getCompanionPlaybackQueueRepresentationWithCompletionHandler({});
  EXPECT_EQ(intent->title(), "Jazz");
  EXPECT_NE(intent->description().find(", title: Jazz, station: "), std::string::npos);
  EXPECT_NE(intent->description().find("featureName: radio/radio_stack>"), std::string::npos);
}

// Two intents are equal when their station identifiers are: A and B share ra.1 and match despite
// their names, while the two stations named A differ by ID. Two intents without a station are
// equal, and a null argument never is.
TEST_F(PlaybackIntentTest, EqualityByStationIdentifiers) {
  auto a = VKPlaybackIntent::intentWithStation(station("A", "ra.1"));
  auto b = VKPlaybackIntent::intentWithStation(station("B", "ra.1"));
  auto c = VKPlaybackIntent::intentWithStation(station("A", "ra.2"));
  auto none1 = VKPlaybackIntent::intentWithStation(nullptr);
  auto none2 = VKPlaybackIntent::intentWithStation(nullptr);
  EXPECT_TRUE(a->isEqual(a.get()));
  EXPECT_TRUE(a->isEqual(b.get()));
  EXPECT_FALSE(a->isEqual(c.get()));
  EXPECT_TRUE(none1->isEqual(none2.get()));
  EXPECT_FALSE(none1->isEqual(a.get()));
  EXPECT_FALSE(a->isEqual(nullptr));
}

TEST_F(PlaybackIntentTest, PlaceholderOnlyForAStationNotAlreadyPlaying) {
  launch();
  auto playingIntent = VKPlaybackIntent::intentWithStation(station("A", "ra.1"));
  platform::mediaplayer::NowPlayingState state;
  state.hasNowPlayingInfo = true;
  state.playbackRate = 1;
  state.currentPlaybackIntent = playingIntent;
  // The state has to be delivered before a screen is built, because the screen decides on its
  // placeholder by comparing its intent with the one now playing.
  player.setState(player.local(), state);
  env.runUntilIdle();

  struct Case {
    const char* name;
    platform::mediaplayer::PlaybackIntentRef intent;
    bool prevent;
    bool placeholder;
  };
  // The second row is a distinct object with another name but the same ra.1, so it must count as
  // already playing. Only ra.2 calls for a placeholder.
  std::vector<Case> cases{
      {"the same object", playingIntent, false, false},
      {"an equal intent", VKPlaybackIntent::intentWithStation(station("A2", "ra.1")), false, false},
      {"another station", VKPlaybackIntent::intentWithStation(station("B", "ra.2")), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto screen = VKNowPlayingViewController::initWithPlaybackIntent_preventingAutomaticPlayback_origin(
        facilities.notificationCenter, facilities.metricsReporter, c.intent, c.prevent, player.local());
    nav()->pushViewController_animated(screen, false);
    EXPECT_EQ(screen->placeholderShowCount(), c.placeholder ? 1 : 0);
    EXPECT_EQ(screen->placeholderArtworkTemplateImageName(), "station-stack");
    EXPECT_EQ(screen->trackTitlesSecondLine, (std::vector<std::string>{"artist", "separator", "album"}));
    // Appearing once more must not show the placeholder a second time, hence a bound of one for
    // the cases with and without it.
    screen->viewWillAppear(false);
    EXPECT_LE(screen->placeholderShowCount(), 1);
    // Back to the root, so the next case starts from the same stack.
    nav()->popToRootViewControllerAnimated(false);
  }
}

TEST_F(PlaybackIntentTest, PreventedPlaybackShowsAPausedPlaceholder) {
  launch();
  auto screen = VKNowPlayingViewController::initWithPlaybackIntent_preventingAutomaticPlayback_origin(
      facilities.notificationCenter, facilities.metricsReporter,
      VKPlaybackIntent::intentWithStation(station("B", "ra.2")), true, player.local());
  // Launching reports events of its own. Clearing them makes the first recorded event the one
  // caused by this push.
  facilities.metricsReporter->clear();
  nav()->pushViewController_animated(screen, false);
  ASSERT_TRUE(screen->shownPlaceholder());
  EXPECT_EQ(screen->shownPlaceholder()->playbackState, platform::mediaui::NowPlayingViewControllerBase::kPlaybackStatePaused);
  EXPECT_EQ(facilities.metricsReporter->events().at(0),
            (platform::mediaui::MetricsReporter::Event{"browse", 7, -1, 1}));
}

// A reset notice concerns a screen only if it names that screen's origin. Here the screen plays on
// the local origin, whose identifier is 1.
TEST_F(PlaybackIntentTest, ResetOfTheScreensOwnOriginReplacesIt) {
  launch();
  auto screen = nowPlayingScreen(player.local());
  nav()->pushViewController_animated(screen, false);
  // Posts the reset as the player would, with the origin identifier in the user info, and drains
  // the queue so the observer has acted before the checks.
  auto post = [&](int32_t origin) {
    facilities.notificationCenter->postNotificationName_userInfo(
        platform::mediaplayer::kOriginDidResetPlaybackIntentNotification,
        Value(Value::Dictionary{{Value(platform::mediaplayer::kOriginIdentifierKey), Value(origin)}}));
    env.runUntilIdle();
  };
  // Another origin's reset leaves the very same screen object on top.
  post(2);
  EXPECT_EQ(nowPlayingOnTop(), screen);
  post(1);
  ASSERT_TRUE(nowPlayingOnTop());
  EXPECT_NE(nowPlayingOnTop(), screen);
  EXPECT_EQ(nowPlayingOnTop()->origin()->uniqueIdentifier(), 1);
  // The new screen takes the old one's place: the stack still holds the root and one screen, not
  // three entries.
  EXPECT_EQ(nav()->viewControllers().size(), 2u);
}
