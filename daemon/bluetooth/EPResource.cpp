#include "daemon/bluetooth/EPResource.h"

#include <algorithm>

#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/format.h"

bool EPErrorsEqual(const platform::ErrorRef& a, const platform::ErrorRef& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->domain() == b->domain() && a->code() == b->code() && a->userInfo() == b->userInfo();
}

namespace {
std::string errorText(const platform::ErrorRef& error) {
  return error ? error->safeDescription() : std::string("(null)");
}
}  // namespace

// ---------------------------------------------------------------------------------------
// EPResource

void EPResource::initWithResourceManager_andOwnerDelegate(
    const EPResourceManagerRef& manager, const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  epLifeLog()->logDefault("init %@[%p] manager refcount = %ld", className(), this,
                          static_cast<long>(manager ? manager->referenceCounter() : 0));
  _resourceManager = manager;
  _ownerDelegate = owner;
}

EPResource::~EPResource() {
  // The weak entry of this handle already reads as empty; the manager only recounts.
  if (!_invalidated && _resourceManager) _resourceManager->removeResource_async(this, true);
}

void EPResource::invalidate() {
  _invalidated = true;
  epLifeLog()->logDefault("invalidated %@[%p]", className(), this);
  if (_resourceManager) _resourceManager->removeResource_async(this, false);
}

void EPResource::setAvailability_withError(EPResourceAvailability availability, platform::ErrorRef error) {
  if (availability == _availability && EPErrorsEqual(error, _error)) return;
  _availability = availability;
  _error = std::move(error);
  if (!_resourceManager) return;
  auto self = shared_from_this();
  _resourceManager->queue()->async([self] {
    if (self->_invalidated) return;
    auto owner = self->_ownerDelegate.lock();
    if (!owner || !owner->implements_resourceAvailabilityDidChange()) return;
    const char* name = EPResourceManager::stringForResourceAvailability(self->_availability);
    epLibraryLog()->logDefault("Resource %@ calling resourceAvailabilityDidChange: with %@[%@] on %@[%p]",
                               self->className(), name ? name : "(null)", errorText(self->_error),
                               owner->className(), owner.get());
    owner->resourceAvailabilityDidChange(self);
  });
}

std::string EPResource::description() const {
  return platform::format("<%@: %p>", className(), this);
}

// ---------------------------------------------------------------------------------------
// EPResourceManager

EPResourceManager::EPResourceManager(platform::DispatchQueueRef queue)
    : _queue(std::move(queue)), _sequence("EPResourceManager", _queue) {}

EPResourceManager::~EPResourceManager() = default;

const char* EPResourceManager::stringForResourceAvailability(EPResourceAvailability availability) {
  switch (availability) {
    case EPResourceAvailabilityResourceIsBecomingAvailable:
      return "EPResourceAvailabilityResourceIsBecomingAvailable";
    case EPResourceAvailabilityResourceIsAvailable:
      return "EPResourceAvailabilityResourceIsAvailable";
    case EPResourceAvailabilityResourceWillNotBecomeAvailable:
      return "EPResourceAvailabilityResourceWillNotBecomeAvailable";
    default:
      return nullptr;
  }
}

EPResourceClass EPResourceManager::resourceClass() const {
  return {"EPResource", [] { return std::make_shared<EPResource>(); }};
}

EPResourceRef EPResourceManager::newResourceWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto resource = resourceClass().make();
  resource->initWithResourceManager_andOwnerDelegate(shared_from_this(), owner);
  trackResource(resource);
  resourceWasAdded(resource);
  return resource;
}

void EPResourceManager::trackResource(const EPResourceRef& resource) {
  if (!resource) return;
  bool duplicate = std::any_of(_resources.begin(), _resources.end(),
                               [&](const auto& w) { return w.lock() == resource; });
  if (duplicate) {
    epLifeLog()->logDefault("%@[%p]: Avoiding a duplicate resource pointer (Crazy!)", className(), this);
  } else {
    _resources.push_back(resource);
  }
  _resources.erase(std::remove_if(_resources.begin(), _resources.end(),
                                  [](const auto& w) { return w.expired(); }),
                   _resources.end());
  updateNeedsResource();
  resource->setAvailability_withError(_availability, _error);
}

