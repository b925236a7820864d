#pragma once

// Host values the library, store, search and queue commands use beyond those of the host
// layer (platform/assistanthost). Error-code values are ours, roles are the host's.

#include <cstdint>

namespace QDAssistantHostErrorCode {
inline constexpr int64_t kCloudLibraryStillLoading = 1101;
inline constexpr int64_t kEmptyLibrary = 1102;
inline constexpr int64_t kItemNotInStore = 1103;
inline constexpr int64_t kRadioUnsupported = 1104;
inline constexpr int64_t kRemoteCommandStoppedPrimaryPlayback = 1105;
inline constexpr int64_t kRemoteCommandStoppedSilentPrimaryPlayback = 1106;
inline constexpr int64_t kUpNextNotSupportedForCurrentQueue = 1107;
}  // namespace QDAssistantHostErrorCode

namespace QDAssistantHostClass {
inline constexpr const char* kSearchCompleted = "SearchCompleted";
inline constexpr const char* kResults = "results";
}  // namespace QDAssistantHostClass

// The assistant's search types and the ordering property of a playlist's creation date.
namespace QDAssistantSearchType {
inline constexpr const char* kSong = "Song";
inline constexpr const char* kPlaylist = "Playlist";
inline constexpr const char* kMixoraMix = "MixoraMix";
inline constexpr const char* kAudiobook = "Audiobook";
inline constexpr const char* kRadioStation = "RadioStation";
}  // namespace QDAssistantSearchType
inline constexpr int64_t QDAssistantSearchOrderingDateCreated = 6;
