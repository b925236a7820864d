/*
 * Runs named tests by driving the app's navigation stack and now-playing controller, and turns
 * origin changes into a single notification. runTest_options picks a runner, which chains
 * navigation helpers; each helper hands its screen to a completion, and the runner then starts a
 * scroll test or a block of iterations that end by calling done. The chains are asynchronous and
 * hold the application weakly, so they stop when it has gone. Waiting for playback or a new track
 * depends on the application being registered as origin observer, because its callbacks post the
 * notification that a Waiter's observation receives.
 */
#include "apps/radio/VKApplication.h"

#include <atomic>
#include <utility>

#include "apps/radio/VKAppDelegate.h"
#include "apps/radio/VKScreens.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/notificationcenter/notification_center.h"
#include "platform/time/clock.h"

using platform::Value;
using platform::mediaplayer::OriginRef;
using platform::mediaui::ViewController;
using ViewControllerRef = std::shared_ptr<ViewController>;

namespace {

// Shared by the whole process and not reset between runs, so a second StartPlayback run goes on
// with the next station instead of beginning at the first.
std::atomic<uint64_t> gStartPlaybackIteration{0};

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// the two apart.
std::string stringOption(const Value& options, const char* key) {
  const Value* v = options.get(key);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? *s : std::string();
}

// Missing, non-numeric, negative and NaN values become 0, since NaN fails the comparison too. -2
// gives 0 and 1.5 stays 1.5, so the result can be used as a delay directly.
double secondsOption(const Value& options, const char* key) {
  const Value* v = options.get(key);
  auto d = v ? v->asDouble() : std::nullopt;
  return d && *d > 0 ? *d : 0;
}

std::shared_ptr<platform::mediaui::ModelRequestViewController> modelScreen(const ViewControllerRef& screen) {
  return std::dynamic_pointer_cast<platform::mediaui::ModelRequestViewController>(screen);
}

// Both tests are needed: a paused origin can still have now-playing info while its rate is 0.
bool playing(const OriginRef& origin) {
  auto state = sharedRadioNowPlayingController()->stateForOrigin(origin);
  return state.hasNowPlayingInfo && state.playbackRate > 0;
}

// One registration as origin observer plus one notification observation, ended together.
// The centre owns the observation, which owns the waiter; the waiter only names it and its centre.
struct Waiter {
  explicit Waiter(std::weak_ptr<platform::NotificationCenter> center) : center(std::move(center)) {}
  std::weak_ptr<platform::NotificationCenter> center;
  std::weak_ptr<platform::NotificationCenter::ObserverToken> token;
  // Lets the observation block ignore any notification that still reaches it once the wait is
  // over.
  bool done = false;
  // Sets the flag first, then ends the two registrations. The locked token stays alive through the
  // removal; if the centre or the token is already gone, only the observer registration is left to
  // end.
  void stop(const std::shared_ptr<platform::mediaplayer::OriginObserver>& observer) {
    done = true;
    auto t = token.lock();
    if (auto c = center.lock(); c && t) c->removeObserver(t);
    token.reset();
    sharedRadioNowPlayingController()->unregisterObserver(observer.get());
  }
};

}  // namespace

uint64_t VKApplication::startPlaybackIterationCounter() { return gStartPlaybackIteration.load(); }

// The string "companion" picks the companion origin, and an integer is looked up as an identifier.
// Everything else falls back to the local origin, including an unknown identifier, and also the
// string "7", since a string value is not tried as a number.
OriginRef VKApplication::originFromOptions(const Value& options) const {
  auto controller = sharedRadioNowPlayingController();
  const Value* v = options.get("origin");
  if (v) {
    if (const auto* s = v->asString()) {
      if (*s == "companion") return controller->companionOrigin();
    } else if (auto id = v->asInt64()) {
      if (auto origin = _facilities.mediaBackend->originWithUniqueIdentifier(static_cast<int32_t>(*id))) {
        return origin;
      }
    }
  }
  return controller->localOrigin();
}

