/*
 * Answers the media client services from values a test has scripted and keeps a list of calls for
 * it to inspect. A typical asynchronous call first goes through record(), then copies the scripted
 * value and error under mutex_, and hands the completion to later() with those copies.
 * Cloud-library changes get their error from answer(), which looks it up by operation name. As the
 * copies are made at call time, a setter affects later calls and not answers already queued.
 * ScopedMediaClientServices installs such an object for its lifetime and then restores the former
 * one.
 */
#include "platform/store/sim/simulated_media_client_services.h"

#include "platform/dispatch/queue.h"

namespace platform::store::sim {
namespace {
// Moves a completion off the caller's stack. Methods may queue while holding mutex_, because the
// completion runs later without it and is free to call back into the services.
void later(Block block) { DispatchQueue::global(0)->async(std::move(block)); }
}  // namespace

// Value and error are stored and delivered as given, with no check that just one is set, so a test
// can script odd pairs as well. The other setters that take both do the same.
void SimulatedMediaClientServices::setActiveAccountProperties(std::optional<AccountProperties> properties, ErrorRef error) {
  std::lock_guard lock(mutex_);
  properties_ = properties;
  propertiesError_ = std::move(error);
}
void SimulatedMediaClientServices::setSubscriptionStatus(std::optional<SubscriptionStatus> status, ErrorRef error) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
  statusError_ = std::move(error);
}
void SimulatedMediaClientServices::setCookie(const std::string& name, uint64_t dsid, std::string value) {
  std::lock_guard lock(mutex_);
  // The key is the pair of name and account, so the same cookie name can hold a different value
  // for each DSID; setting a pair again overwrites it.
  cookies_[{name, dsid}] = std::move(value);
}
void SimulatedMediaClientServices::setClientToken(std::optional<std::string> token, ErrorRef error) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  tokenError_ = std::move(error);
}
void SimulatedMediaClientServices::setActiveAccountDSID(std::optional<uint64_t> dsid) {
  std::lock_guard lock(mutex_);
  activeDSID_ = dsid;
}
void SimulatedMediaClientServices::setLookupItems(uint64_t storeIdentifier, std::vector<StoreItem> items, ErrorRef error) {
  std::lock_guard lock(mutex_);
  // Replaces the default "not found" answer for this identifier altogether: an empty list with a
  // null error is then delivered as a lookup that succeeded and found nothing.
  lookups_[storeIdentifier] = {std::move(items), std::move(error)};
}
void SimulatedMediaClientServices::setStoreRequestError(ErrorRef error) {
  std::lock_guard lock(mutex_);
  storeRequestError_ = std::move(error);
}
void SimulatedMediaClientServices::setAcousticHistoryError(ErrorRef error) {
  std::lock_guard lock(mutex_);
  acousticError_ = std::move(error);
}
void SimulatedMediaClientServices::setCloudLibraryEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  cloudEnabled_ = enabled;
}
void SimulatedMediaClientServices::setOnDiskDatabaseRevision(int64_t revision) {
  std::lock_guard lock(mutex_);
  revision_ = revision;
}
void SimulatedMediaClientServices::setCloudError(const std::string& operation, ErrorRef error) {
  std::lock_guard lock(mutex_);
  // The key is the bare operation name, such as "addItemToPlaylist", without the arguments that
  // the lines in calls_ carry. The error therefore hits that operation for all IDs, and setting a
  // null error makes it succeed again.
  cloudErrors_[operation] = std::move(error);
}
void SimulatedMediaClientServices::setPlaylistItemIDs(uint64_t playlist, std::vector<CloudItemID> items) {
  std::lock_guard lock(mutex_);
  playlistItems_[playlist] = std::move(items);
}

