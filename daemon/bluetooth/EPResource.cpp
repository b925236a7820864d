/*
 * Counts the users of a shared object and keeps it only while somebody uses it. An owner gets a
 * handle from newResourceWithDelegate; the manager lists handles weakly and each handle holds the
 * manager strongly, so the live entries are the users. That count drives createResource and
 * destroyResource. State flows the other way: the manager's availability and error are copied to
 * its handles, and a handle tells its owner in a later turn of the queue. The list and count
 * belong to the queue, so removals from other threads are posted to it.
 */
#include "daemon/bluetooth/EPResource.h"

#include <algorithm>

#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/format.h"

std::string EPErrorNote(const platform::ErrorRef& error) {
  return error ? error->safeDescription() : std::string("no error");
}

bool EPErrorsEqual(const platform::ErrorRef& a, const platform::ErrorRef& b) {
  // Also covers no error on both sides, so a single null after this is a real difference. Two
  // errors that differ only in user info count as different, and the change is reported.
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
  // Logged before the handle is tracked, so the count leaves it out: the first handle shows 0.
  epLifeLog()->logDefault("init %@[%p] manager refcount = %ld", className(), this,
                          static_cast<long>(manager ? manager->referenceCounter() : 0));
  _resourceManager = manager;
  _ownerDelegate = owner;
}

// After invalidate() the removal has already been asked for, so only a handle dropped without it
// reports here. The last reference may go on any thread, so the work is posted, not run in place.
EPResource::~EPResource() {
  // The weak entry of this handle already reads as empty; the manager only recounts.
  if (!_invalidated && _resourceManager) _resourceManager->removeResource_async(this, true);
}

void EPResource::invalidate() {
  // Set first: it silences owner notices already queued, takes the handle out of later event walks
  // and spares the destructor a second removal.
  _invalidated = true;
  epLifeLog()->logDefault("invalidated %@[%p]", className(), this);
  if (!_resourceManager) return;
  // An owner let go on another thread invalidates its handles there, in its destructor; the
  // manager's list and count are its queue's, so from elsewhere the removal goes there.
  _resourceManager->removeResource_async(this, !_resourceManager->queue()->isCurrent());
}

void EPResource::setAvailability_withError(EPResourceAvailability availability, platform::ErrorRef error) {
  if (availability == _availability && EPErrorsEqual(error, _error)) return;
  _availability = availability;
  _error = std::move(error);
  if (!_resourceManager) return;
  auto self = shared_from_this();
  // Posted, so the owner is not called from inside the manager's own update. The block reads the
  // state when it runs: two changes made before the queue gets to it give two calls, both with the
  // later state.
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
  // The handle needs its manager before it is tracked: tracking sets its availability, and without
  // a manager the notice to the owner would not be posted.
  resource->initWithResourceManager_andOwnerDelegate(shared_from_this(), owner);
  trackResource(resource);
  resourceWasAdded(resource);
  return resource;
}

void EPResourceManager::trackResource(const EPResourceRef& resource) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!resource) return;
  bool duplicate = std::any_of(_resources.begin(), _resources.end(),
                               [&](const auto& w) { return w.lock() == resource; });
  if (duplicate) {
    epLifeLog()->logDefault("%@[%p]: Avoiding a duplicate resource pointer (Crazy!)", className(), this);
  } else {
    _resources.push_back(resource);
  }
  // removeResourceNow cannot match a destroyed handle, so its expired entry stays until the next
  // handle is added and this sweeps it out. The count ignores it in the meantime.
  _resources.erase(std::remove_if(_resources.begin(), _resources.end(),
                                  [](const auto& w) { return w.expired(); }),
                   _resources.end());
  // The handle is already listed, so a change of availability made by createResource reaches it
  // too. The call that follows serves a handle that joins later and needs the current state.
  updateNeedsResource();
  resource->setAvailability_withError(_availability, _error);
}

