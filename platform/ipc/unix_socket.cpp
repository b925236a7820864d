/*
 * Carries framed messages over Unix stream sockets, both for a client that connects and for a
 * listener that accepts. Bytes arrive on the reactor thread or on a thread that resumes a stopped
 * channel, pass through the frame reader and the decoder, and reach the owner as blocks on its
 * dispatch queue. Outgoing frames go straight to the socket when nothing is queued ahead of them,
 * and otherwise wait for the reactor to report room. One mutex guards a channel's state, and
 * callbacks and reactor calls are made after it is let go. Closing only shuts the socket down; the
 * descriptor lives as long as the channel object.
 */
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/peer_process.h"
#include "platform/ipc/reactor.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/trace/trace.h"

namespace platform::ipc {
namespace {

using detail::Reactor;

const LogRef& ipcLog() {
  static const LogRef log = Log::create("com.orvix.platform", "ipc");
  return log;
}

// Bytes a peer may leave unread before it is dropped: room for one largest frame and more.
constexpr size_t kMaximumOutgoing = 2 * wire::kMaximumFrameSize + wire::kHeaderSize;
// Frames up to this size are read at once; larger ones are admitted against a budget
// shared by every connection, so many slow large frames cannot add up without bound.
constexpr uint32_t kUnmeteredFrameSize = 64 * 1024;
// Sixteen frames of the largest size, 1 MiB each, use it up; the next large header is refused and
// its channel waits.
constexpr size_t kLargeFrameBudget = 16 * 1024 * 1024;
// Per wake-up and connection, so one busy peer cannot starve the others.
constexpr size_t kReadChunk = 64 * 1024;
// 256 KiB, so at most four full reads before other sockets get their turn. What is left in the
// socket raises the next wake-up.
constexpr size_t kReadPerWakeup = 4 * kReadChunk;

// Asks glibc to hand freed heap pages back to the kernel; elsewhere it does nothing. It is called
// after a large frame, once no lock is held.
void giveMemoryBack() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // The terminating zero needs a place too: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 do not. An empty path is refused because a leading zero byte would mean
  // an abstract name and not a file.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

class UnixChannel;

// Counts the bytes of large frames being received across all channels. A channel calls in with its
// own mutex held, so this class must never call back into a channel under its lock; that is why
// release() returns the waiters.
class FrameBudget {
 public:
  static FrameBudget& shared() {
    // Never destroyed, so a channel that ends while the process exits can still give its bytes
    // back.
    static FrameBudget* budget = new FrameBudget;
    return *budget;
  }
  bool reserve(size_t bytes, const std::weak_ptr<UnixChannel>& waiter) {
    // The test and the registration of the waiter share one lock, so a release on another thread
    // cannot fall between them and leave the waiter unwoken.
    std::lock_guard lock(mutex_);
    if (bytes <= available_) {
      available_ -= bytes;
      return true;
    }
    waiters_.push_back(waiter);
    return false;
  }
  // The channels that waited: the caller wakes them once it holds no lock.
  std::vector<std::weak_ptr<UnixChannel>> release(size_t bytes) {
    std::lock_guard lock(mutex_);
    // The amount must be exactly what was reserved. Callers clear their own count in the same
    // step, so no reservation is returned twice.
    available_ += bytes;
    std::vector<std::weak_ptr<UnixChannel>> woken;
    woken.swap(waiters_);
    return woken;
  }

 private:
  std::mutex mutex_;
  size_t available_ = kLargeFrameBudget;
  std::vector<std::weak_ptr<UnixChannel>> waiters_;
};

class UnixChannel : public Channel, public std::enable_shared_from_this<UnixChannel> {
 public:
  UnixChannel(int fd, std::shared_ptr<detail::PeerProcess> peer, Block onRelease)
      : fd_(fd), peer_(std::move(peer)), onRelease_(std::move(onRelease)) {}

  ~UnixChannel() override {
    // Does nothing when the link has already ended. It matters for a channel that is dropped
    // without ever being closed.
    releaseSlot();
    ::close(fd_);
  }

