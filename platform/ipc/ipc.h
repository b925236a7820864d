#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
// The service dropped the request without answering it.
inline constexpr int64_t kErrorReplyDropped = 4102;
// No answer came within the request's timeout; a late one is ignored.
inline constexpr int64_t kErrorTimedOut = 4103;

// Who is at the other end of a connection, as the kernel told it when the connection was
// accepted: never anything the peer says about itself.
struct PeerCredentials {
  PeerCredentials() = default;
  PeerCredentials(pid_t pid, uid_t uid, gid_t gid, uint64_t startTime = 0,
                  std::string executablePath = {})
      : pid(pid), uid(uid), gid(gid), startTime(startTime),
        executablePath(std::move(executablePath)) {}

  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // The process's start time (clock ticks after boot, /proc/<pid>/stat), which tells a
  // process from a later one given the same pid; 0 when unknown.
  uint64_t startTime = 0;
  // The executable the process ran at accept; empty when it could not be told.
  std::string executablePath;
};

// Socket modes (see docs/platform-facilities.md, "Socket permissions"): a service any
// local user may reach, its rights decided per request, and one for its own user only.
inline constexpr mode_t kSocketModeAnyUser = 0666;
inline constexpr mode_t kSocketModeOwnerOnly = 0600;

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
  // Messages the service sends on its own (notices), in order, on the connection's queue.
  using MessageHandler = std::function<void(const std::string& name, const Value& body)>;
  void setMessageHandler(MessageHandler handler);
  // Requests sent before resume() wait for it.
  void resume();
  void invalidate();

  // Exactly one of the two handlers runs, on the connection's queue. Empty handlers are
  // allowed.
  void sendRequest(std::string operation, Value body, ReplyHandler reply, ErrorHandler error);
  // The same with a bound: no answer within `timeoutSeconds` fails the request with
  // kErrorTimedOut (the connection stays up and a late reply is ignored).
  void sendRequest(std::string operation, Value body, ReplyHandler reply, ErrorHandler error,
                   double timeoutSeconds);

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
// Requests of one connection the server reads ahead of its answers; past this many
// unanswered ones it stops reading that connection until half of them are answered.
inline constexpr size_t kMaximumUnansweredRequests = 64;

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  using Reply = std::function<void(Value body)>;
  // The handler answers by calling `reply` once, at once or later, from any thread. A
  // reply dropped without being called answers the client with kErrorReplyDropped.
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
  // A message of the service's own to the client (a notice); false when the link is
  // down or the client has let too much go unread (the link is then dropped).
  bool sendMessage(const std::string& name, Value body);
  PeerCredentials peerCredentials() const;
  // The credentials, when the process behind the connection is still the one that was
  // accepted: alive, same start time, same executable (a peer that exec'd since is
  // refused); otherwise nullopt and *why.
  std::optional<PeerCredentials> verifiedPeerCredentials(std::string* why = nullptr) const;

  struct State;

 private:
  ServerConnection() = default;
  std::shared_ptr<State> state_;
};

using ServerConnectionRef = std::shared_ptr<ServerConnection>;
using NewConnectionHandler = std::function<void(const ServerConnectionRef&)>;

struct ListenOptions {
  // Set on the socket before it accepts anything, whatever the umask.
  mode_t socketMode = kSocketModeOwnerOnly;
  // Connections beyond this many from one user are closed at accept.
  size_t maximumConnectionsPerUser = 256;
};

// Listens on the service's socket. New connections reach the handler on `queue`, not
// yet started: the handler sets its handlers and calls start(), or close() to refuse.
class Listener {
 public:
  static std::shared_ptr<Listener> listen(const std::string& serviceName, DispatchQueueRef queue,
                                          NewConnectionHandler handler, ErrorRef* error);
  static std::shared_ptr<Listener> listen(const std::string& serviceName, DispatchQueueRef queue,
                                          NewConnectionHandler handler, ListenOptions options,
                                          ErrorRef* error);
  ~Listener();
  void cancel();
  const std::string& socketPath() const;
  // Connections accepted and not yet closed.
  size_t openConnectionCount() const;

  struct State;

 private:
  Listener() = default;
  std::shared_ptr<State> state_;
};

}  // namespace platform::ipc
