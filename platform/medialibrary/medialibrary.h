#pragma once

// The watch's media library as its clients see it: entities (items, collections of items,
// playlists) with typed properties and 64-bit persistent IDs, queries of property
// predicates grouped into collections, the universal identifiers of entities, the
// revision-ordered change enumeration behind sync, database properties, and the
// playlist edits. The default backend is an empty library; platform/medialibrary/sim
// holds a library a test fills.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

namespace platform::medialibrary {

using PersistentID = uint64_t;

// Property names of items, collections and playlists.
namespace property {
inline constexpr const char* kPersistentID = "persistentID";
inline constexpr const char* kSyncID = "syncID";
inline constexpr const char* kMediaType = "mediaType";
inline constexpr const char* kTitle = "title";
inline constexpr const char* kSortTitle = "sortTitle";
inline constexpr const char* kArtist = "artist";
inline constexpr const char* kSortArtist = "sortArtist";
inline constexpr const char* kAlbumTitle = "albumTitle";
inline constexpr const char* kSortAlbumTitle = "sortAlbumTitle";
inline constexpr const char* kAlbumArtist = "albumArtist";
inline constexpr const char* kGenre = "genre";
inline constexpr const char* kComposer = "composer";
inline constexpr const char* kSortComposer = "sortComposer";
inline constexpr const char* kPodcastTitle = "podcastTitle";
inline constexpr const char* kAlbumPersistentID = "albumPersistentID";
inline constexpr const char* kArtistPersistentID = "artistPersistentID";
inline constexpr const char* kGenrePersistentID = "genrePersistentID";
inline constexpr const char* kComposerPersistentID = "composerPersistentID";
inline constexpr const char* kPodcastPersistentID = "podcastPersistentID";
// An item matches "playlist persistent ID = P" when playlist P holds it.
inline constexpr const char* kPlaylistPersistentID = "playlistPersistentID";
inline constexpr const char* kPlayCount = "playCount";
inline constexpr const char* kLastPlayedDate = "lastPlayedDate";        // Date
inline constexpr const char* kBookmarkTime = "bookmarkTime";            // seconds
inline constexpr const char* kRememberBookmarkTime = "rememberBookmarkTime";
inline constexpr const char* kDateAdded = "dateAdded";                  // Date
inline constexpr const char* kDatePurchased = "datePurchased";          // Date
inline constexpr const char* kReleaseDate = "releaseDate";              // Date
inline constexpr const char* kReleaseYear = "releaseYear";
inline constexpr const char* kStoreID = "storeID";
inline constexpr const char* kSubscriptionStoreItemID = "subscriptionStoreItemID";
inline constexpr const char* kStorePlaylistID = "storePlaylistID";      // an item's store album ID
inline constexpr const char* kCloudAlbumID = "cloudAlbumID";            // text
inline constexpr const char* kCloudLibraryID = "cloudLibraryID";        // unsigned
inline constexpr const char* kEpisodeNumber = "episodeNumber";
inline constexpr const char* kSeasonNumber = "seasonNumber";
inline constexpr const char* kAlbumTrackCount = "albumTrackCount";
inline constexpr const char* kIsPlayable = "isPlayable";
inline constexpr const char* kIsRestricted = "isRestricted";
inline constexpr const char* kIsLocal = "isLocal";                      // stored on the watch
inline constexpr const char* kIsMusicShow = "isMusicShow";
// False for an entity the library knows but the user's library does not hold.
inline constexpr const char* kIsInUsersLibrary = "isInUsersLibrary";
// Playlists.
inline constexpr const char* kName = "name";
inline constexpr const char* kIsMixoraMix = "isMixoraMix";
inline constexpr const char* kIsFolder = "isFolder";
inline constexpr const char* kIsHidden = "isHidden";
inline constexpr const char* kIsUserEditable = "isUserEditable";
inline constexpr const char* kCloudGlobalID = "cloudGlobalID";
inline constexpr const char* kDateCreated = "dateCreated";              // Date
}  // namespace property

// Media-type bits of an item.
namespace MediaType {
inline constexpr uint64_t kMusic = 0x1;
inline constexpr uint64_t kPodcast = 0x2;
inline constexpr uint64_t kAudiobook = 0x4;
inline constexpr uint64_t kAudioOther = 0x8;
inline constexpr uint64_t kRadio = 0x20;
inline constexpr uint64_t kMovie = 0x100;
inline constexpr uint64_t kTVShow = 0x200;
inline constexpr uint64_t kVideoPodcast = 0x400;
inline constexpr uint64_t kMusicVideo = 0x800;
inline constexpr uint64_t kVideoOther = 0x1000;
}  // namespace MediaType

// Grouping types of collections, as the library numbers them.
namespace Grouping {
inline constexpr int64_t kTitle = 0;
inline constexpr int64_t kAlbum = 1;
inline constexpr int64_t kArtist = 2;
inline constexpr int64_t kComposer = 4;
inline constexpr int64_t kGenre = 5;
inline constexpr int64_t kPlaylist = 6;
inline constexpr int64_t kPodcast = 7;
inline constexpr int64_t kAudiobook = 10;
}  // namespace Grouping

// The library's per-grouping properties; nullopt where the library has none.
std::optional<std::string> titlePropertyForGroupingType(int64_t grouping);
std::optional<std::string> sortTitlePropertyForGroupingType(int64_t grouping);
std::optional<std::string> persistentIDPropertyForGroupingType(int64_t grouping);

// Case- and diacritic-insensitive containment, as the library's search-text match and
// the radio service's name lookups compare.
bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view needle);
bool equalsIgnoringCaseAndDiacritics(std::string_view a, std::string_view b);

