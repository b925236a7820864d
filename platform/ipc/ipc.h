#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

// Inter-process messaging: typed requests and replies between a client and a named
// service. A service listens on a Unix domain socket named after it in the run
// directory; frames are length-prefixed and carry Value trees. Each request gets
// exactly one answer: its reply, or an error through its own error handler.
namespace platform::ipc {

inline constexpr const char* kErrorDomain = "platform.ipc";
// The service could not be reached, or the connection was invalidated.
inline constexpr int64_t kErrorConnectionInvalid = 4097;
// The service went away while the request was in flight; the next request reconnects.
inline constexpr int64_t kErrorConnectionInterrupted = 4099;
// The peer is not the user the connection requires; nothing was sent to it.
inline constexpr int64_t kErrorPeerNotTrusted = 4100;
// The service does not know the operation, or answered with something unreadable.
inline constexpr int64_t kErrorBadReply = 4101;

struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// The user that privileged services run as: 0, or the value of the environment
// variable VESK_PRIVILEGED_UID (so a developer can run a stand-in helper by hand).
inline constexpr const char* kPrivilegedUserVariable = "VESK_PRIVILEGED_UID";
uid_t privilegedUserId();

// Where a service's socket lives: <run directory>/<service name>.
std::string socketPathForService(const std::string& serviceName);

using ReplyHandler = std::function<void(const Value& reply)>;
using ErrorHandler = std::function<void(const ErrorRef& error)>;

class Channel;

// The client side. Handlers run on the connection's own serial queue. The connection
// is made at the first request; if the service cannot be reached, or its peer is not
// the required user, the connection is invalidated: pending and later requests fail
// with kErrorConnectionInvalid (or kErrorPeerNotTrusted) and the invalidation handler
// runs once. If an established link drops, requests in flight fail with
// kErrorConnectionInterrupted, the interruption handler runs, and the next request
// connects again.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Options {
    // The service runs as the privileged user; its peer must be privilegedUserId().
    bool privileged = false;
    // Any other required peer user.
    std::optional<uid_t> requiredPeerUser;
  };

  static std::shared_ptr<Connection> create(std::string serviceName, Options options);
  ~Connection();

  void setInvalidationHandler(Block handler);
  void setInterruptionHandler(Block handler);
  // Requests sent before resume() wait for it.
  void resume();
  void invalidate();

  // Exactly one of the two handlers runs, on the connection's queue. Empty handlers are
  // allowed.
  void sendRequest(std::string operation, Value body, ReplyHandler reply, ErrorHandler error);

  const std::string& serviceName() const;
  DispatchQueueRef queue() const;
  bool isInvalidated() const;
  std::string description() const;

  struct State;

 private:
  Connection(std::string serviceName, Options options);
  std::shared_ptr<State> state_;
};

using ConnectionRef = std::shared_ptr<Connection>;

// The service side of one client connection. Handlers run on the listener's queue.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  using Reply = std::function<void(Value body)>;
  // The handler answers by calling `reply` once, at once or later, from any thread.
  using RequestHandler =
      std::function<void(const std::string& operation, const Value& body, Reply reply)>;

  static std::shared_ptr<ServerConnection> create(std::shared_ptr<Channel> channel,
                                                  DispatchQueueRef queue);
  ~ServerConnection();

  void setRequestHandler(RequestHandler handler);
  void setCloseHandler(Block handler);
  void start();
  // Drops the link; the client sees an interruption.
  void close();
  PeerCredentials peerCredentials() const;

  struct State;

 private:
  ServerConnection() = default;
  std::shared_ptr<State> state_;
};

using ServerConnectionRef = std::shared_ptr<ServerConnection>;
using NewConnectionHandler = std::function<void(const ServerConnectionRef&)>;

// Listens on the service's socket. New connections reach the handler on `queue`, not
// yet started: the handler sets its handlers and calls start(), or close() to refuse.
class Listener {
 public:
  static std::shared_ptr<Listener> listen(const std::string& serviceName, DispatchQueueRef queue,
                                          NewConnectionHandler handler, ErrorRef* error);
  ~Listener();
  void cancel();
  const std::string& socketPath() const;

  struct State;

 private:
  Listener() = default;
  std::shared_ptr<State> state_;
};

}  // namespace platform::ipc
