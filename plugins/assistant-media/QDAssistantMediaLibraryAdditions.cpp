/*
 * Converts media library entities into assistant host objects and resolves such objects back into
 * library items, collections and queries. Outbound, an entity is treated as an item or a
 * collection; a collection's type is worked out from its query's predicates and its representative
 * item, and that type picks the object class and the URL scheme. Inbound, the identifier URL
 * drives everything: its origin picks the lookup and its scheme picks the grouping, with the items
 * embedded in a collection as a fallback for device identifiers. The only shared state is a few
 * constant tables built on first use.
 */
#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"

#include <cmath>
#include <limits>
#include <map>

#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/host.h"

namespace ml = platform::medialibrary;
using platform::Value;
namespace prop = QDAssistantMediaProperty;

namespace {

constexpr const char* kModuleName = "QDAssistantMediaLibraryAdditions";

// Tested as a mask, so either bit is enough: 0x002 or 0x400 alone already marks an item as a
// podcast.
constexpr uint64_t kPodcastBits = ml::MediaType::kPodcast | ml::MediaType::kVideoPodcast;  // 0x402
constexpr uint64_t kPlayableKindBits = 0x1F0F;  // every audio and video kind but radio

// Leaves the property out when the library has no value, so the assistant sees it as absent and
// not as null. The value is passed on as it is, without conversion to text.
void copyText(QDHostObject& object, const char* name, const ml::MediaEntity& entity, const char* property) {
  const Value v = entity.valueForProperty(property);
  if (!v.isNull()) object.setProperty(name, v);
}

// The calendar is built with a placeholder date to get its time zone, so the date must then be
// replaced or removed. Without the removal, an item with no date would report the placeholder as a
// real one.
Value calendarValue(const Value& date) {
  QDHostObject calendar = QDAssistantMediaCalendar(platform::Date());
  if (date.isDate()) calendar.setProperty(platform::assistanthost::Property::kDate, date);
  else calendar.removeProperty(platform::assistanthost::Property::kDate);
  return Value(calendar.dictionary());
}

// Saturates because casting a double outside the int32_t range is undefined behaviour. The
// fraction is cut off: 1.2345 s becomes 1234. 3,000,000 s would be 3,000,000,000 ms and yields
// 2,147,483,647. Infinities end at the limits, and NaN, which fails every comparison, is caught
// first.
int32_t millisecondsFromSeconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (ms <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(ms);
}

// A local identifier is set on request. A universal one is set on request, or for any other type
// value when universalByDefault is true, and only if the entity has one. The object can therefore
// leave here without an identifier.
void setIdentifier(QDHostObject& object, const ml::MediaEntityRef& entity, int64_t identifierType,
                   bool universalByDefault) {
  if (identifierType == QDAssistantIdentifierTypeLocal) {
    QDAssistantSetIdentifier(object, QDAssistantProtocolCreateLocalEntityIdentifier(entity));
  } else if (identifierType == QDAssistantIdentifierTypeUniversal || universalByDefault) {
    if (auto url = QDAssistantProtocolCreateUniversalEntityIdentifier(entity)) QDAssistantSetIdentifier(object, *url);
  }
}

// Read in both directions, so the values must stay as unique as the keys. The map is allocated
// once and never freed, which keeps it usable while other static objects are being destroyed.
const std::map<std::string, std::string>& searchPropertyTable() {
  static const auto* table = new std::map<std::string, std::string>{
      {ml::property::kAlbumTitle, QDAssistantSearchProperty::kAlbum},
      {ml::property::kArtist, QDAssistantSearchProperty::kArtist},
      {ml::property::kGenre, QDAssistantSearchProperty::kGenre},
      {ml::property::kComposer, QDAssistantSearchProperty::kComposer},
      {ml::property::kTitle, QDAssistantSearchProperty::kTitle},
  };
  return *table;
}

// A filter on one of these properties tells that the collection stands for a single album, artist
// or genre.
const std::map<std::string, int64_t>& groupingPredicateTable() {
  static const auto* table = new std::map<std::string, int64_t>{
      {ml::property::kAlbumPersistentID, ml::Grouping::kAlbum},
      {ml::property::kArtistPersistentID, ml::Grouping::kArtist},
      {ml::property::kGenrePersistentID, ml::Grouping::kGenre},
  };
  return *table;
}

std::optional<ml::UniversalIdentifier> universalIdentifierFromURL(const QDURL& url) {
  const auto data = QDAssistantDecodeURLData(url.lastPathComponent());
  if (!data) return std::nullopt;
  return ml::UniversalIdentifier::fromData(*data);
}

// Resolves each embedded item by its own identifier and drops those that are not found, are
// restricted, or are unplayable when only playable ones are wanted. With nothing left it returns
// null, not an empty query, so a caller can tell that the fallback failed.
ml::MediaQueryRef queryFromAssistantItems(const QDAssistantFacilities& facilities, const QDHostObject& collection,
                                          bool onlyPlayableItems) {
  std::vector<ml::MediaItemRef> items;
  for (const auto& assistantItem : QDAssistantItemsOf(collection)) {
    auto item = QDMediaItemRepresentation(facilities, assistantItem);
    if (!item) {
      QDAssistantLog()->logDefault("Warning, could not find local item for %{public}@", assistantItem);
      continue;
    }
    if (item->boolValue(ml::property::kIsRestricted)) continue;
    if (onlyPlayableItems && !item->boolValue(ml::property::kIsPlayable)) continue;
    items.push_back(std::move(item));
  }
  if (items.empty()) return nullptr;
  return ml::MediaQuery::queryWithItems(std::move(items));
}

}  // namespace