// With minimalMeansOne set, a minimal configuration runs once whatever the options ask for.
// Otherwise a missing or non-integer value means one, and a given number is passed on unchanged.
int64_t VKApplication::iterations(const Value& options, bool minimalMeansOne) const {
  if (minimalMeansOne && isMinimalConfiguration()) return 1;
  const Value* v = options.get("iterations");
  auto n = v ? v->asInt64() : std::nullopt;
  return n ? *n : 1;
}

// True means that the name was recognised and its runner called, not that the test has passed or
// finished. Unknown names go to the base class, whose answer is returned.
bool VKApplication::runTest_options(const std::string& name, const Value& options) {
  if (name == "ScrollTopLevel") _runScrollTopLevelTestWithOptions(options);
  else if (name == "ScrollStationGuide") _runScrollStationGuideTestWithOptions(options);
  else if (name == "ScrollGenre") _runScrollGenreTestWithOptions(options);
  else if (name == "NavigateApp") _runNavigateAppTestWithOptions(options);
  else if (name == "StartPlayback") _runStartPlaybackTestWithOptions(options);
  else if (name == "SkipToNextTrack") _runSkipToNextTrackTestWithOptions(options);
  else if (name == "PlaybackAutomation") _runPlaybackAutomationTestWithOptions(options);
  else return Application::runTest_options(name, options);
  return true;
}

// Goes through the delegate's window on each call. The result is null without a delegate or a
// window, or when the root is not a navigation controller.
std::shared_ptr<platform::mediaui::NavigationController> VKApplication::_navigationController() const {
  auto d = delegate();
  return d ? std::dynamic_pointer_cast<platform::mediaui::NavigationController>(d->windowRootViewController()) : nullptr;
}

void VKApplication::_finishLoadingTopLevel() {
  auto nav = _navigationController();
  auto root = nav && !nav->viewControllers().empty() ? nav->viewControllers().front() : nullptr;
  if (!root) return;
  std::weak_ptr<Application> weak = weak_from_this();
  // The launch test ends only when the root's data has loaded. Whether to record is asked at that
  // moment, not when the block is registered.
  root->performWhenDataLoaded([weak] {
    auto self = weak.lock();
    if (self && self->shouldRecordExtendedLaunchTime()) self->finishedTest(self->launchTestName());
  });
}

// All origin callbacks meet here. The notification does not say which origin or property changed,
// so a receiver has to read the state of the origin it cares about.
void VKApplication::postStateChanged() {
  _facilities.notificationCenter->postNotificationName_userInfo(kVKNowPlayingControllerStateChangedNotification);
}
void VKApplication::originObserver_didUpdateNowPlayingInfoForOrigin(const OriginRef&) { postStateChanged(); }
void VKApplication::originObserver_didUpdatePlaybackStateForOrigin(const OriginRef&) { postStateChanged(); }
void VKApplication::originObserver_didUpdateNowPlayingApplicationBundleIdentifierForOrigin(const OriginRef&) {
  postStateChanged();
}
void VKApplication::originObserver_didUpdateSupportedCommandsForOrigin(const OriginRef&) { postStateChanged(); }
void VKApplication::originObserver_didUpdateElapsedTimeForOrigin(const OriginRef&) { postStateChanged(); }
void VKApplication::originObserver_didUpdateTimestampForOrigin(const OriginRef&) { postStateChanged(); }

// The completion gets the root screen after both the pop and the data load. If there is no
// navigation controller, or it goes away during the pop, the completion is not called.
void VKApplication::_navigateToTopLevelWithCompletion(ScreenCompletion completion) {
  auto nav = _navigationController();
  if (!nav) return;
  std::weak_ptr<platform::mediaui::NavigationController> weakNav = nav;
  nav->popToRootViewControllerAnimated(true, [weakNav, completion] {
    auto n = weakNav.lock();
    if (!n || n->viewControllers().empty()) return;
    auto root = n->viewControllers().front();
    root->performWhenDataLoaded([root, completion] {
      if (completion) completion(root);
    });
  });
}