int32_t EPResourceManager::referenceCounter() const {
  return static_cast<int32_t>(std::count_if(_resources.begin(), _resources.end(),
                                            [](const auto& w) { return !w.expired(); }));
}

void EPResourceManager::updateNeedsResource() { setNeedsResource(referenceCounter() > 0); }

void EPResourceManager::setNeedsResource(bool needsResource) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (needsResource == _needsResource) return;
  // Stored before the hooks run, so a nested recount with the same result returns early. Counts of
  // 0, 1, 2, 1, 0 give one create and one destroy.
  _needsResource = needsResource;
  if (needsResource) {
    createResource();
  } else {
    destroyResource();
  }
}

void EPResourceManager::removeResourceNow(const void* resource) {
  VESK_CHECK_SEQUENCE(_sequence);
  // An expired entry locks to nullptr and does not match; nothing is erased then, and the recount
  // alone does the work.
  auto it = std::find_if(_resources.begin(), _resources.end(),
                         [&](const auto& w) { return w.lock().get() == resource; });
  if (it != _resources.end()) _resources.erase(it);
  updateNeedsResource();
  resourceWasRemoved();
}

void EPResourceManager::removeResource_async(const void* resource, bool async) {
  if (!async) {
    VESK_CHECK_SEQUENCE(_sequence);
    auto keep = shared_from_this();
    removeResourceNow(resource);
    return;
  }
  auto self = weak_from_this().lock();
  if (!self) return;
  if (_queue->isCurrent()) {
    // The running queue runs this in its turn, so the work may keep the manager until then.
    _queue->async([self, resource] { self->removeResourceNow(resource); });
    return;
  }
  // From another thread, often an owner's destructor, maybe while the process ends and the
  // queue runs no more. Work that held the manager would then hold it and, through it, the
  // queue that holds the work: a cycle nothing frees. So the work holds it weakly, and a
  // manager that nobody else holds goes with its last handle, unrecounted, its underlying
  // object with it.
  std::weak_ptr<EPResourceManager> weak = self;
  _queue->async([weak, resource] {
    if (auto manager = weak.lock()) manager->removeResourceNow(resource);
  });
}

void EPResourceManager::setAvailability_withError(EPResourceAvailability availability, platform::ErrorRef error) {
  VESK_CHECK_SEQUENCE(_sequence);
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
  VESK_CHECK_SEQUENCE(_sequence);
  auto availability = _availability;
  auto error = _error;
  for (const auto& w : std::vector<std::weak_ptr<EPResource>>(_resources)) {
    if (auto r = w.lock()) r->setAvailability_withError(availability, error);
  }
}

void EPResourceManager::enumerateResourcesWithBlock(const std::function<void(const EPResourceRef&)>& block) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!block) return;
  auto snapshot = _resources;
  for (const auto& w : snapshot) {
    auto r = w.lock();
    // Checked just before each call, so a handle invalidated by an earlier block of the same walk
    // is skipped. Handles added meanwhile wait for the next walk.
    if (!r || r->invalidated()) continue;
    block(r);
  }
}

void EPResourceManager::invalidate() {
  VESK_CHECK_SEQUENCE(_sequence);
  auto keep = shared_from_this();
  _invalidated = true;
  epLifeLog()->logDefault("invalidated %@[%p]", className(), this);
  // On the queue each handle's removal runs at once: with 2 live handles the count goes 2, 1, 0,
  // and the last step calls destroyResource before this returns.
  enumerateResourcesWithBlock([](const EPResourceRef& r) { r->invalidate(); });
}

void EPResourceManager::createResource() {
  epLibraryLog()->logDefault("Creating resource for %@", resourceClass().name);
}

void EPResourceManager::destroyResource() {
  // Clears availability and error, so the next handle does not start from the state of the object
  // given up.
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
  // Nothing has to come up first, so the manager turns available while its first handle is still
  // being tracked.
  setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
}
