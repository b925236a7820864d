#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/mediaplayer/model.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"

namespace platform::mediaplayer {

// A media endpoint whose playback can be shown: this watch, the paired phone, or another.
class NowPlayingOrigin {
 public:
  NowPlayingOrigin(int32_t uniqueIdentifier, std::string displayName, bool local)
      : uniqueIdentifier_(uniqueIdentifier), displayName_(std::move(displayName)), local_(local) {}
  int32_t uniqueIdentifier() const { return uniqueIdentifier_; }
  const std::string& displayName() const { return displayName_; }
  bool isLocal() const { return local_; }
  std::string description() const;

 private:
  int32_t uniqueIdentifier_;
  std::string displayName_;
  bool local_;
};
using OriginRef = std::shared_ptr<const NowPlayingOrigin>;
bool sameOrigin(const OriginRef& a, const OriginRef& b);

// What the media playback core plays on the watch.
struct CorePlaybackIntent {
  std::string radioStationStringID;  // of the radio tracklist token
  int32_t tracklistSource = 0;
  std::string playActivityFeatureName;
};

// What the phone's system media app is asked to play.
struct SystemAppPlaybackQueue {
  int32_t type = 0;
  int32_t radioStationIDType = 0;
  std::string radioStationStringIdentifier;
};

// The wish to play something, turned into playback by the playback controllers.
class PlaybackIntent {
 public:
  virtual ~PlaybackIntent() = default;
  virtual std::string className() const { return "PlaybackIntent"; }
  virtual std::string description() const;
  virtual std::string title() const { return {}; }
  virtual CorePlaybackIntent coreIntent() const = 0;
  virtual void getCompanionPlaybackQueueRepresentationWithCompletionHandler(
      const std::function<void(std::optional<SystemAppPlaybackQueue>, ErrorRef)>& completion) const = 0;
  virtual bool isEqual(const PlaybackIntent* other) const { return other == this; }
};
using PlaybackIntentRef = std::shared_ptr<PlaybackIntent>;

struct NowPlayingState {
  bool hasNowPlayingInfo = false;
  double playbackRate = 0;
  std::optional<std::string> trackIdentifier;
  std::string title;
  PlaybackIntentRef currentPlaybackIntent;
  int32_t playbackState = 0;  // 1 playing, 2 paused; 0 unknown
  std::string nowPlayingApplicationBundleIdentifier;
  std::vector<int32_t> supportedCommands;
  double elapsedTime = 0;  // seconds into the item
  double timestamp = 0;    // when elapsedTime was taken
  bool isPlaying() const { return playbackRate > 0; }
};

// What changed at an origin, as the backend reports it.
enum OriginChange : uint32_t {
  kOriginChangeNowPlayingInfo = 1u << 0,
  kOriginChangeApplication = 1u << 1,
  kOriginChangePlaybackState = 1u << 2,
  kOriginChangeSupportedCommands = 1u << 3,
  kOriginChangeElapsedTime = 1u << 4,
  kOriginChangeTimestamp = 1u << 5,
  kOriginChangeAll = (1u << 6) - 1,
};

// The changes between two states of one origin.
uint32_t originChangesBetween(const NowPlayingState& before, const NowPlayingState& after);

class OriginObserver {
 public:
  virtual ~OriginObserver() = default;
  virtual void originObserver_didUpdateNowPlayingInfoForOrigin(const OriginRef& origin) {}
  virtual void originObserver_didUpdateNowPlayingApplicationBundleIdentifierForOrigin(const OriginRef& origin) {}
  virtual void originObserver_didUpdatePlaybackStateForOrigin(const OriginRef& origin) {}
  virtual void originObserver_didUpdateSupportedCommandsForOrigin(const OriginRef& origin) {}
  virtual void originObserver_didUpdateElapsedTimeForOrigin(const OriginRef& origin) {}
  virtual void originObserver_didUpdateTimestampForOrigin(const OriginRef& origin) {}
};

// Media-remote commands the now-playing controller can send.
inline constexpr int32_t kCommandPlay = 0;
inline constexpr int32_t kCommandPause = 1;
inline constexpr int32_t kCommandNextTrack = 4;

// User info: the origin's unique identifier under kOriginIdentifierKey.
inline constexpr const char* kOriginDidResetPlaybackIntentNotification =
    "NowPlayingOriginDidResetPlaybackIntentNotification";
inline constexpr const char* kOriginIdentifierKey = "originIdentifier";
inline constexpr const char* kPlayerWillReloadWithPlaybackContextNotification =
    "PlayerWillReloadWithPlaybackContextNotification";
inline constexpr const char* kPlaybackContextKey = "PlaybackContext";
inline constexpr const char* kAssistantReferenceIdentifierKey = "AssistantReferenceIdentifier";

// The media endpoints and their playback. The default backend knows only the local origin,
// never playing; a simulation scripts origins, states and the effect of playback requests.
class MediaBackend : public SlotAccessors<MediaBackend> {
 public:
  virtual ~MediaBackend() = default;
  virtual OriginRef localOrigin() = 0;
  virtual OriginRef companionOrigin() = 0;
  virtual OriginRef originWithUniqueIdentifier(int32_t identifier) = 0;
  virtual OriginRef activeNowPlayingOrigin() = 0;
  virtual NowPlayingState stateForOrigin(const OriginRef& origin) = 0;
  virtual void startPlayback(const PlaybackIntentRef& intent, const OriginRef& origin,
                             bool preventAutomaticPlayback) = 0;
  virtual void sendCommand(int32_t command, const OriginRef& origin) = 0;
  // Observers of every origin's changes (OriginChange bits); they are told on the main queue.
  virtual void setChangeHandler(std::function<void(const OriginRef&, uint32_t changes)> handler) = 0;

