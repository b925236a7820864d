/*
 * Builds the window and its navigation stack at launch, connects the now-playing, playback and
 * snapshot objects, and then adjusts the top of the stack when a URL, a player reload or a return
 * to the foreground calls for it. The stack is reached through navigationController(), which is
 * null until launch has stored a window, so a null result has to be expected. A URL that needs a
 * new now-playing screen only stores a closure, and applicationDidBecomeActive runs it later.
 * Delayed and notified work holds the delegate weakly and does nothing once the delegate is gone.
 */
#include "apps/radio/VKAppDelegate.h"

#include "apps/radio/VKLogging.h"
#include "apps/radio/VKPlayback.h"
#include "apps/radio/VKScreens.h"
#include "apps/radio/VKStoreRequestCache.h"
#include "platform/dispatch/queue.h"
#include "platform/mediaplayer/facilities.h"
#include "platform/mediaui/ui.h"
#include "platform/networkmonitor/networkmonitor.h"
#include "platform/store/url.h"

using platform::mediaplayer::OriginRef;
using platform::mediaui::NavigationController;
using platform::mediaui::ViewControllerRef;

namespace {
// Reads an optional sign and the digits after it, and stops at the first other character: "-12ab"
// gives -12. The result is never empty, so the optional at the call site stays empty only when the
// URL has no last path component.
std::optional<int32_t> numericIdentifier(const std::string& text) {
  // An empty or non-numeric component reads as 0, as the platform's integer value does.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Wider than the result, so that one more digit cannot overflow before the range test: n is at
  // most INT32_MAX when it is multiplied by ten.
  int64_t n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    n = n * 10 + (text[i] - '0');
    // Out-of-range text is clamped instead of wrapping: "3000000000" gives 2147483647 and
    // "-3000000000" gives INT32_MIN. "-2147483648" also leaves here, with its exact value.
    if (n > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -n : n);
}
}  // namespace

// The token is null if launch never ran, and then there is no registration to end.
VKAppDelegate::~VKAppDelegate() {
  if (_reloadObserver) _facilities.notificationCenter->removeObserver(_reloadObserver);
}

// For callers that have an origin but no playback intent. Screens that start from an intent come
// from the factory registered at launch.
std::shared_ptr<VKNowPlayingViewController> VKAppDelegate::nowPlayingScreenForOrigin(OriginRef origin) const {
  return VKNowPlayingViewController::initWithNowPlayingInfoFromOrigin(_facilities.notificationCenter,
                                                                      _facilities.metricsReporter, std::move(origin));
}

// Looked up from the window on each call and not cached, so a window set later counts at once. The
// result is also null when the root is some other kind of view controller.
std::shared_ptr<NavigationController> VKAppDelegate::navigationController() const {
  return _window ? std::dynamic_pointer_cast<NavigationController>(_window->rootViewController) : nullptr;
}

std::shared_ptr<platform::mediaui::ViewController> VKAppDelegate::windowRootViewController() const {
  return _window ? _window->rootViewController : nullptr;
}

// An empty stack gives false, because casting a null top controller gives null.
bool VKAppDelegate::topIsNowPlaying() const {
  auto nav = navigationController();
  return nav && std::dynamic_pointer_cast<VKNowPlayingViewController>(nav->topViewController()) != nullptr;
}

// The application is passed as a weak pointer. That pointer is empty unless the application itself
// is already owned by a shared_ptr.
ViewControllerRef VKAppDelegate::_instantiateInitialViewController(platform::mediaui::Application& app) {
  return NavigationController::createWithRoot(
      VKTopLevelCollectionViewController::create(_facilities, app.weak_from_this()));
}

