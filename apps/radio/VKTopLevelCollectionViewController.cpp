/*
 * Runs the app's top-level radio screen: it requests the station page for the active store
 * account, shows a menu beside it and explains why content is missing. The stored account DSID,
 * where 0 means no account, gates the request, the menu and the message shown. When a load begins
 * without cached content, a background task starts; it ends once the top-level request has
 * finished and pending snapshot updates are done, or when a timer runs out. Observers delivered on
 * the main queue either mark the loader for reload or drop it so a new one is made. Instances must
 * come from create(), because init() needs the shared pointer to exist.
 */
#include "platform/time/clock.h"
#include <atomic>

#include "apps/radio/VKApplication.h"
#include "apps/radio/VKLogging.h"
#include "apps/radio/VKPlayback.h"
#include "apps/radio/VKScreens.h"
#include "apps/radio/VKStoreRequestCache.h"
#include "apps/radio/VKStrings.h"
#include "platform/notify/notify.h"
#include "platform/store/store.h"

using platform::mediaplayer::IndexPath;
using platform::mediaplayer::ModelObjectRef;
using platform::mediaplayer::RadioStation;
using platform::mediaui::ContentLoader;

namespace {
// Shared by all instances, so a test launch reports its first finished load once per process even
// if the screen is rebuilt.
std::atomic<bool> gReportedFinishLoading{false};

}  // namespace

void VKTopLevelCollectionViewController::resetFinishLoadingReportForTesting() { gReportedFinishLoading = false; }

// A missing account becomes 0, the value the other methods compare against to detect the
// signed-out state.
uint64_t VKTopLevelCollectionViewController::_activeStoreAccountDSIDNow() const {
  return _facilities.store->activeAccountDSID().value_or(0);
}

VKTopLevelCollectionViewController::VKTopLevelCollectionViewController(
    const VKRadioFacilities& facilities, std::weak_ptr<platform::mediaui::Application> application)
    : _facilities(facilities), _application(std::move(application)) {}

// Setup runs in two steps because init() calls shared_from_this(), which works only after a
// shared_ptr owns the object; calling it from the constructor would throw.
std::shared_ptr<VKTopLevelCollectionViewController> VKTopLevelCollectionViewController::create(
    const VKRadioFacilities& facilities, std::weak_ptr<platform::mediaui::Application> application) {
  auto screen = std::shared_ptr<VKTopLevelCollectionViewController>(
      new VKTopLevelCollectionViewController(facilities, std::move(application)));
  screen->init();
  return screen;
}

void VKTopLevelCollectionViewController::init() {
  // Read before the observers are added, so the account handler has a real value to compare with
  // when its first notification arrives.
  _activeStoreAccountDSID = _activeStoreAccountDSIDNow();
  VKGeneralLog()->logDefault("Active store account DSID %llu", _activeStoreAccountDSID);
  auto self = std::static_pointer_cast<VKTopLevelCollectionViewController>(shared_from_this());
  startObservingReachability(_facilities.environmentMonitor);

  // The handlers hold the screen weakly. A strong capture would keep it alive through its own
  // registrations, and the destructor that removes them would never run.
  std::weak_ptr<VKTopLevelCollectionViewController> weak = self;
  const auto& center = _facilities.notificationCenter;
  auto main = platform::DispatchQueue::main();
  _observers.push_back(center->addObserverForName_queue_usingBlock(
      platform::store::kAccountStoreDidChangeNotification, main, [weak](const platform::Notification&) {
        if (auto s = weak.lock()) s->_handleAccountStoreDidChangeNotification();
      }));
  _observers.push_back(center->addObserverForName_queue_usingBlock(
      platform::store::kSubscriptionStatusDidChangeNotification, main, [weak](const platform::Notification& n) {
        if (auto s = weak.lock()) s->_handleSubscriptionStatusDidChangeNotification(n);
      }));
  _observers.push_back(center->addObserverForName_queue_usingBlock(
      platform::mediaui::kApplicationWillEnterForegroundNotification, main, [weak](const platform::Notification&) {
        if (auto s = weak.lock()) s->_handleApplicationWillEnterForegroundNotification();
      }));
  // Registration writes the token through the pointer, and the destructor cancels it unless it is
  // still -1. This handler keeps the current loader and only marks it for reload, because the
  // account behind it has not changed.
  platform::notify::registerDispatch(platform::store::kRecentlyPlayedDidChangeNotification, &_recentlyPlayedToken, main,
                                     [weak](int) {
                                       auto s = weak.lock();
                                       if (!s) return;
                                       VKGeneralLog()->logDefault("Reloading for recently played did change");
                                       if (auto loader = s->contentLoader()) loader->setNeedsReloadContent();
                                     });
  _cachePrelaunchTaskIdentifier = platform::mediaui::kInvalidBackgroundTask;
  // Lets content update in the background for the initial load;
  // contentLoaderDidFinishLoadingContent turns this off again for the loader that finished.
  baseContentLoader()->setBackgroundContentUpdatingEnabled(true);
}

