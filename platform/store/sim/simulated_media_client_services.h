/*
 * Declares a scripted set of store client services whose answers come from setters and whose
 * requests can be read back afterwards. The setters cover the answers of the overridden calls, and
 * the request lists and call lines are the record a test checks. Script and record live in one
 * object beside a single mutex, because the test and the code under test can touch them from
 * different threads. A separate scope object owns one instance, remembers the services that were
 * bound before it and forwards arrow access, so a test scripts the same instance that the code
 * under test is calling.
 */
#pragma once

// Store services a test scripts. While a ScopedMediaClientServices lives they are the bound
// services. Answers come later on a global queue; every request is recorded.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/store/media_client_services.h"

namespace platform::store::sim {

class SimulatedMediaClientServices : public MediaClientServices {
 public:
  // --- the script ---
  void setActiveAccountProperties(std::optional<AccountProperties> properties, ErrorRef error = nullptr);
  void setSubscriptionStatus(std::optional<SubscriptionStatus> status, ErrorRef error = nullptr);
  void setCookie(const std::string& name, uint64_t dsid, std::string value);
  void setClientToken(std::optional<std::string> token, ErrorRef error = nullptr);
  void setActiveAccountDSID(std::optional<uint64_t> dsid);
  // Items and error are kept together for one identifier, so one item can fail while others are
  // found.
  void setLookupItems(uint64_t storeIdentifier, std::vector<StoreItem> items, ErrorRef error = nullptr);
  void setStoreRequestError(ErrorRef error);
  void setAcousticHistoryError(ErrorRef error);
  void setCloudLibraryEnabled(bool enabled);
  void setOnDiskDatabaseRevision(int64_t revision);
  // The error of the named cloud operation ("addStoreItemToLibrary", "addItemToPlaylist",
  // "addStoreItemToPlaylist", "setPlaylistTrackList", "updateCloudLibrary").
  void setCloudError(const std::string& operation, ErrorRef error);
  void setPlaylistItemIDs(uint64_t playlist, std::vector<CloudItemID> items);
  // Installed apps; an app's install-state answer comes after `latency` seconds (below 0:
  // never).
  void setApplicationInstalled(const std::string& bundleIdentifier, bool installed, double latency = 0);

  // The cached bag of a bag type; the bag the bag-loading controller gives (or its error);
  // the parsed response of a signed request to a URL (or its error). A URL without a
  // response fails with kErrorNoResponse.
  void setURLBag(int64_t bagType, std::optional<Value> bag);
  void setLoadedURLBag(std::optional<Value> bag, ErrorRef error = nullptr);
  void setSignedResponse(const std::string& url, std::optional<Value> response, ErrorRef error = nullptr);
  static constexpr int64_t kErrorNoResponse = 404;

  // --- what was asked ---
  std::vector<SignedRequest> signedRequests() const;
  // The inputs of one performStoreRequest call without its completion, kept so a test can check
  // the parameters as well as the bag key.
  struct StoreRequest {
    std::string bagKey;
    std::map<std::string, std::string> parameters;
    uint64_t dsid = 0;
  };
  std::vector<StoreRequest> storeRequests() const;
  // One line per call, e.g. "lookupItem 5", "addStoreItemToPlaylist 9 50",
  // "setPlaylistTrackList 50 [1:0,9:1]", "updateCloudLibrary 6", "acoustic 1 5 aff".
  std::vector<std::string> calls() const;
  int callCount(const std::string& prefix) const;

