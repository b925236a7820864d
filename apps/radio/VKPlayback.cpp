/*
 * Turns a radio station into something the media player can start, and shows it on a now-playing
 * screen. The intent converts itself into a core intent or a companion queue, and derives its
 * feature name from the navigation stack. The screen compares its intent with the origin's current
 * one to decide whether a loading placeholder is needed. When its origin's intent is reset, it
 * replaces itself with a screen built from the origin's current state.
 */
#include "apps/radio/VKPlayback.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "apps/radio/VKScreens.h"
#include "platform/dispatch/queue.h"
#include "platform/mediaui/ui.h"
#include "platform/runtime/format.h"

using platform::mediaplayer::OriginRef;
using platform::mediaplayer::PlaybackIntentRef;

// Built on the first call, and the same controller is returned afterwards. Screens have to share
// it because setUp compares their intents with the state it holds.
const platform::mediaplayer::NowPlayingControllerRef& sharedRadioNowPlayingController() {
  static const platform::mediaplayer::NowPlayingControllerRef controller = platform::mediaplayer::NowPlayingController::create(2);
  return controller;
}

std::shared_ptr<VKPlaybackIntent> VKPlaybackIntent::intentWithStation(platform::mediaplayer::RadioStationRef station) {
  auto intent = std::make_shared<VKPlaybackIntent>();
  intent->setStation(std::move(station));
  return intent;
}

std::string VKPlaybackIntent::description() const {
  return platform::format("<%@:%p, title: %@, station: %@, featureName: %@>", className(), this, title(),
                          station_ ? station_->description() : std::string("(null)"), featureName_);
}

// Copies the feature name as it stands, so configurePlayActivityInfoWithViewController has to run
// first if the navigation path is to be included.
platform::mediaplayer::CorePlaybackIntent VKPlaybackIntent::coreIntent() const {
  platform::mediaplayer::CorePlaybackIntent core;
  core.radioStationStringID = station_ ? station_->identifiers().radioStationStringID : std::string();
  core.tracklistSource = 1;
  core.playActivityFeatureName = featureName_;
  return core;
}

// Calls the completion before returning, so callers must be ready for a synchronous callback.
// Without a station the identifier is empty and the error is still null.
void VKPlaybackIntent::getCompanionPlaybackQueueRepresentationWithCompletionHandler(
    const std::function<void(std::optional<platform::mediaplayer::SystemAppPlaybackQueue>, platform::ErrorRef)>& completion)
    const {
  platform::mediaplayer::SystemAppPlaybackQueue queue;
  queue.type = 2;
  queue.radioStationIDType = 2;
  queue.radioStationStringIdentifier = station_ ? station_->identifiers().radioStationStringID : std::string();
  if (completion) completion(queue, nullptr);
}