// The universal identifier of an entity, as the library serializes it (a small protobuf
// record). Outside input when read from an identifier URL.
class UniversalIdentifier {
 public:
  enum class Kind : uint32_t { Item = 1, Collection = 2, Playlist = 3 };
  UniversalIdentifier(Kind kind, PersistentID persistentID, int64_t grouping = 0)
      : kind_(kind), persistentID_(persistentID), grouping_(grouping) {}

  static std::optional<UniversalIdentifier> fromData(const Data& data);
  Data data() const;

  Kind kind() const { return kind_; }
  PersistentID persistentID() const { return persistentID_; }
  int64_t grouping() const { return grouping_; }
  bool operator==(const UniversalIdentifier&) const = default;

 private:
  Kind kind_;
  PersistentID persistentID_;
  int64_t grouping_;
};

class MediaQuery;
using MediaQueryRef = std::shared_ptr<MediaQuery>;

class MediaEntity {
 public:
  enum class Kind { Item, Collection, Playlist };
  virtual ~MediaEntity() = default;
  virtual Kind kind() const = 0;
  virtual PersistentID persistentID() const = 0;
  // Null when the entity has no value for the property.
  virtual Value valueForProperty(std::string_view name) const = 0;
  virtual std::optional<UniversalIdentifier> universalIdentifier() const = 0;
  virtual std::string description() const;

  bool isItem() const { return kind() == Kind::Item; }
  bool isCollection() const { return kind() != Kind::Item; }
  bool isPlaylist() const { return kind() == Kind::Playlist; }
  // Typed reads of a property: 0 / false / "" when absent.
  int64_t int64Value(std::string_view name) const;
  uint64_t uint64Value(std::string_view name) const;
  bool boolValue(std::string_view name) const;
  std::string stringValue(std::string_view name) const;
};
using MediaEntityRef = std::shared_ptr<const MediaEntity>;

class MediaItem : public MediaEntity {
 public:
  explicit MediaItem(Value::Dictionary properties);
  Kind kind() const override { return Kind::Item; }
  PersistentID persistentID() const override { return pid_; }
  Value valueForProperty(std::string_view name) const override;
  std::optional<UniversalIdentifier> universalIdentifier() const override;
  std::string description() const override;
  uint64_t mediaType() const { return uint64Value(property::kMediaType); }
  const Value::Dictionary& properties() const { return properties_; }

 private:
  Value::Dictionary properties_;
  PersistentID pid_;
};
using MediaItemRef = std::shared_ptr<const MediaItem>;