// The order matters: _window must be set before navigationController() is used further down, or
// the playback app controller would be given null. The delegate must already be owned by a
// shared_ptr, since shared_from_this() is called here.
bool VKAppDelegate::application_didFinishLaunchingWithOptions(platform::mediaui::Application& app, const platform::Value&) {
  auto window = std::make_shared<platform::mediaui::Window>();
  window->tintColor = "primaryApplicationColor";
  window->rootViewController = _instantiateInitialViewController(app);
  _window = window;

  auto& appController = *_facilities.playbackAppController;
  appController.setPlaybackIntentClassName("VKPlaybackIntent");
  // The factory captures the notification centre and the metrics reporter but not the delegate, so
  // it neither keeps the delegate alive nor depends on it.
  appController.setNowPlayingViewControllerFactory(
      "VKNowPlayingViewController",
      [center = _facilities.notificationCenter, metrics = _facilities.metricsReporter](
          const platform::mediaplayer::PlaybackIntentRef& intent, bool prevent,
          const OriginRef& origin) -> ViewControllerRef {
        return VKNowPlayingViewController::initWithPlaybackIntent_preventingAutomaticPlayback_origin(
            center, metrics, intent, prevent, origin);
      });
  appController.setNavigationController(navigationController());

  auto nowPlaying = sharedRadioNowPlayingController();
  // After a launch into the background, observation is left to applicationWillEnterForeground,
  // which starts it when the app first comes forward.
  if (app.applicationState() != platform::mediaui::ApplicationState::Background) nowPlaying->beginObservingOrigins();
  _nowPlayingController = nowPlaying;

  // The delegate owns the coordinator, so the coordinator gets a weak pointer back; a strong one
  // would form a cycle and neither would be freed.
  _snapshotCoordinator = std::make_shared<platform::mediaui::SnapshotCoordinator>(
      std::weak_ptr<platform::mediaui::SnapshotDelegate>(shared_from_this()));
  app.setSnapshotDelegate(_snapshotCoordinator);

  auto& playback = *_facilities.playbackController;
  playback.setRadioSupportEnabled(true);
  playback.setNowPlayingController(nowPlaying);
  playback.prepareToHandleMediaRemoteCommands();
  _playbackControllerErrorHandler = platform::mediaui::PlaybackControllerErrorHandler{1};

  if (auto nav = navigationController()) nav->setRemovesViewControllersForUnavailableOriginsAutomatically(true);

  if (platform::mediaui::isStoreDemoMode()) {
    auto& artwork = *_facilities.artworkDataSource;
    artwork.cachePolicy = 3;
    artwork.cachePath = VKStoreRequestCache::demoCacheLocation();
  }

  // A strong capture would let the registration keep the delegate alive, and the destructor that
  // removes the registration would not run.
  std::weak_ptr<VKAppDelegate> weak = shared_from_this();
  _reloadObserver = _facilities.notificationCenter->addObserverForName_queue_usingBlock(
      platform::mediaplayer::kPlayerWillReloadWithPlaybackContextNotification, platform::DispatchQueue::main(),
      [weak](const platform::Notification& n) {
        if (auto self = weak.lock()) self->_handleAVControllerWillReloadWithPlaybackContextNotification(n);
      });

  window->makeKeyAndVisible();

  // Prewarming is put off by 50 ms so that it does not hold up the return from launch or the work
  // already queued to show the window.
  platform::DispatchQueue::main()->after(kPrewarmDelayNanos, [weak] {
    if (auto self = weak.lock()) self->_prewarm();
  });
  return true;
}

