/*
 * Routes now-playing queries, commands and play requests to whichever MediaBackend is in force,
 * and carries change reports back to observers. The backend is looked up on each call rather than
 * stored, so one installed later answers the next query or command. Change reports differ: the
 * handler goes to the backend in force when beginObservingOrigins runs, so a simulation has to be
 * installed before that call. A report arrives as a bit mask, which originChangesBetween can
 * compute from two states and originDidChange turns into observer callbacks.
 */
#include "platform/mediaplayer/playback.h"

#include <algorithm>

#include "platform/runtime/format.h"

namespace platform::mediaplayer {

std::string NowPlayingOrigin::description() const {
  return platform::format("<Origin %d \"%s\"%s>", uniqueIdentifier_, displayName_, local_ ? " local" : "");
}

// Two separate objects with the same unique identifier count as one origin, even if their names
// differ. Two nulls are equal and a null never equals a real origin; the early return also keeps
// the identifiers from being read through null.
bool sameOrigin(const OriginRef& a, const OriginRef& b) {
  if (!a || !b) return a == b;
  return a->uniqueIdentifier() == b->uniqueIdentifier();
}

std::string PlaybackIntent::description() const {
  return platform::format("<%s:%p>", className(), this);
}

namespace {

class DefaultBackend : public MediaBackend {
 public:
  OriginRef localOrigin() override { return local_; }
  OriginRef companionOrigin() override { return nullptr; }
  OriginRef originWithUniqueIdentifier(int32_t identifier) override {
    return identifier == local_->uniqueIdentifier() ? local_ : nullptr;
  }
  OriginRef activeNowPlayingOrigin() override { return local_; }
  NowPlayingState stateForOrigin(const OriginRef&) override { return {}; }
  void startPlayback(const PlaybackIntentRef&, const OriginRef&, bool) override {}
  void sendCommand(int32_t, const OriginRef&) override {}
  void setChangeHandler(std::function<void(const OriginRef&, uint32_t)>) override {}

 private:
  OriginRef local_ = std::make_shared<NowPlayingOrigin>(1, "Watch", true);
};

}  // namespace

Slot<MediaBackend>& MediaBackend::slot() {
  static Slot<MediaBackend> slot("MediaBackend", [] { return std::make_shared<DefaultBackend>(); });
  return slot;
}

std::shared_ptr<NowPlayingController> NowPlayingController::create(int32_t options) {
  return std::shared_ptr<NowPlayingController>(new NowPlayingController(options));
}

void NowPlayingController::beginObservingOrigins() {
  observing_ = true;
  // The handler holds a weak reference, so the backend does not keep the controller alive, and a
  // report that comes after the controller is gone is dropped. weak_from_this works here because
  // create hands the controller out in a shared_ptr.
  std::weak_ptr<NowPlayingController> weak = weak_from_this();
  MediaBackend::shared()->setChangeHandler([weak](const OriginRef& origin, uint32_t changes) {
    if (auto self = weak.lock()) self->originDidChange(origin, changes);
  });
}

void NowPlayingController::endObservingOrigins() { observing_ = false; }

NowPlayingState NowPlayingController::stateForOrigin(const OriginRef& origin) const {
  return origin ? MediaBackend::shared()->stateForOrigin(origin) : NowPlayingState{};
}
OriginRef NowPlayingController::activeNowPlayingOrigin() const { return MediaBackend::shared()->activeNowPlayingOrigin(); }
OriginRef NowPlayingController::localOrigin() const { return MediaBackend::shared()->localOrigin(); }
OriginRef NowPlayingController::companionOrigin() const { return MediaBackend::shared()->companionOrigin(); }

void NowPlayingController::registerObserver(const std::shared_ptr<OriginObserver>& observer) {
  if (!observer) return;
  // Registering an observer twice leaves one entry, so it still hears each change once.
  for (auto& w : observers_) {
    if (w.lock() == observer) return;
  }
  observers_.push_back(observer);
}

void NowPlayingController::unregisterObserver(const OriginObserver* observer) {
  // Entries whose observer has died go in the same pass; this is the one place where the list
  // shrinks.
  std::erase_if(observers_, [&](const std::weak_ptr<OriginObserver>& w) {
    auto s = w.lock();
    return !s || s.get() == observer;
  });
}

void NowPlayingController::sendCommand_toOrigin(int32_t command, const OriginRef& origin) {
  MediaBackend::shared()->sendCommand(command, origin);
}

// Going from a blank state to a playing track gives 1 | 4 = 5, because both the info fields and
// the rate differ; a skip that alters nothing but the track identifier gives 1. Times and rates
// are compared exactly, and intents by pointer, not through isEqual.
uint32_t originChangesBetween(const NowPlayingState& before, const NowPlayingState& after) {
  uint32_t changes = 0;
  if (before.hasNowPlayingInfo != after.hasNowPlayingInfo || before.trackIdentifier != after.trackIdentifier ||
      before.title != after.title || before.currentPlaybackIntent != after.currentPlaybackIntent) {
    changes |= kOriginChangeNowPlayingInfo;
  }
  if (before.nowPlayingApplicationBundleIdentifier != after.nowPlayingApplicationBundleIdentifier) {
    changes |= kOriginChangeApplication;
  }
  if (before.playbackState != after.playbackState || before.playbackRate != after.playbackRate) {
    changes |= kOriginChangePlaybackState;
  }
  if (before.supportedCommands != after.supportedCommands) changes |= kOriginChangeSupportedCommands;
  if (before.elapsedTime != after.elapsedTime) changes |= kOriginChangeElapsedTime;
  if (before.timestamp != after.timestamp) changes |= kOriginChangeTimestamp;
  return changes;
}

void NowPlayingController::originDidChange(const OriginRef& origin, uint32_t changes) {
  using Callback = void (OriginObserver::*)(const OriginRef&);
  static constexpr std::pair<uint32_t, Callback> kCallbacks[] = {
      {kOriginChangeNowPlayingInfo, &OriginObserver::originObserver_didUpdateNowPlayingInfoForOrigin},
      {kOriginChangeApplication, &OriginObserver::originObserver_didUpdateNowPlayingApplicationBundleIdentifierForOrigin},
      {kOriginChangePlaybackState, &OriginObserver::originObserver_didUpdatePlaybackStateForOrigin},
      {kOriginChangeSupportedCommands, &OriginObserver::originObserver_didUpdateSupportedCommandsForOrigin},
      {kOriginChangeElapsedTime, &OriginObserver::originObserver_didUpdateElapsedTimeForOrigin},
      {kOriginChangeTimestamp, &OriginObserver::originObserver_didUpdateTimestampForOrigin},
  };
  // The loop runs over a copy because a callback may register or unregister observers, which would
  // invalidate iterators into observers_. An observer removed during the round is still called in
  // it while it is alive.
  auto observers = observers_;
  for (auto& w : observers) {
    auto o = w.lock();
    if (!o) continue;
    for (const auto& [bit, callback] : kCallbacks) {
      if (changes & bit) ((*o).*callback)(origin);
    }
  }
}

// Allocated once and never deleted, so it stays usable while other static objects are being
// destroyed at exit.
PlaybackController& PlaybackController::shared() {
  static PlaybackController* controller = new PlaybackController();
  return *controller;
}

void PlaybackController::playIntent_onOrigin(const PlaybackIntentRef& intent, const OriginRef& origin,
                                             bool preventAutomaticPlayback) {
  MediaBackend::shared()->startPlayback(intent, origin, preventAutomaticPlayback);
}

}  // namespace platform::mediaplayer
