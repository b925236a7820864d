#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/ipc.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform::ipc {

// One established, ordered, two-way link carrying messages (Value dictionaries).
class Channel {
 public:
  using MessageHandler = std::function<void(Value::Dictionary)>;

  virtual ~Channel() = default;
  // Delivers each message, and once the peer's close (or a broken link), asynchronously
  // on `queue`, in order. Nothing is delivered after a local close().
  virtual void start(DispatchQueueRef queue, MessageHandler onMessage, Block onClose) = 0;
  // False when the link is closed.
  virtual bool send(const Value::Dictionary& message) = 0;
  virtual void close() = 0;
  // Who is at the other end, as the kernel (or the simulation) says.
  virtual PeerCredentials peerCredentials() const = 0;
  // Whether the peer process is still the one accepted (see ServerConnection).
  virtual bool peerUnchanged(std::string* why) const { return true; }
  // Reading stops while `limit` delivered messages are unfinished (0: no limit), so a peer
  // that sends faster than its messages are served cannot queue work without bound; each
  // delivered message is finished once with messageFinished().
  virtual void limitUnfinishedMessages(size_t limit) {}
  virtual void messageFinished() {}
};

using ChannelRef = std::shared_ptr<Channel>;

// A link to the named service: an in-process service published under the name, else
// the service's socket.
ChannelRef connectChannel(const std::string& serviceName, ErrorRef* error);
ChannelRef connectUnixChannel(const std::string& socketPath, ErrorRef* error);

ErrorRef makeError(int64_t code, const std::string& description);

namespace sim {
// Looks up an in-process service; nullptr when none is published under the name.
ChannelRef connectLocalChannel(const std::string& serviceName);
}  // namespace sim

}  // namespace platform::ipc
