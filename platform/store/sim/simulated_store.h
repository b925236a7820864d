#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/store/store.h"

namespace platform::store::sim {

// A scripted store server for tests, installed as the store services while it lives. It
// starts with nobody signed in, no subscription, no bag, no pages and no items; a request
// for a URL without a page fails as an unreachable server would. Every answer comes on
// the queue the caller names, never inside the call. Account and subscription changes
// post their notifications. It records what it is asked, one line per call, in order:
//   "bag <bagType>", "urlBagForType <bagType>", "signedRequest <url>",
//   "storeRequest <bagKey>", "lookupItem <id>", "acoustic <dsid> <storeID> <affiliateID>",
//   "getPropertiesForActiveAccount", "getSubscriptionStatus", "requestClientToken",
//   "becomeActive", "addStoreItemToLibrary <id>", "addItemToPlaylist <id> <playlist>",
//   "addStoreItemToPlaylist <id> <playlist>", "setPlaylistTrackList <playlist> [1:0,9:1]",
//   "updateCloudLibrary <reason>", "isApplicationInstalled <bundle>",
//   "logout <identifier> [<logKey>]", "cookies <identifier> [<logKey>]",
//   "subscriptionStatus <accountID>", "wishlist delete <accountID>",
//   "privacySync <identifier> <url>", "radio deleteAllData", "sandboxUI <YES|NO>"
// Log keys are "LK1", "LK2", ... in order of asking.
class SimulatedStore {
 public:
  SimulatedStore();
  ~SimulatedStore();

  // --- accounts ---
  // A change posts its notification only when the value changes; 0 is nobody.
  void setActiveAccountDSID(std::optional<uint64_t> dsid);
  void setMusicSubscriber(bool subscriber);
  // Sets both without posting (the state found at start-up).
  void setInitialAccount(uint64_t dsid, bool subscriber);
  void setCloudAccountIDs(uint64_t library, uint64_t musicLibrary);
  // What the identity store answers of the active account.
  void setActiveAccountProperties(std::optional<AccountProperties> properties, ErrorRef error = nullptr);
  void setClientToken(std::optional<std::string> token, ErrorRef error = nullptr);
  void setRunningUnitTests(bool on);
  void setChangeNotificationsDisabled(bool on);
  void setAllowsDuplicateAccounts(bool on);
  void setSandboxAccountUIEnabled(bool on);
  bool sandboxAccountUIEnabled() const;
  void setWishlistAccountIDs(std::set<int64_t> ids);
  void setSharedResourcesDirectory(std::string directory);

  // --- the bag ---
  // The bag loads answer from now on: a dictionary, or none (the load fails with the
  // store's bag-unavailable error).
  void setBag(std::optional<Value> bag);
  // Loads fail with this error until a bag is set.
  void setBagError(ErrorRef error);
  // While set, a bag load is held until cleared (or the simulation ends), then answered.
  void setBagLoadHangs(bool hangs);
  // The bag of a bag type as the store has it now (urlBagForType); nullopt: none.
  void setURLBag(int64_t bagType, std::optional<Value> bag);

  // --- signed requests ---
  void setPage(const std::string& url, std::string body);
  void setFailure(const std::string& url, ErrorRef error);
  void removePage(const std::string& url);
  // A page holding the response as JSON; without one, a failure with the error (or
  // kErrorNoResponse).
  void setSignedResponse(const std::string& url, std::optional<Value> response, ErrorRef error = nullptr);
  void setStoreRequestError(ErrorRef error);

  // --- subscription, cookies, library ---
  void setSubscriptionStatus(std::optional<SubscriptionStatus> status, ErrorRef error = nullptr);
  void setCookie(const std::string& name, uint64_t dsid, std::string value);
  void setLookupItems(uint64_t storeIdentifier, std::vector<StoreItem> items, ErrorRef error = nullptr);
  void setAcousticHistoryError(ErrorRef error);
  void setCloudLibraryEnabled(bool enabled);
  void setOnDiskDatabaseRevision(int64_t revision);
  // The error of the named cloud operation ("addStoreItemToLibrary", "addItemToPlaylist",
  // "addStoreItemToPlaylist", "setPlaylistTrackList", "updateCloudLibrary").
  void setCloudError(const std::string& operation, ErrorRef error);
  void setPlaylistItemIDs(uint64_t playlist, std::vector<CloudItemID> items);
  // An app's install-state answer comes after `latency` seconds (below 0: never).
  void setApplicationInstalled(const std::string& bundleIdentifier, bool installed, double latency = 0);
  void setRadioLibraryInstalled(bool installed);

  // --- what was asked ---
  std::vector<std::string> calls() const;
  int callCount(const std::string& prefix) const;
  std::vector<SignedRequest> signedRequests() const;
  struct StoreRequest {
    std::string bagKey;
    std::map<std::string, std::string> parameters;
    uint64_t dsid = 0;
  };
  std::vector<StoreRequest> storeRequests() const;
  size_t bagLoads() const;
  size_t subscriberQueries() const;
  // (level, category, text) of every file-log line.
  struct FileLogLine {
    LogLevel level;
    std::string category;
    std::string text;
  };
  std::vector<FileLogLine> fileLogLines() const;
  void clearRecords();

  class Backend;

 private:
  platform::InstalledBackend<StoreServices, Backend> backend_;
};

}  // namespace platform::store::sim