  // The backend in force: the installed simulation, else the default.
  // Installs a backend (nullptr: the default again); returns the one it replaces.
  static Slot<MediaBackend>& slot();
};

// Shows the playback of origins; observers are held weakly and told on the main queue.
class NowPlayingController : public std::enable_shared_from_this<NowPlayingController> {
 public:
  static std::shared_ptr<NowPlayingController> create(int32_t options);
  int32_t options() const { return options_; }

  void beginObservingOrigins();
  void endObservingOrigins();
  bool isObservingOrigins() const { return observing_; }

  NowPlayingState stateForOrigin(const OriginRef& origin) const;
  OriginRef activeNowPlayingOrigin() const;
  OriginRef localOrigin() const;
  OriginRef companionOrigin() const;
  std::string nowPlayingTitle(const OriginRef& origin) const { return stateForOrigin(origin).title; }

  void registerObserver(const std::shared_ptr<OriginObserver>& observer);
  void unregisterObserver(const OriginObserver* observer);
  void sendCommand_toOrigin(int32_t command, const OriginRef& origin);

  // Called by the backend (on the main queue) when an origin changed; each observer hears
  // of each change, in the order of the OriginChange bits.
  void originDidChange(const OriginRef& origin, uint32_t changes = kOriginChangeAll);

 private:
  explicit NowPlayingController(int32_t options) : options_(options) {}
  int32_t options_;
  bool observing_ = false;
  std::vector<std::weak_ptr<OriginObserver>> observers_;
};
using NowPlayingControllerRef = std::shared_ptr<NowPlayingController>;

// The media player's playback controller: plays intents on origins and answers media-remote
// commands once prepared.
class PlaybackController {
 public:
  static PlaybackController& shared();
  void setRadioSupportEnabled(bool on) { radioSupport_ = on; }
  bool radioSupportEnabled() const { return radioSupport_; }
  void setNowPlayingController(NowPlayingControllerRef controller) { nowPlaying_ = std::move(controller); }
  const NowPlayingControllerRef& nowPlayingController() const { return nowPlaying_; }
  void prepareToHandleMediaRemoteCommands() { handlesCommands_ = true; }
  bool handlesMediaRemoteCommands() const { return handlesCommands_; }
  void setupPlaybackEngine() { engineReady_ = true; }
  bool playbackEngineReady() const { return engineReady_; }

  void playIntent_onOrigin(const PlaybackIntentRef& intent, const OriginRef& origin,
                           bool preventAutomaticPlayback);

 private:
  bool radioSupport_ = false;
  bool handlesCommands_ = false;
  bool engineReady_ = false;
  NowPlayingControllerRef nowPlaying_;
};

}  // namespace platform::mediaplayer