void VKApplication::_navigateToStationGuideForOrigin_completion(OriginRef origin, ScreenCompletion completion) {
  auto nav = _navigationController();
  if (!nav) return;
  std::weak_ptr<platform::mediaui::NavigationController> weakNav = nav;
  // Popping first puts the guide directly above the root wherever the user was. The facilities are
  // copied into the block, so this step does not need the application.
  nav->popToRootViewControllerAnimated(true, [weakNav, facilities = _facilities, origin, completion] {
    auto n = weakNav.lock();
    if (!n) return;
    auto guide = VKStationGuideTableViewController::initWithOrigin(facilities, origin);
    n->pushViewController_animated(guide, true);
    guide->performWhenDataLoaded([guide, completion] {
      if (completion) completion(guide);
    });
  });
}

// Builds on the station guide and opens the last genre of its last response: with two responses,
// the second holding eight items, that is the eighth item. The finished stack is root, guide and
// grid. If the guide has no results yet or the last item is not a genre, the grid is created with
// a null genre.
void VKApplication::_navigateToGenreForOrigin_completion(OriginRef origin, ScreenCompletion completion) {
  std::weak_ptr<Application> weak = weak_from_this();
  _navigateToStationGuideForOrigin_completion(origin, [weak, origin, completion](ViewControllerRef screen) {
    auto self = std::static_pointer_cast<VKApplication>(weak.lock());
    auto guide = std::dynamic_pointer_cast<VKStationGuideTableViewController>(screen);
    if (!self || !guide || !guide->dataSource()) return;
    auto responses = guide->dataSource()->modelResponses();
    auto results = responses.empty() ? nullptr : responses.back()->results();
    auto genre = results ? std::dynamic_pointer_cast<VKModelRadioGenre>(results->lastItem()) : nullptr;
    auto grid = VKStationsCollectionViewController::initWithGenre_origin(self->_facilities, genre, origin);
    if (auto nav = self->_navigationController()) nav->pushViewController_animated(grid, true);
    grid->performWhenDataLoaded([grid, completion] {
      if (completion) completion(grid);
    });
  });
}

// Uses a dispatch group to join up to two events: the push being finished and, if asked for,
// playback having started. If the origin is already playing, only the push counts. The completion
// runs on the main queue once every enter has its leave.
void VKApplication::_navigateToNowPlayingForOrigin_startingPlaybackOfIntent_waitForPlaybackToStart_completion(
    OriginRef origin, platform::mediaplayer::PlaybackIntentRef intent, bool wait, ScreenCompletion completion) {
  auto group = platform::DispatchGroup::create();
  auto self = std::static_pointer_cast<VKApplication>(shared_from_this());
  // The wait is set up before the push below, because the push hands over the intent that starts
  // playback; a change that came before the observation existed would be missed.
  if (wait && !playing(origin)) {
    group->enter();
    auto waiter = std::make_shared<Waiter>(_facilities.notificationCenter);
    std::shared_ptr<platform::mediaplayer::OriginObserver> observer = self;
    sharedRadioNowPlayingController()->registerObserver(observer);
    std::weak_ptr<platform::mediaplayer::OriginObserver> weakObserver = observer;
    waiter->token = _facilities.notificationCenter->addObserverForName_queue_usingBlock(
        kVKNowPlayingControllerStateChangedNotification, platform::DispatchQueue::main(),
        [waiter, weakObserver, origin, group](const platform::Notification&) {
          // The notification only says that something changed, so the origin's state is read again
          // here. The done test keeps a later notification from leaving the group a second time.
          if (waiter->done || !playing(origin)) return;
          waiter->stop(weakObserver.lock());
          group->leave();
        });
  }
  // Entered outside the wait branch, so the group stands for the push even when nothing waits for
  // playback. With no top screen there is nothing to push from, and the matching leave comes at
  // once.
  group->enter();
  auto nav = _navigationController();
  auto top = nav ? nav->topViewController() : nullptr;
  if (top) {
    platform::mediaui::pushNowPlayingViewControllerStartingPlaybackOfIntent(*top, intent, origin, [group] { group->leave(); });
  } else {
    group->leave();
  }
  std::weak_ptr<platform::mediaui::NavigationController> weakNav = nav;
  group->notify(platform::DispatchQueue::main(), [weakNav, completion] {
    // The completion gets whatever screen is on top at this point, or null if the navigation
    // controller has gone.
    auto n = weakNav.lock();
    if (completion) completion(n ? n->topViewController() : nullptr);
  });
}

