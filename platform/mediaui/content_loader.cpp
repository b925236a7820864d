/*
 * Turns the model requests a delegate names into one continuous run of sections, and loads again
 * when a response on show is invalidated. setNeedsReloadContent marks the content stale and queues
 * a pass; reloadContentIfNeeded starts the requests and gathers their answers by index; the last
 * answer hands them to finishLoad, which stores them and tells the delegate. The reading methods
 * then map a section index onto the stored responses through locate. State is changed without a
 * lock, so callbacks given to requests and responses hop to the main queue before they touch it.
 */
#include "platform/mediaui/content_loader.h"

#include "platform/dispatch/queue.h"

namespace platform::mediaui {

uint64_t ContentLoader::totalItemCount() const {
  uint64_t total = 0;
  for (uint64_t s = 0; s < numberOfSections(); ++s) total += numberOfItemsInSection(s);
  return total;
}

// Subtracts section counts until the index falls inside a section. With sections of 3 and 2 items,
// index 4 becomes 1 after section 0 and names item 1 of section 1; index 5 runs past the end and
// gives nullptr.
mediaplayer::ModelObjectRef ContentLoader::itemAtGlobalIndex(uint64_t index) const {
  for (uint64_t s = 0; s < numberOfSections(); ++s) {
    uint64_t n = numberOfItemsInSection(s);
    if (index < n) return itemAtIndexPath({static_cast<int64_t>(s), static_cast<int64_t>(index)});
    index -= n;
  }
  return nullptr;
}

void ModelRequestContentLoader::setNeedsReloadContent() {
  needsReload_ = true;
  // Calls made before the queued block runs share that one pass.
  if (reloadScheduled_) return;
  reloadScheduled_ = true;
  std::weak_ptr<ContentLoader> weak = weak_from_this();
  DispatchQueue::main()->async([weak] {
    auto self = std::static_pointer_cast<ModelRequestContentLoader>(weak.lock());
    if (!self) return;
    // Cleared before the reload, so a request made by the delegate during it can queue another
    // pass.
    self->reloadScheduled_ = false;
    self->reloadContentIfNeeded();
  });
}

void ModelRequestContentLoader::reloadContentIfNeeded() {
  // During a load needsReload_ stays set, and finishLoad picks it up at the end.
  if (!needsReload_ || loading_) return;
  needsReload_ = false;
  auto delegate = this->delegate();
  auto requests = delegate ? delegate->modelRequestsForContentLoader(this)
                           : std::optional<std::vector<store::ModelRequestRef>>();
  uint64_t generation = ++generation_;
  ++loadCount_;
  loading_ = true;
  if (delegate) delegate->contentLoaderWillBeginLoadingContent(*this);
  // No delegate, nullopt and an empty list all finish inside this call, which clears the old
  // responses and errors.
  if (!requests || requests->empty()) {
    finishLoad(generation, {}, {});
    return;
  }
  struct Pending {
    std::vector<store::ModelResponseRef> responses;
    std::vector<ErrorRef> errors;
    size_t outstanding = 0;
  };
  // One slot per request, so answers that arrive in any order are still shown in request order.
  auto pending = std::make_shared<Pending>();
  pending->responses.resize(requests->size());
  pending->errors.resize(requests->size());
  pending->outstanding = requests->size();
  std::weak_ptr<ContentLoader> weak = weak_from_this();
  for (size_t i = 0; i < requests->size(); ++i) {
    const auto& request = (*requests)[i];
    // A null request still counts as outstanding; without this countdown the load would never
    // finish.
    if (!request) {
      DispatchQueue::main()->async([weak, pending, generation] {
        auto self = std::static_pointer_cast<ModelRequestContentLoader>(weak.lock());
        if (--pending->outstanding == 0 && self) {
          self->finishLoad(generation, pending->responses, pending->errors);
        }
      });
      continue;
    }
    request->performWithResponseHandler([weak, pending, generation, i](store::ModelResponseRef response,
                                                                       ErrorRef error) {
      DispatchQueue::main()->async([weak, pending, generation, i, response, error] {
        pending->responses[i] = response;
        pending->errors[i] = error;
        auto self = std::static_pointer_cast<ModelRequestContentLoader>(weak.lock());
        if (--pending->outstanding == 0 && self) {
          self->finishLoad(generation, pending->responses, pending->errors);
        }
      });
    });
  }
}

void ModelRequestContentLoader::finishLoad(uint64_t generation, std::vector<store::ModelResponseRef> responses,
                                           std::vector<ErrorRef> errors) {
  if (generation != generation_) return;
  loading_ = false;
  finished_ = true;
  // Null slots are dropped, so the reading methods can use each stored response unchecked. If the
  // second of three requests yields only an error, the other two responses are shown and errors_
  // holds one entry.
  responses_.clear();
  for (auto& r : responses) {
    if (r) responses_.push_back(r);
  }
  std::vector<ErrorRef> found;
  for (auto& e : errors) {
    if (e) found.push_back(e);
  }
  errors_ = found.empty() ? std::nullopt : std::optional<std::vector<ErrorRef>>(std::move(found));
  std::weak_ptr<ContentLoader> weak = weak_from_this();
  for (auto& r : responses_) {
    // Weak pointers, so the handler keeps neither the loader nor the response alive.
    std::weak_ptr<store::ModelResponse> weakResponse = r;
    r->addInvalidationHandler([weak, weakResponse] {
      DispatchQueue::main()->async([weak, weakResponse] {
        auto self = std::static_pointer_cast<ModelRequestContentLoader>(weak.lock());
        auto response = weakResponse.lock();
        if (!self || !response) return;
        // A response that a later load has replaced no longer causes a reload.
        for (auto& shown : self->responses_) {
          if (shown == response) {
            self->setNeedsReloadContent();
            return;
          }
        }
      });
    });
  }
  auto delegate = this->delegate();
  if (delegate) delegate->contentLoader_didUpdateModelResponseWithChangeDetails(*this, false);
  if (delegate) delegate->contentLoaderDidFinishLoadingContent(*this);
  if (needsReload_) setNeedsReloadContent();
}

// With responses of 2 and 3 sections, section 3 gives the second response and inner 1. A response
// without results counts as zero sections here and in numberOfSections, so both agree. On false
// the outputs are left untouched.
bool ModelRequestContentLoader::locate(uint64_t section, store::ModelResponseRef& response, uint64_t& inner) const {
  for (const auto& r : responses_) {
    auto results = r->results();
    uint64_t n = results ? results->numberOfSections() : 0;
    if (section < n) {
      response = r;
      inner = section;
      return true;
    }
    section -= n;
  }
  return false;
}

uint64_t ModelRequestContentLoader::numberOfSections() const {
  uint64_t total = 0;
  for (const auto& r : responses_) {
    auto results = r->results();
    total += results ? results->numberOfSections() : 0;
  }
  return total;
}

uint64_t ModelRequestContentLoader::numberOfItemsInSection(uint64_t section) const {
  store::ModelResponseRef response;
  uint64_t inner = 0;
  if (!locate(section, response, inner)) return 0;
  return response->results()->numberOfItemsInSection(inner);
}

mediaplayer::ModelObjectRef ModelRequestContentLoader::itemAtIndexPath(const mediaplayer::IndexPath& path) const {
  // Checked before the cast, which would turn a negative section into a huge unsigned one.
  if (path.section < 0) return nullptr;
  store::ModelResponseRef response;
  uint64_t inner = 0;
  if (!locate(static_cast<uint64_t>(path.section), response, inner)) return nullptr;
  return response->results()->itemAtIndexPath({static_cast<int64_t>(inner), path.item});
}

}  // namespace platform::mediaui
