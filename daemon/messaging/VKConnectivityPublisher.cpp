/*
 * Keeps a connected flag and a drop count in step with the 64-bit state of a named notification.
 * Construction registers a token and loads the published state; after that a change made by
 * setConnected is packed into one value, stored under the token and announced. Reads and changes
 * of the connection go through one serial queue, and a token that could not be registered leaves
 * the object working on its local values alone.
 */
#include "daemon/messaging/VKConnectivityPublisher.h"

#include <mutex>

#include "framework/veskregistry/VKLogging.h"

namespace {
constexpr uint64_t kDisconnectedBit = uint64_t{1} << 63;
}

std::shared_ptr<VKConnectivityPublisher> VKConnectivityPublisher::sharedConnectivityPublisher() {
  static std::once_flag once;
  static std::shared_ptr<VKConnectivityPublisher> shared;
  std::call_once(once, [] { shared = init(); });
  return shared;
}

std::shared_ptr<VKConnectivityPublisher> VKConnectivityPublisher::init() {
  return std::shared_ptr<VKConnectivityPublisher>(new VKConnectivityPublisher());
}

VKConnectivityPublisher::VKConnectivityPublisher() {
  platform::QueueAttributes attributes;
  attributes.drainAfterEveryItem = true;
  queue_ = platform::DispatchQueue::create("com.orvix.veskregistry.connectivitypublisher", attributes);
  // No handler block is given, so the token is registered just for reading and setting state, not
  // for receiving posts.
  dropoutCounterNotifyToken_ =
      _registerNotifyTokenWithName_withQueue_withBlock(kVKDropoutCounterNotificationName, nullptr, nullptr);
  _readConnectivityStatus();
}

VKConnectivityPublisher::~VKConnectivityPublisher() {
  if (dropoutCounterNotifyToken_ != platform::notify::kInvalidToken) {
    platform::notify::cancel(dropoutCounterNotifyToken_);
  }
}

void VKConnectivityPublisher::setConnected(bool connected) {
  // The sync lets the caller see the change on return, and would deadlock if made from this queue.
  queue_->sync([this, connected] {
    // Repeating the same value is ignored, so false, false, true, false adds two drops, not three.
    if (connected == connected_) return;
    connected_ = connected;
    if (!connected) ++dropoutCounter_;
    _writeConnectivityStatus();
  });
}

bool VKConnectivityPublisher::isConnected() const {
  bool value = false;
  queue_->sync([&] { value = connected_; });
  return value;
}

uint64_t VKConnectivityPublisher::getDropoutCounter() const {
  uint64_t value = 0;
  queue_->sync([&] { value = dropoutCounter_; });
  return value;
}

void VKConnectivityPublisher::_readConnectivityStatus() {
  const uint64_t state = _readNotifyToken(dropoutCounterNotifyToken_);
  // A state of 2^63 + 3 reads as disconnected with 3 drops, while 3 alone reads as connected with
  // 3 drops.
  connected_ = (state & kDisconnectedBit) == 0;
  dropoutCounter_ = state & ~kDisconnectedBit;
}

void VKConnectivityPublisher::_writeConnectivityStatus() {
  // The count keeps to its 63 bits so it can never read as the disconnected flag.
  const uint64_t value = (dropoutCounter_ & ~kDisconnectedBit) | (connected_ ? 0 : kDisconnectedBit);
  _updateNotifyToken_withValue_withNotificationName(dropoutCounterNotifyToken_, value,
                                                    kVKDropoutCounterNotificationName);
}

uint64_t VKConnectivityPublisher::_readNotifyToken(int32_t token) const {
  // An unusable token or a failed read gives 0, which the caller takes as connected with no drops.
  if (token == platform::notify::kInvalidToken) return 0;
  uint64_t state = 0;
  if (platform::notify::getState(token, &state) != platform::notify::kStatusOK) return 0;
  return state;
}

void VKConnectivityPublisher::_updateNotifyToken_withValue_withNotificationName(int32_t token, uint64_t value,
                                                                                const std::string& name) {
  if (token == platform::notify::kInvalidToken) {
    vk_daemon_log()->logError("Invalid notify token for %{public}@", name);
    return;
  }
  vk_daemon_log()->logDefault("Updating token %@ with value %lld", std::to_string(token),
                              static_cast<long long>(value));
  // The state is set before the post, so a listener woken by the post reads the new value.
  platform::notify::setState(token, value);
  platform::notify::post(name);
}

int32_t VKConnectivityPublisher::_registerNotifyTokenWithName_withQueue_withBlock(const std::string& name,
                                                                                  platform::DispatchQueueRef queue,
                                                                                  platform::notify::Handler block) {
  int token = platform::notify::kInvalidToken;
  uint32_t status = block ? platform::notify::registerDispatch(name, &token, std::move(queue), std::move(block))
                          : platform::notify::registerCheck(name, &token);
  if (status != platform::notify::kStatusOK) {
    vk_daemon_log()->logDefault("Failed to register block and get notify token for %@", name);
    return platform::notify::kInvalidToken;
  }
  return token;
}