namespace {

using ComponentFunction = std::function<std::string(const VKPlaybackIntent&, const platform::mediaui::ViewController&)>;

std::string lowercase(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char can be negative
  // for non-ASCII bytes; hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Functions are keyed by a screen's className(). A class that is also in replacing overwrites the
// first component instead of adding one.
struct FeatureNameTable {
  std::map<std::string, ComponentFunction> functions;
  std::set<std::string> replacing;
};

const FeatureNameTable& featureNameTable() {
  static std::once_flag once;
  static FeatureNameTable table;
  std::call_once(once, [] {
    table.functions["VKTopLevelCollectionViewController"] = [](const VKPlaybackIntent&, const platform::mediaui::ViewController&) {
      return std::string("radio_stack");
    };
    table.functions["VKStationGuideTableViewController"] = [](const VKPlaybackIntent& intent,
                                                              const platform::mediaui::ViewController&) {
      // The station's dynamic type decides: a live station gives "stations", another kind or none
      // gives the featured path.
      bool live = std::dynamic_pointer_cast<VKModelRadioLiveStation>(intent.station()) != nullptr;
      return std::string(live ? "stations" : "stations/featured_stations");
    };
    table.functions["VKStationsCollectionViewController"] = [](const VKPlaybackIntent&,
                                                               const platform::mediaui::ViewController& screen) {
      const auto* grid = dynamic_cast<const VKStationsCollectionViewController*>(&screen);
      std::string name = grid && grid->genre() ? grid->genre()->name() : std::string();
      return "stations/genres/" + lowercase(name);
    };
    table.replacing = {"VKTopLevelCollectionViewController", "VKStationGuideTableViewController",
                       "VKStationsCollectionViewController"};
  });
  return table;
}

}  // namespace

// Walks the whole navigation stack in order, skipping screens outside the table. With the
// top-level, guide and genre "Jazz" screens stacked, the single component goes from "radio_stack"
// through the guide's path to "stations/genres/jazz", giving "radio/stations/genres/jazz". If no
// screen contributes, the name is just "radio".
void VKPlaybackIntent::configurePlayActivityInfoWithViewController(const platform::mediaui::ViewController& viewController) {
  const auto& table = featureNameTable();
  auto nav = viewController.navigationController();
  // No stack means no path, so a name from an earlier call is dropped rather than left stale.
  if (!nav) {
    featureName_.clear();
    return;
  }
  std::vector<std::string> components;
  for (const auto& screen : nav->viewControllers()) {
    auto it = table.functions.find(screen->className());
    if (it == table.functions.end()) continue;
    std::string component = it->second(*this, *screen);
    if (component.empty()) continue;
    // The first component is appended even for a replacing class, as there is no element 0 to
    // overwrite yet.
    if (table.replacing.count(screen->className()) && !components.empty()) {
      components[0] = component;
    } else {
      components.push_back(component);
    }
  }
  std::string name = "radio";
  for (const auto& c : components) name += "/" + c;
  featureName_ = name;
}

// Compares station identifiers only, so differing feature names do not matter and two intents
// without stations are equal. A null or differently typed other fails the cast and gives false.
bool VKPlaybackIntent::isEqual(const platform::mediaplayer::PlaybackIntent* other) const {
  if (other == this) return true;
  const auto* o = dynamic_cast<const VKPlaybackIntent*>(other);
  if (!o) return false;
  if (!station_ && !o->station_) return true;
  if (!station_ || !o->station_) return false;
  return station_->identifiers() == o->station_->identifiers();
}

VKNowPlayingViewController::VKNowPlayingViewController(NotificationCenterRef notificationCenter,
                                                       MetricsReporterRef metricsReporter)
    : NowPlayingViewControllerBase(sharedRadioNowPlayingController(), 0),
      _notificationCenter(std::move(notificationCenter)),
      _metricsReporter(std::move(metricsReporter)) {}

VKNowPlayingViewController::~VKNowPlayingViewController() {
  if (resetObserver_) _notificationCenter->removeObserver(resetObserver_);
}

std::shared_ptr<VKNowPlayingViewController>
VKNowPlayingViewController::initWithPlaybackIntent_preventingAutomaticPlayback_origin(
    NotificationCenterRef notificationCenter, MetricsReporterRef metricsReporter, PlaybackIntentRef intent,
    bool prevent, OriginRef origin) {
  // The constructor is private, so make_shared cannot call it. setUp must wait until the
  // shared_ptr owns the screen, because weak_from_this() is empty before then.
  auto screen = std::shared_ptr<VKNowPlayingViewController>(
      new VKNowPlayingViewController(std::move(notificationCenter), std::move(metricsReporter)));
  screen->setUp(std::move(intent), prevent, std::move(origin));
  return screen;
}

std::shared_ptr<VKNowPlayingViewController> VKNowPlayingViewController::initWithNowPlayingInfoFromOrigin(
    NotificationCenterRef notificationCenter, MetricsReporterRef metricsReporter, OriginRef origin) {
  // Passing the origin's own intent lets setUp find a match and skip the placeholder. With no
  // current intent both sides are null, which also counts as equal.
  auto current = sharedRadioNowPlayingController()->stateForOrigin(origin).currentPlaybackIntent;
  return initWithPlaybackIntent_preventingAutomaticPlayback_origin(
      std::move(notificationCenter), std::move(metricsReporter), current, false, std::move(origin));
}

void VKNowPlayingViewController::setUp(PlaybackIntentRef intent, bool prevent, OriginRef origin) {
  _playbackIntent = std::move(intent);
  _initialPlaceholderPlaybackStateIsPaused = prevent;
  _origin = std::move(origin);
  auto current = nowPlayingController()->stateForOrigin(_origin).currentPlaybackIntent;
  // The same pointer means the intent is already current. Otherwise isEqual decides, so a new
  // intent for the current station needs no placeholder either.
  if (_playbackIntent && _playbackIntent == current) {
    _shouldUseLoadingPlaceholderNowPlayingInfo = false;
  } else {
    bool equal = _playbackIntent ? _playbackIntent->isEqual(current.get()) : (current == nullptr);
    _shouldUseLoadingPlaceholderNowPlayingInfo = !equal;
  }
  const auto& center = _notificationCenter;
  if (resetObserver_) center->removeObserver(resetObserver_);
  title_ = _playbackIntent ? _playbackIntent->title() : std::string();
  setPlaceholderArtworkTemplateImageName("station-stack");
  setCurrentOrigin(_origin);
  // A strong pointer in the block would let the notification center keep the screen alive, and the
  // destructor that removes the observer would not run.
  std::weak_ptr<ViewController> weak = weak_from_this();
  resetObserver_ = center->addObserverForName_queue_usingBlock(
      platform::mediaplayer::kOriginDidResetPlaybackIntentNotification, platform::DispatchQueue::main(),
      [weak](const platform::Notification& n) {
        if (auto self = std::static_pointer_cast<VKNowPlayingViewController>(weak.lock())) {
          self->_handleOriginDidResetPlaybackIntentNotification(n);
        }
      });
}

void VKNowPlayingViewController::viewWillAppear(bool animated) {
  trackTitlesSecondLine = {"artist", "separator", "album"};
  _updatePlaceholderNowPlayingInfoIfNeeded();
}

void VKNowPlayingViewController::_updatePlaceholderNowPlayingInfoIfNeeded() {
  if (!_shouldUseLoadingPlaceholderNowPlayingInfo) return;
  auto placeholder = defaultLoadingPlaceholderState();
  // Paused is shown only when asked for and the origin is not already playing, so the placeholder
  // does not contradict running playback.
  if (_initialPlaceholderPlaybackStateIsPaused && !nowPlayingController()->stateForOrigin(_origin).isPlaying()) {
    placeholder.playbackState = kPlaybackStatePaused;
  }
  showPlaceholderNowPlayingState(placeholder);
  _shouldUseLoadingPlaceholderNowPlayingInfo = false;
}

void VKNowPlayingViewController::viewDidAppear(bool animated) {
  // Limits the record to the screen being added or presented, so reappearing from beneath another
  // screen is not a new browse.
  if (isMovingToParentViewController() || isBeingPresented()) {
    _metricsReporter->recordBrowseWithViewType_origin(7, _origin);
  }
}

void VKNowPlayingViewController::_handleOriginDidResetPlaybackIntentNotification(const platform::Notification& n) {
  const platform::Value* id = n.userInfo.get(platform::mediaplayer::kOriginIdentifierKey);
  if (!id || !_origin || id->asInt64().value_or(-1) != _origin->uniqueIdentifier()) return;
  auto nav = navigationController();
  // replaceTopViewController acts on whatever is on top, so a covered screen must not call it or
  // it would swap out the screen above.
  if (!nav || nav->topViewController().get() != this) return;
  nav->replaceTopViewController(initWithNowPlayingInfoFromOrigin(_notificationCenter, _metricsReporter, _origin),
                                false);
}