// Ends a background task that is still open, since no later callback could do so: the weak
// pointers in the timer and snapshot blocks no longer lock once destruction starts. The
// application is held weakly too and may already be gone.
VKTopLevelCollectionViewController::~VKTopLevelCollectionViewController() {
  if (_cachePrelaunchTaskIdentifier != platform::mediaui::kInvalidBackgroundTask) {
    if (auto app = _application.lock()) app->endBackgroundTask(_cachePrelaunchTaskIdentifier);
  }
  if (_prelaunchTimer) _prelaunchTimer->cancel();
  for (auto& token : _observers) _facilities.notificationCenter->removeObserver(token);
  if (_recentlyPlayedToken != -1) platform::notify::cancel(_recentlyPlayedToken);
}

// Returns nullopt when signed out, except in demo mode, which needs no account. With an account,
// only the first request built may be answered from the cache; later ones leave that option unset,
// so a reload asks for fresh content. The flag flips when the request is built, not when a load
// succeeds. Demo requests may use the cache each time.
std::optional<std::vector<platform::store::ModelRequestRef>>
VKTopLevelCollectionViewController::modelRequestsForContentLoader(ContentLoader*) {
  const bool demo = platform::mediaui::isStoreDemoMode();
  if (_activeStoreAccountDSID == 0 && !demo) {
    VKGeneralLog()->logError("No active store account. nil model request");
    return std::nullopt;
  }
  auto request = std::make_shared<VKStoreModelRadioRequest>();
  request->setLabel("Top Level");
  request->setType(VKStoreModelRadioRequestTypeTopLevel);
  request->setSaveResponseToCache(true);
  if (!demo) {
    if (!_alreadyUsedCache) {
      request->setUseCacheIfAvailable(true);
      _alreadyUsedCache = true;
    }
  } else {
    request->setUseCacheIfAvailable(true);
  }
  return std::vector<platform::store::ModelRequestRef>{request};
}

// Stamps the start as well as the finish, so the foreground check already sees a recent date while
// a load is still under way.
void VKTopLevelCollectionViewController::contentLoaderWillBeginLoadingContent(ContentLoader& loader) {
  _startCachePrelaunchBackgroundTask();
  _lastReloadDate = platform::Date::now();
}

void VKTopLevelCollectionViewController::contentLoaderDidFinishLoadingContent(ContentLoader& loader) {
  TopLevelCollectionViewController::contentLoaderDidFinishLoadingContent(loader);
  // Starts the ending of the prelaunch task, if one is open; the end itself waits for pending
  // snapshot updates.
  _didFinishRequestWithType(VKStoreModelRadioRequestTypeTopLevel);
  _lastReloadDate = platform::Date::now();
  loader.setBackgroundContentUpdatingEnabled(false);
  auto app = _application.lock();
  // The exchange comes last in the condition, so launches that are not tests never set the flag,
  // and of several finished loads only the first gets past it.
  if (app && app->launchedToTest() && !gReportedFinishLoading.exchange(true)) {
    if (auto* harness = dynamic_cast<VKApplication*>(app.get())) harness->_finishLoadingTopLevel();
  }
}

