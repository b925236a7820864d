/*
 * Connects clients to services of the same process without a socket. connectLocalChannel() finds a
 * published service by name, and accept() makes a Link with two LocalChannel ends: side 0 for the
 * client, side 1 for the server. Each send or close locks the shared Link and posts a block to the
 * other end's queue, or leaves it recorded until that end calls start(). The registry and the
 * service hold weak references only, so neither keeps a service or a server end alive.
 */
#include "platform/ipc/sim/local_service.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/ipc/channel.h"

namespace platform::ipc::sim {
namespace {

// Both ends of one in-memory link. Each end delivers on its own queue.
struct Link {
  struct End {
    DispatchQueueRef queue;
    Channel::MessageHandler onMessage;
    Block onClose;
    bool started = false;
    bool closed = false;           // closed locally
    bool peerClosed = false;       // the other end closed
    // Messages sent to this end before it started; start() posts them in the order they came.
    std::vector<Value::Dictionary> buffered;
  };
  std::mutex mutex;
  End ends[2];
};

class LocalChannel : public Channel {
 public:
  LocalChannel(std::shared_ptr<Link> link, int side, PeerCredentials peer)
      : link_(std::move(link)), side_(side), peer_(peer) {}
  // Letting go of the last reference closes the link, so the other end is told.
  ~LocalChannel() override { close(); }

  // Deliveries are posted under the link's lock, so a message sent while the other end
  // starts cannot overtake the ones buffered before it.
  void start(DispatchQueueRef queue, MessageHandler onMessage, Block onClose) override {
    std::lock_guard lock(link_->mutex);
    auto& end = link_->ends[side_];
    if (end.started || end.closed) return;
    end.started = true;
    end.queue = queue;
    end.onMessage = std::move(onMessage);
    end.onClose = std::move(onClose);
    std::vector<Value::Dictionary> buffered;
    buffered.swap(end.buffered);
    for (auto& message : buffered) deliverLocked(link_, side_, std::move(message));
    // Posted after the buffered messages, so a peer that sent and closed before this start() still
    // has its messages delivered first.
    if (end.peerClosed) deliverCloseLocked(link_, side_);
  }

  bool send(const Value::Dictionary& message) override {
    const int other = 1 - side_;
    std::lock_guard lock(link_->mutex);
    auto& self = link_->ends[side_];
    auto& peer = link_->ends[other];
    // True means no more than queued or buffered: the message is still dropped if the other end
    // closes before its block runs.
    if (self.closed || self.peerClosed || peer.closed) return false;
    if (!peer.started) {
      peer.buffered.push_back(message);
    } else {
      deliverLocked(link_, other, message);
    }
    return true;
  }

  // The closing side's own onClose does not run; the other end's does, on its queue. Messages
  // already queued for the closing side are dropped when their blocks find it closed.
  void close() override {
    const int other = 1 - side_;
    MessageHandler onMessage;
    Block onClose;
    {
      std::lock_guard lock(link_->mutex);
      auto& self = link_->ends[side_];
      if (self.closed) return;
      self.closed = true;
      // Released once the lock is let go: they may hold what holds this channel.
      onMessage = std::move(self.onMessage);
      onClose = std::move(self.onClose);
      self.onMessage = nullptr;
      self.onClose = nullptr;
      auto& peer = link_->ends[other];
      if (!peer.peerClosed && !peer.closed) {
        peer.peerClosed = true;
        if (peer.started) deliverCloseLocked(link_, other);
      }
    }
  }

  PeerCredentials peerCredentials() const override { return peer_; }

 private:
  // Needs the link's lock held and the end started, as start() sets the queue. The block holds the
  // link, not the channel, so a pending delivery does not keep the channel alive. The handler is
  // copied out and called without the lock, so it may itself send or close.
  static void deliverLocked(const std::shared_ptr<Link>& link, int side, Value::Dictionary message) {
    link->ends[side].queue->async([link, side, message = std::move(message)]() mutable {
      Channel::MessageHandler handler;
      {
        std::lock_guard lock(link->mutex);
        if (link->ends[side].closed) return;
        handler = link->ends[side].onMessage;
      }
      if (handler) handler(std::move(message));
    });
  }