class MediaItemCollection : public MediaEntity {
 public:
  // A collection of the given items; its own properties fall back to those of its
  // representative (first) item.
  MediaItemCollection(std::vector<MediaItemRef> items, MediaQueryRef itemsQuery = nullptr,
                      PersistentID persistentID = 0, Value::Dictionary properties = {});
  Kind kind() const override { return Kind::Collection; }
  PersistentID persistentID() const override { return pid_; }
  Value valueForProperty(std::string_view name) const override;
  std::optional<UniversalIdentifier> universalIdentifier() const override;
  std::string description() const override;

  const std::vector<MediaItemRef>& items() const { return items_; }
  size_t count() const { return items_.size(); }
  MediaItemRef representativeItem() const { return items_.empty() ? nullptr : items_.front(); }
  // The query whose results this collection holds; nullptr for a plain list of items.
  const MediaQueryRef& itemsQuery() const { return itemsQuery_; }

 protected:
  std::vector<MediaItemRef> items_;
  MediaQueryRef itemsQuery_;
  PersistentID pid_;
  Value::Dictionary properties_;
};
using MediaItemCollectionRef = std::shared_ptr<const MediaItemCollection>;

class MediaPlaylist : public MediaItemCollection {
 public:
  MediaPlaylist(PersistentID persistentID, Value::Dictionary properties,
                std::vector<MediaItemRef> items);
  Kind kind() const override { return Kind::Playlist; }
  std::optional<UniversalIdentifier> universalIdentifier() const override;
  std::string description() const override;
  std::string name() const { return stringValue(property::kName); }
  bool isMixoraMix() const { return boolValue(property::kIsMixoraMix); }
  bool isFolder() const { return boolValue(property::kIsFolder); }
  bool isHidden() const { return boolValue(property::kIsHidden); }
  bool isUserEditable() const { return boolValue(property::kIsUserEditable); }
};
using MediaPlaylistRef = std::shared_ptr<const MediaPlaylist>;

// One predicate of a query: a property compared with a value, or a compound that holds
// when any of its predicates holds.
struct MediaPredicate {
  enum class Comparison { EqualTo, ContainsText };
  std::string property;
  Value value;
  Comparison comparison = Comparison::EqualTo;
  std::vector<MediaPredicate> anyOf;

  static MediaPredicate equalTo(std::string property, Value value);
  static MediaPredicate containsText(std::string property, std::string text);
  static MediaPredicate either(std::vector<MediaPredicate> predicates);
  bool isCompound() const { return !anyOf.empty(); }
  bool matches(const MediaEntity& entity) const;
  std::string description() const;
};

class MediaLibrary;

// A library query. Without a grouping its results form one collection of all its items.
class MediaQuery {
 public:
  explicit MediaQuery(std::vector<MediaPredicate> predicates = {},
                      std::optional<int64_t> grouping = std::nullopt);
  static MediaQueryRef create(std::vector<MediaPredicate> predicates = {},
                              std::optional<int64_t> grouping = std::nullopt);
  // The library's stock queries.
  static MediaQueryRef songsQuery();
  static MediaQueryRef audiobooksQuery();
  static MediaQueryRef playlistsQuery();
  static MediaQueryRef albumsQuery();
  // A query over exactly these items, in this order.
  static MediaQueryRef queryWithItems(std::vector<MediaItemRef> items);

  // Class-level switch of the library's query filtering for the process.
  static void setFilteringDisabled(bool disabled);
  static bool filteringDisabled();

  MediaQueryRef copy() const;

