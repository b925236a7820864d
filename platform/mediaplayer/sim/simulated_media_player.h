#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mediaplayer/playback.h"

namespace platform::mediaplayer::sim {

// Scripted origins and playback for tests; installed while it lives. It starts with the
// local origin (1, "Watch") and the companion origin (2, "Callix"), neither playing, the
// local one active. Changes reach the controllers on the main queue, never inside a call.
class SimulatedMediaPlayer {
 public:
  struct Playback {
    PlaybackIntentRef intent;
    OriginRef origin;
    bool preventAutomaticPlayback = false;
  };
  struct Command {
    int32_t command = 0;
    int32_t originIdentifier = 0;
  };

  SimulatedMediaPlayer();

  OriginRef local() const;
  OriginRef companion() const;
  OriginRef addOrigin(int32_t identifier, std::string name);
  void setActiveOrigin(const OriginRef& origin);
  void setState(const OriginRef& origin, NowPlayingState state);
  // When on (the default), a started playback plays at once with a new track, and a
  // next-track command moves to a new track.
  void setPlaysWhenAsked(bool on);
  // The track a next-track command moves to; by default a fresh identifier each time.
  void setNextTrackIdentifier(std::optional<std::string> identifier);

  std::vector<Playback> playbacks() const;
  std::vector<Command> commands() const;

  class Backend;

 private:
  platform::InstalledBackend<MediaBackend, Backend> backend_;
};

}  // namespace platform::mediaplayer::sim