void VKApplication::_skipToNextTrackForOrigin_completion(OriginRef origin, std::function<void()> completion) {
  auto controller = sharedRadioNowPlayingController();
  // The current track has to be read before the command is sent, since the block below recognises
  // the new track by its difference from this one.
  auto noted = controller->stateForOrigin(origin).trackIdentifier;
  auto self = std::static_pointer_cast<VKApplication>(shared_from_this());
  std::shared_ptr<platform::mediaplayer::OriginObserver> observer = self;
  controller->registerObserver(observer);
  auto waiter = std::make_shared<Waiter>(_facilities.notificationCenter);
  std::weak_ptr<platform::mediaplayer::OriginObserver> weakObserver = observer;
  waiter->token = _facilities.notificationCenter->addObserverForName_queue_usingBlock(
      kVKNowPlayingControllerStateChangedNotification, platform::DispatchQueue::main(),
      [waiter, weakObserver, origin, noted, completion](const platform::Notification&) {
        if (waiter->done) return;
        auto state = sharedRadioNowPlayingController()->stateForOrigin(origin);
        // Waits for a different track that is really playing. If A was noted, A at rate 1 is
        // ignored, B at rate 0 is ignored, and B at rate 1 ends the wait.
        if (!state.trackIdentifier || state.trackIdentifier == noted || state.playbackRate <= 0) return;
        // Stops before the completion runs, since the completion may start the next skip. That
        // skip registers the same application as observer again, and a later stop would remove the
        // new registration.
        waiter->stop(weakObserver.lock());
        if (completion) completion();
      });
  auto nav = _navigationController();
  // The marquee is paused only when a now-playing screen is on top; the skip itself does not
  // depend on it.
  if (auto screen = nav ? std::dynamic_pointer_cast<platform::mediaui::NowPlayingViewControllerBase>(nav->topViewController())
                        : nullptr) {
    screen->pauseMarquee();
  }
  // Sent last, once the observer and the observation are both in place, so that a quick track
  // change is still seen.
  controller->sendCommand_toOrigin(platform::mediaplayer::kCommandNextTrack, origin);
}

std::shared_ptr<VKPlaybackIntent> VKApplication::_playbackIntentWithTestOptions_iteration_contentLoader(
    const Value& options, uint64_t iteration, const platform::mediaui::ContentLoaderRef& loader) {
  uint64_t total = loader ? loader->totalItemCount() : 0;
  // The iteration wraps around the list: with 10 items, iteration 23 picks index 3. The test for
  // zero also keeps the modulo from dividing by zero.
  auto item = total > 0 ? loader->itemAtGlobalIndex(iteration % total) : nullptr;
  if (auto station = std::dynamic_pointer_cast<platform::mediaplayer::RadioStation>(item)) {
    return VKPlaybackIntent::intentWithStation(station);
  }
  // Reached when the list is empty or the chosen item is not a station. The failure is reported
  // here under the "testName" option, so a caller that gets null only has to stop.
  failedTest(stringOption(options, "testName"));
  return nullptr;
}