  static void deliverCloseLocked(const std::shared_ptr<Link>& link, int side) {
    // Behind any message already queued, as on a socket.
    link->ends[side].queue->async([link, side] {
      Block handler;
      {
        std::lock_guard lock(link->mutex);
        auto& end = link->ends[side];
        if (end.closed) return;
        end.closed = true;
        handler = std::move(end.onClose);
        end.onMessage = nullptr;
        end.onClose = nullptr;
      }
      if (handler) handler();
    });
  }

  std::shared_ptr<Link> link_;
  int side_;
  PeerCredentials peer_;
};

// Allocated once and not freed, so a service destroyed during process exit can still lock it.
std::mutex& registryMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::map<std::string, std::weak_ptr<LocalService>>& registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<LocalService>>;
  return *r;
}

}  // namespace

std::shared_ptr<LocalService> LocalService::publish(std::string serviceName,
                                                    PeerCredentials credentials,
                                                    DispatchQueueRef queue,
                                                    NewConnectionHandler handler) {
  auto service = std::shared_ptr<LocalService>(new LocalService);
  service->serviceName_ = std::move(serviceName);
  service->credentials_ = credentials;
  service->queue_ = std::move(queue);
  service->handler_ = std::move(handler);
  service->published_ = true;
  std::lock_guard lock(registryMutex());
  // Replaces an earlier service of the same name. The entry is weak: the caller must keep the
  // returned service for as long as clients should reach it.
  registry()[service->serviceName_] = service;
  return service;
}

LocalService::~LocalService() {
  {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(serviceName_);
    // The service's own entry has expired by the time this runs. A live entry belongs to a later
    // service of the same name and stays.
    if (it != registry().end() && it->second.expired()) registry().erase(it);
  }
  std::vector<std::weak_ptr<Channel>> ends;
  {
    std::lock_guard lock(mutex_);
    // Taken out first, so that close() runs without mutex_ held.
    ends.swap(serverEnds_);
  }
  for (auto& weak : ends) {
    if (auto end = weak.lock()) end->close();
  }
}

void LocalService::unpublish() {
  {
    std::lock_guard lock(mutex_);
    published_ = false;
  }
  std::lock_guard lock(registryMutex());
  auto it = registry().find(serviceName_);
  if (it != registry().end() && it->second.lock().get() == this) registry().erase(it);
}

// Links accepted earlier keep the credentials they were made with.
void LocalService::setCredentials(PeerCredentials credentials) {
  std::lock_guard lock(mutex_);
  credentials_ = credentials;
}

PeerCredentials LocalService::credentials() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

size_t LocalService::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connectionCount_;
}

ChannelRef LocalService::accept() {
  PeerCredentials presented;
  {
    std::lock_guard lock(mutex_);
    // Checked here as well, because connectLocalChannel() has let go of the registry lock and
    // unpublish() may have come in between.
    if (!published_) return nullptr;
    // Counts the links accepted so far; a closed one is not subtracted.
    ++connectionCount_;
    presented = credentials_;
  }
  auto link = std::make_shared<Link>();
  auto clientEnd = std::make_shared<LocalChannel>(link, 0, presented);
  auto serverEnd = std::make_shared<LocalChannel>(
      link, 1, PeerCredentials{::getpid(), ::getuid(), ::getgid()});
  {
    std::lock_guard lock(mutex_);
    // Ends already gone need no closing later.
    std::erase_if(serverEnds_, [](const std::weak_ptr<Channel>& end) { return end.expired(); });
    serverEnds_.push_back(serverEnd);
  }
  auto connection = ServerConnection::create(serverEnd, queue_);
  auto handler = handler_;
  // What the client sends before the handler calls start() waits in the server end's buffer.
  queue_->async([handler, connection] { handler(connection); });
  return clientEnd;
}

ChannelRef connectLocalChannel(const std::string& serviceName) {
  // Outlives the registry lock below: if this becomes the last reference, the destructor takes
  // that lock itself.
  std::shared_ptr<LocalService> service;
  {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(serviceName);
    if (it == registry().end()) return nullptr;
    service = it->second.lock();
  }
  return service ? service->accept() : nullptr;
}

}  // namespace platform::ipc::sim
