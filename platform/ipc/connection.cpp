#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ipc/channel.h"
#include "platform/ipc/ipc.h"
#include "platform/log/log.h"
#include "platform/runtime/format.h"

namespace platform::ipc {
namespace {

const LogRef& ipcLog() {
  static const LogRef log = Log::create("com.orvix.platform", "ipc");
  return log;
}

Value::Dictionary requestMessage(uint64_t id, const std::string& operation, Value body) {
  Value::Dictionary message;
  message[Value("kind")] = Value("request");
  message[Value("id")] = Value(id);
  message[Value("operation")] = Value(operation);
  message[Value("body")] = std::move(body);
  return message;
}

}  // namespace

uid_t privilegedUserId() {
  const char* text = std::getenv(kPrivilegedUserVariable);
  if (!text || !*text) return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value > 0xfffffffeUL) return 0;
  return static_cast<uid_t>(value);
}

struct Connection::State : std::enable_shared_from_this<Connection::State> {
  struct Pending {
    ReplyHandler reply;
    ErrorHandler error;
  };

  std::string serviceName;
  Options options;
  DispatchQueueRef queue;

  std::mutex handlerMutex;
  Block invalidationHandler;
  Block interruptionHandler;
  MessageHandler messageHandler;

  // On `queue` only.
  bool resumed = false;
  bool invalidated = false;
  ChannelRef channel;
  uint64_t nextIdentifier = 1;
  std::map<uint64_t, Pending> pending;
  std::vector<Block> waitingForResume;

  std::optional<uid_t> requiredPeer() const {
    if (options.privileged) return privilegedUserId();
    return options.requiredPeerUser;
  }

  void failAll(const ErrorRef& error) {
    auto failed = std::move(pending);
    pending.clear();
    for (auto& [id, request] : failed) {
      if (request.error) request.error(error);
    }
  }

  void invalidateWith(const ErrorRef& error, bool runHandler) {
    if (invalidated) return;
    invalidated = true;
    if (channel) channel->close();
    channel.reset();
    for (auto& waiting : waitingForResume) waiting();
    waitingForResume.clear();
    failAll(error);
    Block handler;
    {
      std::lock_guard lock(handlerMutex);
      handler = std::move(invalidationHandler);
      invalidationHandler = nullptr;
      interruptionHandler = nullptr;
      messageHandler = nullptr;
    }
    if (runHandler && handler) handler();
  }

  void interrupted() {
    channel.reset();
    failAll(makeError(kErrorConnectionInterrupted, "Connection interrupted"));
    Block handler;
    {
      std::lock_guard lock(handlerMutex);
      handler = interruptionHandler;
    }
    if (handler) handler();
  }

  void received(Value::Dictionary message) {
    const Value* kind = message.count(Value("kind")) ? &message[Value("kind")] : nullptr;
    const Value* idValue = message.count(Value("id")) ? &message[Value("id")] : nullptr;
    if (kind && kind->asString() && *kind->asString() == "message") {
      const Value* name = message.count(Value("name")) ? &message[Value("name")] : nullptr;
      if (!name || !name->asString()) return;
      MessageHandler handler;
      {
        std::lock_guard lock(handlerMutex);
        handler = messageHandler;
      }
      if (handler) handler(*name->asString(), message[Value("body")]);
      return;
    }
    if (!kind || !kind->asString() || !idValue) return;
    auto id = idValue->asUInt64();
    if (!id) return;
    auto it = pending.find(*id);
    if (it == pending.end()) return;
    Pending request = std::move(it->second);
    pending.erase(it);
    if (*kind->asString() == "reply") {
      if (request.reply) request.reply(message[Value("body")]);
    } else if (request.error) {
      const Value& code = message[Value("code")];
      if (code.asInt64() && *code.asInt64() == kErrorReplyDropped) {
        request.error(makeError(kErrorReplyDropped, "The service dropped the request unanswered"));
      } else {
        request.error(makeError(kErrorBadReply, "The service refused the request"));
      }
    }
  }

  bool ensureChannel() {
    if (channel) return true;
    ErrorRef error;
    auto link = connectChannel(serviceName, &error);
    if (!link) {
      invalidateWith(error ? error : makeError(kErrorConnectionInvalid, "Connection invalid"),
                     true);
      return false;
    }
    if (auto required = requiredPeer()) {
      const PeerCredentials peer = link->peerCredentials();
      if (peer.uid != *required) {
        // Nothing has been sent: a peer that is not the expected user learns nothing.
        ipcLog()->logError("ipc: refusing %{public}@: its peer runs as user %u, not %u",
                           serviceName, static_cast<unsigned>(peer.uid),
                           static_cast<unsigned>(*required));
        link->close();
        invalidateWith(makeError(kErrorPeerNotTrusted, "Peer is not the expected user"), true);
        return false;
      }
    }
    channel = link;
    std::weak_ptr<State> weak = weak_from_this();
    ChannelRef started = channel;
    channel->start(
        queue,
        [weak, started](Value::Dictionary message) {
          auto self = weak.lock();
          if (self && self->channel == started) self->received(std::move(message));
        },
        [weak, started] {
          auto self = weak.lock();
          if (self && self->channel == started) self->interrupted();
        });
    return true;
  }