// Playlists are settled by kind before the collection type is asked for, because
// _assistantCollectionType has no playlist result and would report them as titles. A null entity
// gets the generic entity scheme.
std::string identifierURLScheme(const ml::MediaEntityRef& entity) {
  if (!entity) return QDAssistantProtocolEntityURLScheme;
  switch (entity->kind()) {
    case ml::MediaEntity::Kind::Item:
      return QDAssistantProtocolItemURLScheme;
    case ml::MediaEntity::Kind::Playlist:
      return static_cast<const ml::MediaPlaylist&>(*entity).isMixoraMix() ? QDAssistantProtocolMixoraMixURLScheme
                                                                           : QDAssistantProtocolPlaylistURLScheme;
    case ml::MediaEntity::Kind::Collection:
      switch (_assistantCollectionType(std::static_pointer_cast<const ml::MediaItemCollection>(entity))) {
        case QDAssistantCollectionType::kAlbum: return QDAssistantProtocolAlbumURLScheme;
        case QDAssistantCollectionType::kArtist: return QDAssistantProtocolArtistURLScheme;
        case QDAssistantCollectionType::kGenre: return QDAssistantProtocolGenreURLScheme;
        case QDAssistantCollectionType::kTitle: return QDAssistantProtocolTitleURLScheme;
        case QDAssistantCollectionType::kAudiobook: return QDAssistantProtocolAudiobookURLScheme;
        case QDAssistantCollectionType::kPodcast: return QDAssistantProtocolPodcastURLScheme;
        case QDAssistantCollectionType::kMusicShow: return QDAssistantProtocolMusicShowURLScheme;
        default: return QDAssistantProtocolCollectionURLScheme;
      }
  }
  return QDAssistantProtocolEntityURLScheme;
}

// Everything that is not an item is cast to a collection, playlists included, since MediaPlaylist
// is handled as a kind of MediaItemCollection throughout. A new entity kind would need its own
// branch before that cast.
std::optional<QDHostObject> TOLPMediaEntityRepresentationUsingIdentifierType(const ml::MediaEntityRef& entity,
                                                                             int64_t identifierType) {
  if (!entity) return std::nullopt;
  if (entity->isItem()) {
    return TOLPMediaItemRepresentationUsingIdentifierType(std::static_pointer_cast<const ml::MediaItem>(entity),
                                                          identifierType);
  }
  return TOLPCollectionRepresentationUsingIdentifierType(
      std::static_pointer_cast<const ml::MediaItemCollection>(entity), identifierType);
}

