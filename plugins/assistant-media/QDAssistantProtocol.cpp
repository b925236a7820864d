#include "plugins/assistant-media/QDAssistantProtocol.h"

#include <map>
#include <mutex>

#include "platform/medialibrary/medialibrary.h"
#include "plugins/assistant-media/base64.h"
#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"

QDURL QDAssistantProtocolCreateLocalEntityIdentifier(
    const std::shared_ptr<const platform::medialibrary::MediaEntity>& entity) {
  const std::string scheme = identifierURLScheme(entity);
  const int64_t pid = entity ? static_cast<int64_t>(entity->persistentID()) : 0;
  return QDURL::fromComponents(scheme, QDAssistantProtocolLocalDeviceURLHost,
                               "/" + std::to_string(pid));
}

std::optional<QDURL> QDAssistantProtocolCreateUniversalEntityIdentifier(
    const std::shared_ptr<const platform::medialibrary::MediaEntity>& entity) {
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
    table = new std::map<std::string, int64_t, std::less<>>{
        {QDAssistantProtocolLocalDeviceURLHost, QDAssistantContentOriginDevice},
        {QDAssistantProtocolUniversalURLHost, QDAssistantContentOriginUniversal},
        {QDAssistantProtocolZuvioStoreHost, QDAssistantContentOriginStore},
    };
  });
  if (!url.host()) return QDAssistantContentOriginNone;
  const auto it = table->find(*url.host());
  return it == table->end() ? QDAssistantContentOriginNone : it->second;
}

int64_t QDAssistantProtocolContentOriginFromEntityIdentifier(const std::optional<QDURL>& url) {
  return url ? QDAssistantProtocolContentOriginFromEntityIdentifier(*url) : QDAssistantContentOriginNone;
}

std::string QDAssistantEncodeURLData(const platform::Data& data) {
  return QDPercentEncodePath(QDAssistantBase64Encode(data), true);
}

std::optional<platform::Data> QDAssistantDecodeURLData(const std::string& text) {
  const auto unescaped = QDPercentDecode(text);
  if (!unescaped) return std::nullopt;
  return QDAssistantBase64Decode(*unescaped);
}

int64_t QDAssistantIdentifierNumber(const QDURL& url) { return QDLongLongValue(url.lastPathComponent()); }