  void send(std::string operation, Value body, ReplyHandler reply, ErrorHandler error,
            double timeoutSeconds) {
    if (invalidated) {
      if (error) error(makeError(kErrorConnectionInvalid, "Connection invalid"));
      return;
    }
    const uint64_t id = nextIdentifier++;
    pending.emplace(id, Pending{std::move(reply), std::move(error)});
    if (timeoutSeconds > 0) {
      std::weak_ptr<State> weak = weak_from_this();
      const double nanos = std::min(timeoutSeconds * 1e9, 9.0e18);
      queue->after(static_cast<int64_t>(nanos), [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->pending.find(id);
        if (it == self->pending.end()) return;
        Pending request = std::move(it->second);
        self->pending.erase(it);
        if (request.error) request.error(makeError(kErrorTimedOut, "The request timed out"));
      });
    }
    if (!ensureChannel()) return;  // the request failed with the rest
    if (!channel->send(requestMessage(id, operation, std::move(body)))) {
      channel->close();
      interrupted();
    }
  }
};

Connection::Connection(std::string serviceName, Options options)
    : state_(std::make_shared<State>()) {
  state_->serviceName = std::move(serviceName);
  state_->options = options;
  state_->queue = DispatchQueue::create("platform.ipc.connection." + state_->serviceName);
}

std::shared_ptr<Connection> Connection::create(std::string serviceName, Options options) {
  return std::shared_ptr<Connection>(new Connection(std::move(serviceName), options));
}

Connection::~Connection() {
  // Every request still gets its answer; the owner is gone, so no handler of its runs.
  auto state = state_;
  state->queue->async([state] {
    state->invalidateWith(makeError(kErrorConnectionInvalid, "Connection invalid"), false);
  });
}

void Connection::setInvalidationHandler(Block handler) {
  std::lock_guard lock(state_->handlerMutex);
  state_->invalidationHandler = std::move(handler);
}

void Connection::setInterruptionHandler(Block handler) {
  std::lock_guard lock(state_->handlerMutex);
  state_->interruptionHandler = std::move(handler);
}

void Connection::resume() {
  auto state = state_;
  state->queue->async([state] {
    if (state->resumed) return;
    state->resumed = true;
    auto waiting = std::move(state->waitingForResume);
    state->waitingForResume.clear();
    for (auto& block : waiting) block();
  });
}

void Connection::invalidate() {
  auto state = state_;
  state->queue->async([state] {
    state->invalidateWith(makeError(kErrorConnectionInvalid, "Connection invalid"), true);
  });
}

void Connection::setMessageHandler(MessageHandler handler) {
  std::lock_guard lock(state_->handlerMutex);
  state_->messageHandler = std::move(handler);
}

void Connection::sendRequest(std::string operation, Value body, ReplyHandler reply,
                             ErrorHandler error) {
  sendRequest(std::move(operation), std::move(body), std::move(reply), std::move(error), 0);
}

void Connection::sendRequest(std::string operation, Value body, ReplyHandler reply,
                             ErrorHandler error, double timeoutSeconds) {
  auto state = state_;
  state->queue->async([state, operation = std::move(operation), body = std::move(body),
                       reply = std::move(reply), error = std::move(error),
                       timeoutSeconds]() mutable {
    Block work = [state, operation = std::move(operation), body = std::move(body),
                  reply = std::move(reply), error = std::move(error), timeoutSeconds]() mutable {
      state->send(std::move(operation), std::move(body), std::move(reply), std::move(error),
                  timeoutSeconds);
    };
    if (!state->resumed && !state->invalidated) {
      state->waitingForResume.push_back(std::move(work));
    } else {
      work();
    }
  });
}

const std::string& Connection::serviceName() const { return state_->serviceName; }
DispatchQueueRef Connection::queue() const { return state_->queue; }

bool Connection::isInvalidated() const {
  bool result = false;
  state_->queue->sync([&] { result = state_->invalidated; });
  return result;
}

std::string Connection::description() const {
  return format("<platform::ipc::Connection: %p> %@", this, state_->serviceName);
}

// --- ServerConnection ---

