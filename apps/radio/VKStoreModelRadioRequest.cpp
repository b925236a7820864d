/*
 * Turns a radio request into a response, either from the response cache or through the base
 * class's load. On the load path the operation supplies a URL, taken from the store's bag, the
 * genre or the request, and later wraps the loaded page in a lazy collection. On the cache path it
 * wraps the stored page in the same way and then invalidates the response, except in demo mode.
 * Both paths meet in one method, whose flag decides whether the page is written to the cache.
 */
#include "apps/radio/VKStoreModelRadioRequest.h"

#include "apps/radio/VKLogging.h"
#include "apps/radio/VKStoreModelRadioDefaultSectionedCollectionDataSource.h"
#include "apps/radio/VKStoreRequestCache.h"
#include "platform/mediaui/ui.h"
#include "platform/store/json.h"
#include "platform/store/url.h"

using platform::ErrorRef;
using platform::Value;
using namespace platform::store;

// The fields are copied one by one, so a field added to the class must be added here as well or
// the copy silently gets its default.
std::shared_ptr<VKStoreModelRadioRequest> VKStoreModelRadioRequest::copy() const {
  auto c = std::make_shared<VKStoreModelRadioRequest>();
  c->setLabel(label());
  c->type_ = type_;
  c->genre_ = genre_;
  c->url_ = url_;
  c->useCache_ = useCache_;
  c->saveToCache_ = saveToCache_;
  return c;
}

std::shared_ptr<ModelRequestOperation> VKStoreModelRadioRequest::newOperationWithResponseHandler(
    ResponseHandler handler) const {
  // The request must already be owned by a shared_ptr. The operation shares this very object, not
  // a copy, so setters called on it later still affect an operation that has not read the value
  // yet.
  auto self = std::static_pointer_cast<const VKStoreModelRadioRequest>(shared_from_this());
  return std::make_shared<VKStoreModelRadioRequestOperation>(self, std::move(handler));
}

// The result serves both as the key path into the bag and as the key in the response cache. For
// the top-level type it follows the subscription, so subscribers and others have separate cache
// entries.
std::optional<std::string> VKStoreModelRadioRequest::bagKeyForType(uint32_t type) {
  switch (type) {
    case VKStoreModelRadioRequestTypeTopLevel:
      // The store in force: the platform's request machinery that loads this key reads it too.
      return StoreServices::shared()->isMusicSubscriber() ? kVKBagKeyRecent : kVKBagKeyFeatured;
    case VKStoreModelRadioRequestTypeThrumbo1: return kVKBagKeyThrumbo1;
    case VKStoreModelRadioRequestTypeStationsMain: return kVKBagKeyStationsMain;
    default: return std::nullopt;
  }
}

// Bases are initialised before members, so the base receives its own copy of the pointer before
// the parameter is moved from.
VKStoreModelRadioRequestOperation::VKStoreModelRadioRequestOperation(VKStoreModelRadioRequestRef request,
                                                                     ResponseHandler handler)
    : ModelRequestOperation(request, std::move(handler)), radioRequest_(std::move(request)) {}