int32_t EPResourceManager::referenceCounter() const {
  return static_cast<int32_t>(std::count_if(_resources.begin(), _resources.end(),
                                            [](const auto& w) { return !w.expired(); }));
}

void EPResourceManager::updateNeedsResource() { setNeedsResource(referenceCounter() > 0); }

// Only making a handle is checked: a handle let go on another thread (its owner's
// destructor) recounts, releases and reports through the rest.
void EPResourceManager::setNeedsResource(bool needsResource) {
  if (needsResource == _needsResource) return;
  _needsResource = needsResource;
  if (needsResource) {
    _me = shared_from_this();
    createResource();
  } else {
    destroyResource();
    // Callers hold the manager across this call (a handle or a queued removal), so
    // dropping the self-reference never destroys it mid-call.
    _me.reset();
  }
}

void EPResourceManager::removeResourceNow(const void* resource) {
  auto it = std::find_if(_resources.begin(), _resources.end(),
                         [&](const auto& w) { return w.lock().get() == resource; });
  if (it != _resources.end()) _resources.erase(it);
  updateNeedsResource();
  resourceWasRemoved();
}

void EPResourceManager::removeResource_async(const void* resource, bool async) {
  if (!async) {
    auto keep = shared_from_this();
    removeResourceNow(resource);
    return;
  }
  // Reached from a handle's destructor too, on any thread: the work goes to the queue and
  // holds the manager until it has run.
  std::weak_ptr<EPResourceManager> weak = weak_from_this();
  auto self = weak.lock();
  if (!self) return;
  _queue->async([self, resource] { self->removeResourceNow(resource); });
}

void EPResourceManager::setAvailability_withError(EPResourceAvailability availability, platform::ErrorRef error) {
  if (availability == _availability && EPErrorsEqual(error, _error)) return;
  _availability = availability;
  _error = std::move(error);
  if (_error) {
    epLibraryLog()->logError("************ Resource manager %@ reported an error %@", className(),
                             errorText(_error));
  }
  updateResourceAvailability();
}

void EPResourceManager::updateResourceAvailability() {
  auto availability = _availability;
  auto error = _error;
  for (const auto& w : std::vector<std::weak_ptr<EPResource>>(_resources)) {
    if (auto r = w.lock()) r->setAvailability_withError(availability, error);
  }
}

void EPResourceManager::enumerateResourcesWithBlock(const std::function<void(const EPResourceRef&)>& block) {
  if (!block) return;
  auto snapshot = _resources;
  for (const auto& w : snapshot) {
    auto r = w.lock();
    if (!r || r->invalidated()) continue;
    block(r);
  }
}

void EPResourceManager::invalidate() {
  auto keep = shared_from_this();
  _invalidated = true;
  epLifeLog()->logDefault("invalidated %@[%p]", className(), this);
  enumerateResourcesWithBlock([](const EPResourceRef& r) { r->invalidate(); });
}

void EPResourceManager::createResource() {
  epLibraryLog()->logDefault("Creating resource for %@", resourceClass().name);
}

void EPResourceManager::destroyResource() {
  setAvailability_withError(EPResourceAvailabilityResourceIsBecomingAvailable, nullptr);
  epLibraryLog()->logDefault("Destroying resource for %@", resourceClass().name);
}

std::string EPResourceManager::description() const {
  return platform::format("<%@: %p>", className(), this);
}

// ---------------------------------------------------------------------------------------
// EPNullResourceManager

EPResourceClass EPNullResourceManager::resourceClass() const {
  return {"EPNullResource", [] { return std::make_shared<EPNullResource>(); }};
}

void EPNullResourceManager::createResource() {
  EPResourceManager::createResource();
  setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
}
