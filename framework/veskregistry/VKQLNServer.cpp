/*
 * Accepts clients on one named service, decides who may stay, and routes each admitted client's
 * requests to a proxy of its own. A new connection has its peer verified, gets a proxy from the
 * factory, is tested for entitlements, is announced to the delegate and only then starts. The
 * connection map keeps the proxies alive, while the handlers and the timer hold weak references,
 * so neither prolongs the life of the server. A timer that exists only while some client is
 * monitored turns process state letters into suspend and resume reports.
 */
#include "framework/veskregistry/VKQLNServer.h"

#include <fstream>
#include <iterator>

#include "framework/veskregistry/VKLogging.h"
#include "platform/entitlements/entitlements.h"
#include "platform/runtime/format.h"
#include "platform/runtime/wiring.h"

using platform::Value;
namespace ipc = platform::ipc;

char VKProcessStateOf(pid_t pid) {
  // 0 means unknown, which pollSuspensions treats the same as not stopped.
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state follows the command name, whose parentheses may nest: take the last ')'.
  const auto close = text.rfind(')');
  // In "7 (a b) T 1" the last ')' is at index 6, so the letter is at 8, past one space. An
  // unreadable file leaves the text empty and ends here with 0.
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// --- VKQLNProxy ---

bool VKQLNProxy::hasEntitlement(const std::string& entitlement) const {
  return entitlementService_ && entitlementService_->hasEntitlement(peer_, entitlement);
}

// One match is enough. An empty set matches nobody, so a service that requires an entitlement but
// lists none refuses every client.
bool VKQLNProxy::hasEntitlements() const {
  for (const auto& entitlement : entitlements_) {
    if (hasEntitlement(entitlement)) return true;
  }
  return false;
}

void VKQLNProxy::setMonitorClientForSuspension(bool monitor) {
  if (monitorClientForSuspension_ == monitor) return;
  monitorClientForSuspension_ = monitor;
  // Forgetting the last state means that monitoring starts afresh: a process still stopped when it
  // is turned on again is reported as suspended once more.
  if (!monitor) suspended_ = false;
  if (auto server = server_.lock()) {
    // Queued rather than called directly: monitoringChanged must run on the server's queue, and a
    // delegate may set the flag in proxyWillConnect, before the proxy is in the map that
    // monitoringChanged counts.
    server->queue()->async([weakServer = server_] {
      if (auto s = weakServer.lock()) s->monitoringChanged();
    });
  }
}

bool VKQLNProxy::sendMessage(const std::string& name, Value body) const {
  auto connection = connection_.lock();
  return connection && connection->sendMessage(name, std::move(body));
}

void VKQLNProxy::runCompletionBlock(platform::Block block) const {
  if (!block) return;
  auto server = server_.lock();
  // With the server gone there is no reply context left, so the block runs on the calling thread
  // rather than being lost.
  if (!server) {
    block();
    return;
  }
  if (server->queue()->isCurrent()) {
    block();
  } else {
    server->queue()->async(std::move(block));
  }
}

// Only closes the connection; the server's map entry is removed by disconnected, not here.
void VKQLNProxy::invalidate() const {
  if (auto connection = connection_.lock()) connection->close();
}

std::string VKQLNProxy::description() const {
  return platform::format("<%@: %p> %@ (pid %d)", className(), this, appPath_, static_cast<int>(peer_.pid));
}

void VKQLNProxy::attach(const std::shared_ptr<VKQLNServer>& server, ipc::ServerConnectionRef connection,
                        ipc::PeerCredentials peer, std::set<std::string> entitlements) {
  server_ = server;
  connection_ = connection;
  entitlements_ = std::move(entitlements);
  // Looked up before the next line moves the peer away.
  std::string path = server->entitlementService_->executablePath(peer);
  setIdentity(std::move(peer), std::move(path), server->entitlementService_);
}

void VKQLNProxy::setIdentity(ipc::PeerCredentials peer, std::string appPath,
                             std::shared_ptr<platform::entitlements::EntitlementService> entitlementService) {
  peer_ = std::move(peer);
  appPath_ = std::move(appPath);
  entitlementService_ = std::move(entitlementService);
}

// --- VKQLNServer ---

std::shared_ptr<VKQLNServer> VKQLNServer::create(
    Service service, ProxyFactory factory, platform::DispatchQueueRef queue,
    std::shared_ptr<platform::entitlements::EntitlementService> entitlementService) {
  VESK_REQUIRE_WIRED("VKQLNServer", entitlementService);
  std::shared_ptr<VKQLNServer> server(new VKQLNServer());
  server->entitlementService_ = std::move(entitlementService);
  server->service_ = std::move(service);
  server->factory_ = std::move(factory);
  // Needs service_ to be filled in already: without a given queue, the service name "x" yields a
  // queue named "x.listener".
  server->queue_ = queue ? std::move(queue) : platform::DispatchQueue::create(server->service_.machServiceName + ".listener");
  server->stateReader_ = VKProcessStateOf;
  // Bound only now because the checker needs the final queue.
  server->sequence_ = platform::SequenceChecker("VKQLNServer", server->queue_);
  return server;
}

VKQLNServer::~VKQLNServer() {
  if (listener_) listener_->cancel();
  if (suspensionTimer_) suspensionTimer_->cancel();
}

void VKQLNServer::setDelegate(const std::shared_ptr<VKQLNServerDelegate>& delegate) { delegate_ = delegate; }

// An empty reader restores the one that reads /proc.
void VKQLNServer::setProcessStateReader(ProcessStateReader reader) {
  stateReader_ = reader ? std::move(reader) : ProcessStateReader(VKProcessStateOf);
}

bool VKQLNServer::resume(platform::ErrorRef* error) {
  // A second call while listening succeeds and leaves the listener as it is; after cancel a new
  // one is made.
  if (listener_) return true;
  std::weak_ptr<VKQLNServer> weakSelf = weak_from_this();
  listener_ = ipc::Listener::listen(
      service_.machServiceName, queue_,
      [weakSelf](const ipc::ServerConnectionRef& connection) {
        if (auto self = weakSelf.lock()) {
          self->handleNewConnection(connection);
        } else {
          // Nobody is left to serve this client, so it is closed rather than left waiting.
          connection->close();
        }
      },
      service_.listenOptions, error);
  return listener_ != nullptr;
}

void VKQLNServer::cancel() {
  if (listener_) listener_->cancel();
  listener_.reset();
}

size_t VKQLNServer::connectionCount() const {
  VESK_CHECK_SEQUENCE(sequence_);
  return connections_.size();
}

size_t VKQLNServer::openSocketCount() const { return listener_ ? listener_->openConnectionCount() : 0; }

// Admits or refuses one client. Each refusal returns before the map entry is made, so a refused
// client is not counted and the delegate hears neither a connect nor a disconnect for it.
void VKQLNServer::handleNewConnection(const ipc::ServerConnectionRef& connection) {
  VESK_CHECK_SEQUENCE(sequence_);
  if (!connection) return;
  std::string why;
  auto peer = connection->verifiedPeerCredentials(&why);
  if (!peer) {
    vk_daemon_log()->logError("client (pid %d) of %@ refused: %{public}@",
                              static_cast<int>(connection->peerCredentials().pid), service_.machServiceName, why);
    connection->close();
    return;
  }
  auto proxy = factory_ ? factory_() : nullptr;
  if (!proxy) {
    connection->close();
    return;
  }
  // Must come before the entitlement test, which reads the peer, the entitlement set and the
  // service stored here.
  proxy->attach(shared_from_this(), connection, *peer, service_.entitlements);
  if (service_.requireAnEntitlement && !proxy->hasEntitlements()) {
    vk_daemon_log()->logError("client %{public}@ (pid %d) is missing the %@ entitlement", proxy->appPath(),
                              static_cast<int>(peer->pid), service_.machServiceName);
    connection->close();
    return;
  }
  auto delegate = delegate_.lock();
  // Announced before the connection starts, so the delegate can prepare the proxy ahead of its
  // first request.
  if (delegate) delegate->qlnServer_proxyWillConnect(shared_from_this(), proxy);
  connections_[connection] = proxy;
  // The connection stores the handlers below, so a strong reference to it or to its proxy in them
  // could form a cycle that keeps both alive.
  std::weak_ptr<VKQLNServer> weakSelf = weak_from_this();
  std::weak_ptr<ipc::ServerConnection> weakConnection = connection;
  std::weak_ptr<VKQLNProxy> weakProxy = proxy;
  connection->setRequestHandler([weakSelf, weakConnection, weakProxy](const std::string& operation, const Value& body,
                                                                       ipc::ServerConnection::Reply reply) {
    auto self = weakSelf.lock();
    auto link = weakConnection.lock();
    auto client = weakProxy.lock();
    if (!self || !link || !client) return;
    std::string reason;
    // Checked before the proxy sees the request; on failure the reply is dropped and the
    // connection goes.
    if (!link->verifiedPeerCredentials(&reason)) {
      vk_daemon_log()->logError("client %{public}@ (pid %d) refused: %{public}@; closing its connection",
                                client->appPath(), static_cast<int>(client->pid()), reason);
      link->close();
      // Removes the entry now instead of waiting for the close handler. If that handler runs as
      // well, disconnected finds no entry and returns.
      self->disconnected(link);
      return;
    }
    if (!client->handleRequest(operation, body, std::move(reply))) {
      vk_daemon_log()->logError("client %{public}@ asked for unknown operation %{public}@; closing its connection",
                                client->appPath(), operation);
      link->close();
      self->disconnected(link);
    }
  });
  connection->setCloseHandler([weakSelf, weakConnection] {
    auto self = weakSelf.lock();
    auto link = weakConnection.lock();
    if (self && link) self->disconnected(link);
  });
  // Last, so that both handlers and the map entry are in place when requests begin to arrive.
  connection->start();
}

void VKQLNServer::disconnected(const ipc::ServerConnectionRef& connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  // This copy keeps the proxy alive past the erase, since the delegate is still to be told of it.
  VKQLNProxyRef proxy = it->second;
  connections_.erase(it);
  // Recounted after the erase, so the departure of the last monitored client stops the timer.
  monitoringChanged();
  if (auto delegate = delegate_.lock()) delegate->qlnServer_proxyDidDisconnect(shared_from_this(), proxy);
}

// Makes the timer exist exactly when some connected client is monitored. Calling it with nothing
// changed has no effect.
void VKQLNServer::monitoringChanged() {
  VESK_CHECK_SEQUENCE(sequence_);
  bool anyMonitored = false;
  for (const auto& [connection, proxy] : connections_) anyMonitored = anyMonitored || proxy->monitorClientForSuspension();
  if (anyMonitored && !suspensionTimer_) {
    suspensionTimer_ = platform::DispatchTimer::create(queue_);
    std::weak_ptr<VKQLNServer> weakSelf = weak_from_this();
    suspensionTimer_->setEventHandler([weakSelf] {
      if (auto self = weakSelf.lock()) self->pollSuspensions();
    });
    // Seconds to nanoseconds: 1.0 becomes 1000000000. It is both the first delay and the period,
    // so the first look comes one interval after the start.
    const auto interval = static_cast<int64_t>(kSuspensionPollInterval * 1e9);
    suspensionTimer_->schedule(interval, interval);
    suspensionTimer_->resume();
  } else if (!anyMonitored && suspensionTimer_) {
    suspensionTimer_->cancel();
    suspensionTimer_.reset();
  }
}

void VKQLNServer::pollSuspensions() {
  auto delegate = delegate_.lock();
  // A copy: a delegate may drop a connection while it hears of another.
  auto connections = connections_;
  for (const auto& [connection, proxy] : connections) {
    if (!proxy->monitorClientForSuspension()) continue;
    const char state = stateReader_ ? stateReader_(proxy->pid()) : 0;
    const bool stopped = state == 'T' || state == 't';
    // Only a change is reported: the letters S, T, T, S give one suspension at the first T and one
    // resumption at the last S.
    if (stopped == proxy->suspended_) continue;
    // Recorded even without a delegate, so one set later hears of the next change, not of the
    // present state.
    proxy->suspended_ = stopped;
    if (!delegate) continue;
    if (stopped) {
      delegate->qlnServer_proxyDidSuspend(shared_from_this(), proxy);
    } else {
      delegate->qlnServer_proxyDidResume(shared_from_this(), proxy);
    }
  }
}