// Takes the stations from the data source of the given screen. If the screen does not serve model
// requests, the result is null and failedTest is not called.
std::shared_ptr<VKPlaybackIntent> VKApplication::_playbackIntentWithTestOptions_iteration_screen(
    const Value& options, uint64_t iteration, const ViewControllerRef& screen) {
  auto model = modelScreen(screen);
  return model ? _playbackIntentWithTestOptions_iteration_contentLoader(options, iteration, model->dataSource()) : nullptr;
}

void VKApplication::_runScrollTopLevelTestWithOptions(const Value& options) {
  std::weak_ptr<Application> weak = weak_from_this();
  // The options are captured by value because the scroll test starts after this method has
  // returned. The view to scroll is named by the screen's class name plus a suffix, which is
  // ".tableView" for the station guide and ".collectionView" for the other two.
  _navigateToTopLevelWithCompletion([weak, options](ViewControllerRef screen) {
    if (auto self = weak.lock()) self->runScrollTest("ScrollTopLevel", options, screen->className() + ".collectionView");
  });
}

void VKApplication::_runScrollStationGuideTestWithOptions(const Value& options) {
  std::weak_ptr<Application> weak = weak_from_this();
  // The origin is worked out here, before any navigation begins, and the guide is then opened for
  // it.
  _navigateToStationGuideForOrigin_completion(originFromOptions(options), [weak, options](ViewControllerRef screen) {
    if (auto self = weak.lock()) self->runScrollTest("ScrollStationGuide", options, screen->className() + ".tableView");
  });
}

void VKApplication::_runScrollGenreTestWithOptions(const Value& options) {
  std::weak_ptr<Application> weak = weak_from_this();
  _navigateToGenreForOrigin_completion(originFromOptions(options), [weak, options](ViewControllerRef screen) {
    if (auto self = weak.lock()) self->runScrollTest("ScrollGenre", options, screen->className() + ".collectionView");
  });
}

// One iteration goes from the top level to the station guide, to a genre, back to the top level
// and on to now playing. Its done callback is handed through all of these steps and called at the
// last one, so the iteration spans the whole route.
void VKApplication::_runNavigateAppTestWithOptions(const Value& options) {
  auto self = std::static_pointer_cast<VKApplication>(shared_from_this());
  std::weak_ptr<VKApplication> weak = self;
  OriginRef origin = originFromOptions(options);
  int64_t count = iterations(options, true);
  // This first trip to the top level lies outside the counted iterations, so the first of them
  // starts with the root's data already loaded.
  _navigateToTopLevelWithCompletion([weak, options, origin, count](ViewControllerRef) {
    auto self = weak.lock();
    if (!self) return;
    self->runTest_iterations_block("NavigateApp", count, [weak, options, origin](int64_t, std::function<void()> done) {
      auto self = weak.lock();
      if (!self) return;
      self->_navigateToTopLevelWithCompletion([weak, options, origin, done](ViewControllerRef) {
        auto self = weak.lock();
        if (!self) return;
        self->_navigateToStationGuideForOrigin_completion(origin, [weak, options, origin, done](ViewControllerRef) {
          auto self = weak.lock();
          if (!self) return;
          self->_navigateToGenreForOrigin_completion(origin, [weak, options, origin, done](ViewControllerRef) {
            auto self = weak.lock();
            if (!self) return;
            self->_navigateToTopLevelWithCompletion([weak, options, origin, done](ViewControllerRef root) {
              auto self = weak.lock();
              // Index 0 is passed each time, so every iteration uses the first item of the root's
              // list, unlike StartPlayback, which moves through it.
              auto intent = self ? self->_playbackIntentWithTestOptions_iteration_screen(options, 0, root) : nullptr;
              if (!intent) return;
              // Does not wait for playback: the iteration ends when the now-playing screen has
              // been pushed.
              self->_navigateToNowPlayingForOrigin_startingPlaybackOfIntent_waitForPlaybackToStart_completion(
                  origin, intent, false, [done](ViewControllerRef) { done(); });
            });
          });
        });
      });
    });
  });
}

