/*
 * Plays the part of the media system for tests: it keeps a state per origin, records play requests
 * and commands, and turns them into state changes. A request is recorded at once and applied later
 * by a block on the main queue; setState then compares old and new state and posts the handler
 * call as a second block, so observers hear of a start only after both have run. One mutex guards
 * the tables, and the outer class locks it too when it scripts or reads them.
 */
#include "platform/mediaplayer/sim/simulated_media_player.h"

#include <mutex>

namespace platform::mediaplayer::sim {

class SimulatedMediaPlayer::Backend : public MediaBackend,
                                     public std::enable_shared_from_this<SimulatedMediaPlayer::Backend> {
 public:
  Backend() {
    local_ = std::make_shared<NowPlayingOrigin>(1, "Watch", true);
    companion_ = std::make_shared<NowPlayingOrigin>(2, "Callix", false);
    origins_[1] = local_;
    origins_[2] = companion_;
    active_ = local_;
  }
  OriginRef localOrigin() override { return local_; }
  OriginRef companionOrigin() override { return companion_; }
  OriginRef originWithUniqueIdentifier(int32_t identifier) override {
    std::lock_guard lock(mutex_);
    auto it = origins_.find(identifier);
    return it == origins_.end() ? nullptr : it->second;
  }
  OriginRef activeNowPlayingOrigin() override {
    std::lock_guard lock(mutex_);
    return active_;
  }
  NowPlayingState stateForOrigin(const OriginRef& origin) override {
    std::lock_guard lock(mutex_);
    // Needs a real origin, since its identifier is read unchecked; NowPlayingController answers
    // null origins itself. An origin with no recorded state gets a blank one, and the lookup adds
    // no entry.
    auto it = states_.find(origin->uniqueIdentifier());
    return it == states_.end() ? NowPlayingState{} : it->second;
  }
  void startPlayback(const PlaybackIntentRef& intent, const OriginRef& origin, bool prevent) override {
    bool plays;
    {
      std::lock_guard lock(mutex_);
      // Recorded before anything is decided, so playbacks() also lists requests that were
      // prevented, had no origin, or came while playsWhenAsked_ was off.
      playbacks_.push_back({intent, origin, prevent});
      plays = playsWhenAsked_ && !prevent;
    }
    if (!plays || !origin) return;
    NowPlayingState state;
    state.hasNowPlayingInfo = true;
    state.playbackRate = 1;
    state.trackIdentifier = "track-" + std::to_string(++trackCounter_);
    state.title = intent ? intent->title() : std::string();
    state.currentPlaybackIntent = intent;
    // The block owns a reference to the backend, so it can still run after the player object that
    // posted it is gone.
    DispatchQueue::main()->async([self = shared_from_this(), origin, state] { self->setState(origin, state); });
  }
  void sendCommand(int32_t command, const OriginRef& origin) override {
    bool plays;
    {
      std::lock_guard lock(mutex_);
      // A command without an origin is recorded with identifier 0 and has no further effect.
      commands_.push_back({command, origin ? origin->uniqueIdentifier() : 0});
      plays = playsWhenAsked_;
    }
    if (command != kCommandNextTrack || !plays || !origin) return;
    DispatchQueue::main()->async([self = shared_from_this(), origin] { self->advanceTrack(origin); });
  }
  void advanceTrack(const OriginRef& origin) {
    {
      // Read before the lock below is taken, because stateForOrigin locks the same mutex and a
      // std::mutex must not be locked twice by one thread. setState is called outside the lock for
      // the same reason.
      NowPlayingState state = stateForOrigin(origin);
      state.hasNowPlayingInfo = true;
      state.playbackRate = 1;
      std::optional<std::string> next;
      {
        std::lock_guard lock(mutex_);
        next = nextTrack_;
      }
      // Starts and skips share the counter: a first start gives "track-1" and the next skip
      // "track-2". A scripted identifier equal to the current one on an origin already playing
      // leaves the state unchanged, so nothing is reported.
      state.trackIdentifier = next ? *next : "track-" + std::to_string(++trackCounter_);
      setState(origin, state);
    }
  }
  void setChangeHandler(std::function<void(const OriginRef&, uint32_t)> handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // Reports what differs from the state before; a state set again unchanged reports
  // nothing.
  void setState(const OriginRef& origin, NowPlayingState state) {
    std::function<void(const OriginRef&, uint32_t)> handler;
    uint32_t changes;
    {
      std::lock_guard lock(mutex_);
      // An origin seen for the first time is compared with the blank state that operator[]
      // creates. The comparison has to come before the move, which overwrites the old state.
      auto& current = states_[origin->uniqueIdentifier()];
      changes = originChangesBetween(current, state);
      current = std::move(state);
      handler = handler_;
    }
    // Posted with a copy of the handler and outside the lock, so the handler may query this
    // backend without deadlock.
    if (handler && changes) DispatchQueue::main()->async([handler, origin, changes] { handler(origin, changes); });
  }

  std::mutex mutex_;
  OriginRef local_, companion_, active_;
  std::map<int32_t, OriginRef> origins_;
  std::map<int32_t, NowPlayingState> states_;
  std::vector<Playback> playbacks_;
  std::vector<Command> commands_;
  std::function<void(const OriginRef&, uint32_t)> handler_;
  bool playsWhenAsked_ = true;
  std::optional<std::string> nextTrack_;
  int trackCounter_ = 0;
};

SimulatedMediaPlayer::SimulatedMediaPlayer() : backend_(std::make_shared<Backend>()) {}

OriginRef SimulatedMediaPlayer::local() const { return backend_->local_; }
OriginRef SimulatedMediaPlayer::companion() const { return backend_->companion_; }

OriginRef SimulatedMediaPlayer::addOrigin(int32_t identifier, std::string name) {
  auto origin = std::make_shared<NowPlayingOrigin>(identifier, std::move(name), false);
  std::lock_guard lock(backend_->mutex_);
  // Reusing an identifier replaces the origin object but keeps the recorded state, because states_
  // is keyed by the number alone.
  backend_->origins_[identifier] = origin;
  return origin;
}

void SimulatedMediaPlayer::setActiveOrigin(const OriginRef& origin) {
  std::lock_guard lock(backend_->mutex_);
  backend_->active_ = origin;
}

void SimulatedMediaPlayer::setState(const OriginRef& origin, NowPlayingState state) {
  backend_->setState(origin, std::move(state));
}

void SimulatedMediaPlayer::setPlaysWhenAsked(bool on) {
  std::lock_guard lock(backend_->mutex_);
  backend_->playsWhenAsked_ = on;
}

void SimulatedMediaPlayer::setNextTrackIdentifier(std::optional<std::string> identifier) {
  std::lock_guard lock(backend_->mutex_);
  // The identifier stays in force for later skips until it is set again; nullopt returns to fresh
  // ones.
  backend_->nextTrack_ = std::move(identifier);
}

std::vector<SimulatedMediaPlayer::Playback> SimulatedMediaPlayer::playbacks() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->playbacks_;
}

std::vector<SimulatedMediaPlayer::Command> SimulatedMediaPlayer::commands() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->commands_;
}

}  // namespace platform::mediaplayer::sim