// Returns whether the URL was recognised, not whether a screen changed: a now-playing URL yields
// true even if its origin has nothing to show. The launch metric is recorded only for a known
// host, after the scheme test.
bool VKAppDelegate::application_openURL_options(platform::mediaui::Application&, const std::string& url,
                                                const platform::Value&) {
  VKGeneralLog()->logDefault("Recieved openURL command with url: %@", url);
  auto components = platform::store::URLComponents::parse(url);
  if (!components || components->scheme != "radio") return false;
  auto nav = navigationController();

  if (components->host == "now-playing" || components->host == "show-now-playing") {
    _facilities.metricsReporter->recordLaunchWithURLType(0);
    std::optional<int32_t> identifier;
    // A last path component of "12" asks the backend for origin 12, and "abc" asks for origin 0.
    // Without a component no lookup is made, and target stays null just as it does for an unknown
    // identifier.
    if (auto last = components->lastPathComponent()) identifier = numericIdentifier(*last);
    OriginRef target = identifier ? _facilities.mediaBackend->originWithUniqueIdentifier(*identifier) : nullptr;
    auto controller = sharedRadioNowPlayingController();
    if (target) {
      VKGeneralLog()->logDefault("Successfully handled openURL command. Displaying nowPlaying for the targetOrigin: %@",
                                 target);
    } else {
      // The active origin is accepted as the fallback only if it is the local or the companion
      // one. Any other, or none, leads to the local origin.
      OriginRef active = controller->activeNowPlayingOrigin();
      if (active && (active->isLocal() || platform::mediaplayer::sameOrigin(active, controller->companionOrigin()))) {
        VKGeneralLog()->logError(
            "No valid target origin specified in url. Defaulting to display now playing for the current active origin: %@",
            active);
        target = active;
      } else {
        VKGeneralLog()->logError(
            "No valid target origin specified in url. Defaulting to display now playing for the local origin");
        target = controller->localOrigin();
      }
    }
    auto top = nav ? std::dynamic_pointer_cast<VKNowPlayingViewController>(nav->topViewController()) : nullptr;
    // Decides both branches below: if the target has no now-playing info, the stack stays as it
    // is.
    bool hasInfo = controller->stateForOrigin(target).hasNowPlayingInfo;
    if (!top) {
      if (hasInfo) {
        auto screen = nowPlayingScreenForOrigin(target);
        // The screen is built now but pushed on activation. The closure owns the screen and only
        // refers to the navigation controller, so nothing is pushed if that has gone by then.
        std::weak_ptr<NavigationController> weakNav = nav;
        _openURLTransitionBlock = [weakNav, screen] {
          if (auto n = weakNav.lock()) n->pushViewController_animated(screen, true);
        };
      }
    } else if (!platform::mediaplayer::sameOrigin(top->origin(), target) && hasInfo) {
      // A now-playing screen for another origin is already on top, so it is swapped without
      // animation and the stack does not grow. Here nav cannot be null, because top was taken from
      // it.
      nav->replaceTopViewController(nowPlayingScreenForOrigin(target), false);
    }
    return true;
  }
  if (components->host == "top-level") {
    _facilities.metricsReporter->recordLaunchWithURLType(2);
    if (nav) nav->popToRootViewControllerAnimated(true);
    return true;
  }
  return false;
}

void VKAppDelegate::applicationDidBecomeActive(platform::mediaui::Application&) {
  // The closure is taken out before it runs, so it runs once even if it causes another activation.
  // The explicit null is needed because a moved-from std::function has no guaranteed state, and
  // hasPendingTransition() reads it.
  auto step = std::move(_openURLTransitionBlock);
  _openURLTransitionBlock = nullptr;
  if (step) step();
}

void VKAppDelegate::applicationDidEnterBackground(platform::mediaui::Application&) {
  // Ends the observation that launch or the last return to the foreground began. The pointer is
  // null if launch has not run.
  if (_nowPlayingController) _nowPlayingController->endObservingOrigins();
}

void VKAppDelegate::applicationWillEnterForeground(platform::mediaui::Application&) {
  // Observation restarts before the state is read below, where it decides whether the top screen
  // stays.
  if (_nowPlayingController) _nowPlayingController->beginObservingOrigins();
  auto nav = navigationController();
  auto top = nav ? std::dynamic_pointer_cast<VKNowPlayingViewController>(nav->topViewController()) : nullptr;
  // Only a screen for a non-local origin is dropped, and only when that origin no longer has info.
  // A screen for the local origin stays even when it is empty.
  if (top && top->origin() && !top->origin()->isLocal() &&
      !sharedRadioNowPlayingController()->stateForOrigin(top->origin()).hasNowPlayingInfo) {
    auto stack = nav->viewControllers();
    stack.pop_back();
    nav->setViewControllers_animated(stack, false);
  }
  std::weak_ptr<VKAppDelegate> weak = shared_from_this();
  platform::DispatchQueue::main()->after(kPrewarmDelayNanos, [weak] {
    if (auto self = weak.lock()) self->_prewarmOnActive();
  });
}