void VKApplication::_runStartPlaybackTestWithOptions(const Value& options) {
  std::weak_ptr<VKApplication> weak = std::static_pointer_cast<VKApplication>(shared_from_this());
  OriginRef origin = originFromOptions(options);
  // A minimal configuration does not cut this test down to one iteration; the options alone
  // decide.
  int64_t count = iterations(options, false);
  _navigateToTopLevelWithCompletion([weak, options, origin, count](ViewControllerRef root) {
    auto self = weak.lock();
    if (!self) return;
    self->runTest_iterations_block("StartPlayback", count, [weak, options, origin, root](int64_t, std::function<void()> done) {
      auto self = weak.lock();
      // Tested before the counter is advanced, so a root that has no model does not use up a
      // station number.
      if (!self || !modelScreen(root)) return;
      // fetch_add returns the old value, so the first iteration in the process asks for index 0
      // and the next for index 1. The number is used up even when no station is found.
      auto intent = self->_playbackIntentWithTestOptions_iteration_screen(options, gStartPlaybackIteration.fetch_add(1), root);
      if (!intent) return;
      auto nav = self->_navigationController();
      // Removes the screen pushed by the iteration before, without animation, so each now-playing
      // screen is pushed from the root.
      if (nav) nav->popToRootViewControllerAnimated(false);
      self->_navigateToNowPlayingForOrigin_startingPlaybackOfIntent_waitForPlaybackToStart_completion(
          origin, intent, true, [done](ViewControllerRef) { done(); });
    });
  });
}

void VKApplication::_runSkipToNextTrackTestWithOptions(const Value& options) {
  std::weak_ptr<VKApplication> weak = std::static_pointer_cast<VKApplication>(shared_from_this());
  OriginRef origin = originFromOptions(options);
  int64_t count = iterations(options, true);
  _navigateToTopLevelWithCompletion([weak, options, origin, count](ViewControllerRef root) {
    auto self = weak.lock();
    auto intent = self ? self->_playbackIntentWithTestOptions_iteration_screen(options, 0, root) : nullptr;
    if (!intent) return;
    // Playback is started once, before the counted iterations, because a skip needs a playing
    // track to move on from. The iterations then cover only the skips.
    self->_navigateToNowPlayingForOrigin_startingPlaybackOfIntent_waitForPlaybackToStart_completion(
        origin, intent, true, [weak, origin, count](ViewControllerRef) {
          auto self = weak.lock();
          if (!self) return;
          self->runTest_iterations_block("SkipToNextTrack", count, [weak, origin](int64_t, std::function<void()> done) {
            if (auto self = weak.lock()) self->_skipToNextTrackForOrigin_completion(origin, done);
          });
        });
  });
}