  const std::vector<MediaPredicate>& filterPredicates() const { return predicates_; }
  void addFilterPredicate(MediaPredicate predicate) { predicates_.push_back(std::move(predicate)); }
  const std::optional<int64_t>& groupingType() const { return grouping_; }
  void setGroupingType(int64_t grouping) { grouping_ = grouping; }
  bool ignoresSystemFilterPredicates() const { return ignoresSystemFilterPredicates_; }
  void setIgnoresSystemFilterPredicates(bool v) { ignoresSystemFilterPredicates_ = v; }
  bool includesNonLibraryEntities() const { return includesNonLibraryEntities_; }
  void setIncludesNonLibraryEntities(bool v) { includesNonLibraryEntities_ = v; }
  bool sectionsEnabled() const { return sectionsEnabled_; }
  void setSectionsEnabled(bool v) { sectionsEnabled_ = v; }
  // 0: no limit.
  size_t entityLimit() const { return entityLimit_; }
  void setEntityLimit(size_t limit) { entityLimit_ = limit; }
  // Order of the results by one property (dates, numbers or texts).
  void setOrdering(std::string property, bool ascending);
  const std::optional<std::pair<std::string, bool>>& ordering() const { return ordering_; }
  // The explicit items of queryWithItems(); nullopt for a predicate query.
  const std::optional<std::vector<MediaItemRef>>& explicitItems() const { return explicitItems_; }

  // Results from the default library.
  std::vector<MediaItemRef> items() const;
  std::vector<MediaItemCollectionRef> collections() const;

  // The serialized form carried in playback queues (deterministic JSON).
  Data encodedData() const;
  std::string description() const;

 private:
  std::vector<MediaPredicate> predicates_;
  std::optional<int64_t> grouping_;
  bool ignoresSystemFilterPredicates_ = false;
  bool includesNonLibraryEntities_ = false;
  bool sectionsEnabled_ = true;
  size_t entityLimit_ = 0;
  std::optional<std::pair<std::string, bool>> ordering_;
  std::optional<std::vector<MediaItemRef>> explicitItems_;
};

// One change the library reports to a sync: the entity, its revision as decimal text,
// and 0 when present, any other value when deleted.
struct EntityChange {
  MediaEntityRef entity;
  std::string anchor;
  int64_t deletionType = 0;
};

class MediaLibrary : public SlotAccessors<MediaLibrary> {
 public:
  virtual ~MediaLibrary() = default;

  // The library in force: the installed one, else an empty library.
  // Installs a backend in place of the default; returns the one it replaces.
  static platform::Slot<MediaLibrary>& slot();

  virtual void setCloudFilteringType(int64_t type) = 0;
  virtual int64_t cloudFilteringType() const = 0;

  virtual std::vector<MediaItemRef> itemsForQuery(const MediaQuery& query) = 0;
  virtual std::vector<MediaItemCollectionRef> collectionsForQuery(const MediaQuery& query) = 0;
  // The item with this persistent ID, as an object even when the library has no such
  // item (its properties are then only the ID).
  virtual MediaItemRef itemWithPersistentID(PersistentID pid) = 0;
  virtual MediaEntityRef entityWithUniversalIdentifier(const UniversalIdentifier& identifier) = 0;
  virtual MediaItemRef itemWithUniversalIdentifier(const UniversalIdentifier& identifier) = 0;

  virtual std::string syncValidity() = 0;
  virtual int64_t currentEntityRevision() = 0;
  virtual std::optional<Value> valueForDatabaseProperty(const std::string& key) = 0;
  // A null value deletes the property.
  virtual void setValueForDatabaseProperty(const std::string& key, const Value& value) = 0;
  // Calls the block for each change after the anchor (a revision as decimal text), in
  // revision order, on the calling thread; the block may stop the enumeration.
  virtual void enumerateEntityChangesAfterAnchor(
      const std::string& anchor, bool inUsersLibrary, int64_t maximumRevisionType,
      const std::function<void(const EntityChange& change, bool& stop)>& block) = 0;

  // Playlist edits; the completion runs later, on a queue of the library's, with
  // whether the change was made.
  using EditCompletion = std::function<void(bool success)>;
  virtual void setItems(const MediaPlaylistRef& playlist, std::vector<MediaItemRef> items,
                        EditCompletion completion) = 0;
  virtual void appendItems(const MediaPlaylistRef& playlist, std::vector<MediaItemRef> items,
                           EditCompletion completion) = 0;

  // Synced from the phone: whether its active store account subscribes to music.
  virtual bool companionActiveStoreAccountIsSubscriber() = 0;
};
using MediaLibraryRef = std::shared_ptr<MediaLibrary>;

}  // namespace platform::medialibrary
