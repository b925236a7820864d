#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dispatch/timer.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/ipc.h"
#include "platform/log/log.h"
#include "platform/runtime/format.h"
#include "platform/time/clock.h"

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

// Sending needs no hop: while the link is up and nothing sent earlier still waits on the
// queue, sendRequest() registers the request and writes its frame from the caller's
// thread (writes never block). Connecting, resuming, failures and every handler stay on
// the connection's queue. One timer per connection, armed at the earliest deadline,
// bounds the requests that carry a timeout, so a request costs no timer of its own.
struct Connection::State : std::enable_shared_from_this<Connection::State> {
  using Deadlines = std::multimap<int64_t, uint64_t>;
  struct Pending {
    ReplyHandler reply;
    ErrorHandler error;
    std::optional<Deadlines::iterator> deadline;
  };
  struct Request {
    std::string operation;
    Value body;
    ReplyHandler reply;
    ErrorHandler error;
    double timeoutSeconds = 0;
  };

  std::string serviceName;
  Options options;
  DispatchQueueRef queue;

  std::mutex handlerMutex;
  Block invalidationHandler;
  Block interruptionHandler;
  MessageHandler messageHandler;

  // Any thread, under `mutex`; requests are written to the channel under it too, so
  // frames leave in the order their identifiers were given.
  std::mutex mutex;
  bool resumed = false;
  bool invalidated = false;
  bool invalidating = false;  // invalidate() was called: nothing goes out directly any more
  ChannelRef channel;
  uint64_t nextIdentifier = 1;
  std::map<uint64_t, Pending> pending;
  // Requests posted to the queue and not yet written; while any waits, later ones queue too.
  size_t queuedSends = 0;
  Deadlines deadlines;
  std::shared_ptr<DispatchTimer> timer;
  int64_t timerDeadline = kNoDeadline;

  // On `queue` only.
  std::vector<Request> waitingForResume;

  static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

  std::optional<uid_t> requiredPeer() const {
    if (options.privileged) return privilegedUserId();
    return options.requiredPeerUser;
  }

  // Takes every pending request out, for failing once no lock is held.
  std::map<uint64_t, Pending> takeAllLocked() {
    auto taken = std::move(pending);
    pending.clear();
    deadlines.clear();
    return taken;
  }

  static void failAll(std::map<uint64_t, Pending> failed, const ErrorRef& error) {
    for (auto& [id, request] : failed) {
      if (request.error) request.error(error);
    }
  }