std::string VKTopLevelCollectionViewController::viewControllerTitle() const {
  return VKLocalizedString("TOP_LEVEL_APP_TITLE", "Radio");
}

void VKTopLevelCollectionViewController::configureCell_withModelObject_atIndexPath(platform::mediaui::Cell& cell,
                                                                                   const ModelObjectRef& object,
                                                                                   const IndexPath& path) {
  // An object that is not a station clears the cell's text and passes null artwork, so a reused
  // cell does not keep the previous station's name.
  auto station = std::dynamic_pointer_cast<RadioStation>(object);
  cell.text = station ? station->name() : std::string();
  artworkLoader()->loadArtwork_intoCell_placeholder(station ? station->artworkCatalog() : nullptr, cell, "station-stack");
}

void VKTopLevelCollectionViewController::didSelectModelObject_atIndexPath(const ModelObjectRef& object,
                                                                          const IndexPath& path) {
  auto station = std::dynamic_pointer_cast<RadioStation>(object);
  VKGeneralLog()->logDefault("Did select radio station from top level %@", object);
  // The same origin goes to the metrics report and to playback, so the recorded start matches
  // where the station plays.
  auto local = sharedRadioNowPlayingController()->localOrigin();
  _facilities.metricsReporter->recordPlaybackStartWithViewType_index_origin(0, path.item, local);
  pushNowPlayingViewControllerStartingPlaybackOfIntent_forOrigin_completion(VKPlaybackIntent::intentWithStation(station),
                                                                           local, nullptr);
}

std::shared_ptr<platform::mediaui::ArtworkLoader> VKTopLevelCollectionViewController::artworkLoader() {
  auto loader = TopLevelCollectionViewController::artworkLoader();
  // Applied on each access, so whichever caller fetches the loader first in demo mode gets the
  // fixed format.
  if (platform::mediaui::isStoreDemoMode()) loader->setValueForKeyPath("_format", {166, 166});
  return loader;
}

platform::mediaplayer::ArtworkCatalogRef VKTopLevelCollectionViewController::artworkLoader_artworkCatalogForItemAtIndexPath(
    const IndexPath& path) {
  auto loader = dataSource();
  auto station = loader ? std::dynamic_pointer_cast<RadioStation>(loader->itemAtIndexPath(path)) : nullptr;
  return station ? station->artworkCatalog() : nullptr;
}

// The sign-in texts appear only when the server seems reachable, because otherwise the inherited
// reachability message is the more useful one. If either cloud account ID is nonzero while the
// store DSID is 0, the user is sent to the watch app's settings; if both are 0, the text asks for
// a sign-in on the Callix.
std::optional<std::string> VKTopLevelCollectionViewController::contentUnavailableMessage() {
  if (_isRemoteServerLikelyReachable && _activeStoreAccountDSID == 0 && !platform::mediaui::isStoreDemoMode()) {
    const auto& store = _facilities.store;
    if (store->cloudLibraryAccountID() != 0 || store->cloudMusicLibraryAccountID() != 0) {
      return VKLocalizedString("NO_ACCOUNT_ON_WATCH_MESSAGE",
                               "Sign in to your Orvix\u00A0ID in General in the Orvix\u00A0Watch app on your Callix.");
    }
    return VKLocalizedString("NO_ACCOUNT_MESSAGE", "Sign in to Zuvio on your Callix to listen to Radio.");
  }
  return VKReachabilityAwareScreen::contentUnavailableMessage();
}

// The height covers the message, the variant's spacing and the retry button if one has been added,
// so adding or removing the button changes the result.
float VKTopLevelCollectionViewController::heightForContentUnavailableViewInTopLevelCollectionViewController(
    const platform::mediaui::TopLevelCollectionViewController&) {
  auto menu = viewControllerForMenu();
  auto view = contentUnavailableView();
  platform::mediaui::Size bounds{menu->tableViewBounds.width, menu->tableViewBounds.height};
  return static_cast<float>(vk_sizeThatFits(*view, bounds).height);
}