  void start(DispatchQueueRef queue, MessageHandler onMessage, Block onClose) override {
    std::weak_ptr<UnixChannel> weak = weak_from_this();
    {
      std::lock_guard lock(mutex_);
      // The first start wins. A second one, or one after the end of the link, is ignored and its
      // handlers are not kept.
      if (started_ || closed_) return;
      started_ = true;
      queue_ = std::move(queue);
      onMessage_ = std::move(onMessage);
      onClose_ = std::move(onClose);
      // Frames sent before the start may have stayed queued, and no watch existed to flush them.
      // The first registration therefore asks for write events too.
      wantWrite_ = outgoingBytes() > 0;
    }
    // The reactor holds the channel until the link ends.
    auto self = shared_from_this();
    const uint64_t token =
        Reactor::shared().add(fd_, interest(), [self](uint32_t events) { self->ready(events); });
    bool closedMeanwhile = false;
    {
      std::lock_guard lock(mutex_);
      token_ = token;
      // close() may have run while add() was under way. It found token_ still zero and could not
      // remove the new registration, so that is done below.
      closedMeanwhile = closed_;
    }
    if (token == 0) {
      // The queue and handlers are already stored, so the owner learns of this failure through
      // onClose like any other end of the link.
      peerGone("cannot watch the socket");
    } else if (closedMeanwhile) {
      Reactor::shared().remove(token);
    }
  }

  bool send(const Value::Dictionary& message) override {
    const std::string frame = wire::encodeFrame(message);
    // An oversized message is refused and the link stays up. The peer would refuse it at the
    // header and drop the link.
    if (frame.size() - wire::kHeaderSize > wire::kMaximumFrameSize) return false;
    bool full = false;
    bool broken = false;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      // The limit is 2 MiB plus 4 bytes, and the new frame counts whole. The test comes before
      // anything is written, so a frame that does not fit is never sent in part.
      if (outgoingBytes() + frame.size() > kMaximumOutgoing) {
        full = true;
      } else if (outgoingBytes() == 0) {
        // Writing directly is allowed only with an empty queue, or this frame would overtake older
        // ones. MSG_NOSIGNAL turns a vanished peer into an error and not a SIGPIPE.
        const ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          broken = true;
        } else {
          const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
          if (sent < frame.size()) {
            // Keeps the unsent tail: if 300 of 1000 bytes went out, the last 700 wait. After
            // EAGAIN or EINTR nothing went out and the whole frame waits.
            out_.assign(frame, sent);
            outOffset_ = 0;
            // Without a registration there is nothing to change yet; start() looks at the queue
            // itself.
            wake = started_;
          }
        }
      } else {
        // A queue that is not empty already has its write event asked for, or gets it from
        // start().
        out_ += frame;
      }
    }
    if (full) {
      ipcLog()->logError("ipc: a peer leaves its messages unread (more than %lu bytes); dropping the link",
                         static_cast<unsigned long>(kMaximumOutgoing));
      peerGone(nullptr);
      return false;
    }
    if (broken) {
      peerGone(nullptr);
      return false;
    }
    if (wake) setWantWrite(true);
    // True means the kernel took the frame or it is queued here, not that the peer has read it.
    return true;
  }