// Works on a copy of the stack and installs it in one step, so no state in between is shown. With
// root, guide and now-playing on the stack and no active origin, root and guide remain; if the
// active origin has info, a fresh now-playing screen goes on top.
void VKAppDelegate::returnToPrimaryUI() {
  auto nav = navigationController();
  if (!nav) return;
  auto stack = nav->viewControllers();
  if (!stack.empty() && std::dynamic_pointer_cast<VKNowPlayingViewController>(stack.back())) stack.pop_back();
  auto active = sharedRadioNowPlayingController()->activeNowPlayingOrigin();
  if (active && sharedRadioNowPlayingController()->stateForOrigin(active).hasNowPlayingInfo) {
    stack.push_back(nowPlayingScreenForOrigin(active));
  }
  nav->setViewControllers_animated(stack, false);
}

std::shared_ptr<platform::mediaui::ViewController> VKAppDelegate::currentSnapshotCapableUI() {
  auto nav = navigationController();
  auto top = nav ? nav->topViewController() : nullptr;
  // The cast tests for the snapshot interface instead of a concrete class, so a screen qualifies
  // just by implementing it. A null top controller also ends up as null.
  return dynamic_cast<platform::mediaui::SnapshotCapable*>(top.get()) ? top : nullptr;
}

// Acts only on a reload whose playback context carries an assistant reference; a missing context,
// a missing key and a null value are all ignored. If any now-playing screen is already on top, no
// second one is pushed, whichever origin it shows.
void VKAppDelegate::_handleAVControllerWillReloadWithPlaybackContextNotification(const platform::Notification& n) {
  const platform::Value* context = n.userInfo.get(platform::mediaplayer::kPlaybackContextKey);
  const platform::Value* reference = context ? context->get(platform::mediaplayer::kAssistantReferenceIdentifierKey) : nullptr;
  if (!reference || reference->isNull()) return;
  if (topIsNowPlaying()) return;
  auto nav = navigationController();
  if (!nav) return;
  nav->pushViewController_animated(nowPlayingScreenForOrigin(sharedRadioNowPlayingController()->localOrigin()), true);
}

void VKAppDelegate::_prewarm() {
  platform::mediaui::PrewarmConfiguration configuration;
  configuration.options = 127;
  // The local origin is looked up when the factory is called, not when the configuration is built.
  // Both closures capture shared facilities instead of the delegate, so they can still run after
  // it has gone.
  configuration.nowPlayingViewControllerFactory = [center = _facilities.notificationCenter,
                                                   metrics = _facilities.metricsReporter]() -> ViewControllerRef {
    return VKNowPlayingViewController::initWithNowPlayingInfoFromOrigin(
        center, metrics, sharedRadioNowPlayingController()->localOrigin());
  };
  configuration.customPrewarm = [playback = _facilities.playbackController, monitor = _facilities.environmentMonitor] {
    // The results of the calls that follow are discarded on purpose; here it only matters that the
    // calls have been made.
    playback->setupPlaybackEngine();
    (void)platform::mediaplayer::ReportingHierarchyToken::tokenWithParent(nullptr);
    (void)platform::mediaplayer::PlaybackContext::create();
    (void)platform::mediaplayer::UserIdentityStore::defaultIdentityStore();
    (void)monitor->isRemoteServerLikelyReachable();
    (void)platform::mediaplayer::ContentItem::createWithIdentifier("prewarm");
    (void)platform::mediaplayer::systemAudioControllerClassAvailable();
    (void)platform::mediaui::deviceName();
  };
  _facilities.prewarmer->prewarmWithConfiguration(std::move(configuration));
}

// Sets no factory and no custom step, unlike _prewarm(), so returning to the foreground does not
// set up the playback engine again through this configuration.
void VKAppDelegate::_prewarmOnActive() {
  platform::mediaui::PrewarmConfiguration configuration;
  configuration.options = 36;
  _facilities.prewarmer->prewarmWithConfiguration(std::move(configuration));
}
