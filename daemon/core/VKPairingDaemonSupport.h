#pragma once

// What the daemon's own files share: its queue, the log's forms of an ID and of a flag, and
// the pairing error codes more than one of them answers with. For VKPairingDaemon*.cpp only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/uuid.h"

namespace vk_daemon_support {

inline std::shared_ptr<VKQueue> daemonQueue() { return VKQueue::registryDaemonQueue(); }
inline void onDaemonQueue(std::function<void()> block) { daemonQueue()->dispatchAsync(std::move(block)); }
// A step whose caller is on the daemon queue already goes on there and then: a post would
// only hand it to another turn of the same queue.
inline void continueOnDaemonQueue(std::function<void()> step) {
  if (daemonQueue()->queue()->isCurrent()) step();
  else daemonQueue()->dispatchAsync(std::move(step));
}
inline std::string idText(const std::optional<platform::UUID>& id) { return id ? id->string() : "(null)"; }
inline const char* yesNo(bool value) { return value ? "YES" : "NO"; }

inline constexpr int64_t kErrorInternal = 5;

}  // namespace vk_daemon_support