  // Ends the link from the owner's side, so onClose is not called. Messages already on the queue
  // are silenced too, because their blocks look at delivering_ when they run.
  void close() override {
    uint64_t token = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      delivering_ = false;
      token = token_;
      dropHandlersLocked();
    }
    ::shutdown(fd_, SHUT_RDWR);
    finish(token);
  }

  PeerCredentials peerCredentials() const override {
    return peer_ ? peer_->credentials() : PeerCredentials{};
  }

  bool peerUnchanged(std::string* why) const override {
    if (!peer_) {
      if (why) *why = "peer process unknown";
      return false;
    }
    return peer_->unchanged(why);
  }

  // Called on a channel that waited for the frame budget, by whichever thread returned bytes. A
  // channel woken twice, or closed meanwhile, returns at once.
  void resumeReading() {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !paused_) return;
      paused_ = false;
      // The owner's limit still holds the channel. messageFinished() starts the reading again, as
      // paused_ is now clear.
      if (held_) return;
    }
    updateInterest();
    // Bytes already taken in wait here, and the socket may have nothing more to wake us.
    readSome(0);
  }

  // Zero means no limit, and messages are not counted while it is zero.
  void limitUnfinishedMessages(size_t limit) override {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }

  // With a limit of 8, reading stops at the eighth unfinished message and starts again when 4 are
  // left. With a limit of 1 it starts again at 0. The gap avoids switching the reactor's interest
  // at every answer.
  void messageFinished() override {
    {
      std::lock_guard lock(mutex_);
      // Messages posted while there was no limit were not counted but may be finished later, so
      // the count must not wrap below zero.
      if (unfinished_ > 0) --unfinished_;
      // Reading resumes once half the limit is free, not at every answer.
      if (closed_ || !held_ || unfinished_ > limit_ / 2) return;
      held_ = false;
      // The channel also waits for the frame budget; resumeReading() will take over.
      if (paused_) return;
    }
    updateInterest();
    readSome(0);
  }

 private:
  size_t outgoingBytes() const { return out_.size() - outOffset_; }

  // epoll reports EPOLLHUP and EPOLLERR even when the mask is empty, so a stopped channel still
  // notices a hang-up. EPOLLRDHUP goes away together with EPOLLIN, since a level-triggered watch
  // would repeat it while nobody reads.
  uint32_t interest() const {
    uint32_t events = 0;
    if (!paused_ && !held_) events |= EPOLLIN | EPOLLRDHUP;
    if (wantWrite_) events |= EPOLLOUT;
    return events;
  }

  void updateInterest() {
    // Held across both the snapshot and the modify call. Otherwise a thread with an older snapshot
    // could apply it after a newer one and leave the channel deaf. The order is interestMutex_
    // first, then mutex_.
    std::lock_guard interestLock(interestMutex_);
    uint64_t token;
    uint32_t events;
    {
      std::lock_guard lock(mutex_);
      token = token_;
      events = interest();
    }
    if (token) Reactor::shared().modify(token, events);
  }

  // Write events are wanted only while bytes wait: an idle socket is nearly always writable and
  // would wake the reactor over and over.
  void setWantWrite(bool want) {
    {
      std::lock_guard lock(mutex_);
      if (wantWrite_ == want) return;
      wantWrite_ = want;
    }
    updateInterest();
  }

  // On the reactor thread.
  void ready(uint32_t events) {
    if (events & EPOLLOUT) flush();
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readSome(events);
  }

  void flush() {
    bool broken = false;
    bool drained = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      while (outgoingBytes() > 0) {
        const ssize_t n = ::send(fd_, out_.data() + outOffset_, outgoingBytes(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) broken = true;
          break;
        }
        // Advancing an offset avoids moving the rest of the buffer after every partial send.
        outOffset_ += static_cast<size_t>(n);
      }
      if (outgoingBytes() == 0) {
        std::string().swap(out_);
        outOffset_ = 0;
        drained = true;
      } else if (outOffset_ > out_.size() / 2) {
        out_.erase(0, outOffset_);
        outOffset_ = 0;
      }
    }
    if (broken) {
      peerGone(nullptr);
    } else if (drained) {
      setWantWrite(false);
    }
  }

  // Runs for reactor events, and with zero events when a stopped channel resumes. The mutex is
  // held through reading, decoding and posting, so two threads cannot feed the reader out of
  // order. What must happen without the lock is noted in locals and done at the end.
  void readSome(uint32_t events) {
    const char* drop = nullptr;  // a reason to log, or null for a plain end of the link
    bool ended = false;
    bool trim = false;
    bool paused = false;
    bool midFrame = false;
    std::vector<std::weak_ptr<UnixChannel>> woken;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (paused_ || held_) {
        // Only a hang-up reaches a paused channel.
        ended = (events & (EPOLLHUP | EPOLLERR)) != 0;
      }
      size_t readThisTime = 0;
      // A read that did not fill the buffer took what the socket held; the reactor's
      // level-triggered watch reports whatever comes next, so no second read is spent
      // on finding it empty.
      bool emptied = false;
      uint8_t buffer[kReadChunk];
      while (!ended && !drop && !paused_ && !held_ && readThisTime < kReadPerWakeup &&
             (!emptied || !pending_.empty())) {
        const uint8_t* data;
        size_t size;
        std::string leftover;
        if (!pending_.empty()) {
          // Moved into a local because data points into it, and pending_ may be filled again from
          // its unread end when the channel stops once more.
          leftover.swap(pending_);
          data = reinterpret_cast<const uint8_t*>(leftover.data());
          size = leftover.size();
        } else {
          const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
          if (n == 0) {
            ended = true;
            break;
          }
          if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
            break;
          }
          data = buffer;
          size = static_cast<size_t>(n);
          readThisTime += size;
          // A stream socket may return less than asked for, so 10 KiB in the 64 KiB buffer ends
          // the reading for this wake-up, while a full buffer calls for another read.
          emptied = size < sizeof(buffer);
        }
        size_t offset = 0;
        // The second condition serves a frame with an empty payload whose header ends the chunk.
        // It is complete without another byte, and would otherwise lie there until the peer sends
        // more.
        while (offset < size || reader_.readingPayload()) {
          size_t used = 0;
          const auto result = reader_.feed(data + offset, size - offset, &used);
          offset += used;
          if (result == wire::FrameReader::Result::kNeedMore) break;
          if (result == wire::FrameReader::Result::kOversized) {
            drop = "a frame of a peer exceeds the limit";
            break;
          }
          if (result == wire::FrameReader::Result::kHeader) {
            const uint32_t announced = reader_.announcedSize();
            // A frame of exactly 64 KiB is still unmetered; one byte more needs a reservation.
            if (announced > kUnmeteredFrameSize) {
              if (!FrameBudget::shared().reserve(announced, weak_from_this())) {
                // The reader has already taken the header, so what is kept starts with the
                // payload. It may be empty when the chunk ended at the header.
                pending_.assign(reinterpret_cast<const char*>(data) + offset, size - offset);
                // mutex_ has been held since the reservation was refused. A release on another
                // thread may already have this channel in hand, but resumeReading() waits for the
                // mutex and then finds paused_ set.
                paused_ = true;
                break;
              }
              reserved_ = announced;
            }
            continue;
          }
          // A whole frame.
          std::string payload = reader_.takeFrame();
          std::string reason;
          auto message = wire::decodePayload(payload, &reason);
          trim = trim || payload.size() > kUnmeteredFrameSize;
          // The raw text is freed before its reservation is returned and before the decoded
          // message is passed on.
          std::string().swap(payload);
          if (reserved_) {
            auto more = FrameBudget::shared().release(reserved_);
            woken.insert(woken.end(), more.begin(), more.end());
            reserved_ = 0;
          }
          if (!message) {
            ipcLog()->logError("ipc: unreadable frame from a peer (%{public}@); dropping the link", reason);
            drop = "";
            break;
          }
          // Posted under the lock, so the order on the queue is the order of the frames.
          postMessageLocked(std::move(*message));
          if (limit_ && unfinished_ >= limit_) {
            // The rest waits here until enough of what was delivered is finished.
            pending_.assign(reinterpret_cast<const char*>(data) + offset, size - offset);
            held_ = true;
            break;
          }
        }
      }
      paused = paused_ || held_;
      // reader_ belongs to mutex_, so its state is copied out before the lock goes.
      midFrame = reader_.midFrame();
    }
    // resumeReading() locks the woken channel, which may be this one, and reads its data on this
    // thread. Doing that with mutex_ held would deadlock.
    for (auto& weak : woken) {
      if (auto channel = weak.lock()) channel->resumeReading();
    }
    // An end between two frames is a normal goodbye and is not logged; one inside a header or a
    // payload is.
    if (ended && !drop && midFrame) drop = "a peer ended its link in the middle of a frame";
    if (drop && *drop) ipcLog()->logError("ipc: %{public}@; dropping the link", std::string(drop));
    if (drop || ended) {
      peerGone(nullptr);
    } else if (paused) {
      // Tells the reactor to stop reporting input. Otherwise unread bytes would wake it again and
      // again.
      updateInterest();
    }
    if (trim) giveMemoryBack();
  }

  // The caller holds mutex_. The block keeps only a weak reference, so messages waiting on the
  // queue do not keep a dropped channel alive.
  void postMessageLocked(Value::Dictionary message) {
    if (!queue_) return;
    if (limit_) ++unfinished_;
    std::weak_ptr<UnixChannel> weak = weak_from_this();
    queue_->async([weak, message = std::move(message)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      MessageHandler handler;
      {
        std::lock_guard lock(self->mutex_);
        if (!self->delivering_) return;
        // Copied out and called without the lock, so that the handler may send on this channel or
        // close it.
        handler = self->onMessage_;
      }
      if (handler) handler(std::move(message));
    });
  }

  // The link ended from the peer's side (or broke, or the peer was dropped): the owner
  // hears it once, behind every message already delivered.
  void peerGone(const char* reason) {
    if (reason) ipcLog()->logError("ipc: %{public}@; dropping the link", std::string(reason));
    uint64_t token = 0;
    DispatchQueueRef queue;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      // Stops sending and reading at once, while delivering_ stays true so that messages already
      // on the queue still reach the owner.
      closed_ = true;
      token = token_;
      queue = queue_;
      // A channel that was never started has nobody to tell, so its state is dropped here and not
      // in the queued block.
      if (!queue) dropHandlersLocked();
    }
    ::shutdown(fd_, SHUT_RDWR);
    if (queue) {
      auto self = shared_from_this();
      queue->async([self] {
        Block handler;
        {
          std::lock_guard lock(self->mutex_);
          if (!self->delivering_) return;
          self->delivering_ = false;
          // Taken out before the handlers are dropped, and run after the lock is let go.
          handler = std::move(self->onClose_);
          self->dropHandlersLocked();
        }
        if (handler) handler();
      });
    }
    finish(token);
  }

  void dropHandlersLocked() {
    // The handlers may hold their owner, which holds this channel: let go of both.
    onMessage_ = nullptr;
    onClose_ = nullptr;
    std::string().swap(out_);
    outOffset_ = 0;
    std::string().swap(pending_);
  }

  // The shared last step of close() and peerGone(). closed_ lets only one of them get here, and
  // mutex_ must not be held by the caller.
  void finish(uint64_t token) {
    size_t reserved = 0;
    {
      std::lock_guard lock(mutex_);
      // A link that ends in the middle of a large frame still owns its reservation. Without this
      // the budget would shrink for good and waiting channels might never wake.
      reserved = reserved_;
      reserved_ = 0;
      token_ = 0;
    }
    if (reserved) {
      for (auto& weak : FrameBudget::shared().release(reserved)) {
        if (auto channel = weak.lock()) channel->resumeReading();
      }
    }
    // The listener's count goes down when the link ends, even if the owner keeps the channel
    // object longer.
    releaseSlot();
    Reactor::shared().remove(token);
  }

  // Runs the release block at most once: it is moved out under the lock, and a later call finds
  // none. It runs unlocked because the listener's block takes the listener's own mutex.
  void releaseSlot() {
    Block release;
    {
      std::lock_guard lock(mutex_);
      release = std::move(onRelease_);
      onRelease_ = nullptr;
    }
    if (release) release();
  }

  // Closed only in the destructor. Ending the link merely shuts it down, so a thread still inside
  // a send or a read cannot hit a reused descriptor number.
  const int fd_;
  const std::shared_ptr<detail::PeerProcess> peer_;
  std::mutex interestMutex_;
  // Guards the fields below. The frame budget's lock may be taken while this one is held, never
  // the other way round.
  mutable std::mutex mutex_;
  Block onRelease_;
  bool started_ = false;
  bool closed_ = false;
  // Differs from closed_: after the peer ends the link it stays true until the close block has
  // run, and after close() it is false at once.
  bool delivering_ = true;
  // Waiting for the shared frame budget. It is separate from held_, and reading needs both to be
  // false.
  bool paused_ = false;
  // Held back by the owner's limit of unfinished messages.
  bool held_ = false;
  size_t limit_ = 0;
  size_t unfinished_ = 0;
  bool wantWrite_ = false;
  // Zero while there is no registration with the reactor.
  uint64_t token_ = 0;
  DispatchQueueRef queue_;
  MessageHandler onMessage_;
  Block onClose_;
  std::string out_;
  size_t outOffset_ = 0;
  wire::FrameReader reader_;
  // Bytes received but not yet fed to the reader because the channel stopped. They go first when
  // it resumes.
  std::string pending_;
  // Budget bytes held for the large frame being read, or zero.
  size_t reserved_ = 0;
};