  void invalidateWith(const ErrorRef& error, bool runHandler) {
    ChannelRef link;
    std::map<uint64_t, Pending> failed;
    std::shared_ptr<DispatchTimer> stopped;
    {
      std::lock_guard lock(mutex);
      if (invalidated) return;
      invalidated = true;
      link = std::move(channel);
      channel.reset();
      failed = takeAllLocked();
      stopped = std::move(timer);
      timer.reset();
      timerDeadline = kNoDeadline;
    }
    if (stopped) stopped->cancel();
    if (link) link->close();
    auto waiting = std::move(waitingForResume);
    waitingForResume.clear();
    for (auto& request : waiting) sendQueued(std::move(request));
    failAll(std::move(failed), error);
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

  // The link `link` dropped (or could not take a frame): what it carried fails.
  void interrupted(const ChannelRef& link) {
    std::map<uint64_t, Pending> failed;
    {
      std::lock_guard lock(mutex);
      if (!link || channel != link) return;
      channel.reset();
      failed = takeAllLocked();
    }
    failAll(std::move(failed), makeError(kErrorConnectionInterrupted, "Connection interrupted"));
    Block handler;
    {
      std::lock_guard lock(handlerMutex);
      handler = interruptionHandler;
    }
    if (handler) handler();
  }

  // A frame could not be written to `link` (broken, or the service lets too much go unread).
  void linkFailed(const ChannelRef& link) {
    {
      std::lock_guard lock(mutex);
      if (channel != link) return;
    }
    link->close();
    interrupted(link);
  }

  void received(const ChannelRef& link, Value::Dictionary message) {
    const Value* kind = message.count(Value("kind")) ? &message[Value("kind")] : nullptr;
    const Value* idValue = message.count(Value("id")) ? &message[Value("id")] : nullptr;
    {
      std::lock_guard lock(mutex);
      if (channel != link) return;  // what a dropped link still delivers goes nowhere
    }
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
    Pending request;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(*id);
      if (it == pending.end()) return;
      request = std::move(it->second);
      if (request.deadline) deadlines.erase(*request.deadline);
      pending.erase(it);
    }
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

  // On the queue: connects when there is no link. False when the connection is invalidated.
  bool ensureChannel() {
    {
      std::lock_guard lock(mutex);
      if (invalidated) return false;
      if (channel) return true;
    }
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
    std::weak_ptr<State> weak = weak_from_this();
    ChannelRef started = link;
    // Deliveries run on this queue, so none is seen before `channel` is set below.
    link->start(
        queue,
        [weak, started](Value::Dictionary message) {
          if (auto self = weak.lock()) self->received(started, std::move(message));
        },
        [weak, started] {
          if (auto self = weak.lock()) self->interrupted(started);
        });
    std::lock_guard lock(mutex);
    channel = std::move(link);
    return true;
  }

  void armLocked(int64_t deadline) {
    if (!timer) {
      timer = DispatchTimer::create(queue);
      std::weak_ptr<State> weak = weak_from_this();
      timer->setEventHandler([weak] {
        if (auto self = weak.lock()) self->timedOut();
      });
      timer->resume();
    }
    timerDeadline = deadline;
    const int64_t now = Clock::monotonicNanos();
    timer->schedule(deadline > now ? deadline - now : 0);
  }

  // On the queue, when the timer fires: fails what is due, arms for what is next.
  void timedOut() {
    std::vector<ErrorHandler> due;
    {
      std::lock_guard lock(mutex);
      timerDeadline = kNoDeadline;
      const int64_t now = Clock::monotonicNanos();
      while (!deadlines.empty() && deadlines.begin()->first <= now) {
        auto it = pending.find(deadlines.begin()->second);
        deadlines.erase(deadlines.begin());
        if (it == pending.end()) continue;
        due.push_back(std::move(it->second.error));
        pending.erase(it);
      }
      if (!deadlines.empty() && timer) armLocked(deadlines.begin()->first);
    }
    for (auto& error : due) {
      if (error) error(makeError(kErrorTimedOut, "The request timed out"));
    }
  }

  // Gives the request its identifier and bound; the caller holds `mutex`.
  uint64_t registerLocked(Request& request) {
    const uint64_t id = nextIdentifier++;
    Pending entry{std::move(request.reply), std::move(request.error), std::nullopt};
    if (request.timeoutSeconds > 0) {
      const int64_t nanos = Clock::secondsToNanos(request.timeoutSeconds);
      const int64_t now = Clock::monotonicNanos();
      const int64_t deadline = nanos > kNoDeadline - now ? kNoDeadline - 1 : now + nanos;
      entry.deadline = deadlines.emplace(deadline, id);
      if (deadline < timerDeadline) armLocked(deadline);
    }
    pending.emplace(id, std::move(entry));
    return id;
  }

  // Writes the request's frame; the caller holds `mutex` and `channel` is set. The
  // channel when it would not take the frame, else nullptr.
  ChannelRef writeLocked(uint64_t id, Request& request) {
    if (channel->send(requestMessage(id, request.operation, std::move(request.body)))) return nullptr;
    return channel;
  }

  // Any thread: sends at once when the link is up and nothing queued is ahead. False
  // (the request untouched) when it must go through the queue.
  bool sendDirect(Request& request) {
    ChannelRef failed;
    {
      std::lock_guard lock(mutex);
      if (!resumed || invalidated || invalidating || !channel || queuedSends > 0) return false;
      const uint64_t id = registerLocked(request);
      failed = writeLocked(id, request);
    }
    if (failed) {
      std::weak_ptr<State> weak = weak_from_this();
      queue->async([weak, failed] {
        if (auto self = weak.lock()) self->linkFailed(failed);
      });
    }
    return true;
  }

  // On the queue, for a request counted in `queuedSends`.
  void sendQueued(Request request) {
    std::unique_lock lock(mutex);
    if (invalidated) {
      --queuedSends;
      lock.unlock();
      if (request.error) request.error(makeError(kErrorConnectionInvalid, "Connection invalid"));
      return;
    }
    if (!resumed) {
      lock.unlock();
      waitingForResume.push_back(std::move(request));
      return;
    }
    const uint64_t id = registerLocked(request);
    lock.unlock();
    // A failed connect invalidates the connection, which fails this request with the rest.
    const bool linked = ensureChannel();
    lock.lock();
    --queuedSends;
    if (!linked || !channel) return;
    ChannelRef failed = writeLocked(id, request);
    lock.unlock();
    if (failed) linkFailed(failed);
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
    {
      std::lock_guard lock(state->mutex);
      if (state->resumed) return;
      state->resumed = true;
    }
    auto waiting = std::move(state->waitingForResume);
    state->waitingForResume.clear();
    for (auto& request : waiting) state->sendQueued(std::move(request));
  });
}

void Connection::invalidate() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->invalidating = true;
  }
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
  State::Request request{std::move(operation), std::move(body), std::move(reply), std::move(error),
                         timeoutSeconds};
  auto state = state_;
  if (state->sendDirect(request)) return;
  {
    std::lock_guard lock(state->mutex);
    ++state->queuedSends;
  }
  state->queue->async([state, request = std::move(request)]() mutable {
    state->sendQueued(std::move(request));
  });
}

const std::string& Connection::serviceName() const { return state_->serviceName; }
DispatchQueueRef Connection::queue() const { return state_->queue; }

bool Connection::isInvalidated() const {
  bool result = false;
  state_->queue->sync([&] {
    std::lock_guard lock(state_->mutex);
    result = state_->invalidated;
  });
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

  // Sends the answer (or, for a reply dropped unanswered, the failure) and frees the
  // request's place among the connection's unanswered ones.
  void answer(Value::Dictionary message) {
    auto link = channel.lock();
    if (!link) return;
    link->send(message);
    link->messageFinished();
  }

  ~PendingReply() {
    if (answered) return;
    Value::Dictionary failure;
    failure[Value("kind")] = Value("failure");
    failure[Value("id")] = Value(identifier);
    failure[Value("code")] = Value(kErrorReplyDropped);
    answer(std::move(failure));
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
  // A client that sends faster than it is served (or never reads its answers) waits in
  // its socket, not in the daemon's memory.
  state_->channel->limitUnfinishedMessages(kMaximumUnansweredRequests);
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
          pendingReply->answer(std::move(failure));
          return;
        }
        const Value* body = field(message, "body");
        handler(*operation->asString(), body ? *body : Value(), [pendingReply](Value body) {
          if (pendingReply->answered.exchange(true)) return;
          Value::Dictionary reply;
          reply[Value("kind")] = Value("reply");
          reply[Value("id")] = Value(pendingReply->identifier);
          reply[Value("body")] = std::move(body);
          pendingReply->answer(std::move(reply));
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