// The menu needs an account or demo mode, a loader that has finished, and at least one visible
// item. The last test also builds the menu on first use, and it runs only after the cheaper ones
// have passed.
bool VKTopLevelCollectionViewController::topLevelCollectionViewControllerShouldShowMenu(
    const platform::mediaui::TopLevelCollectionViewController&) {
  if (_activeStoreAccountDSID == 0 && !platform::mediaui::isStoreDemoMode()) return false;
  auto loader = dataSource();
  return loader && loader->hasFinishedLoadingContent() && viewControllerForMenu()->visibleItemCount() > 0;
}

// Builds the menu on the first call and returns the same object afterwards, so item state such as
// the stations item's visibility survives between calls.
std::shared_ptr<platform::mediaui::MenuTableViewController> VKTopLevelCollectionViewController::viewControllerForMenu() {
  if (_menuTableViewController) return _menuTableViewController;
  auto menu = std::make_shared<platform::mediaui::MenuTableViewController>();
  auto controller = sharedRadioNowPlayingController();

  auto onPhone = std::make_shared<platform::mediaui::MenuItem>();
  onPhone->kind = "onPhone";
  onPhone->imageName = "companion-routing";
  onPhone->imageTintedWhite = true;
  switch (platform::mediaui::deviceVariant()) {
    case 0: onPhone->imageSquareSide = 24; break;
    case 1:
    case 2: onPhone->imageSquareSide = 27; break;
    case 3: onPhone->imageSquareSide = 30; break;
    default: onPhone->imageSquareSide = 0; break;
  }
  onPhone->text = VKLocalizedString("MENU_ON_CALLIX", "On Callix");
  // Capturing this reference by value copies the facilities object into each action, so the
  // actions do not depend on the screen still existing when they run.
  const VKRadioFacilities& facilities = _facilities;
  onPhone->action = [facilities](platform::mediaui::ViewController& from) {
    auto controller = sharedRadioNowPlayingController();
    // Looked up when the item is tapped, then captured by the nested action, so the guide and its
    // Now Playing item refer to the same origin.
    auto companion = controller->companionOrigin();
    auto nowPlayingItem = std::make_shared<platform::mediaui::MenuItem>();
    nowPlayingItem->kind = "nowPlaying";
    nowPlayingItem->text = VKLocalizedString("MENU_NOWPLAYING", "Now Playing");
    nowPlayingItem->detailText = controller->nowPlayingTitle(companion);
    nowPlayingItem->action = [facilities, companion](platform::mediaui::ViewController& from) {
      if (auto nav = from.navigationController()) {
        nav->pushViewController_animated(VKNowPlayingViewController::initWithNowPlayingInfoFromOrigin(
                                             facilities.notificationCenter, facilities.metricsReporter, companion),
                                         true);
      }
    };
    auto guide = VKStationGuideTableViewController::initWithOrigin(facilities, companion);
    guide->setTopItems({nowPlayingItem});
    if (auto nav = from.navigationController()) nav->pushViewController_animated(guide, true);
  };

  auto nowPlaying = std::make_shared<platform::mediaui::MenuItem>();
  nowPlaying->kind = "nowPlaying";
  nowPlaying->text = VKLocalizedString("MENU_NOWPLAYING", "Now Playing");
  nowPlaying->detailText = controller->nowPlayingTitle(controller->localOrigin());
  nowPlaying->action = [facilities](platform::mediaui::ViewController& from) {
    if (auto nav = from.navigationController()) {
      nav->pushViewController_animated(VKNowPlayingViewController::initWithNowPlayingInfoFromOrigin(
                                           facilities.notificationCenter, facilities.metricsReporter,
                                           sharedRadioNowPlayingController()->localOrigin()),
                                       true);
    }
  };

  auto stations = std::make_shared<platform::mediaui::MenuItem>();
  stations->imageName = "station-menu";
  stations->imageTintedWhite = true;
  stations->text = VKLocalizedString("MENU_STATIONS", "Stations");
  // The screen owns the menu and the menu owns this closure, so a strong capture would form a
  // cycle and neither would be freed. If the screen is gone, the item stays visible only in demo
  // mode.
  std::weak_ptr<VKTopLevelCollectionViewController> weak =
      std::static_pointer_cast<VKTopLevelCollectionViewController>(shared_from_this());
  stations->visibility = [weak] {
    auto s = weak.lock();
    return (s && s->_isRemoteServerLikelyReachable) || platform::mediaui::isStoreDemoMode();
  };
  // Evaluated once here so the item starts in the right state; afterwards reachabilityDidChange()
  // triggers the update through _stationsMenuItem.
  stations->updateVisibility();
  stations->action = [facilities](platform::mediaui::ViewController& from) {
    if (auto nav = from.navigationController()) {
      nav->pushViewController_animated(VKStationGuideTableViewController::initWithOrigin(
                                           facilities, sharedRadioNowPlayingController()->localOrigin()),
                                       true);
    }
  };
  _stationsMenuItem = stations;
  menu->sections = {{onPhone}, {nowPlaying, stations}};
  _menuTableViewController = menu;
  return menu;
}

