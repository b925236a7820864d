#pragma once

// Resource handles and the managers that make them. A manager owns one shared
// underlying object, creates it with its first live handle and destroys it after the
// last; it pushes its availability to every handle, and each handle tells its owner
// later, on the manager's queue. A handle holds its manager strongly and its owner
// weakly; so a manager lives while it has live handles, and a handle's release that is
// queued on the manager's own queue keeps it until the recount has run.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/runtime/error.h"

class EPResource;
class EPResourceManager;
using EPResourceRef = std::shared_ptr<EPResource>;
using EPResourceManagerRef = std::shared_ptr<EPResourceManager>;

// EPResourceAvailability
enum : uint32_t {
  EPResourceAvailabilityResourceIsBecomingAvailable = 0,
  EPResourceAvailabilityResourceIsAvailable = 1,
  EPResourceAvailabilityResourceWillNotBecomeAvailable = 2,
};
using EPResourceAvailability = uint32_t;

// Implemented by owners of handles.
class EPResourceOwnerDelegate {
 public:
  virtual ~EPResourceOwnerDelegate() = default;
  virtual std::string className() const = 0;
  virtual bool implements_resourceAvailabilityDidChange() const { return true; }
  virtual void resourceAvailabilityDidChange(const EPResourceRef& resource) {}
};

// What an owner may ask of a handle.
class EPResourceProtocol {
 public:
  virtual ~EPResourceProtocol() = default;
  virtual void invalidate() = 0;
  virtual EPResourceAvailability availability() const = 0;
  virtual platform::ErrorRef error() const = 0;
  virtual bool invalidated() const = 0;
};

// What the manager asks of a handle.
class EPResourceResourceManagerDelegate {
 public:
  virtual ~EPResourceResourceManagerDelegate() = default;
  virtual void setAvailability_withError(EPResourceAvailability availability, platform::ErrorRef error) = 0;
  virtual std::shared_ptr<EPResourceOwnerDelegate> ownerDelegate() const = 0;
  virtual void setOwnerDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) = 0;
};

class EPResourceManagerProtocol {
 public:
  virtual ~EPResourceManagerProtocol() = default;
  virtual EPResourceRef newResourceWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) = 0;
  virtual const platform::DispatchQueueRef& queue() const = 0;
  virtual bool invalidated() const = 0;
};

// What a handle asks of its manager.
class EPResourceManagerResourceDelegate {
 public:
  virtual ~EPResourceManagerResourceDelegate() = default;
  virtual void removeResource_async(const void* resource, bool async) = 0;
  virtual int32_t referenceCounter() const = 0;
};

// A handle class as a value: its name and how to make one.
struct EPResourceClass {
  std::string name;
  std::function<EPResourceRef()> make;
};

// Lives on its manager's queue, except that an owner's destructor may invalidate or
// release it on any thread: the removal then goes to the manager's queue.
class EPResource : public EPResourceProtocol,
                   public EPResourceResourceManagerDelegate,
                   public std::enable_shared_from_this<EPResource> {
 public:
  EPResource() = default;
  ~EPResource() override;
  EPResource(const EPResource&) = delete;
  EPResource& operator=(const EPResource&) = delete;

  // The init step, run by the manager right after construction.
  void initWithResourceManager_andOwnerDelegate(const EPResourceManagerRef& manager,
                                                const std::shared_ptr<EPResourceOwnerDelegate>& owner);

  void invalidate() override;
  EPResourceAvailability availability() const override { return _availability; }
  platform::ErrorRef error() const override { return _error; }
  bool invalidated() const override { return _invalidated; }

  void setAvailability_withError(EPResourceAvailability availability, platform::ErrorRef error) override;
  std::shared_ptr<EPResourceOwnerDelegate> ownerDelegate() const override { return _ownerDelegate.lock(); }
  void setOwnerDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) override { _ownerDelegate = owner; }

  const EPResourceManagerRef& resourceManager() const { return _resourceManager; }

  virtual std::string className() const { return "EPResource"; }
  std::string description() const;

 protected:
  EPResourceManagerRef _resourceManager;
  std::weak_ptr<EPResourceOwnerDelegate> _ownerDelegate;
  // Set by an owner on whatever thread lets it go, read on the manager's queue.
  std::atomic<bool> _invalidated{false};
  EPResourceAvailability _availability = EPResourceAvailabilityResourceIsBecomingAvailable;
  platform::ErrorRef _error;
};

