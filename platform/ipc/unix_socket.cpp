#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"

namespace platform::ipc {
namespace {

const LogRef& ipcLog() {
  static const LogRef log = Log::create("com.orvix.platform", "ipc");
  return log;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool readFully(int fd, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, buffer + done, size - done, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeFully(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

class UnixChannel : public Channel, public std::enable_shared_from_this<UnixChannel> {
 public:
  explicit UnixChannel(int fd) : fd_(fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
      peer_ = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
    }
  }
  ~UnixChannel() override { ::close(fd_); }

  void start(DispatchQueueRef queue, MessageHandler onMessage, Block onClose) override {
    if (started_.exchange(true)) return;
    // The reader holds the channel until the link ends; close() ends it.
    std::thread([self = shared_from_this(), queue, onMessage = std::move(onMessage),
                 onClose = std::move(onClose)] { self->readLoop(queue, onMessage, onClose); })
        .detach();
  }

  bool send(const Value::Dictionary& message) override {
    if (closed_) return false;
    const std::string frame = wire::encodeFrame(message);
    if (frame.size() - wire::kHeaderSize > wire::kMaximumFrameSize) return false;
    std::lock_guard lock(writeMutex_);
    return writeFully(fd_, frame);
  }

  void close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }

  PeerCredentials peerCredentials() const override { return peer_; }

 private:
  void readLoop(const DispatchQueueRef& queue, const MessageHandler& onMessage,
                const Block& onClose) {
    std::weak_ptr<UnixChannel> weak = weak_from_this();
    for (;;) {
      uint8_t header[wire::kHeaderSize];
      if (!readFully(fd_, header, sizeof(header))) break;
      auto size = wire::decodeHeader(header);
      if (!size) {
        ipcLog()->logError("ipc: frame of a peer exceeds the limit; dropping the link");
        break;
      }
      std::string payload(*size, '\0');
      if (!readFully(fd_, reinterpret_cast<uint8_t*>(payload.data()), payload.size())) break;
      std::string reason;
      auto message = wire::decodePayload(payload, &reason);
      if (!message) {
        ipcLog()->logError("ipc: unreadable frame from a peer (%{public}@); dropping the link",
                           reason);
        break;
      }
      queue->async([weak, onMessage, message = std::move(*message)]() mutable {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (onMessage) onMessage(std::move(message));
      });
    }
    ::shutdown(fd_, SHUT_RDWR);
    queue->async([weak, onClose] {
      auto self = weak.lock();
      if (!self || self->closed_.exchange(true)) return;
      if (onClose) onClose();
    });
  }

  int fd_;
  PeerCredentials peer_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::mutex writeMutex_;
};

}  // namespace

ErrorRef makeError(int64_t code, const std::string& description) {
  return Error::withDescription(kErrorDomain, code, description);
}

std::string socketPathForService(const std::string& serviceName) {
  return paths::runDirectory() + "/" + serviceName;
}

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
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int saved = errno;
    ::close(fd);
    if (error) *error = makeError(kErrorConnectionInvalid, std::strerror(saved));
    return nullptr;
  }
  return std::make_shared<UnixChannel>(fd);
}

ChannelRef connectChannel(const std::string& serviceName, ErrorRef* error) {
  if (auto local = sim::connectLocalChannel(serviceName)) return local;
  // A service name becomes a file name: it may not climb out of the run directory.
  if (serviceName.empty() || serviceName.find('/') != std::string::npos || serviceName == "." ||
      serviceName == "..") {
    if (error) *error = makeError(kErrorConnectionInvalid, "Invalid service name");
    return nullptr;
  }
  return connectUnixChannel(socketPathForService(serviceName), error);
}

// --- Listener ---

struct Listener::State {
  int fd = -1;
  std::string path;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
};

std::shared_ptr<Listener> Listener::listen(const std::string& serviceName, DispatchQueueRef queue,
                                           NewConnectionHandler handler, ErrorRef* error) {
  auto fail = [&](const std::string& text) -> std::shared_ptr<Listener> {
    if (error) *error = makeError(kErrorConnectionInvalid, text);
    return nullptr;
  };
  if (!queue || !handler) return fail("Missing queue or handler");
  if (serviceName.empty() || serviceName.find('/') != std::string::npos || serviceName == "." ||
      serviceName == "..") {
    return fail("Invalid service name");
  }
  const std::string directory = paths::runDirectory();
  ErrorRef directoryError;
  if (!files::createDirectories(directory, &directoryError)) {
    return fail("Cannot create the run directory");
  }
  const std::string path = socketPathForService(serviceName);
  sockaddr_un address;
  if (!fillAddress(path, address)) return fail("Socket path too long");
  // Only a socket left over by an earlier run is removed, never any other file.
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return fail("A file that is not a socket holds the path");
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 16) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(std::strerror(saved));
  }
  auto listener = std::shared_ptr<Listener>(new Listener);
  listener->state_ = std::make_shared<State>();
  listener->state_->fd = fd;
  listener->state_->path = path;
  std::thread([state = listener->state_, queue, handler] {
    for (;;) {
      const int client = ::accept4(state->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      if (state->cancelled) {
        ::close(client);
        break;
      }
      auto connection = ServerConnection::create(std::make_shared<UnixChannel>(client), queue);
      queue->async([handler, connection] { handler(connection); });
    }
    ::close(state->fd);
  }).detach();
  return listener;
}

Listener::~Listener() { cancel(); }

void Listener::cancel() {
  if (!state_ || state_->cancelled.exchange(true)) return;
  ::shutdown(state_->fd, SHUT_RDWR);
  ::unlink(state_->path.c_str());
}

const std::string& Listener::socketPath() const { return state_->path; }

}  // namespace platform::ipc
