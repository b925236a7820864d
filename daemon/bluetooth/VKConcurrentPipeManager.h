#pragma once

// With the Simultaneous strategy the messaging service learns of the new peer while Bluetooth
// pairing still runs: this manager adds the peer to the messaging service's local pairing
// once, while a handle needs it, and reports the outcome as the handles' availability
// (1 added, 2 with the service's error). The outcome stays for later handles.

#include <memory>
#include <optional>
#include <string>

#include "daemon/bluetooth/EPResource.h"
#include "platform/runtime/data.h"
#include "platform/runtime/uuid.h"

class VKConcurrentPipeManager;

class VKConcurrentPipe : public EPResource {
 public:
  static constexpr const char* kClassName = "VKConcurrentPipe";
  std::string className() const override { return kClassName; }
  std::optional<platform::UUID> uuid() const;
};

// Lives on the queue it is made with (a resource manager's), checked at each entry.
class VKConcurrentPipeManager : public EPResourceManager {
 public:
  explicit VKConcurrentPipeManager(platform::DispatchQueueRef queue);  // initWithQueue:

  EPResourceClass resourceClass() const override;
  std::string className() const override { return "VKConcurrentPipeManager"; }

  // nullptr when the manager is bound to another peer already.
  std::shared_ptr<VKConcurrentPipe> newMXRPairingToUUID_oobKey_withDelegate(
      const platform::UUID& uuid, const platform::Data& oobKey, const std::shared_ptr<EPResourceOwnerDelegate>& owner);

  const std::optional<platform::UUID>& uuid() const { return _uuid; }
  // Kept with the peer, never passed on.
  const std::optional<platform::Data>& oobKey() const { return _oobKey; }
  bool mxrIsPaired() const { return _mxrIsPaired; }
  const platform::ErrorRef& mxrPairingFailureError() const { return _mxrPairingFailureError; }

 protected:
  void createResource() override;

 private:
  void addDidComplete(const platform::ErrorRef& error);

  bool _mxrIsPaired = false;
  platform::ErrorRef _mxrPairingFailureError;
  std::optional<platform::UUID> _uuid;
  std::optional<platform::Data> _oobKey;
  bool _addInFlight = false;
};