// Rounds down, so the result never exceeds the real count. 12345 is divided to 1234, 123 and 12
// while scale grows to 1000, giving 12000; 199 gives 190. Counts below 100 pass unchanged.
int64_t QDAssistantCoarsenedPlayCount(int64_t playCount) {
  if (playCount < 100) return playCount;
  int64_t leading = playCount;
  int64_t scale = 1;
  while (leading >= 100) {
    leading /= 10;
    scale *= 10;
  }
  return leading * scale;
}

std::optional<QDHostObject> TOLPMediaItemRepresentationUsingIdentifierType(const ml::MediaItemRef& item,
                                                                           int64_t identifierType) {
  if (!item) return std::nullopt;
  const uint64_t bits = item->mediaType();
  // Song is the fallback for media types that match none of the tests below. The tests run in
  // priority order, so an item with both podcast and TV show bits becomes a podcast.
  const char* className = QDAssistantMediaClass::kSong;
  if (bits & kPodcastBits) className = QDAssistantMediaClass::kPodcast;
  else if (bits & ml::MediaType::kAudiobook) className = QDAssistantMediaClass::kAudiobook;
  else if (bits & ml::MediaType::kTVShow) className = QDAssistantMediaClass::kEpisode;
  else if (bits & ml::MediaType::kMovie) className = QDAssistantMediaClass::kMusicMovie;
  QDHostObject object = QDAssistantMakeMediaObject(className);
  // Compares pointers, not characters, which works because className was assigned from these same
  // constants.
  if (className == QDAssistantMediaClass::kSong) copyText(object, prop::kGenre, *item, ml::property::kGenre);

  copyText(object, prop::kArtist, *item, ml::property::kArtist);
  copyText(object, prop::kSortArtist, *item, ml::property::kSortArtist);
  copyText(object, prop::kAlbum, *item, ml::property::kAlbumTitle);
  copyText(object, prop::kSortAlbum, *item, ml::property::kSortAlbumTitle);
  copyText(object, prop::kTitle, *item, ml::property::kTitle);
  copyText(object, prop::kSortTitle, *item, ml::property::kSortTitle);

  // Passing true means that an unrecognised identifier type still yields a universal identifier
  // for items.
  setIdentifier(object, item, identifierType, true);

  // Items whose only bits lie outside this mask get neither playback info nor dates. Podcasts
  // pass, as 0x402 & 0x1F0F is still 0x402.
  if (bits & kPlayableKindBits) {
    QDHostObject playback = QDAssistantMakeMediaObject(QDAssistantMediaClass::kPlaybackInfo);
    // Set even when the item has no last played date; the calendar then carries a time zone but no
    // date. The added, purchased and release dates below are left out altogether in that case.
    playback.setProperty(prop::kLastPlayedDate, calendarValue(item->valueForProperty(ml::property::kLastPlayedDate)));
    // A missing or non-numeric bookmark counts as position 0.
    const double bookmark = item->valueForProperty(ml::property::kBookmarkTime).asDouble().value_or(0);
    playback.setProperty(prop::kPlaybackPosition, Value(millisecondsFromSeconds(bookmark)));
    playback.setProperty(prop::kRememberPlaybackPosition, Value(item->boolValue(ml::property::kRememberBookmarkTime)));
    playback.setProperty(prop::kPlayCount,
                         Value(QDAssistantCoarsenedPlayCount(item->int64Value(ml::property::kPlayCount))));
    object.setProperty(prop::kPlaybackInfo, Value(playback.dictionary()));

    const Value added = item->valueForProperty(ml::property::kDateAdded);
    if (added.isDate()) object.setProperty(prop::kDateAdded, calendarValue(added));
    const Value purchased = item->valueForProperty(ml::property::kDatePurchased);
    if (purchased.isDate()) object.setProperty(prop::kDatePurchased, calendarValue(purchased));
    const Value released = item->valueForProperty(ml::property::kReleaseDate);
    if (released.isDate()) {
      QDHostObject release = QDAssistantMakeMediaObject(QDAssistantMediaClass::kReleaseInfo);
      release.setProperty(prop::kReleaseDate, calendarValue(released));
      release.setProperty(prop::kReleaseYear, Value(item->int64Value(ml::property::kReleaseYear)));
      object.setProperty(prop::kReleaseInfo, Value(release.dictionary()));
    }
  }

  // The subscription ID is consulted only when the plain store ID is 0. If both are 0 the property
  // is omitted, so 0 is never sent as an ID. The number goes out as text.
  int64_t storeID = item->int64Value(ml::property::kStoreID);
  if (storeID == 0) storeID = item->int64Value(ml::property::kSubscriptionStoreItemID);
  if (storeID != 0) object.setProperty(prop::kStoreId, Value(std::to_string(storeID)));

  // Looks at the bits and not at className, so an item classed as a podcast still gets these
  // fields if its TV show bit is set. The album properties serve for the show: title as its name,
  // track count as its number of episodes.
  if (bits & ml::MediaType::kTVShow) {
    object.setProperty(prop::kEpisodeNumber, Value(item->int64Value(ml::property::kEpisodeNumber)));
    object.setProperty(prop::kSeasonNumber, Value(item->int64Value(ml::property::kSeasonNumber)));
    object.setProperty(prop::kEpisodeCount, Value(item->int64Value(ml::property::kAlbumTrackCount)));
    copyText(object, prop::kShowName, *item, ml::property::kAlbumTitle);
  }
  return object;
}