// Does nothing before the menu is built; viewControllerForMenu() evaluates the visibility itself
// at that point.
void VKTopLevelCollectionViewController::reachabilityDidChange() {
  if (_stationsMenuItem) _stationsMenuItem->updateVisibility();
}

void VKTopLevelCollectionViewController::_retryButtonPressed() {
  VKGeneralLog()->logDefault("Retry button pressed. Reloading top level view.");
  if (auto loader = dataSource()) loader->setNeedsReloadContent();
}

// A loader with errors is reloaded at once, whatever its age. Otherwise the last load must be
// older than the minimum interval, and an age exactly equal to it is not enough. With no load
// begun yet there is no date, so nothing is reloaded.
void VKTopLevelCollectionViewController::_handleApplicationWillEnterForegroundNotification() {
  auto loader = dataSource();
  if (VKContentLoaderHasErrors(loader)) {
    VKGeneralLog()->logDefault("Reloading for application did enter foreground");
    loader->setNeedsReloadContent();
  } else if (_lastReloadDate && platform::Date::now().timeIntervalSinceDate(*_lastReloadDate) > kVKMinimumReloadInterval) {
    VKGeneralLog()->logDefault("Reloading for min reload time interval of %d", static_cast<int>(kVKMinimumReloadInterval));
    if (loader) loader->setNeedsReloadContent();
  }
}

// The notification can arrive without a change of account, and then the current page stays. On a
// change, say from 0 to 42, the new DSID is stored before the loader is replaced, because
// modelRequestsForContentLoader() reads it to decide whether a request may be made.
void VKTopLevelCollectionViewController::_handleAccountStoreDidChangeNotification() {
  uint64_t dsid = _activeStoreAccountDSIDNow();
  if (dsid == _activeStoreAccountDSID) return;
  _activeStoreAccountDSID = dsid;
  VKGeneralLog()->logDefault("Active store account DSID changed: %llu", dsid);
  setContentLoader(nullptr);
  setNeedsContentLoaderUpdate();
}

// Unlike the account handler, this compares nothing: each notification drops the loader, even if
// the account is the same.
void VKTopLevelCollectionViewController::_handleSubscriptionStatusDidChangeNotification(const platform::Notification& n) {
  VKGeneralLog()->logDefault("Handling subscription status did change notification %@", n.name);
  setContentLoader(nullptr);
  setNeedsContentLoaderUpdate();
}

// Builds a request the same way a load does and looks up its cached page. Being signed out yields
// no request and so counts as no cached content. With a request in hand, the process's cache must
// already be installed, since sharedCache() stops the process without one.
bool VKTopLevelCollectionViewController::_cacheHasTopLevelContent() {
  auto requests = modelRequestsForContentLoader(nullptr);
  if (!requests || requests->empty()) return false;
  auto request = std::dynamic_pointer_cast<const VKStoreModelRadioRequest>(requests->front());
  return request && VKStoreRequestCache::sharedCache()->cachedResponseForRequest(request.get()).has_value();
}

