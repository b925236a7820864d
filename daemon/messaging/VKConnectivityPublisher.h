#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/notify/notify.h"

inline constexpr const char* kVKDropoutCounterNotificationName = "com.orvix.veskregistry.dropoutcounter";

// Publishes whether the link to the paired phone is up and how often it has dropped, as
// the 64-bit state of a named notification: bit 63 set while disconnected, the drop
// count below it. A state of 0 reads as connected with no drops.
class VKConnectivityPublisher {
 public:
  static std::shared_ptr<VKConnectivityPublisher> sharedConnectivityPublisher();
  // Each instance starts from the published state.
  static std::shared_ptr<VKConnectivityPublisher> init();
  ~VKConnectivityPublisher();

  // Synchronous on the publisher's queue; call from any other queue.
  void setConnected(bool connected);
  bool isConnected() const;
  uint64_t getDropoutCounter() const;

  // Plain field access, bypassing the queue.
  uint64_t dropoutCounter() const { return dropoutCounter_; }
  void setDropoutCounter(uint64_t counter) { dropoutCounter_ = counter; }

  const platform::DispatchQueueRef& queue() const { return queue_; }
  int32_t dropoutCounterNotifyToken() const { return dropoutCounterNotifyToken_; }

  std::string className() const { return "VKConnectivityPublisher"; }

 private:
  VKConnectivityPublisher();

  void _readConnectivityStatus();
  void _writeConnectivityStatus();
  uint64_t _readNotifyToken(int32_t token) const;
  void _updateNotifyToken_withValue_withNotificationName(int32_t token, uint64_t value, const std::string& name);
  int32_t _registerNotifyTokenWithName_withQueue_withBlock(const std::string& name, platform::DispatchQueueRef queue,
                                                            platform::notify::Handler block);

  platform::DispatchQueueRef queue_;
  int32_t dropoutCounterNotifyToken_ = platform::notify::kInvalidToken;
  bool connected_ = true;
  uint64_t dropoutCounter_ = 0;
};