// Only the exact names "." and ".." are refused, so "..a" passes, while "a/b" does not because of
// the slash.
bool validServiceName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

ErrorRef makeError(int64_t code, const std::string& description) {
  return Error::withDescription(kErrorDomain, code, description);
}

std::string socketPathForService(const std::string& serviceName) {
  return paths::runDirectory() + "/" + serviceName;
}

// *error is written only on failure. The channel returned still needs start() before it receives
// anything, but can already send.
ChannelRef connectUnixChannel(const std::string& socketPath, ErrorRef* error) {
  sockaddr_un address;
  if (!fillAddress(socketPath, address)) {
    if (error) *error = makeError(kErrorConnectionInvalid, "Socket path too long");
    return nullptr;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = makeError(kErrorConnectionInvalid, std::strerror(errno));
    return nullptr;
  }
  // A service whose backlog is full makes connect() wait: only this long.
  timeval bound{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
  // The socket is still blocking here, which is what lets the send timeout bound the wait. It
  // becomes non-blocking only once connected.
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved first, because close() may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (error) *error = makeError(kErrorConnectionInvalid, std::strerror(saved));
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::make_shared<UnixChannel>(fd, std::make_shared<detail::PeerProcess>(fd), nullptr);
}

ChannelRef connectChannel(const std::string& serviceName, ErrorRef* error) {
  // A local channel is preferred and needs no socket. The name is checked only on the way to
  // becoming a path.
  if (auto local = sim::connectLocalChannel(serviceName)) return local;
  // A service name becomes a file name: it may not climb out of the run directory.
  if (!validServiceName(serviceName)) {
    if (error) *error = makeError(kErrorConnectionInvalid, "Invalid service name");
    return nullptr;
  }
  return connectUnixChannel(socketPathForService(serviceName), error);
}

// --- Listener ---

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  int fd = -1;
  uint64_t token = 0;
  std::string path;
  DispatchQueueRef queue;
  NewConnectionHandler handler;
  ListenOptions options;
  // Makes cancel() run once and also stops an accept loop that is under way.
  std::atomic<bool> cancelled{false};
  mutable std::mutex mutex;
  // Open connections by user id. An entry goes away when its last connection ends.
  std::map<uid_t, size_t> perUser;

  // On the reactor thread.
  void acceptSome() {
    // At most 64 tries per wake-up, so a flood of connections cannot hold the reactor thread. The
    // rest stay in the backlog and wake it again.
    for (int i = 0; i < 64 && !cancelled; ++i) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        // A client that gave up before it was accepted concerns only itself; the next one is
        // tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          ipcLog()->logError("ipc: out of file descriptors; %{public}@ cannot accept now", path);
        }
        return;
      }
      // Identity is taken now, before anything of the peer is read.
      auto peer = std::make_shared<detail::PeerProcess>(client);
      const uid_t uid = peer->credentials().uid;
      trace::record("ipc.accepted", {{Value("path"), Value(path)},
                                     {Value("pid"), Value(static_cast<int32_t>(peer->credentials().pid))},
                                     {Value("uid"), Value(static_cast<uint32_t>(uid))}});
      {
        std::lock_guard lock(mutex);
        size_t& count = perUser[uid];
        // With a maximum of 2, the third connection open at once for a user is closed here, before
        // a channel or a handler sees it.
        if (count >= options.maximumConnectionsPerUser) {
          ipcLog()->logError("ipc: refusing a connection of user %u to %{public}@: it holds %lu already",
                             static_cast<unsigned>(uid), path, static_cast<unsigned long>(count));
          ::close(client);
          continue;
        }
        // Counted before the channel exists; from here on its release block gives the place back.
        ++count;
      }
      // Weak, because a channel may outlive the listener. Its release block then has nothing to
      // count down.
      std::weak_ptr<State> weak = weak_from_this();
      auto channel = std::make_shared<UnixChannel>(client, peer, [weak, uid] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex);
        auto it = self->perUser.find(uid);
        if (it != self->perUser.end() && --it->second == 0) self->perUser.erase(it);
      });
      auto connection = ServerConnection::create(channel, queue);
      // The owner's handler runs on its own queue, so it cannot hold up the reactor thread. The
      // block keeps the connection alive until then.
      queue->async([handler = handler, connection] { handler(connection); });
    }
  }
};

