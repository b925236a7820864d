#pragma once

#include <memory>
#include <optional>

namespace platform::medialibrary {

// The media player's playback defaults, in their preferences domain.
inline constexpr const char* kPlaybackDefaultsDomain = "com.orvix.mediaplayer";
inline constexpr const char* kPrivateListeningEnabledKey = "privateListeningEnabled";

class PlaybackDefaults {
 public:
  static std::shared_ptr<PlaybackDefaults> shared();

  // nullopt when never set.
  std::optional<bool> privateListeningEnabled() const;
  void setPrivateListeningEnabled(bool enabled);
};

}  // namespace platform::medialibrary
