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

inline constexpr const char* QDAssistantProtocolEntityURLScheme = "x-tolpmedentity";
inline constexpr const char* QDAssistantProtocolItemURLScheme = "x-tolpmeditem";
inline constexpr const char* QDAssistantProtocolCollectionURLScheme = "x-tolpcollection";
inline constexpr const char* QDAssistantProtocolMixoraMixURLScheme = "x-tolpmixoramix";
inline constexpr const char* QDAssistantProtocolPlaylistURLScheme = "x-tolpplaylist";
inline constexpr const char* QDAssistantProtocolAlbumURLScheme = "x-tolpcollection-album";
inline constexpr const char* QDAssistantProtocolArtistURLScheme = "x-tolpcollection-artist";
inline constexpr const char* QDAssistantProtocolGenreURLScheme = "x-tolpcollection-genre";
inline constexpr const char* QDAssistantProtocolTitleURLScheme = "x-tolpcollection-title";
inline constexpr const char* QDAssistantProtocolAudiobookURLScheme = "x-tolpcollection-audiobook";
inline constexpr const char* QDAssistantProtocolPodcastURLScheme = "x-tolpcollection-podcast";
inline constexpr const char* QDAssistantProtocolMusicShowURLScheme = "x-tolpcollection-musicshow";
inline constexpr const char* QDAssistantProtocolRadioTrackURLScheme = "x-tolpradiotrack";
// Recognised on input only.
inline constexpr const char* QDAssistantProtocolRadioStationURLScheme = "x-tolpradio";

inline constexpr const char* QDAssistantProtocolLocalDeviceURLHost = "device";
inline constexpr const char* QDAssistantProtocolUniversalURLHost = "pluvera";
inline constexpr const char* QDAssistantProtocolZuvioStoreHost = "store";

// Content origins of an identifier's host.
enum QDAssistantContentOrigin : int64_t {
  QDAssistantContentOriginNone = 0,
  QDAssistantContentOriginDevice = 1,
  QDAssistantContentOriginUniversal = 2,
  QDAssistantContentOriginStore = 3,
};

// scheme = the entity's identifierURLScheme; host "device"; path "/<persistent ID>".
QDURL QDAssistantProtocolCreateLocalEntityIdentifier(
    const std::shared_ptr<const platform::medialibrary::MediaEntity>& entity);
// host "pluvera"; path "/" + the coded universal identifier of the entity. nullopt when
// the entity has no universal identifier.
std::optional<QDURL> QDAssistantProtocolCreateUniversalEntityIdentifier(
    const std::shared_ptr<const platform::medialibrary::MediaEntity>& entity);
QDURL QDAssistantProtocolCreateRadioTrackIdentifier(int64_t trackID);
// Radio stations built here carry the radio-track scheme, as the assistant expects.
QDURL QDAssistantProtocolCreateRadioStationIdentifier(int64_t stationID);

int64_t QDAssistantProtocolContentOriginFromEntityIdentifier(const QDURL& url);
int64_t QDAssistantProtocolContentOriginFromEntityIdentifier(const std::optional<QDURL>& url);

// Base64, then "/" (and anything a path cannot hold) percent-escaped: one path component.
std::string QDAssistantEncodeURLData(const platform::Data& data);
// One percent-decoding, then strict base64.
std::optional<platform::Data> QDAssistantDecodeURLData(const std::string& text);

// The identifier of a last path component, read as a signed 64-bit decimal.
int64_t QDAssistantIdentifierNumber(const QDURL& url);
