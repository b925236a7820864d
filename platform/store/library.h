#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"

// What the cloud music library and the store's item lookup name, and the services of the
// cloud library.
namespace platform::store {

struct StoreItem {
  int64_t storeIdentifier = 0;
  std::string title;  // "" when the lookup gives none
  std::string kind;
  std::string defaultOfferBuyParameters;  // "a=1&b=2"
};

// How the cloud library names an item of a playlist's track list.
struct CloudItemID {
  uint64_t identifier = 0;
  int64_t type = 0;  // 0 cloud-library ID, 1 store item ID
  bool operator==(const CloudItemID&) const = default;
};

class RadioLibraryDataModel {
 public:
  virtual ~RadioLibraryDataModel() = default;
  virtual void deleteAllData() = 0;
};

// The cloud-library controller and cloud client, the acoustic-recognition history, the
// store's item lookup and the install state of apps.
class StoreLibraryServices {
 public:
  virtual ~StoreLibraryServices() = default;
  using ErrorCompletion = std::function<void(ErrorRef)>;
  using LookupCompletion = std::function<void(std::vector<StoreItem>, ErrorRef)>;

  virtual void lookupItem(uint64_t storeIdentifier, DispatchQueueRef queue, LookupCompletion completion) = 0;
  virtual void addToAcousticRecognitionHistory(uint64_t dsid, int64_t storeID, const std::string& affiliateID,
                                               DispatchQueueRef queue, ErrorCompletion completion) = 0;
  virtual void becomeActive(DispatchQueueRef queue, std::function<void()> completion) = 0;
  virtual bool isCloudLibraryEnabled() = 0;
  virtual int64_t onDiskDatabaseRevision() = 0;
  virtual void addStoreItemToLibrary(int64_t storeID, DispatchQueueRef queue, ErrorCompletion completion) = 0;
  virtual void addItemToPlaylist(uint64_t cloudLibraryID, uint64_t playlistPersistentID, DispatchQueueRef queue,
                                 ErrorCompletion completion) = 0;
  virtual void addStoreItemToPlaylist(int64_t storeID, uint64_t playlistPersistentID, DispatchQueueRef queue,
                                      ErrorCompletion completion) = 0;
  virtual std::vector<CloudItemID> playlistItemIDs(uint64_t playlistPersistentID) = 0;
  virtual void setPlaylistTrackList(uint64_t playlistPersistentID, std::vector<CloudItemID> items,
                                    DispatchQueueRef queue, ErrorCompletion completion) = 0;
  // The cloud client: refresh the cloud library.
  virtual void updateCloudLibrary(int64_t reason, DispatchQueueRef queue, ErrorCompletion completion) = 0;
  // The install state of an app on this device.
  virtual void isApplicationInstalled(const std::string& bundleIdentifier, DispatchQueueRef queue,
                                      std::function<void(bool)> completion) = 0;
  // nullptr when the radio library is not installed.
  virtual std::shared_ptr<RadioLibraryDataModel> radioLibraryDataModel() = 0;
};

}  // namespace platform::store
