// Pings to the phone over the base-service endpoint: the answer to the phone's urgent
// ping, and the pings clients ask for.

#include "daemon/core/VKPairingDaemon.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/notify/notify.h"

using platform::UUID;

void VKPairingDaemon::receivedPingRequestOfType(int32_t pingType) {
  if (pingType != 1) return;
  const auto bluetoothID = bluetoothIdentifierOfDevice(mirrorOfActiveDevice().get());
  if (!_mxrService) return;
  _mxrService->sendPingRequestType_withMessagePriority_withMessageSize_withTimeout_toMXRBTUUID_withResponseBlock(
      2, kUrgentPingPriority, 0, kPingTimeoutSeconds, bluetoothID,
      [](bool success, double forwardSeconds, double returnSeconds) {
        if (!success) {
          vk_daemon_log()->logDefault("Companion URGENT ping time: ping failed or timed out");
          return;
        }
        platform::notify::post(VKPairedDeviceRegistryWatchDidBecomeActiveKestroNotification);
        // The nearby-watch bulletin exists only on internal installs that enable its queue.
        if (auto bulletins = VKQueue::nearbyWatchBulletinQueue()) {
          bulletins->dispatchAsync([] {
            vk_daemon_log()->logError("WATCH_BECAME_ACTIVE: the nearby-watch bulletin provider is not available in "
                                      "this daemon yet");
          });
        }
        vk_daemon_log()->logDefault("Companion URGENT ping time: (%1.3f/%1.3f)", forwardSeconds, returnSeconds);
      });
}

void VKPairingDaemon::qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(int32_t priority, uint32_t size,
                                                                               PingReply reply) {
  if (size > kVKRemoteObjectClassDMaxPingSize) {
    vk_daemon_log()->logError("Ping of %u bytes refused: the largest is %u", size, kVKRemoteObjectClassDMaxPingSize);
    if (reply) VKQueue::registryDaemonQueue()->dispatchAsync([reply] { reply(false, 0, 0); });
    return;
  }
  const auto bluetoothID = _bluetoothIDOfActiveDevice();
  std::weak_ptr<VKPairingDaemon> weak = self();
  VKQueue::registryDaemonQueue()->dispatchAsync([weak, priority, size, bluetoothID, reply] {
    auto self = weak.lock();
    if (!self || !self->_mxrService) {
      if (reply) reply(false, 0, 0);
      return;
    }
    self->_mxrService->sendPingRequestType_withMessagePriority_withMessageSize_withTimeout_toMXRBTUUID_withResponseBlock(
        0, priority, size, kPingTimeoutSeconds, bluetoothID, reply);
  });
}
