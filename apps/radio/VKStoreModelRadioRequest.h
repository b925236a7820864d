/*
 * Describes a request for one radio page and the operation that carries it out. The request is
 * plain settings: its type decides where the URL comes from and under which key the page is
 * cached, and two flags switch cache reading and writing independently. The operation shares the
 * request and reads those settings while it runs.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/radio/VKRadioModels.h"
#include "platform/store/model_request.h"

// Types 0 to 2 find their URL in the bag, 3 in the genre and 4 in the request itself. Type 4 has
// no cache key, so its pages are neither stored nor found, whatever the flags say.
enum VKStoreModelRadioRequestType : uint32_t {
  VKStoreModelRadioRequestTypeTopLevel = 0,
  VKStoreModelRadioRequestTypeThrumbo1 = 1,
  VKStoreModelRadioRequestTypeStationsMain = 2,
  VKStoreModelRadioRequestTypeGenre = 3,
  VKStoreModelRadioRequestTypeURL = 4,
};

inline constexpr const char* kVKBagKeyRecent = "radioTab.recent";
inline constexpr const char* kVKBagKeyFeatured = "radioTab.featured";
inline constexpr const char* kVKBagKeyThrumbo1 = "radioTab.thrumbo1ForWatch";
inline constexpr const char* kVKBagKeyStationsMain = "radioTab.radioStationsMain";
// The genre's name is appended: "Jazz" gives "radioTab.genre.Jazz". Cached genre pages are thus
// told apart by name, not by URL.
inline constexpr const char* kVKCacheKeyGenrePrefix = "radioTab.genre.";

// Names a catalogue page of the radio app: the kind, a genre or URL where needed, and
// whether the response cache may answer it and should keep it.
class VKStoreModelRadioRequest : public platform::store::ModelRequest {
 public:
  std::string className() const override { return "VKStoreModelRadioRequest"; }

  uint32_t type() const { return type_; }
  // Any number is accepted. One outside the enum has no bag key and no cache key, and its
  // collection has no sections.
  void setType(uint32_t type) { type_ = type; }
  const std::shared_ptr<const VKModelRadioGenre>& genre() const { return genre_; }
  void setGenre(std::shared_ptr<const VKModelRadioGenre> genre) { genre_ = std::move(genre); }
  const std::optional<std::string>& URL() const { return url_; }
  void setURL(std::optional<std::string> url) { url_ = std::move(url); }
  bool useCacheIfAvailable() const { return useCache_; }
  void setUseCacheIfAvailable(bool on) { useCache_ = on; }
  bool saveResponseToCache() const { return saveToCache_; }
  void setSaveResponseToCache(bool on) { saveToCache_ = on; }

  // The genre and URL are shared with the copy.
  std::shared_ptr<VKStoreModelRadioRequest> copy() const;

  std::shared_ptr<platform::store::ModelRequestOperation> newOperationWithResponseHandler(
      platform::store::ResponseHandler handler) const override;

  // The bag key of a kind that reads the bag (0-2); kind 0 asks the subscription now.
  static std::optional<std::string> bagKeyForType(uint32_t type);

 private:
  uint32_t type_ = 0;
  // Needed for the genre type only; without it the load configuration fails with the missing URL
  // error.
  std::shared_ptr<const VKModelRadioGenre> genre_;
  std::optional<std::string> url_;
  // With both flags off, as by default, a request goes straight to the base load and leaves no
  // trace in the cache.
  bool useCache_ = false;
  bool saveToCache_ = false;
};
using VKStoreModelRadioRequestRef = std::shared_ptr<const VKStoreModelRadioRequest>;

class VKStoreModelRadioRequestOperation : public platform::store::ModelRequestOperation {
 public:
  VKStoreModelRadioRequestOperation(VKStoreModelRadioRequestRef request, platform::store::ResponseHandler handler);

  std::optional<platform::store::LoadConfiguration> configurationForLoadingModelDataWithStoreBagDictionary_error(
      const platform::store::URLBag& bag, platform::ErrorRef* error) override;
  void produceResponseWithLoadedOutput_completion(
      const platform::Value& output,
      std::function<void(platform::store::ModelResponseRef, platform::ErrorRef)> completion) override;
  // The shared end of the loaded and the cached path. A page that is not a dictionary ends in an
  // error and is not stored.
  void _produceResponseWithLoadedOutput_updateCache_completion(
      const platform::Value& output, bool updateCache,
      std::function<void(platform::store::ModelResponseRef, platform::ErrorRef)> completion);
  void execute() override;

  const VKStoreModelRadioRequest& radioRequest() const { return *radioRequest_; }

 private:
  // Has to be non-null, since execute() and radioRequest() dereference it without a check.
  VKStoreModelRadioRequestRef radioRequest_;
};