std::optional<LoadConfiguration>
VKStoreModelRadioRequestOperation::configurationForLoadingModelDataWithStoreBagDictionary_error(const URLBag& bag,
                                                                                                ErrorRef* error) {
  const uint32_t type = radioRequest_->type();
  std::optional<URLComponents> components;
  switch (type) {
    case VKStoreModelRadioRequestTypeTopLevel:
    case VKStoreModelRadioRequestTypeThrumbo1:
    case VKStoreModelRadioRequestTypeStationsMain: {
      auto key = VKStoreModelRadioRequest::bagKeyForType(type);
      // The dots in the key are path steps: "radioTab.recent" means the entry recent inside the
      // dictionary radioTab.
      auto value = key ? valueForKeyPath(bag.dictionaryValue(), *key) : std::nullopt;
      const std::string* text = value ? value->asString() : nullptr;
      // A missing entry and one that is not text end the same way, with the bag key error and no
      // configuration.
      if (!text) {
        if (error) *error = platform::Error::make(kErrorDomain, kErrorBagKeyMissing);
        return std::nullopt;
      }
      components = URLComponents::parse(*text);
      break;
    }
    case VKStoreModelRadioRequestTypeGenre:
    case VKStoreModelRadioRequestTypeURL: {
      std::optional<std::string> url;
      if (type == VKStoreModelRadioRequestTypeGenre) {
        if (radioRequest_->genre()) url = radioRequest_->genre()->URL();
      } else {
        url = radioRequest_->URL();
      }
      if (!url) {
        if (error) *error = platform::Error::make(kErrorDomain, kErrorMissingURL);
        return std::nullopt;
      }
      components = URLComponents::parse(*url);
      break;
    }
    default:
      break;
  }
  LoadConfiguration configuration;
  // Only a missing URL is reported above. Text that does not parse, or a type outside the five,
  // leads to a configuration with an empty URL.
  configuration.request.url = components ? components->string() : std::string();
  configuration.request.cachePolicy = 0;
  configuration.request.timeoutInterval = remainingTimeInterval();
  return configuration;
}

void VKStoreModelRadioRequestOperation::produceResponseWithLoadedOutput_completion(
    const Value& output, std::function<void(ModelResponseRef, ErrorRef)> completion) {
  _produceResponseWithLoadedOutput_updateCache_completion(output, radioRequest_->saveResponseToCache(),
                                                          std::move(completion));
}

void VKStoreModelRadioRequestOperation::_produceResponseWithLoadedOutput_updateCache_completion(
    const Value& output, bool updateCache, std::function<void(ModelResponseRef, ErrorRef)> completion) {
  if (!output.isDictionary()) {
    if (completion) completion(nullptr, platform::Error::make(kErrorDomain, kErrorResponseNotDictionary));
    return;
  }
  auto source = std::make_shared<VKStoreModelRadioDefaultSectionedCollectionDataSource>(radioRequest_, output);
  auto response = std::make_shared<ModelResponse>(radioRequest_);
  // No item is built at this point; the collection asks the source when it is read.
  response->setResults(std::make_shared<platform::mediaplayer::LazySectionedCollection>(source));
  if (completion) completion(response, nullptr);
  // The completion runs before the page goes to the cache. Storing only queues work on the cache's
  // own queue, so it does not hold up this thread with file access.
  if (updateCache) VKStoreRequestCache::sharedCache()->storeResponse_forRequest(output, radioRequest_.get());
}

void VKStoreModelRadioRequestOperation::execute() {
  if (!radioRequest_->useCacheIfAvailable()) {
    executeBase();
    return;
  }
  // This waits on the cache's serializer queue, so the operation must not be executed on that
  // queue.
  auto cached = VKStoreRequestCache::sharedCache()->cachedResponseForRequest(radioRequest_.get());
  const bool demo = platform::mediaui::isStoreDemoMode();
  if (cached) {
    auto self = std::static_pointer_cast<VKStoreModelRadioRequestOperation>(shared_from_this());
    // The page has just come from the cache, so the flag is false; storing it again would only
    // cause a needless file write.
    _produceResponseWithLoadedOutput_updateCache_completion(
        *cached, false, [self, demo](ModelResponseRef response, ErrorRef error) {
          self->finishWithResponse_error(response, error);
          if (demo || !response) return;
          auto request = self->radioRequest_;
          // Invalidation is queued on the main queue after the operation has finished with the
          // response. It marks a cached page as outdated, whereas in demo mode the cached page is
          // the final answer and stays valid.
          platform::DispatchQueue::main()->async([response, request] {
            VKLogForCategory(VKLoggingCategoryGeneral)
                ->logDefault("[Caching] Invalidating cached response for %@", request->label());
            response->invalidate();
          });
        });
    return;
  }
  if (demo) {
    // Demo mode does not go on to the load: without a cached page the operation finishes with
    // neither a response nor an error.
    finishWithResponse_error(nullptr, nullptr);
    return;
  }
  executeBase();
}