std::vector<SimulatedMediaClientServices::StoreRequest> SimulatedMediaClientServices::storeRequests() const {
  std::lock_guard lock(mutex_);
  return storeRequests_;
}
std::vector<std::string> SimulatedMediaClientServices::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
int SimulatedMediaClientServices::callCount(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // rfind with position 0 matches at the start only. The prefix "lookupItem 1" counts "lookupItem
  // 1" and also "lookupItem 12"; an empty prefix counts every call.
  for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Locks mutex_ itself, so the methods below call it before taking the lock for their own state.
void SimulatedMediaClientServices::record(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

// Completes a cloud operation with its scripted error, or with null, meaning success, when none is
// set. It takes mutex_, so callers must not hold it.
void SimulatedMediaClientServices::answer(const std::string& operation, ErrorCompletion completion) {
  ErrorRef error;
  {
    std::lock_guard lock(mutex_);
    const auto it = cloudErrors_.find(operation);
    if (it != cloudErrors_.end()) error = it->second;
  }
  if (completion) later([completion, error] { completion(error); });
}

void SimulatedMediaClientServices::getPropertiesForActiveAccount(PropertiesCompletion completion) {
  record("getPropertiesForActiveAccount");
  std::lock_guard lock(mutex_);
  auto properties = properties_;
  auto error = propertiesError_;
  // The block holds copies and no reference to this object, so a queued answer can still run after
  // the simulation is gone.
  if (completion) later([completion, properties, error] { completion(properties, error); });
}

void SimulatedMediaClientServices::getSubscriptionStatus(StatusCompletion completion) {
  record("getSubscriptionStatus");
  std::lock_guard lock(mutex_);
  auto status = status_;
  auto error = statusError_;
  if (completion) later([completion, status, error] { completion(status, error); });
}

// Not recorded, and neither are the other plain getters for the active DSID, the cloud-library
// flag, the database revision and the playlist items; callCount() can't be used to check for them.
std::optional<std::string> SimulatedMediaClientServices::cookieValue(const std::string& name, uint64_t dsid) {
  std::lock_guard lock(mutex_);
  const auto it = cookies_.find({name, dsid});
  if (it == cookies_.end()) return std::nullopt;
  return it->second;
}

void SimulatedMediaClientServices::requestClientToken(TokenCompletion completion) {
  record("requestClientToken");
  std::lock_guard lock(mutex_);
  auto token = token_;
  auto error = tokenError_;
  if (completion) later([completion, token, error] { completion(token, error); });
}

std::optional<uint64_t> SimulatedMediaClientServices::activeAccountDSID() {
  std::lock_guard lock(mutex_);
  return activeDSID_;
}

void SimulatedMediaClientServices::lookupItem(uint64_t storeIdentifier, LookupCompletion completion) {
  record("lookupItem " + std::to_string(storeIdentifier));
  std::lock_guard lock(mutex_);
  std::vector<StoreItem> items;
  // The answer for an identifier that was never scripted. A scripted entry overwrites it below,
  // usually with null.
  ErrorRef error = Error::withDescription(kMediaClientErrorDomain, 404, "The item could not be found.");
  const auto it = lookups_.find(storeIdentifier);
  if (it != lookups_.end()) {
    items = it->second.first;
    error = it->second.second;
  }
  if (completion) later([completion, items, error] { completion(items, error); });
}

void SimulatedMediaClientServices::performStoreRequest(const std::string& bagKey,
                                                 const std::map<std::string, std::string>& parameters,
                                                 uint64_t dsid, ErrorCompletion completion) {
  record("storeRequest " + bagKey);
  std::lock_guard lock(mutex_);
  // The line in calls_ has just the bag key; the parameters and DSID are kept here. Both are
  // stored even when the request is scripted to fail.
  storeRequests_.push_back({bagKey, parameters, dsid});
  auto error = storeRequestError_;
  if (completion) later([completion, error] { completion(error); });
}

void SimulatedMediaClientServices::setURLBag(int64_t bagType, std::optional<Value> bag) {
  std::lock_guard lock(mutex_);
  // nullopt removes the entry, so urlBagForType() goes back to having no bag for this type. These
  // bags are separate from the one loadURLBag() delivers, which setLoadedURLBag() scripts.
  if (bag) {
    urlBags_[bagType] = std::move(*bag);
  } else {
    urlBags_.erase(bagType);
  }
}

void SimulatedMediaClientServices::setLoadedURLBag(std::optional<Value> bag, ErrorRef error) {
  std::lock_guard lock(mutex_);
  loadedBag_ = std::move(bag);
  loadedBagError_ = std::move(error);
}

void SimulatedMediaClientServices::setSignedResponse(const std::string& url, std::optional<Value> response, ErrorRef error) {
  std::lock_guard lock(mutex_);
  // Looked up by the exact URL text, so a request whose query differs from the scripted one counts
  // as unscripted.
  signedResponses_[url] = {std::move(response), std::move(error)};
}

std::vector<SignedRequest> SimulatedMediaClientServices::signedRequests() const {
  std::lock_guard lock(mutex_);
  return signedRequests_;
}

std::optional<Value> SimulatedMediaClientServices::urlBagForType(int64_t bagType) {
  record("urlBagForType " + std::to_string(bagType));
  std::lock_guard lock(mutex_);
  auto it = urlBags_.find(bagType);
  if (it == urlBags_.end()) return std::nullopt;
  return it->second;
}

void SimulatedMediaClientServices::loadURLBag(BagCompletion completion) {
  record("loadURLBag");
  std::lock_guard lock(mutex_);
  auto bag = loadedBag_;
  auto error = loadedBagError_;
  if (completion) later([completion, bag, error] { completion(bag, error); });
}

void SimulatedMediaClientServices::performSignedRequest(const SignedRequest& request, SignedRequestCompletion completion) {
  record("signedRequest " + request.url);
  std::lock_guard lock(mutex_);
  // The whole request is kept, so a test can check its signing and cache fields as well as the URL
  // noted in calls_.
  signedRequests_.push_back(request);
  std::optional<Value> response;
  ErrorRef error;
  auto it = signedResponses_.find(request.url);
  // An unscripted URL fails with an error instead of leaving the caller without an answer.
  if (it == signedResponses_.end()) {
    error = Error::make(kMediaClientErrorDomain, kErrorNoResponse);
  } else {
    response = it->second.first;
    error = it->second.second;
  }
  if (completion) later([completion, response, error] { completion(response, error); });
}

void SimulatedMediaClientServices::addToAcousticRecognitionHistory(uint64_t dsid, int64_t storeID,
                                                             const std::string& affiliateID,
                                                             ErrorCompletion completion) {
  // DSID 7, store ID 42 and affiliate "abc" give "acoustic 7 42 abc"; an empty affiliate leaves a
  // trailing space.
  record("acoustic " + std::to_string(dsid) + " " + std::to_string(storeID) + " " + affiliateID);
  std::lock_guard lock(mutex_);
  auto error = acousticError_;
  if (completion) later([completion, error] { completion(error); });
}

void SimulatedMediaClientServices::becomeActive(std::function<void()> completion) {
  record("becomeActive");
  // There is no error to script here, so the completion is queued as it is.
  if (completion) later(std::move(completion));
}

bool SimulatedMediaClientServices::isCloudLibraryEnabled() {
  std::lock_guard lock(mutex_);
  return cloudEnabled_;
}

int64_t SimulatedMediaClientServices::onDiskDatabaseRevision() {
  std::lock_guard lock(mutex_);
  return revision_;
}

void SimulatedMediaClientServices::addStoreItemToLibrary(int64_t storeID, ErrorCompletion completion) {
  record("addStoreItemToLibrary " + std::to_string(storeID));
  answer("addStoreItemToLibrary", std::move(completion));
}

void SimulatedMediaClientServices::addItemToPlaylist(uint64_t cloudLibraryID, uint64_t playlist, ErrorCompletion completion) {
  // Adding is recorded and answered but doesn't touch playlistItems_: playlistItemIDs() goes on
  // returning the list last set. addStoreItemToPlaylist() behaves the same way.
  record("addItemToPlaylist " + std::to_string(cloudLibraryID) + " " + std::to_string(playlist));
  answer("addItemToPlaylist", std::move(completion));
}

void SimulatedMediaClientServices::addStoreItemToPlaylist(int64_t storeID, uint64_t playlist, ErrorCompletion completion) {
  record("addStoreItemToPlaylist " + std::to_string(storeID) + " " + std::to_string(playlist));
  answer("addStoreItemToPlaylist", std::move(completion));
}

std::vector<CloudItemID> SimulatedMediaClientServices::playlistItemIDs(uint64_t playlist) {
  std::lock_guard lock(mutex_);
  const auto it = playlistItems_.find(playlist);
  // A playlist that was never set reads as empty, the same as one set to an empty list.
  return it == playlistItems_.end() ? std::vector<CloudItemID>{} : it->second;
}

void SimulatedMediaClientServices::setPlaylistTrackList(uint64_t playlist, std::vector<CloudItemID> items,
                                                  ErrorCompletion completion) {
  std::string line = "setPlaylistTrackList " + std::to_string(playlist) + " [";
  for (size_t i = 0; i < items.size(); ++i) {
    // Items are written as identifier:type. Playlist 9 with identifiers 5 and 6 of types 1 and 2
    // gives "setPlaylistTrackList 9 [5:1,6:2]", and no items give "[]".
    line += (i ? "," : "") + std::to_string(items[i].identifier) + ":" + std::to_string(items[i].type);
  }
  record(line + "]");
  {
    std::lock_guard lock(mutex_);
    // The list changes only if the call is going to succeed. count() comes first so that
    // operator[] doesn't insert an entry; an entry holding a null error counts as success.
    if (!cloudErrors_.count("setPlaylistTrackList") || !cloudErrors_["setPlaylistTrackList"]) {
      playlistItems_[playlist] = items;
    }
  }
  // Called after the list is stored and the lock released: answer() needs mutex_, and a completion
  // that reads the playlist back finds the new items.
  answer("setPlaylistTrackList", std::move(completion));
}

void SimulatedMediaClientServices::updateCloudLibrary(int64_t reason, ErrorCompletion completion) {
  record("updateCloudLibrary " + std::to_string(reason));
  answer("updateCloudLibrary", std::move(completion));
}

void SimulatedMediaClientServices::setApplicationInstalled(const std::string& bundleIdentifier, bool installed,
                                                     double latency) {
  std::lock_guard lock(mutex_);
  // The latency is in seconds; a negative one means the query is never answered.
  installed_[bundleIdentifier] = {installed, latency};
}

void SimulatedMediaClientServices::isApplicationInstalled(const std::string& bundleIdentifier,
                                                    std::function<void(bool)> completion) {
  record("isApplicationInstalled " + bundleIdentifier);
  // An app that was never scripted is reported as not installed, with no delay.
  std::pair<bool, double> state{false, 0};
  {
    std::lock_guard lock(mutex_);
    const auto it = installed_.find(bundleIdentifier);
    if (it != installed_.end()) state = it->second;
  }
  // A negative latency drops the completion here, after the call was recorded, which lets a test
  // exercise a caller's own timeout.
  if (!completion || state.second < 0) return;
  const bool installed = state.first;
  // Seconds become whole nanoseconds: 0.25 gives 250000000.
  DispatchQueue::global(0)->after(static_cast<int64_t>(state.second * 1e9),
                                  [completion, installed] { completion(installed); });
}

// Puts a fresh simulation in force and remembers what it replaced, which may be nullptr.
ScopedMediaClientServices::ScopedMediaClientServices()
    : services_(std::make_shared<SimulatedMediaClientServices>()), previous_(MediaClientServices::install(services_)) {}

// Restores what was in force at construction, so nested scopes must end in reverse order. Code
// that still holds a reference from bind() keeps using the simulation.
ScopedMediaClientServices::~ScopedMediaClientServices() { MediaClientServices::install(previous_); }

}  // namespace platform::store::sim