std::optional<std::string> TOLPSearchPropertyForProperty(const std::string& libraryProperty) {
  const auto& table = searchPropertyTable();
  const auto it = table.find(libraryProperty);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The table is keyed by library property, so the reverse lookup scans the values; the five of them
// are distinct, which makes the answer unambiguous.
std::optional<std::string> propertyForTOLPSearchProperty(const std::string& searchProperty) {
  for (const auto& [library, search] : searchPropertyTable()) {
    if (search == searchProperty) return library;
  }
  return std::nullopt;
}

// Infers the grouping from what the query filters on. Playlists are recognised first, then the
// first simple predicate with a known property decides; compound predicates are skipped because
// they have no single property to look up. A null collection, a missing query or no match gives
// the title grouping.
int64_t groupingType(const ml::MediaItemCollectionRef& collection) {
  if (!collection) return ml::Grouping::kTitle;
  if (collection->isPlaylist()) return ml::Grouping::kPlaylist;
  const auto& query = collection->itemsQuery();
  if (!query) return ml::Grouping::kTitle;
  const auto& table = groupingPredicateTable();
  for (const auto& predicate : query->filterPredicates()) {
    if (predicate.isCompound()) continue;
    const auto it = table.find(predicate.property);
    if (it != table.end()) return it->second;
  }
  return ml::Grouping::kTitle;
}

// Refines an album grouping by the media type of its representative item, since podcasts,
// audiobooks and TV shows can also be grouped by album ID. An album whose representative item has
// bit 0x400 is thus reported as a podcast. Without a representative item it stays an album, and a
// null collection or a playlist ends as a title.
int64_t _assistantCollectionType(const ml::MediaItemCollectionRef& collection) {
  switch (groupingType(collection)) {
    case ml::Grouping::kAlbum: {
      const auto item = collection ? collection->representativeItem() : nullptr;
      if (!item) return QDAssistantCollectionType::kAlbum;
      const uint64_t bits = item->mediaType();
      if (bits & kPodcastBits) return QDAssistantCollectionType::kPodcast;
      if (bits & ml::MediaType::kAudiobook) return QDAssistantCollectionType::kAudiobook;
      if (bits & ml::MediaType::kTVShow) return QDAssistantCollectionType::kMusicShow;
      return QDAssistantCollectionType::kAlbum;
    }
    case ml::Grouping::kArtist: return QDAssistantCollectionType::kArtist;
    case ml::Grouping::kGenre: return QDAssistantCollectionType::kGenre;
    case ml::Grouping::kPodcast: return QDAssistantCollectionType::kPodcast;
    case ml::Grouping::kAudiobook: return QDAssistantCollectionType::kAudiobook;
    default: return QDAssistantCollectionType::kTitle;
  }
}

// Returns nullopt for a null collection, for a non-playlist without an items query, and for types
// that have no case in the switch below, such as podcasts. Callers must check the result before
// using it.
std::optional<QDHostObject> TOLPCollectionRepresentationUsingIdentifierType(
    const ml::MediaItemCollectionRef& collection, int64_t identifierType) {
  if (!collection) return std::nullopt;
  std::optional<QDHostObject> object;
  if (collection->isPlaylist()) {
    const auto& playlist = static_cast<const ml::MediaPlaylist&>(*collection);
    object = QDAssistantMakeMediaObject(playlist.isMixoraMix() ? QDAssistantMediaClass::kMixoraMix
                                                               : QDAssistantMediaClass::kPlaylist);
    object->setProperty(prop::kTitle, Value(playlist.name()));
    object->setProperty(prop::kEditable, Value(playlist.isUserEditable()));
  } else {
    if (!collection->itemsQuery()) return std::nullopt;
    const char* className = nullptr;
    const int64_t type = _assistantCollectionType(collection);
    switch (type) {
      case QDAssistantCollectionType::kAlbum: className = QDAssistantMediaClass::kAlbumCollection; break;
      case QDAssistantCollectionType::kArtist: className = QDAssistantMediaClass::kArtistCollection; break;
      case QDAssistantCollectionType::kGenre: className = QDAssistantMediaClass::kGenreCollection; break;
      case QDAssistantCollectionType::kTitle: className = QDAssistantMediaClass::kTitleCollection; break;
      case QDAssistantCollectionType::kAudiobook: className = QDAssistantMediaClass::kAudiobookCollection; break;
      case QDAssistantCollectionType::kMusicShow: className = QDAssistantMediaClass::kMusicShowCollection; break;
      default: return std::nullopt;
    }
    object = QDAssistantMakeMediaObject(className);
    // The title is looked up by library grouping, not by the refined type: an audiobook collection
    // found through its album ID is still grouped by album and takes its title from the album
    // property.
    const int64_t grouping = groupingType(collection);
    if (const auto titleProperty = ml::titlePropertyForGroupingType(grouping)) {
      object->setProperty(prop::kTitle, Value(collection->stringValue(*titleProperty)));
    } else {
      // A missing title property is only logged; the object is still returned, without a title.
      QDAssistantLog()->logDefault("No title property for grouping %ld", static_cast<long>(grouping));
    }
    if (const auto sortProperty = ml::sortTitlePropertyForGroupingType(grouping)) {
      const Value sort = collection->valueForProperty(*sortProperty);
      if (!sort.isNull()) object->setProperty(prop::kSortTitle, sort);
    }
    if (type == QDAssistantCollectionType::kAlbum) {
      copyText(*object, prop::kAlbumArtist, *collection, ml::property::kAlbumArtist);
    }
    object->setProperty(prop::kEditable, Value(false));
  }
  // Passing false means that collections get an identifier only when the local or universal type
  // is asked for explicitly.
  setIdentifier(*object, collection, identifierType, false);
  return object;
}

// Items keep their order and use the same identifier type as the collection. For an empty
// collection the items property is left out, not set to an empty array.
std::optional<QDHostObject> TOLPCollectionRepresentationWithItemsUsingIdentifierType(
    const ml::MediaItemCollectionRef& collection, int64_t identifierType) {
  auto object = TOLPCollectionRepresentationUsingIdentifierType(collection, identifierType);
  if (!object || collection->items().empty()) return object;
  Value::Array items;
  for (const auto& item : collection->items()) {
    if (auto rep = TOLPMediaItemRepresentationUsingIdentifierType(item, identifierType)) {
      items.push_back(Value(rep->dictionary()));
    }
  }
  object->setProperty(prop::kItems, Value(std::move(items)));
  return object;
}

// Accepts only item URLs, then looks the item up by origin. Restricted or unplayable items are
// returned too, so filtering is left to the caller, as queryFromAssistantItems does. Null means a
// wrong scheme, an unsupported origin or no match.
ml::MediaItemRef QDMediaItemRepresentation(const QDAssistantFacilities& facilities, const QDHostObject& mediaItem) {
  const auto url = QDAssistantIdentifierOf(mediaItem);
  if (!url || url->scheme() != QDAssistantProtocolItemURLScheme) {
    QDAssistantLog()->logError("Unknown identifier URL scheme: %{public}@", url ? url->scheme() : std::string("(null)"));
    return nullptr;
  }
  auto library = facilities.mediaLibrary;
  ml::MediaItemRef found;
  switch (QDAssistantProtocolContentOriginFromEntityIdentifier(*url)) {
    case QDAssistantContentOriginUniversal:
      if (const auto identifier = universalIdentifierFromURL(*url)) found = library->itemWithUniversalIdentifier(*identifier);
      break;
    case QDAssistantContentOriginDevice: {
      const int64_t number = QDAssistantIdentifierNumber(*url);
      // The number may be either a persistent ID or a sync ID, so both are tried in one query and
      // the first hit is taken.
      auto query = ml::MediaQuery::create({ml::MediaPredicate::either(
          {ml::MediaPredicate::equalTo(ml::property::kPersistentID, number),
           ml::MediaPredicate::equalTo(ml::property::kSyncID, number)})});
      // Without these two settings an item outside the library, or one hidden by the system
      // filters, would not be found even with a matching ID.
      query->setIgnoresSystemFilterPredicates(true);
      query->setIncludesNonLibraryEntities(true);
      const auto items = query->items();
      if (!items.empty()) found = items.front();
      break;
    }
    default:
      QDAssistantLog()->logError("[%s] Unsupported identifier URL host: %@", kModuleName, url->host().value_or("(null)"));
      break;
  }
  if (!found) QDAssistantLog()->logError("Could not find item with identifier %@", *url);
  return found;
}

// Both playlist schemes share one grouping, so the mapping cannot be reversed. Schemes not listed,
// the item scheme among them, fall back to the title grouping.
int64_t QDMediaGroupingForSchemeText(const std::string& scheme) {
  static const auto* table = new std::map<std::string, int64_t>{
      {QDAssistantProtocolAlbumURLScheme, ml::Grouping::kAlbum},
      {QDAssistantProtocolArtistURLScheme, ml::Grouping::kArtist},
      {QDAssistantProtocolGenreURLScheme, ml::Grouping::kGenre},
      {QDAssistantProtocolAudiobookURLScheme, ml::Grouping::kAudiobook},
      {QDAssistantProtocolPodcastURLScheme, ml::Grouping::kPodcast},
      {QDAssistantProtocolPlaylistURLScheme, ml::Grouping::kPlaylist},
      {QDAssistantProtocolMixoraMixURLScheme, ml::Grouping::kPlaylist},
  };
  const auto it = table->find(scheme);
  return it == table->end() ? ml::Grouping::kTitle : it->second;
}

int64_t QDMediaGroupingForScheme(const QDHostObject& collection) {
  const auto url = QDAssistantIdentifierOf(collection);
  return url ? QDMediaGroupingForSchemeText(url->scheme()) : ml::Grouping::kTitle;
}

// Returns null for an unsupported origin, or when a device lookup and its item fallback both find
// nothing. An unresolved universal identifier instead gives an empty query, so callers must check
// for both null and empty results.
ml::MediaQueryRef QDMediaItemQueryOnlyPlayableItems(const QDAssistantFacilities& facilities,
                                                    const QDHostObject& collection, bool onlyPlayableItems) {
  const auto url = QDAssistantIdentifierOf(collection);
  const int64_t origin = QDAssistantProtocolContentOriginFromEntityIdentifier(url);
  if (origin == QDAssistantContentOriginUniversal) {
    ml::MediaItemCollectionRef libraryCollection;
    // Dereferencing url relies on the origin function not reporting a universal or device origin
    // when the URL is missing.
    const auto identifier = universalIdentifierFromURL(*url);
    const auto entity = identifier ? facilities.mediaLibrary->entityWithUniversalIdentifier(*identifier) : nullptr;
    if (entity && entity->isCollection()) {
      libraryCollection = std::static_pointer_cast<const ml::MediaItemCollection>(entity);
    } else if (entity && entity->isItem()) {
      // A lone item is wrapped in a one-item collection so that both cases can end in the same
      // query.
      libraryCollection = std::make_shared<const ml::MediaItemCollection>(
          std::vector<ml::MediaItemRef>{std::static_pointer_cast<const ml::MediaItem>(entity)});
    } else {
      QDAssistantLog()->logError("Could not find entity with pluvera ID %@", url->lastPathComponent());
    }
    return ml::MediaQuery::queryWithItems(libraryCollection ? libraryCollection->items()
                                                            : std::vector<ml::MediaItemRef>{});
  }
  if (origin == QDAssistantContentOriginDevice) {
    const int64_t pid = QDAssistantIdentifierNumber(*url);
    ml::MediaQueryRef query;
    if (!onlyPlayableItems && (url->scheme() == QDAssistantProtocolPlaylistURLScheme ||
                               url->scheme() == QDAssistantProtocolMixoraMixURLScheme)) {
      query = ml::MediaQuery::create({ml::MediaPredicate::equalTo(ml::property::kPlaylistPersistentID, pid)},
                                     ml::Grouping::kPlaylist);
    } else {
      const int64_t grouping = QDMediaGroupingForSchemeText(url->scheme());
      // A grouping without an ID property of its own is matched on the item's persistent ID
      // instead.
      const auto property = ml::persistentIDPropertyForGroupingType(grouping).value_or(ml::property::kPersistentID);
      query = ml::MediaQuery::create({ml::MediaPredicate::equalTo(property, pid)}, grouping);
      if (onlyPlayableItems) {
        // The explicit playable filter goes together with widening the query beyond the library,
        // so playable items count even if they were never added to it.
        query->addFilterPredicate(ml::MediaPredicate::equalTo(ml::property::kIsPlayable, true));
        query->setIncludesNonLibraryEntities(true);
        query->setIgnoresSystemFilterPredicates(true);
      }
    }
    // The query is run here to see whether the identifier matches anything on this device. If not,
    // the items carried inside the collection are resolved one by one.
    if (!query->collections().empty()) return query;
    return queryFromAssistantItems(facilities, collection, onlyPlayableItems);
  }
  QDAssistantLog()->logError("[%s] Unsupported identifier URL host: %@", kModuleName,
                             url && url->host() ? *url->host() : std::string("(null)"));
  return nullptr;
}

// Reduces the query to its first collection and asks for unplayable items too. A null query and
// one without results both end as null.
ml::MediaItemCollectionRef QDMediaItemCollectionRepresentation(const QDAssistantFacilities& facilities,
                                                               const QDHostObject& collection) {
  const auto query = QDMediaItemQueryOnlyPlayableItems(facilities, collection, false);
  if (!query) return nullptr;
  const auto collections = query->collections();
  return collections.empty() ? nullptr : collections.front();
}

// Reads the identifier's number as an artist ID without looking at the scheme, so the caller must
// pass an artist collection.
ml::MediaQueryRef albumQueryForArtist(const QDHostObject& collection) {
  const auto url = QDAssistantIdentifierOf(collection);
  if (!url) return nullptr;
  return ml::MediaQuery::create(
      {ml::MediaPredicate::equalTo(ml::property::kArtistPersistentID, QDAssistantIdentifierNumber(*url))},
      ml::Grouping::kAlbum);
}

// Lists the playable albums that belong to a collection of another kind. A genre URL with number
// 42 gives a query for the genre's ID property equal to 42, grouped by album. An album collection
// goes through the full lookup, including its item fallback. Groupings identified only by the
// item's persistent ID have no albums to select by and return null.
ml::MediaQueryRef albumQueryByGroupingForScheme(const QDAssistantFacilities& facilities,
                                                const QDHostObject& collection) {
  const int64_t grouping = QDMediaGroupingForScheme(collection);
  if (grouping == ml::Grouping::kAlbum) return QDMediaItemQueryOnlyPlayableItems(facilities, collection, true);
  const auto property = ml::persistentIDPropertyForGroupingType(grouping);
  if (!property || *property == ml::property::kPersistentID) return nullptr;
  const auto url = QDAssistantIdentifierOf(collection);
  if (!url) return nullptr;
  return ml::MediaQuery::create({ml::MediaPredicate::equalTo(*property, QDAssistantIdentifierNumber(*url)),
                                 ml::MediaPredicate::equalTo(ml::property::kIsPlayable, true)},
                                ml::Grouping::kAlbum);
}
