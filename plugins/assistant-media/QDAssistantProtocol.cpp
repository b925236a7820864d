/*
 * Builds and reads the identifier URLs that name media objects: the scheme gives the kind of
 * object, the host its origin and the last path part its ID. The create functions write these URLs
 * from library entities or radio numbers. On the way back, the host is mapped to a content origin
 * and the path part is read as a number or as encoded bytes. Apart from one lookup table built on
 * first use, no state is kept.
 */
#include "plugins/assistant-media/QDAssistantProtocol.h"

#include <map>
#include <mutex>

#include "platform/medialibrary/medialibrary.h"
#include "platform/runtime/base64.h"
#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"

extern "C" {
// These get external linkage from the extern declarations in the header. A const at namespace
// scope would otherwise be private to this file, so the include must stay.
const char* const QDAssistantProtocolEntityURLScheme = "x-tolpmedentity";
const char* const QDAssistantProtocolItemURLScheme = "x-tolpmeditem";
const char* const QDAssistantProtocolCollectionURLScheme = "x-tolpcollection";
const char* const QDAssistantProtocolMixoraMixURLScheme = "x-tolpmixoramix";
const char* const QDAssistantProtocolPlaylistURLScheme = "x-tolpplaylist";
const char* const QDAssistantProtocolAlbumURLScheme = "x-tolpcollection-album";
const char* const QDAssistantProtocolArtistURLScheme = "x-tolpcollection-artist";
const char* const QDAssistantProtocolGenreURLScheme = "x-tolpcollection-genre";
const char* const QDAssistantProtocolTitleURLScheme = "x-tolpcollection-title";
const char* const QDAssistantProtocolAudiobookURLScheme = "x-tolpcollection-audiobook";
const char* const QDAssistantProtocolPodcastURLScheme = "x-tolpcollection-podcast";
const char* const QDAssistantProtocolMusicShowURLScheme = "x-tolpcollection-musicshow";
const char* const QDAssistantProtocolRadioTrackURLScheme = "x-tolpradiotrack";
const char* const QDAssistantProtocolRadioStationURLScheme = "x-tolpradio";
const char* const QDAssistantProtocolLocalDeviceURLHost = "device";
const char* const QDAssistantProtocolUniversalURLHost = "pluvera";
const char* const QDAssistantProtocolZuvioStoreHost = "store";
}

QDURL QDAssistantProtocolCreateLocalEntityIdentifier(
    const std::shared_ptr<const platform::medialibrary::MediaEntity>& entity) {
  const std::string scheme = identifierURLScheme(entity);
  // A null entity gives the path "/0". The ID is written as a signed 64-bit number, so one with
  // the top bit set comes out negative: 2^64 - 1 becomes "/-1".
  const int64_t pid = entity ? static_cast<int64_t>(entity->persistentID()) : 0;
  return QDURL::fromComponents(scheme, QDAssistantProtocolLocalDeviceURLHost,
                               "/" + std::to_string(pid));
}

std::optional<QDURL> QDAssistantProtocolCreateUniversalEntityIdentifier(
    const std::shared_ptr<const platform::medialibrary::MediaEntity>& entity) {
  // Nullopt covers both a null entity and one without a universal identifier, so callers must be
  // ready to have no URL.
  if (!entity) return std::nullopt;
  const auto universal = entity->universalIdentifier();
  if (!universal) return std::nullopt;
  return QDURL::fromComponents(identifierURLScheme(entity), QDAssistantProtocolUniversalURLHost,
                               "/" + QDAssistantEncodeURLData(universal->data()));
}

QDURL QDAssistantProtocolCreateRadioTrackIdentifier(int64_t trackID) {
  return QDURL::fromComponents(QDAssistantProtocolRadioTrackURLScheme,
                               QDAssistantProtocolLocalDeviceURLHost, "/" + std::to_string(trackID));
}

QDURL QDAssistantProtocolCreateRadioStationIdentifier(int64_t stationID) {
  return QDURL::fromComponents(QDAssistantProtocolRadioTrackURLScheme,
                               QDAssistantProtocolLocalDeviceURLHost, "/" + std::to_string(stationID));
}

int64_t QDAssistantProtocolContentOriginFromEntityIdentifier(const QDURL& url) {
  static std::once_flag once;
  static const std::map<std::string, int64_t, std::less<>>* table = nullptr;
  std::call_once(once, [] {
    // Built once under call_once and not deleted, so lookups stay valid even while static objects
    // are destroyed at exit.
    table = new std::map<std::string, int64_t, std::less<>>{
        {QDAssistantProtocolLocalDeviceURLHost, QDAssistantContentOriginDevice},
        {QDAssistantProtocolUniversalURLHost, QDAssistantContentOriginUniversal},
        {QDAssistantProtocolZuvioStoreHost, QDAssistantContentOriginStore},
    };
  });
  // A missing host and an unknown host both give None, which callers treat as an origin they
  // cannot use.
  if (!url.host()) return QDAssistantContentOriginNone;
  const auto it = table->find(*url.host());
  return it == table->end() ? QDAssistantContentOriginNone : it->second;
}

std::string QDAssistantEncodeURLData(const platform::Data& data) {
  // Base64 text can hold "/", "+" and "=", which have meanings of their own in a URL, so
  // percent-encoding comes second. Decoding has to undo the two steps in reverse order.
  return QDPercentEncodePath(platform::base64Encode(data), true);
}

std::optional<platform::Data> QDAssistantDecodeURLData(const std::string& text) {
  const auto unescaped = QDPercentDecode(text);
  if (!unescaped) return std::nullopt;
  return platform::base64Decode(*unescaped);
}

// Reads "/42" as 42. The queue commands take a result of 0 as "no usable ID".
int64_t QDAssistantIdentifierNumber(const QDURL& url) { return QDLongLongValue(url.lastPathComponent()); }
