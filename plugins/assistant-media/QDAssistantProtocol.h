#pragma once

// Identifier URLs: scheme (kind of object) "://" host (content origin) "/" identifier.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/data.h"
#include "plugins/assistant-media/QDAssistantURL.h"

namespace platform::medialibrary {
class MediaEntity;
}

// Exported from the plug-in as data symbols.
extern "C" {
extern const char* const QDAssistantProtocolEntityURLScheme;  // "x-tolpmedentity"
extern const char* const QDAssistantProtocolItemURLScheme;  // "x-tolpmeditem"
extern const char* const QDAssistantProtocolCollectionURLScheme;  // "x-tolpcollection"
extern const char* const QDAssistantProtocolMixoraMixURLScheme;  // "x-tolpmixoramix"
extern const char* const QDAssistantProtocolPlaylistURLScheme;  // "x-tolpplaylist"
extern const char* const QDAssistantProtocolAlbumURLScheme;  // "x-tolpcollection-album"
extern const char* const QDAssistantProtocolArtistURLScheme;  // "x-tolpcollection-artist"
extern const char* const QDAssistantProtocolGenreURLScheme;  // "x-tolpcollection-genre"
extern const char* const QDAssistantProtocolTitleURLScheme;  // "x-tolpcollection-title"
extern const char* const QDAssistantProtocolAudiobookURLScheme;  // "x-tolpcollection-audiobook"
extern const char* const QDAssistantProtocolPodcastURLScheme;  // "x-tolpcollection-podcast"
extern const char* const QDAssistantProtocolMusicShowURLScheme;  // "x-tolpcollection-musicshow"
extern const char* const QDAssistantProtocolRadioTrackURLScheme;  // "x-tolpradiotrack"
// Recognised on input only.
extern const char* const QDAssistantProtocolRadioStationURLScheme;  // "x-tolpradio"

extern const char* const QDAssistantProtocolLocalDeviceURLHost;  // "device"
extern const char* const QDAssistantProtocolUniversalURLHost;  // "pluvera"
extern const char* const QDAssistantProtocolZuvioStoreHost;  // "store"
}

// Content origins of an identifier's host.
enum QDAssistantContentOrigin : int64_t {
  QDAssistantContentOriginNone = 0,
  QDAssistantContentOriginDevice = 1,
  QDAssistantContentOriginUniversal = 2,
  QDAssistantContentOriginStore = 3,
};

// scheme = the entity's identifierURLScheme; host "device"; path "/<persistent ID>".
// Exported from the plug-in under their own names; they take and return C++ types, so
// their callers are built with the plug-in's compiler and standard library.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {
QDURL QDAssistantProtocolCreateLocalEntityIdentifier(
    const std::shared_ptr<const platform::medialibrary::MediaEntity>& entity);
std::optional<QDURL> QDAssistantProtocolCreateUniversalEntityIdentifier(
    const std::shared_ptr<const platform::medialibrary::MediaEntity>& entity);
QDURL QDAssistantProtocolCreateRadioTrackIdentifier(int64_t trackID);
QDURL QDAssistantProtocolCreateRadioStationIdentifier(int64_t stationID);

int64_t QDAssistantProtocolContentOriginFromEntityIdentifier(const QDURL& url);

std::string QDAssistantEncodeURLData(const platform::Data& data);
std::optional<platform::Data> QDAssistantDecodeURLData(const std::string& text);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

inline int64_t QDAssistantProtocolContentOriginFromEntityIdentifier(const std::optional<QDURL>& url) {
  return url ? QDAssistantProtocolContentOriginFromEntityIdentifier(*url) : QDAssistantContentOriginNone;
}

int64_t QDAssistantIdentifierNumber(const QDURL& url);
