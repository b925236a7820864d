/*
 * Reads and writes the private-listening flag straight through the shared preferences store and
 * keeps no copy here, so a read asks the store again.
 */
#include "platform/medialibrary/playback_defaults.h"

#include "platform/prefs/preferences.h"

namespace platform::medialibrary {

std::shared_ptr<PlaybackDefaults> PlaybackDefaults::shared() {
  static auto defaults = std::make_shared<PlaybackDefaults>();
  return defaults;
}

std::optional<bool> PlaybackDefaults::privateListeningEnabled() const {
  const auto value = PreferencesStore::shared()->copyValue(kPlaybackDefaultsDomain, kPrivateListeningEnabledKey);
  if (!value) return std::nullopt;
  return value->asBool();
}

void PlaybackDefaults::setPrivateListeningEnabled(bool enabled) {
  auto store = PreferencesStore::shared();
  store->setValue(kPlaybackDefaultsDomain, kPrivateListeningEnabledKey, Value(enabled));
  // Comes after setValue so that the new value is part of what is synchronized.
  store->synchronize(kPlaybackDefaultsDomain);
}

}  // namespace platform::medialibrary