// Opens at most one task at a time, and only when there is no cached page to show. The cache is
// consulted only if no task is running. Without a live application nothing is started, and the
// identifier stays invalid so a later load can try again.
void VKTopLevelCollectionViewController::_startCachePrelaunchBackgroundTask() {
  const bool running = _cachePrelaunchTaskIdentifier != platform::mediaui::kInvalidBackgroundTask;
  if (!running && !_cacheHasTopLevelContent()) {
    VKGeneralLog()->logDefault("[VeskRadio Prelaunch] Beginning CachePrelaunch background task");
    auto app = _application.lock();
    if (!app) return;
    _cachePrelaunchTaskIdentifier = app->beginBackgroundTaskWithName_expirationHandler(kVKCachePrelaunchTaskName, [] {
      VKGeneralLog()->logDefault("[VeskRadio Prelaunch] CachePrelaunch background task expired");
    });
    std::weak_ptr<VKTopLevelCollectionViewController> weak =
        std::static_pointer_cast<VKTopLevelCollectionViewController>(shared_from_this());
    // A timer left from an earlier task must not fire into the new one and end it early.
    if (_prelaunchTimer) _prelaunchTimer->cancel();
    _prelaunchTimer = platform::DispatchTimer::create(platform::DispatchQueue::main());
    // Bounds the wait when the request never finishes. The screen owns the timer, so the handler
    // holds the screen weakly to avoid a cycle.
    _prelaunchTimer->setEventHandler([weak] {
      VKGeneralLog()->logDefault("[VeskRadio Prelaunch] Expiring background task because we're taking too long");
      if (auto s = weak.lock()) s->_endCachePrelaunchBackgroundTask();
    });
    _prelaunchTimer->schedule(platform::Clock::secondsToNanos(kVKCachePrelaunchTimeout));
    _prelaunchTimer->resume();
  } else {
    VKGeneralLog()->logDefault(
        "[VeskRadio Prelaunch] Not beginning CachePrelaunch background task. Already have background task running %x "
        "Already have cached content %x",
        running ? 1 : 0, _cacheHasTopLevelContent() ? 1 : 0);
  }
}

// Without an open task there is nothing to end. Other request types are ignored until the
// top-level request has finished: if another type finishes first, it returns early, and the
// top-level finish then schedules the end. Types finishing after that schedule it too.
void VKTopLevelCollectionViewController::_didFinishRequestWithType(uint32_t type) {
  if (_cachePrelaunchTaskIdentifier == platform::mediaui::kInvalidBackgroundTask) return;
  if (type == VKStoreModelRadioRequestTypeTopLevel) {
    VKGeneralLog()->logDefault("[VeskRadio Prelaunch] Did finish Top Level request");
    _didFinishTopLevelRequest = true;
  } else if (!_didFinishTopLevelRequest) {
    return;
  }
  std::weak_ptr<VKTopLevelCollectionViewController> weak =
      std::static_pointer_cast<VKTopLevelCollectionViewController>(shared_from_this());
  // Waits for pending snapshot updates before ending the task, since the app may be suspended once
  // its background time is given up.
  _facilities.snapshotManager->performAfterPendingUpdates([weak] {
    if (auto s = weak.lock()) s->_endCachePrelaunchBackgroundTask();
  });
}

// Several paths can lead here for one task: the timer and each finished request. The first ends it
// and resets the identifier, so the rest return at once and a later load can open a new task.
// Cancelling the timer keeps it from firing during that next task.
void VKTopLevelCollectionViewController::_endCachePrelaunchBackgroundTask() {
  if (_cachePrelaunchTaskIdentifier == platform::mediaui::kInvalidBackgroundTask) return;
  VKGeneralLog()->logDefault("[VeskRadio Prelaunch] Ending CachePrelaunch background task");
  if (auto app = _application.lock()) app->endBackgroundTask(_cachePrelaunchTaskIdentifier);
  _cachePrelaunchTaskIdentifier = platform::mediaui::kInvalidBackgroundTask;
  if (_prelaunchTimer) {
    _prelaunchTimer->cancel();
    _prelaunchTimer.reset();
  }
}