namespace {

// Shared by every copy of one request's Reply: the first call answers; if none comes
// before the last copy is gone, the client hears that the request was dropped.
struct PendingReply {
  std::weak_ptr<Channel> channel;
  uint64_t identifier = 0;
  std::atomic<bool> answered{false};

  ~PendingReply() {
    if (answered) return;
    auto link = channel.lock();
    if (!link) return;
    Value::Dictionary failure;
    failure[Value("kind")] = Value("failure");
    failure[Value("id")] = Value(identifier);
    failure[Value("code")] = Value(kErrorReplyDropped);
    link->send(failure);
  }
};

const Value* field(const Value::Dictionary& message, const char* name) {
  auto it = message.find(Value(name));
  return it == message.end() ? nullptr : &it->second;
}

}  // namespace

struct ServerConnection::State {
  ChannelRef channel;
  DispatchQueueRef queue;
  std::mutex mutex;
  RequestHandler requestHandler;
  Block closeHandler;
  std::atomic<bool> started{false};
};

std::shared_ptr<ServerConnection> ServerConnection::create(ChannelRef channel,
                                                           DispatchQueueRef queue) {
  auto connection = std::shared_ptr<ServerConnection>(new ServerConnection);
  connection->state_ = std::make_shared<State>();
  connection->state_->channel = std::move(channel);
  connection->state_->queue = std::move(queue);
  return connection;
}

// A started connection lives until its link closes (its channel holds the state); one
// never started is refused by dropping it.
ServerConnection::~ServerConnection() {
  if (state_ && state_->channel && !state_->started) state_->channel->close();
}

void ServerConnection::setRequestHandler(RequestHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->requestHandler = std::move(handler);
}

void ServerConnection::setCloseHandler(Block handler) {
  std::lock_guard lock(state_->mutex);
  state_->closeHandler = std::move(handler);
}

void ServerConnection::start() {
  if (state_->started.exchange(true)) return;
  std::shared_ptr<State> strong = state_;
  auto closed = [strong] {
    Block handler;
    {
      std::lock_guard lock(strong->mutex);
      handler = std::move(strong->closeHandler);
      strong->closeHandler = nullptr;
      // The handlers may hold what holds this connection.
      strong->requestHandler = nullptr;
    }
    if (handler) handler();
  };
  state_->channel->start(
      state_->queue,
      [strong, closed](Value::Dictionary message) {
        const Value* kind = field(message, "kind");
        const Value* id = field(message, "id");
        const Value* operation = field(message, "operation");
        if (!kind || !kind->asString() || *kind->asString() != "request" || !id ||
            !id->asUInt64() || !operation || !operation->asString()) {
          // Nothing a well-behaved client sends: that client alone loses its link.
          ipcLog()->logError("ipc: a peer sent a frame that is no request; dropping the link");
          // Closing may drop the channel's hold on this very handler: keep what it still needs.
          auto state = strong;
          auto finish = closed;
          state->channel->close();
          finish();
          return;
        }
        RequestHandler handler;
        {
          std::lock_guard lock(strong->mutex);
          handler = strong->requestHandler;
        }
        auto pendingReply = std::make_shared<PendingReply>();
        pendingReply->channel = strong->channel;
        pendingReply->identifier = *id->asUInt64();
        if (!handler) {
          Value::Dictionary failure;
          failure[Value("kind")] = Value("failure");
          failure[Value("id")] = Value(pendingReply->identifier);
          pendingReply->answered = true;
          strong->channel->send(failure);
          return;
        }
        const Value* body = field(message, "body");
        handler(*operation->asString(), body ? *body : Value(), [pendingReply](Value body) {
          if (pendingReply->answered.exchange(true)) return;
          auto link = pendingReply->channel.lock();
          if (!link) return;
          Value::Dictionary reply;
          reply[Value("kind")] = Value("reply");
          reply[Value("id")] = Value(pendingReply->identifier);
          reply[Value("body")] = std::move(body);
          link->send(reply);
        });
      },
      closed);
}

void ServerConnection::close() { state_->channel->close(); }

bool ServerConnection::sendMessage(const std::string& name, Value body) {
  Value::Dictionary message;
  message[Value("kind")] = Value("message");
  message[Value("name")] = Value(name);
  message[Value("body")] = std::move(body);
  return state_->channel->send(message);
}

PeerCredentials ServerConnection::peerCredentials() const {
  return state_->channel->peerCredentials();
}

std::optional<PeerCredentials> ServerConnection::verifiedPeerCredentials(std::string* why) const {
  if (!state_->channel->peerUnchanged(why)) return std::nullopt;
  return state_->channel->peerCredentials();
}

}  // namespace platform::ipc