std::shared_ptr<Listener> Listener::listen(const std::string& serviceName, DispatchQueueRef queue,
                                           NewConnectionHandler handler, ErrorRef* error) {
  return listen(serviceName, std::move(queue), std::move(handler), ListenOptions{}, error);
}

// The steps run in an order that lets each failure undo what came before it: nothing to undo until
// the socket exists, then the descriptor, and after the bind also the file.
std::shared_ptr<Listener> Listener::listen(const std::string& serviceName, DispatchQueueRef queue,
                                           NewConnectionHandler handler, ListenOptions options,
                                           ErrorRef* error) {
  auto fail = [&](const std::string& text) -> std::shared_ptr<Listener> {
    if (error) *error = makeError(kErrorConnectionInvalid, text);
    return nullptr;
  };
  if (!queue || !handler) return fail("Missing queue or handler");
  if (!validServiceName(serviceName)) return fail("Invalid service name");
  const std::string directory = paths::runDirectory();
  ErrorRef directoryError;
  // One look when it is there already (every listener after the first): the walk down its
  // parents costs two calls a level.
  if (!files::isDirectory(directory) && !files::createDirectories(directory, &directoryError)) {
    return fail("Cannot create the run directory");
  }
  const std::string path = socketPathForService(serviceName);
  sockaddr_un address;
  if (!fillAddress(path, address)) return fail("Socket path too long");
  // Only a socket left over by an earlier run is removed, never any other file.
  struct stat info;
  // lstat looks at the path itself, so a symbolic link is refused even when it points to a socket.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return fail("A file that is not a socket holds the path");
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // The mode is set between bind and listen: nobody can connect before it holds.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(std::strerror(saved));
  }
  if (::chmod(path.c_str(), options.socketMode) != 0 || ::listen(fd, 128) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::strerror(saved));
  }
  auto listener = std::shared_ptr<Listener>(new Listener);
  auto state = std::make_shared<State>();
  // Filled in completely before the reactor learns of the socket, because acceptSome() may run on
  // its thread at once.
  state->fd = fd;
  state->path = path;
  state->queue = std::move(queue);
  state->handler = std::move(handler);
  state->options = options;
  listener->state_ = state;
  state->token = Reactor::shared().add(fd, EPOLLIN, [state](uint32_t) { state->acceptSome(); });
  if (state->token == 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail("Cannot watch the socket");
  }
  return listener;
}

Listener::~Listener() { cancel(); }

void Listener::cancel() {
  // An explicit cancel and the destructor may both come here; the exchange lets one through.
  // Connections already accepted are not touched.
  if (!state_ || state_->cancelled.exchange(true)) return;
  // The watch ends before the descriptor is closed, so the reactor does not watch a number that
  // may be reused.
  Reactor::shared().remove(state_->token);
  ::unlink(state_->path.c_str());
  ::close(state_->fd);
}

const std::string& Listener::socketPath() const { return state_->path; }

size_t Listener::openConnectionCount() const {
  // Links are counted until they end: two for one user and one for another give 3.
  std::lock_guard lock(state_->mutex);
  size_t total = 0;
  for (const auto& [uid, count] : state_->perUser) total += count;
  return total;
}

}  // namespace platform::ipc
