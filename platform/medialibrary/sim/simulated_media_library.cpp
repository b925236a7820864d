/*
 * Answers library queries by scanning items and playlists held in memory. A query runs through
 * predicate matching, then ordering and the limit, and a request for collections also groups the
 * matches by a persistent-ID property. Playlists are stored as lists of item IDs and built into
 * objects at lookup, so an edit shows in later lookups but not in objects already handed out. One
 * mutex guards this state: methods ending in Locked expect the caller to hold it, and the other
 * methods that touch the state take it themselves. Change blocks and edit completions run outside
 * the lock.
 */
#include "platform/medialibrary/sim/simulated_media_library.h"

#include <algorithm>
#include <cstdlib>

namespace platform::medialibrary::sim {
namespace {

// A missing property counts as being in the library, as does a value that cannot be read as a
// boolean. Only a value that reads as false excludes the entity.
bool inUsersLibrary(const MediaEntity& entity) {
  const Value v = entity.valueForProperty(property::kIsInUsersLibrary);
  return v.isNull() || v.asBool().value_or(true);
}

// Returns -1, 0 or 1. Dates and numbers are compared as doubles, so two integers above 2^53 that
// differ by one can compare as equal; mixed or other types fall back to the ordering of Value
// itself.
int compareValues(const Value& a, const Value& b) {
  if (a.isDate() && b.isDate()) {
    const double x = a.asDate()->timeIntervalSinceReferenceDate();
    const double y = b.asDate()->timeIntervalSinceReferenceDate();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.isNumber() && b.isNumber()) {
    const double x = *a.asDouble(), y = *b.asDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return a < b ? -1 : (b < a ? 1 : 0);
}

template <typename T>
void orderAndLimit(std::vector<T>& entities, const MediaQuery& query) {
  if (const auto& ordering = query.ordering()) {
    // Descending order flips the test instead of reversing the result, so ties keep their earlier
    // order both ways. Items A, B, C with play counts 3, 5, 3 come out as B, A, C when descending.
    std::stable_sort(entities.begin(), entities.end(), [&](const T& x, const T& y) {
      const int c = compareValues(x->valueForProperty(ordering->first), y->valueForProperty(ordering->first));
      return ordering->second ? c < 0 : c > 0;
    });
  }
  // Cutting has to follow sorting: with counts 1, 9, 5 in descending order, a limit of 2 keeps 9
  // and 5.
  if (query.entityLimit() > 0 && entities.size() > query.entityLimit()) entities.resize(query.entityLimit());
}

// The unsigned read comes first so that IDs with the top bit set survive. A signed value wraps to
// the same 64 bits, so -1 becomes 0xFFFFFFFFFFFFFFFF, and a value that is no integer gives 0.
uint64_t pidOf(const Value& v) {
  if (auto u = v.asUInt64()) return *u;
  return static_cast<uint64_t>(v.asInt64().value_or(0));
}

}  // namespace

SimulatedMediaLibrary::SimulatedMediaLibrary()
    : queue_(DispatchQueue::create("platform.medialibrary.sim")) {}

SimulatedMediaLibrary::~SimulatedMediaLibrary() = default;

MediaItemRef SimulatedMediaLibrary::addItem(Value::Dictionary properties) {
  std::lock_guard lock(mutex_);
  if (properties.find(Value(property::kPersistentID)) == properties.end()) {
    properties[Value(property::kPersistentID)] = Value(nextID_++);
  }
  auto item = std::make_shared<const MediaItem>(std::move(properties));
  items_.push_back(item);
  // The key is read back from the finished item, which covers a supplied ID and a generated one
  // alike.
  itemsByID_[item->persistentID()] = item;
  return item;
}

MediaPlaylistRef SimulatedMediaLibrary::addPlaylist(PersistentID pid, Value::Dictionary properties,
                                                    std::vector<PersistentID> items) {
  std::lock_guard lock(mutex_);
  // An ID enters the order list once, so replacing a playlist keeps its position.
  // matchingPlaylistsLocked dereferences what it builds for each listed ID, so an ID in this list
  // must have a record in playlists_.
  if (!playlists_.count(pid)) playlistOrder_.push_back(pid);
  playlists_[pid] = PlaylistRecord{std::move(properties), std::move(items)};
  return makePlaylistLocked(pid);
}

MediaPlaylistRef SimulatedMediaLibrary::playlist(PersistentID pid) const {
  std::lock_guard lock(mutex_);
  return makePlaylistLocked(pid);
}

MediaItemRef SimulatedMediaLibrary::item(PersistentID pid) const {
  std::lock_guard lock(mutex_);
  const auto it = itemsByID_.find(pid);
  return it == itemsByID_.end() ? nullptr : it->second;
}

// Gives the stored IDs as they are, including those with no matching item, so the list can be
// longer than the items of playlist(). An unknown playlist gives an empty list.
std::vector<PersistentID> SimulatedMediaLibrary::playlistItemIDs(PersistentID pid) const {
  std::lock_guard lock(mutex_);
  const auto it = playlists_.find(pid);
  return it == playlists_.end() ? std::vector<PersistentID>{} : it->second.items;
}

// Builds a snapshot from the stored record, or null for an unknown ID. IDs that have no item are
// skipped, and an ID listed twice yields its item twice.
MediaPlaylistRef SimulatedMediaLibrary::makePlaylistLocked(PersistentID pid) const {
  const auto it = playlists_.find(pid);
  if (it == playlists_.end()) return nullptr;
  std::vector<MediaItemRef> items;
  for (PersistentID id : it->second.items) {
    const auto found = itemsByID_.find(id);
    if (found != itemsByID_.end()) items.push_back(found->second);
  }
  return std::make_shared<const MediaPlaylist>(pid, it->second.properties, std::move(items));
}

void SimulatedMediaLibrary::setSyncValidity(std::string validity) {
  std::lock_guard lock(mutex_);
  validity_ = std::move(validity);
}
void SimulatedMediaLibrary::setCurrentEntityRevision(int64_t revision) {
  std::lock_guard lock(mutex_);
  revision_ = revision;
}
// Changes are kept in the order of these calls and the enumeration does not sort them, so callers
// must add them by rising revision to get revision order. The current revision is not moved by
// this call.
void SimulatedMediaLibrary::addChange(MediaEntityRef entity, int64_t revision, int64_t deletionType) {
  std::lock_guard lock(mutex_);
  changes_.push_back(EntityChange{std::move(entity), std::to_string(revision), deletionType});
}
// The flag is read while an edit is being applied, so changing it later does not alter a
// completion that is already queued.
void SimulatedMediaLibrary::setEditsSucceed(bool succeed) {
  std::lock_guard lock(mutex_);
  editsSucceed_ = succeed;
}
void SimulatedMediaLibrary::setCompanionActiveStoreAccountIsSubscriber(bool subscriber) {
  std::lock_guard lock(mutex_);
  subscriber_ = subscriber;
}

std::vector<SimulatedMediaLibrary::EnumerationCall> SimulatedMediaLibrary::enumerations() const {
  std::lock_guard lock(mutex_);
  return enumerations_;
}
std::vector<int64_t> SimulatedMediaLibrary::cloudFilteringTypesSet() const {
  std::lock_guard lock(mutex_);
  return cloudFilteringTypesSet_;
}
int SimulatedMediaLibrary::editCount() const {
  std::lock_guard lock(mutex_);
  return editCount_;
}

void SimulatedMediaLibrary::setCloudFilteringType(int64_t type) {
  std::lock_guard lock(mutex_);
  cloudFilteringType_ = type;
  // Repeated values are logged too, so the list shows the calls made and not just the changes of
  // type.
  cloudFilteringTypesSet_.push_back(type);
}
int64_t SimulatedMediaLibrary::cloudFilteringType() const {
  std::lock_guard lock(mutex_);
  return cloudFilteringType_;
}

// Playlist membership is answered from the playlist records, since it depends on the playlist's ID
// list and not on the item. Compounds recurse through this method rather than
// MediaPredicate::matches so that a membership test inside one is resolved the same way.
bool SimulatedMediaLibrary::itemMatchesLocked(const MediaPredicate& predicate, const MediaItem& item) const {
  if (predicate.isCompound()) {
    for (const auto& p : predicate.anyOf) {
      if (itemMatchesLocked(p, item)) return true;
    }
    return false;
  }
  if (predicate.property == property::kPlaylistPersistentID) {
    const auto it = playlists_.find(pidOf(predicate.value));
    if (it == playlists_.end()) return false;
    return std::find(it->second.items.begin(), it->second.items.end(), item.persistentID()) !=
           it->second.items.end();
  }
  return predicate.matches(item);
}

bool SimulatedMediaLibrary::playlistMatchesLocked(const MediaPredicate& predicate,
                                                  const MediaPlaylist& playlist) const {
  if (predicate.isCompound()) {
    for (const auto& p : predicate.anyOf) {
      if (playlistMatchesLocked(p, playlist)) return true;
    }
    return false;
  }
  // Both names mean the playlist's own ID here. Going through pidOf lets a query give the ID as a
  // signed or an unsigned number.
  if (predicate.property == property::kPlaylistPersistentID ||
      predicate.property == property::kPersistentID) {
    return pidOf(predicate.value) == playlist.persistentID();
  }
  return predicate.matches(playlist);
}

std::vector<MediaItemRef> SimulatedMediaLibrary::matchingItemsLocked(const MediaQuery& query) const {
  std::vector<MediaItemRef> out;
  const auto accept = [&](const MediaItemRef& item) {
    if (!item) return false;
    // Explicitly listed items skip the library-membership test, but the predicates and the
    // grouping's media-type test below still apply to them.
    if (!query.includesNonLibraryEntities() && !query.explicitItems() && !inUsersLibrary(*item)) return false;
    for (const auto& p : query.filterPredicates()) {
      if (!itemMatchesLocked(p, *item)) return false;
    }
    // The audiobook and podcast groupings hold only their own kind of item.
    if (query.groupingType() == Grouping::kAudiobook && !(item->mediaType() & MediaType::kAudiobook)) return false;
    if (query.groupingType() == Grouping::kPodcast &&
        !(item->mediaType() & (MediaType::kPodcast | MediaType::kVideoPodcast))) {
      return false;
    }
    return true;
  };
  if (query.explicitItems()) {
    for (const auto& item : *query.explicitItems()) {
      if (accept(item)) out.push_back(item);
    }
  } else if (query.groupingType() == Grouping::kPlaylist) {
    // The playlists arrive already filtered, ordered and limited, so this branch returns without
    // orderAndLimit. A limit of 2 therefore means the items of two playlists, not two items, and
    // an item held by both appears twice.
    for (const auto& playlist : matchingPlaylistsLocked(query)) {
      for (const auto& item : playlist->items()) out.push_back(item);
    }
    return out;
  } else {
    for (const auto& item : items_) {
      if (accept(item)) out.push_back(item);
    }
  }
  orderAndLimit(out, query);
  return out;
}

// Returns playlists in the order they were first added unless the query sets an ordering. A plain
// persistentID predicate picks the playlist with that ID, not an item inside one.
std::vector<MediaPlaylistRef> SimulatedMediaLibrary::matchingPlaylistsLocked(const MediaQuery& query) const {
  static const std::set<std::string> kPlaylistProperties{
      property::kName, property::kIsMixoraMix, property::kIsFolder, property::kIsHidden,
      property::kIsUserEditable, property::kCloudGlobalID, property::kDateCreated,
      property::kPlaylistPersistentID, property::kPersistentID, property::kIsInUsersLibrary};
  // Predicates on playlist properties choose playlists; any other predicate filters the
  // items of the chosen ones, and a playlist left without items is dropped.
  std::vector<MediaPredicate> playlistPredicates, itemPredicates;
  for (const auto& p : query.filterPredicates()) {
    const bool onPlaylist = !p.isCompound() && kPlaylistProperties.count(p.property) > 0;
    (onPlaylist ? playlistPredicates : itemPredicates).push_back(p);
  }
  std::vector<MediaPlaylistRef> out;
  for (PersistentID pid : playlistOrder_) {
    auto playlist = makePlaylistLocked(pid);
    if (!query.includesNonLibraryEntities() && !inUsersLibrary(*playlist)) continue;
    bool ok = true;
    for (const auto& p : playlistPredicates) {
      if (!playlistMatchesLocked(p, *playlist)) { ok = false; break; }
    }
    if (!ok) continue;
    // For items A, B, A where just A matches, the result holds A, A. Without item predicates this
    // step is skipped, so an empty playlist stays in the results.
    if (!itemPredicates.empty()) {
      std::vector<MediaItemRef> kept;
      for (const auto& item : playlist->items()) {
        bool match = true;
        for (const auto& p : itemPredicates) {
          if (!itemMatchesLocked(p, *item)) { match = false; break; }
        }
        if (match) kept.push_back(item);
      }
      if (kept.empty()) continue;
      // A new object carries the reduced item list, leaving the stored record with its full list.
      playlist = std::make_shared<const MediaPlaylist>(pid, playlists_.at(pid).properties, std::move(kept));
    }
    out.push_back(std::move(playlist));
  }
  orderAndLimit(out, query);
  return out;
}

// Takes one of three paths: playlists as they are, one collection of all matches, or one
// collection for each distinct group ID.
std::vector<MediaItemCollectionRef> SimulatedMediaLibrary::collectionsLocked(const MediaQuery& query) const {
  std::vector<MediaItemCollectionRef> out;
  if (query.groupingType() == Grouping::kPlaylist && !query.explicitItems()) {
    for (auto& playlist : matchingPlaylistsLocked(query)) out.push_back(playlist);
    return out;
  }
  const auto items = matchingItemsLocked(query);
  // No matches means no collections, rather than one empty collection.
  if (items.empty()) return out;
  const auto grouping = query.groupingType();
  const auto groupProperty = grouping ? persistentIDPropertyForGroupingType(*grouping) : std::nullopt;
  if (!groupProperty || query.explicitItems()) {
    // The collection holds a copy of the query because the caller's may be a short-lived local, as
    // in entityWithUniversalIdentifier, or may be changed afterwards.
    out.push_back(std::make_shared<const MediaItemCollection>(items, query.copy()));
    return out;
  }
  // The map sorts by key, so this list remembers the order in which groups first appear. Items
  // with keys 7, 3, 7 give group 7 with two items, then group 3 with one.
  std::vector<uint64_t> order;
  std::map<uint64_t, std::vector<MediaItemRef>> groups;
  for (const auto& item : items) {
    // An ID that cannot be read as an integer becomes key 0, so such items share one group.
    const uint64_t key = pidOf(item->valueForProperty(*groupProperty));
    if (!groups.count(key)) order.push_back(key);
    groups[key].push_back(item);
  }
  for (uint64_t key : order) {
    // The group's ID is added to the original predicates, so the collection's own query narrows to
    // this group and keeps the filters that produced it.
    std::vector<MediaPredicate> predicates{MediaPredicate::equalTo(*groupProperty, key)};
    for (const auto& p : query.filterPredicates()) predicates.push_back(p);
    auto itemsQuery = MediaQuery::create(std::move(predicates), grouping);
    itemsQuery->setIgnoresSystemFilterPredicates(query.ignoresSystemFilterPredicates());
    itemsQuery->setIncludesNonLibraryEntities(query.includesNonLibraryEntities());
    out.push_back(std::make_shared<const MediaItemCollection>(groups[key], std::move(itemsQuery), key));
  }
  if (query.entityLimit() > 0 && out.size() > query.entityLimit()) out.resize(query.entityLimit());
  return out;
}

std::vector<MediaItemRef> SimulatedMediaLibrary::itemsForQuery(const MediaQuery& query) {
  std::lock_guard lock(mutex_);
  return matchingItemsLocked(query);
}

std::vector<MediaItemCollectionRef> SimulatedMediaLibrary::collectionsForQuery(const MediaQuery& query) {
  std::lock_guard lock(mutex_);
  return collectionsLocked(query);
}

MediaItemRef SimulatedMediaLibrary::itemWithPersistentID(PersistentID pid) {
  std::lock_guard lock(mutex_);
  const auto it = itemsByID_.find(pid);
  if (it != itemsByID_.end()) return it->second;
  // The placeholder is not stored, so item() still returns null for this ID afterwards.
  return std::make_shared<const MediaItem>(Value::Dictionary{{Value(property::kPersistentID), Value(pid)}});
}

MediaEntityRef SimulatedMediaLibrary::entityWithUniversalIdentifier(const UniversalIdentifier& identifier) {
  std::lock_guard lock(mutex_);
  switch (identifier.kind()) {
    case UniversalIdentifier::Kind::Item: {
      const auto it = itemsByID_.find(identifier.persistentID());
      return it == itemsByID_.end() ? nullptr : it->second;
    }
    case UniversalIdentifier::Kind::Playlist:
      return makePlaylistLocked(identifier.persistentID());
    case UniversalIdentifier::Kind::Collection: {
      const auto property = persistentIDPropertyForGroupingType(identifier.grouping());
      if (!property) return nullptr;
      MediaQuery query({MediaPredicate::equalTo(*property, identifier.persistentID())}, identifier.grouping());
      // An identifier should resolve whether or not the entity is in the user's library, as the
      // item and playlist cases above do.
      query.setIncludesNonLibraryEntities(true);
      // The mutex is already held, hence the Locked form. The predicate pins one ID, so the first
      // collection is the one asked for.
      auto collections = collectionsLocked(query);
      return collections.empty() ? nullptr : collections.front();
    }
  }
  return nullptr;
}

MediaItemRef SimulatedMediaLibrary::itemWithUniversalIdentifier(const UniversalIdentifier& identifier) {
  // A playlist or collection identifier gives null even if its number equals an item's ID.
  if (identifier.kind() != UniversalIdentifier::Kind::Item) return nullptr;
  std::lock_guard lock(mutex_);
  const auto it = itemsByID_.find(identifier.persistentID());
  return it == itemsByID_.end() ? nullptr : it->second;
}

std::string SimulatedMediaLibrary::syncValidity() {
  std::lock_guard lock(mutex_);
  return validity_;
}

int64_t SimulatedMediaLibrary::currentEntityRevision() {
  std::lock_guard lock(mutex_);
  return revision_;
}

std::optional<Value> SimulatedMediaLibrary::valueForDatabaseProperty(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = databaseProperties_.find(Value(key));
  if (it == databaseProperties_.end()) return std::nullopt;
  return it->second;
}

void SimulatedMediaLibrary::setValueForDatabaseProperty(const std::string& key, const Value& value) {
  std::lock_guard lock(mutex_);
  if (value.isNull()) databaseProperties_.erase(Value(key));
  else databaseProperties_[Value(key)] = value;
}

// Matching changes are copied under the lock and delivered after it is released. The block can
// therefore call back into the library, and changes added meanwhile wait for the next enumeration.
void SimulatedMediaLibrary::enumerateEntityChangesAfterAnchor(
    const std::string& anchor, bool inUsersLibrary, int64_t maximumRevisionType,
    const std::function<void(const EntityChange& change, bool& stop)>& block) {
  std::vector<EntityChange> changes;
  {
    std::lock_guard lock(mutex_);
    // Logged before the search, so a call that finds no changes is listed as well.
    enumerations_.push_back(EnumerationCall{anchor, inUsersLibrary, maximumRevisionType});
    // Revisions are compared as numbers because "10" sorts before "9" as text. The test is strict:
    // anchor "5" with revisions 4, 5, 6 delivers 6. An anchor without leading digits reads as 0.
    const int64_t after = std::strtoll(anchor.c_str(), nullptr, 10);
    for (const auto& change : changes_) {
      if (std::strtoll(change.anchor.c_str(), nullptr, 10) > after) changes.push_back(change);
    }
  }
  bool stop = false;
  for (const auto& change : changes) {
    block(change, stop);
    if (stop) break;
  }
}

// Does the work of setItems and appendItems. With stored IDs 1, 2 and a new item 3, replacing
// leaves 3 and appending leaves 1, 2, 3. The playlist object passed in supplies just the ID and is
// not changed.
void SimulatedMediaLibrary::edit(const MediaPlaylistRef& playlist, std::vector<MediaItemRef> items,
                                 bool replace, EditCompletion completion) {
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    // Counts attempts, including those that fail.
    ++editCount_;
    // A null playlist is treated like an unknown one, and the edit reports failure.
    const auto it = playlist ? playlists_.find(playlist->persistentID()) : playlists_.end();
    if (editsSucceed_ && it != playlists_.end()) {
      if (replace) it->second.items.clear();
      for (const auto& item : items) {
        // Null items are skipped and duplicates are kept. An ID the library has no item for is
        // stored as well, but makePlaylistLocked leaves it out.
        if (item) it->second.items.push_back(item->persistentID());
      }
      ok = true;
    }
  }
  // Queued even on failure, so a caller that passed a completion gets an answer. The stored list
  // is already updated by then, and the result is captured by value because this call may have
  // returned.
  if (completion) queue_->async([completion, ok] { completion(ok); });
}

void SimulatedMediaLibrary::setItems(const MediaPlaylistRef& playlist, std::vector<MediaItemRef> items,
                                     EditCompletion completion) {
  edit(playlist, std::move(items), true, std::move(completion));
}

void SimulatedMediaLibrary::appendItems(const MediaPlaylistRef& playlist, std::vector<MediaItemRef> items,
                                        EditCompletion completion) {
  edit(playlist, std::move(items), false, std::move(completion));
}

bool SimulatedMediaLibrary::companionActiveStoreAccountIsSubscriber() {
  std::lock_guard lock(mutex_);
  return subscriber_;
}

}  // namespace platform::medialibrary::sim
