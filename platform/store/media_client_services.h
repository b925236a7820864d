#pragma once

// The store's account and subscription services and the cloud music library, as the
// watch's media clients use them: the identity store, the subscription-status
// controller, the cookie store, the store client token, item lookup, signed store
// requests by bag key, the acoustic-recognition history and the cloud-library
// controller. They are bound when first used: on a host without them bind() gives none.
// Every answer comes later, on a global queue.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/account.h"
#include "platform/store/library.h"
#include "platform/store/signed_request.h"
#include "platform/store/subscription.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform::store {

inline constexpr const char* kMediaClientErrorDomain = "com.orvix.storeservices";

class MediaClientServices {
 public:
  virtual ~MediaClientServices() = default;

  // The services in force, or nullptr when the host has none.
  static std::shared_ptr<MediaClientServices> bind();
  // Installs the services; returns those it replaces.
  static std::shared_ptr<MediaClientServices> install(std::shared_ptr<MediaClientServices> services);

  using PropertiesCompletion = std::function<void(std::optional<AccountProperties>, ErrorRef)>;
  using StatusCompletion = std::function<void(std::optional<SubscriptionStatus>, ErrorRef)>;
  using TokenCompletion = std::function<void(std::optional<std::string> token, ErrorRef)>;
  using LookupCompletion = std::function<void(std::vector<StoreItem>, ErrorRef)>;
  using ErrorCompletion = std::function<void(ErrorRef)>;

  // Identity store: the active store account's properties.
  virtual void getPropertiesForActiveAccount(PropertiesCompletion completion) = 0;
  // The shared subscription-status controller.
  virtual void getSubscriptionStatus(StatusCompletion completion) = 0;
  // The shared cookie store: a cookie's value for an account.
  virtual std::optional<std::string> cookieValue(const std::string& name, uint64_t dsid) = 0;
  virtual void requestClientToken(TokenCompletion completion) = 0;
  // The account store: the active account's DSID, nullopt when nobody is signed in.
  virtual std::optional<uint64_t> activeAccountDSID() = 0;
  virtual void lookupItem(uint64_t storeIdentifier, LookupCompletion completion) = 0;
  // A signed store request to the URL under the bag key, with these parameters.
  virtual void performStoreRequest(const std::string& bagKey, const std::map<std::string, std::string>& parameters,
                                   uint64_t dsid, ErrorCompletion completion) = 0;
  virtual void addToAcousticRecognitionHistory(uint64_t dsid, int64_t storeID, const std::string& affiliateID,
                                               ErrorCompletion completion) = 0;

  // The cloud-library controller.
  virtual void becomeActive(std::function<void()> completion) = 0;
  virtual bool isCloudLibraryEnabled() = 0;
  virtual int64_t onDiskDatabaseRevision() = 0;
  virtual void addStoreItemToLibrary(int64_t storeID, ErrorCompletion completion) = 0;
  virtual void addItemToPlaylist(uint64_t cloudLibraryID, uint64_t playlistPersistentID,
                                 ErrorCompletion completion) = 0;
  virtual void addStoreItemToPlaylist(int64_t storeID, uint64_t playlistPersistentID,
                                      ErrorCompletion completion) = 0;
  virtual std::vector<CloudItemID> playlistItemIDs(uint64_t playlistPersistentID) = 0;
  virtual void setPlaylistTrackList(uint64_t playlistPersistentID, std::vector<CloudItemID> items,
                                    ErrorCompletion completion) = 0;
  // The install state of an app on this device.
  virtual void isApplicationInstalled(const std::string& bundleIdentifier, std::function<void(bool)> completion) = 0;

  // The cloud client: refresh the cloud library.
  virtual void updateCloudLibrary(int64_t reason, ErrorCompletion completion) = 0;

  // The URL bag of a bag type as the store has it now, nullopt when it has none.
  virtual std::optional<Value> urlBagForType(int64_t bagType) = 0;
  // The bag-loading controller: access to the current bag dictionary, loaded if needed.
  using BagCompletion = std::function<void(std::optional<Value> bag, ErrorRef)>;
  virtual void loadURLBag(BagCompletion completion) = 0;
  // Runs the signed request; the response is the parsed body, nullopt with an error when
  // the request or the parse fails.
  using SignedRequestCompletion = std::function<void(std::optional<Value> response, ErrorRef)>;
  virtual void performSignedRequest(const SignedRequest& request, SignedRequestCompletion completion) = 0;
};
using MediaClientServicesRef = std::shared_ptr<MediaClientServices>;

}  // namespace platform::store
