/*
 * Builds host media objects from now-playing info, station identifiers and radio stations, and
 * compares the active store account with the on-disk database. Text is copied entry by entry and
 * an absent entry is skipped, so a sparse info dictionary still gives an item. The station
 * builders stack: one sets the identifier and the other adds the names to its result. The account
 * check waits for an asynchronous answer and so blocks its caller.
 */
#include "plugins/assistant-media/nowplaying.h"

#include "platform/medialibrary/medialibrary.h"
#include "platform/mediaremote/mediaremote.h"
#include "platform/store/store.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/QDAssistantProtocol.h"
#include "plugins/assistant-media/handoff.h"

using platform::Value;
using platform::assistanthost::HostObject;
namespace InfoKey = platform::mediaremote::InfoKey;
namespace MediaType = platform::mediaremote::MediaType;
namespace property = platform::assistanthost::Property;

namespace {

// The pointer refers into info and is valid only while that dictionary lives unchanged; null means
// the key is absent.
const Value* entry(const Value::Dictionary& info, const char* key) {
  auto it = info.find(Value(key));
  return it == info.end() ? nullptr : &it->second;
}

std::string textEntry(const Value::Dictionary& info, const char* key) {
  const Value* v = entry(info, key);
  return v && v->asString() ? *v->asString() : std::string();
}

void copyText(HostObject& object, const Value::Dictionary& info, const char* key, const char* name) {
  const Value* v = entry(info, key);
  if (v && v->asString()) object.setProperty(name, *v);
}

}  // namespace

HostObject QDAssistantCreateMediaItemFromNowPlayingInfo(const QDAssistantFacilities& facilities,
                                                        const Value::Dictionary& info) {
  const std::string mediaType = textEntry(info, InfoKey::kMediaType);
  const bool podcast = mediaType == MediaType::kPodcast;
  const bool audiobook = mediaType == MediaType::kAudiobook;
  // Song is the fallback: a media type other than podcast or audiobook, such as store radio, ends
  // up here.
  HostObject item = QDAssistantMakeMediaObject(podcast     ? platform::assistanthost::ClassName::kPodcast
                                               : audiobook ? platform::assistanthost::ClassName::kAudiobook
                                                           : platform::assistanthost::ClassName::kSong);
  if (!podcast && !audiobook) copyText(item, info, InfoKey::kGenre, property::kGenre);
  copyText(item, info, InfoKey::kArtist, property::kArtist);
  copyText(item, info, InfoKey::kAlbum, property::kAlbum);
  copyText(item, info, InfoKey::kTitle, property::kTitle);

  const Value* idValue = entry(info, InfoKey::kUniqueIdentifier);
  // An absent identifier, or one that does not read as an integer, counts as 0 and the code goes
  // on with it.
  const int64_t identifier = idValue ? idValue->asInt64().value_or(0) : 0;
  // Store radio tracks get their identifier straight from the number. Other items must first be
  // found in the library; without a library, a match or a URL, no identifier is set here.
  if (mediaType == MediaType::kStoreRadio) {
    QDAssistantSetIdentifier(item, QDAssistantProtocolCreateRadioTrackIdentifier(identifier));
  } else if (auto library = facilities.mediaLibrary) {
    if (auto libraryItem = library->itemWithPersistentID(static_cast<platform::medialibrary::PersistentID>(identifier))) {
      if (auto url = QDAssistantProtocolCreateUniversalEntityIdentifier(libraryItem)) QDAssistantSetIdentifier(item, *url);
    }
  }
  return item;
}

HostObject QDAssistantCreateMediaEntityForStationID(int64_t stationID) {
  HostObject station = QDAssistantMakeMediaObject(platform::assistanthost::ClassName::kRadioStation);
  QDAssistantSetIdentifier(station, QDAssistantProtocolCreateRadioStationIdentifier(stationID));
  return station;
}

HostObject QDAssistantCreateMediaEntityForRadioStation(const platform::radioservice::RadioStation& station) {
  HostObject entity = QDAssistantCreateMediaEntityForStationID(station.stationID);
  entity.setProperty(property::kTitle, Value(station.name));
  entity.setProperty(property::kSortTitle, Value(station.name));
  return entity;
}

HostObject QDAssistantCalendarFromDate(const platform::Date& date) { return QDAssistantMediaCalendar(date); }

bool QDAssistantSagaEnabledButNotPresent(const QDAssistantFacilities& facilities) {
  auto services = facilities.storeServices;
  // Both the callback and this function hold the handoff through a shared pointer, so it stays
  // alive whichever finishes first.
  auto handoff = QDAssistantHandoff<uint64_t>::create();
  services->getPropertiesForActiveAccount(
      platform::DispatchQueue::global(0), [handoff](std::optional<platform::store::AccountProperties> properties, platform::ErrorRef) {
        // Missing properties are offered as 0 instead of being skipped, since the wait below has
        // no time limit and would not end without an offer.
        handoff->offer(properties ? properties->dsid : 0);
      });
  const uint64_t dsid = handoff->wait(-1).value_or(0);
  // True only for a known account whose database is at revision 0: dsid 42 with revision 0 gives
  // true, while dsid 42 with revision 3, or dsid 0, gives false.
  return dsid != 0 && services->onDiskDatabaseRevision() == 0;
}