// There are two ways to a station. A stationID builds one directly, with stationName as its label
// and no store request; otherwise the stations are requested from the store and searched by name.
void VKApplication::_runPlaybackAutomationTestWithOptions(const Value& options) {
  const std::string stationID = stringOption(options, "stationID");
  const std::string stationName = stringOption(options, "stationName");
  if (!stationID.empty()) {
    auto station = std::make_shared<platform::mediaplayer::RadioStation>();
    platform::mediaplayer::ModelIdentifiers ids;
    ids.radioStationStringID = stationID;
    station->setIdentifiers(ids);
    station->setName(stationName);
    _runPlaybackAutomationWithStation_options(station, options);
    return;
  }
  auto request = std::make_shared<VKStoreModelRadioRequest>();
  request->setLabel("Playback Automation");
  request->setType(VKStoreModelRadioRequestTypeStationsMain);
  request->setUseCacheIfAvailable(true);
  std::weak_ptr<VKApplication> weak = std::static_pointer_cast<VKApplication>(shared_from_this());
  // The main queue waits for neither the store nor its timeout: whichever comes first goes on
  // (on the main queue, so the flag needs no lock), the other finds the lookup settled.
  auto settled = std::make_shared<bool>(false);
  request->performWithResponseHandler([weak, settled, stationName, options](platform::store::ModelResponseRef response,
                                                                            platform::ErrorRef) {
    platform::mediaplayer::RadioStationRef found;
    auto results = response ? response->results() : nullptr;
    uint64_t total = results ? results->totalItemCount() : 0;
    // Stops at the first station whose name is exactly equal, including case. With no response or
    // no results the total is 0 and found stays null, which the automation step reports as a
    // failed test.
    for (uint64_t i = 0; i < total && !found; ++i) {
      auto s = std::dynamic_pointer_cast<platform::mediaplayer::RadioStation>(results->itemAtGlobalIndex(i));
      if (s && s->name() == stationName) found = s;
    }
    // Moves to the main queue before touching the settled flag, whichever queue the response
    // arrives on; the timeout uses the flag there too.
    platform::DispatchQueue::main()->async([weak, settled, found, options] {
      auto self = weak.lock();
      // std::exchange sets the flag and returns its old value: the first of the two blocks sees
      // false and goes on, the second sees true and returns.
      if (!self || std::exchange(*settled, true)) return;
      self->_runPlaybackAutomationWithStation_options(found, options);
    });
  });
  platform::DispatchQueue::main()->after(platform::Clock::secondsToNanos(kPlaybackAutomationLookupTimeoutSeconds),
                                         [weak, settled] {
                                           auto self = weak.lock();
                                           if (!self || std::exchange(*settled, true)) return;
                                           self->failedTest("PlaybackAutomation");
                                         });
}

void VKApplication::_runPlaybackAutomationWithStation_options(const platform::mediaplayer::RadioStationRef& station,
                                                              const Value& options) {
  // A lookup that found nothing arrives here as a null station, so this is where that failure is
  // reported.
  if (!station) {
    failedTest("PlaybackAutomation");
    return;
  }
  std::weak_ptr<VKApplication> weak = std::static_pointer_cast<VKApplication>(shared_from_this());
  // The delay is waited out once, before any navigation; the duration is how long each iteration
  // goes on after playback has started. With a delay of 5, a duration of 10 and 3 iterations,
  // there is one wait of 5 seconds and then three of 10.
  const double delay = secondsOption(options, "delay");
  const double duration = secondsOption(options, "duration");
  const int64_t count = iterations(options, false);
  platform::DispatchQueue::main()->after(platform::Clock::secondsToNanos(delay), [weak, options, station, duration, count] {
    auto self = weak.lock();
    if (!self) return;
    // Resolved after the delay, so an origin that becomes known during the wait can still be
    // found.
    OriginRef origin = self->originFromOptions(options);
    self->_navigateToTopLevelWithCompletion([weak, origin, station, duration, count](ViewControllerRef) {
      auto self = weak.lock();
      if (!self) return;
      self->runTest_iterations_block(
          "PlaybackAutomation", count, [weak, origin, station, duration](int64_t, std::function<void()> done) {
            auto self = weak.lock();
            if (!self) return;
            // Each iteration gets its own intent for the same station.
            auto intent = VKPlaybackIntent::intentWithStation(station);
            self->_navigateToNowPlayingForOrigin_startingPlaybackOfIntent_waitForPlaybackToStart_completion(
                origin, intent, true, [duration, done](ViewControllerRef) {
                  // done is scheduled instead of called, so even a duration of 0 ends the
                  // iteration in a later pass of the main queue.
                  platform::DispatchQueue::main()->after(platform::Clock::secondsToNanos(duration), done);
                });
          });
    });
  });
}

// Makes both classes available by name, so it has to run before the platform looks them up. Each
// factory keeps its own copy of the facilities, so the argument may go away after the call.
void VKRegisterRadioClasses(const VKRadioFacilities& facilities) {
  platform::mediaui::registerApplicationClass("VKApplication",
                                              [facilities] { return std::make_shared<VKApplication>(facilities); });
  platform::mediaui::registerApplicationDelegateClass(
      "VKAppDelegate", [facilities] { return std::make_shared<VKAppDelegate>(facilities); });
}
