#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/ipc.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

class VKQLNServer;
namespace platform::entitlements {
class EntitlementService;
}

// One per client connection. Who the client is (appPath, pid) comes from the kernel's
// credentials taken at accept; every request first checks that the process is still
// the one accepted (same start time, same executable), so a client that exec'd another
// program since is never served under that program's rights.
// Owned by the server's queue: every entry but the constructor runs there.
class VKQLNProxy : public std::enable_shared_from_this<VKQLNProxy> {
 public:
  using Reply = platform::ipc::ServerConnection::Reply;

  VKQLNProxy() = default;
  virtual ~VKQLNProxy() = default;

  const std::string& appPath() const { return appPath_; }
  pid_t pid() const { return peer_.pid; }
  const platform::ipc::PeerCredentials& peer() const { return peer_; }

  // One entitlement of the client's executable (only the boolean true grants it); a proxy
  // without an entitlement service holds none.
  bool hasEntitlement(const std::string& entitlement) const;
  // The client holds at least one entitlement of the proxy's set.
  bool hasEntitlements() const;

  // Whether the server watches this client's process and reports its suspension.
  void setMonitorClientForSuspension(bool monitor);
  bool monitorClientForSuspension() const { return monitorClientForSuspension_; }

  // A notice of the service's own to this client; false when it cannot be sent (the
  // client is gone, or lets too much go unread and is dropped).
  bool sendMessage(const std::string& name, platform::Value body) const;
  // Runs a reply in the connection's reply context (the server's queue).
  void runCompletionBlock(platform::Block block) const;
  // Drops the client's connection.
  void invalidate() const;

  // One request. Return false for an operation the proxy does not know: the server
  // logs it and closes the connection. `reply` may be called later, once.
  virtual bool handleRequest(const std::string& operation, const platform::Value& body, Reply reply) = 0;

  virtual std::string className() const { return "VKQLNProxy"; }
  std::string description() const;

  // Set by the server before the first request.
  void attach(const std::shared_ptr<VKQLNServer>& server, platform::ipc::ServerConnectionRef connection,
              platform::ipc::PeerCredentials peer, std::set<std::string> entitlements);

 protected:
  // For proxies made without a connection (tests, in-process callers).
  void setIdentity(platform::ipc::PeerCredentials peer, std::string appPath,
                   std::shared_ptr<platform::entitlements::EntitlementService> entitlementService);

 private:
  friend class VKQLNServer;
  std::weak_ptr<VKQLNServer> server_;
  std::weak_ptr<platform::ipc::ServerConnection> connection_;
  platform::ipc::PeerCredentials peer_;
  std::string appPath_;
  std::set<std::string> entitlements_;
  std::shared_ptr<platform::entitlements::EntitlementService> entitlementService_;
  bool monitorClientForSuspension_ = false;
  bool suspended_ = false;
};

using VKQLNProxyRef = std::shared_ptr<VKQLNProxy>;

// The server's reports about its clients; all optional, all on the server's queue.
class VKQLNServerDelegate {
 public:
  virtual ~VKQLNServerDelegate() = default;
  virtual void qlnServer_proxyWillConnect(const std::shared_ptr<VKQLNServer>& server, const VKQLNProxyRef& proxy) {}
  virtual void qlnServer_proxyDidDisconnect(const std::shared_ptr<VKQLNServer>& server, const VKQLNProxyRef& proxy) {}
  virtual void qlnServer_proxyDidSuspend(const std::shared_ptr<VKQLNServer>& server, const VKQLNProxyRef& proxy) {}
  virtual void qlnServer_proxyDidResume(const std::shared_ptr<VKQLNServer>& server, const VKQLNProxyRef& proxy) {}
};

// A listener for one service: each client that may connect gets a proxy of the kind the
// service makes, and its requests go to that proxy on the server's queue. Its connection
// entries are checked to run on that queue.
class VKQLNServer : public std::enable_shared_from_this<VKQLNServer> {
 public:
  struct Service {
    std::string machServiceName;
    std::set<std::string> entitlements;
    // A client holding none of `entitlements` is logged and closed before any request.
    bool requireAnEntitlement = true;
    platform::ipc::ListenOptions listenOptions{.socketMode = platform::ipc::kSocketModeAnyUser,
                                               .maximumConnectionsPerUser = 256};
  };
  using ProxyFactory = std::function<VKQLNProxyRef()>;
  // The state letter of a process (/proc/<pid>/stat): 'T' or 't' is stopped; 0 unknown.
  using ProcessStateReader = std::function<char(pid_t pid)>;

  // How often monitored clients' processes are looked at.
  static constexpr double kSuspensionPollInterval = 1.0;

  // `entitlementService` answers who each client is and what it holds.
  static std::shared_ptr<VKQLNServer> create(
      Service service, ProxyFactory factory, platform::DispatchQueueRef queue,
      std::shared_ptr<platform::entitlements::EntitlementService> entitlementService);
  ~VKQLNServer();

  void setDelegate(const std::shared_ptr<VKQLNServerDelegate>& delegate);  // held weakly
  void setProcessStateReader(ProcessStateReader reader);

  // Listens on the service's socket; false and *error when it cannot.
  bool resume(platform::ErrorRef* error = nullptr);
  void cancel();
  // A new client connection, on the server's queue (from the listener or an in-process stand-in).
  void handleNewConnection(const platform::ipc::ServerConnectionRef& connection);

  const Service& service() const { return service_; }
  const platform::DispatchQueueRef& queue() const { return queue_; }
  size_t connectionCount() const;
  // Sockets accepted and not yet closed, admitted or not (any thread).
  size_t openSocketCount() const;
  std::string className() const { return "VKQLNServer"; }

  // Internal: a proxy's monitoring flag changed.
  void monitoringChanged();

 private:
  friend class VKQLNProxy;
  VKQLNServer() = default;
  void disconnected(const platform::ipc::ServerConnectionRef& connection);
  void pollSuspensions();

  Service service_;
  ProxyFactory factory_;
  platform::DispatchQueueRef queue_;
  std::weak_ptr<VKQLNServerDelegate> delegate_;
  ProcessStateReader stateReader_;
  std::shared_ptr<platform::entitlements::EntitlementService> entitlementService_;
  std::shared_ptr<platform::ipc::Listener> listener_;
  std::shared_ptr<platform::DispatchTimer> suspensionTimer_;
  // Touched on queue_ only.
  std::map<platform::ipc::ServerConnectionRef, VKQLNProxyRef> connections_;
  platform::SequenceChecker sequence_{"VKQLNServer", nullptr};
};

// The process state letter from /proc/<pid>/stat; 0 when it cannot be read.
char VKProcessStateOf(pid_t pid);