  // --- MediaClientServices ---
  void getPropertiesForActiveAccount(PropertiesCompletion completion) override;
  void getSubscriptionStatus(StatusCompletion completion) override;
  // Answers through its return value and not a completion, as do the active DSID, the cloud
  // library flag, the database revision, the playlist items and the typed bag.
  std::optional<std::string> cookieValue(const std::string& name, uint64_t dsid) override;
  void requestClientToken(TokenCompletion completion) override;
  std::optional<uint64_t> activeAccountDSID() override;
  void lookupItem(uint64_t storeIdentifier, LookupCompletion completion) override;
  void performStoreRequest(const std::string& bagKey, const std::map<std::string, std::string>& parameters,
                           uint64_t dsid, ErrorCompletion completion) override;
  void addToAcousticRecognitionHistory(uint64_t dsid, int64_t storeID, const std::string& affiliateID,
                                       ErrorCompletion completion) override;
  void becomeActive(std::function<void()> completion) override;
  bool isCloudLibraryEnabled() override;
  int64_t onDiskDatabaseRevision() override;
  void addStoreItemToLibrary(int64_t storeID, ErrorCompletion completion) override;
  void addItemToPlaylist(uint64_t cloudLibraryID, uint64_t playlistPersistentID, ErrorCompletion completion) override;
  void addStoreItemToPlaylist(int64_t storeID, uint64_t playlistPersistentID, ErrorCompletion completion) override;
  std::vector<CloudItemID> playlistItemIDs(uint64_t playlistPersistentID) override;
  void setPlaylistTrackList(uint64_t playlistPersistentID, std::vector<CloudItemID> items,
                            ErrorCompletion completion) override;
  void updateCloudLibrary(int64_t reason, ErrorCompletion completion) override;
  void isApplicationInstalled(const std::string& bundleIdentifier, std::function<void(bool)> completion) override;
  std::optional<Value> urlBagForType(int64_t bagType) override;
  void loadURLBag(BagCompletion completion) override;
  void performSignedRequest(const SignedRequest& request, SignedRequestCompletion completion) override;

 private:
  void record(std::string line);
  void answer(const std::string& operation, ErrorCompletion completion);

  // Mutable so that const readers such as calls() and storeRequests() can lock it too.
  mutable std::mutex mutex_;
  // Value and error are separate fields here and in the status, token and loaded bag pairs below,
  // so a script can hold either one, both or neither.
  std::optional<AccountProperties> properties_;
  ErrorRef propertiesError_;
  std::optional<SubscriptionStatus> status_;
  ErrorRef statusError_;
  // Keyed by name and DSID together, so two accounts can hold different values under the same
  // cookie name.
  std::map<std::pair<std::string, uint64_t>, std::string> cookies_;
  std::optional<std::string> token_;
  ErrorRef tokenError_;
  std::optional<uint64_t> activeDSID_;
  std::map<uint64_t, std::pair<std::vector<StoreItem>, ErrorRef>> lookups_;
  ErrorRef storeRequestError_;
  // The mapped Value is not optional, so a bag type without a bag can only be shown by having no
  // entry.
  std::map<int64_t, Value> urlBags_;
  std::optional<Value> loadedBag_;
  ErrorRef loadedBagError_;
  // The response inside an entry is optional, so a URL can be scripted with nothing but an error.
  std::map<std::string, std::pair<std::optional<Value>, ErrorRef>> signedResponses_;
  std::vector<SignedRequest> signedRequests_;
  ErrorRef acousticError_;
  bool cloudEnabled_ = false;
  int64_t revision_ = 0;
  // Keyed by operation name, so one cloud operation can be made to fail while the others succeed.
  std::map<std::string, ErrorRef> cloudErrors_;
  std::map<uint64_t, std::vector<CloudItemID>> playlistItems_;
  // Installed flag, then latency in seconds: {true, 2.5} is an installed app whose answer comes
  // after 2.5 seconds, and {true, -1} is one whose answer never comes.
  std::map<std::string, std::pair<bool, double>> installed_;
  std::vector<StoreRequest> storeRequests_;
  std::vector<std::string> calls_;
};

// Ties the binding of the simulated services to a C++ scope. It cannot be copied, since a copy
// would share the same binding and end it a second time.
class ScopedMediaClientServices {
 public:
  ScopedMediaClientServices();
  ~ScopedMediaClientServices();
  ScopedMediaClientServices(const ScopedMediaClientServices&) = delete;
  ScopedMediaClientServices& operator=(const ScopedMediaClientServices&) = delete;
  // Lends a pointer without ownership; it stays valid as long as services_ or another shared owner
  // holds the instance.
  SimulatedMediaClientServices* operator->() const { return services_.get(); }

 private:
  std::shared_ptr<SimulatedMediaClientServices> services_;
  // Shared ownership keeps the earlier services alive while the simulated ones take their place.
  std::shared_ptr<MediaClientServices> previous_;
};

}  // namespace platform::store::sim