// Owned by its queue (`queue()`): every entry runs there, checked. A handle let go
// elsewhere reaches it only through a block queued there.
class EPResourceManager : public EPResourceManagerResourceDelegate,
                          public EPResourceManagerProtocol,
                          public std::enable_shared_from_this<EPResourceManager> {
 public:
  explicit EPResourceManager(platform::DispatchQueueRef queue);  // initWithQueue:
  ~EPResourceManager() override;
  EPResourceManager(const EPResourceManager&) = delete;
  EPResourceManager& operator=(const EPResourceManager&) = delete;

  // The name of an availability value; nullptr outside 0-2.
  static const char* stringForResourceAvailability(EPResourceAvailability availability);

  virtual EPResourceClass resourceClass() const;

  EPResourceRef newResourceWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) override;
  void trackResource(const EPResourceRef& resource);
  int32_t referenceCounter() const override;
  void updateNeedsResource();
  void setNeedsResource(bool needsResource);
  bool needsResource() const { return _needsResource; }
  void removeResource_async(const void* resource, bool async) override;
  void setAvailability_withError(EPResourceAvailability availability, platform::ErrorRef error);
  void updateResourceAvailability();
  // Runs the block on each live, not invalidated handle of a snapshot, in list order.
  void enumerateResourcesWithBlock(const std::function<void(const EPResourceRef&)>& block);
  void invalidate();

  EPResourceAvailability availability() const { return _availability; }
  platform::ErrorRef error() const { return _error; }
  const platform::DispatchQueueRef& queue() const override { return _queue; }
  bool invalidated() const override { return _invalidated; }

  virtual std::string className() const { return "EPResourceManager"; }
  std::string description() const;

 protected:
  virtual void createResource();
  virtual void destroyResource();
  virtual void resourceWasAdded(const EPResourceRef& resource) {}
  virtual void resourceWasRemoved() {}

  platform::DispatchQueueRef _queue;
  std::vector<std::weak_ptr<EPResource>> _resources;
  EPResourceAvailability _availability = EPResourceAvailabilityResourceIsBecomingAvailable;
  platform::ErrorRef _error;
  bool _needsResource = false;
  bool _invalidated = false;
  platform::SequenceChecker _sequence;

 private:
  void removeResourceNow(const void* resource);
};

// Invalidates each handle held, then lets go of them all.
template <typename... Handles>
void EPInvalidateAndRelease(std::shared_ptr<Handles>&... handles) {
  ((handles ? handles->invalidate() : void()), ...);
  (handles.reset(), ...);
}

// An error as the event logs show it: its safe description, or "no error".
std::string EPErrorNote(const platform::ErrorRef& error);

// Same object, or both absent, or equal domain, code and user info.
bool EPErrorsEqual(const platform::ErrorRef& a, const platform::ErrorRef& b);

class EPNullResource : public EPResource {
 public:
  std::string className() const override { return "EPNullResource"; }
};

// Owns nothing; available whenever it has a live handle.
class EPNullResourceManager : public EPResourceManager {
 public:
  using EPResourceManager::EPResourceManager;
  EPResourceClass resourceClass() const override;
  std::string className() const override { return "EPNullResourceManager"; }

 protected:
  void createResource() override;
};

// A handle that passes the events of one delegate protocol on to its owner, when the
// owner adopts that protocol.
template <typename Events>
class EPEventResource : public EPResource, public Events {
 protected:
  struct EventOwner {
    std::shared_ptr<Events> events;  // nullptr: the owner does not adopt the events
    std::string name;                // for the log
    const void* address = nullptr;
  };
  EventOwner eventOwner() const {
    auto owner = _ownerDelegate.lock();
    auto events = std::dynamic_pointer_cast<Events>(owner);
    if (!events) return {};
    return {events, owner->className(), owner.get()};
  }
};

// A manager whose handles are all of one class and hear the events of one delegate
// protocol, which the manager adopts to fan them out.
template <typename Handle, typename Events>
class EPEventResourceManager : public EPResourceManager, public Events {
 public:
  using EPResourceManager::EPResourceManager;

  EPResourceClass resourceClass() const override {
    return {Handle::kClassName, [] { return std::make_shared<Handle>(); }};
  }

 protected:
  std::shared_ptr<Handle> newHandleWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
    return std::static_pointer_cast<Handle>(newResourceWithDelegate(owner));
  }
  // Runs the event on each live, not invalidated handle, in list order.
  template <typename Event>
  void fanOut(const Event& event) {
    enumerateResourcesWithBlock([&](const EPResourceRef& r) { event(static_cast<Handle&>(*r)); });
  }
};
