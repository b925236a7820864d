#pragma once

// A media library a test fills: items with their properties, playlists over them, the
// sync validity, the entity revision and its changes, database properties. While it
// lives it is the default library. Queries are evaluated in memory; playlist edits
// change the playlists and report on the simulation's own queue, later.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/medialibrary/medialibrary.h"
#include "platform/runtime/slot.h"

namespace platform::medialibrary::sim {

class SimulatedMediaLibrary : public MediaLibrary,
                              public std::enable_shared_from_this<SimulatedMediaLibrary> {
 public:
  SimulatedMediaLibrary();
  ~SimulatedMediaLibrary() override;

  // --- what the test scripts ---
  // An item; without a persistent ID one is assigned. Items are in the user's library
  // unless kIsInUsersLibrary says otherwise.
  MediaItemRef addItem(Value::Dictionary properties);
  MediaPlaylistRef addPlaylist(PersistentID pid, Value::Dictionary properties,
                               std::vector<PersistentID> items = {});
  MediaPlaylistRef playlist(PersistentID pid) const;
  MediaItemRef item(PersistentID pid) const;
  std::vector<PersistentID> playlistItemIDs(PersistentID pid) const;

  void setSyncValidity(std::string validity);
  void setCurrentEntityRevision(int64_t revision);
  // A change the next enumeration reports, after the changes added before it.
  void addChange(MediaEntityRef entity, int64_t revision, int64_t deletionType = 0);
  void setEditsSucceed(bool succeed);
  void setCompanionActiveStoreAccountIsSubscriber(bool subscriber);

  // --- what the clients asked ---
  struct EnumerationCall {
    std::string anchor;
    bool inUsersLibrary = false;
    int64_t maximumRevisionType = 0;
  };
  std::vector<EnumerationCall> enumerations() const;
  std::vector<int64_t> cloudFilteringTypesSet() const;
  int editCount() const;

  // --- MediaLibrary ---
  void setCloudFilteringType(int64_t type) override;
  int64_t cloudFilteringType() const override;
  std::vector<MediaItemRef> itemsForQuery(const MediaQuery& query) override;
  std::vector<MediaItemCollectionRef> collectionsForQuery(const MediaQuery& query) override;
  MediaItemRef itemWithPersistentID(PersistentID pid) override;
  MediaEntityRef entityWithUniversalIdentifier(const UniversalIdentifier& identifier) override;
  MediaItemRef itemWithUniversalIdentifier(const UniversalIdentifier& identifier) override;
  std::string syncValidity() override;
  int64_t currentEntityRevision() override;
  std::optional<Value> valueForDatabaseProperty(const std::string& key) override;
  void setValueForDatabaseProperty(const std::string& key, const Value& value) override;
  void enumerateEntityChangesAfterAnchor(
      const std::string& anchor, bool inUsersLibrary, int64_t maximumRevisionType,
      const std::function<void(const EntityChange& change, bool& stop)>& block) override;
  void setItems(const MediaPlaylistRef& playlist, std::vector<MediaItemRef> items,
                EditCompletion completion) override;
  void appendItems(const MediaPlaylistRef& playlist, std::vector<MediaItemRef> items,
                   EditCompletion completion) override;
  bool companionActiveStoreAccountIsSubscriber() override;


 private:
  struct PlaylistRecord {
    Value::Dictionary properties;
    std::vector<PersistentID> items;
  };
  MediaPlaylistRef makePlaylistLocked(PersistentID pid) const;
  bool itemMatchesLocked(const MediaPredicate& predicate, const MediaItem& item) const;
  bool playlistMatchesLocked(const MediaPredicate& predicate, const MediaPlaylist& playlist) const;
  std::vector<MediaItemRef> matchingItemsLocked(const MediaQuery& query) const;
  std::vector<MediaPlaylistRef> matchingPlaylistsLocked(const MediaQuery& query) const;
  std::vector<MediaItemCollectionRef> collectionsLocked(const MediaQuery& query) const;
  void edit(const MediaPlaylistRef& playlist, std::vector<MediaItemRef> items, bool replace,
            EditCompletion completion);

  mutable std::mutex mutex_;
  std::vector<MediaItemRef> items_;
  std::map<PersistentID, MediaItemRef> itemsByID_;
  std::map<PersistentID, PlaylistRecord> playlists_;
  std::vector<PersistentID> playlistOrder_;
  PersistentID nextID_ = 1000;
  std::string validity_;
  int64_t revision_ = 0;
  std::vector<EntityChange> changes_;
  Value::Dictionary databaseProperties_;
  bool editsSucceed_ = true;
  bool subscriber_ = false;
  int64_t cloudFilteringType_ = 1;
  std::vector<int64_t> cloudFilteringTypesSet_;
  std::vector<EnumerationCall> enumerations_;
  int editCount_ = 0;
  DispatchQueueRef queue_;
};

// Installs a fresh simulated library as the default for its lifetime, then puts the
// previous one back.
using ScopedMediaLibrary = platform::InstalledBackend<MediaLibrary, SimulatedMediaLibrary>;

}  // namespace platform::medialibrary::sim
