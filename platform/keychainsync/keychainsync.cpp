#include "platform/keychainsync/keychainsync.h"

#include <mutex>

namespace platform::keychainsync {
namespace {

class HostKeychainSync : public KeychainSync {
 public:
  void queryViewMembership(const std::string&, DispatchQueueRef queue, MembershipReply reply) override {
    if (queue && reply) queue->async([reply = std::move(reply)] { reply(ViewMembership::NotMember, nullptr); });
  }
  void performSecureBackup(DispatchQueueRef queue, BackupCompletion completion) override {
    if (!queue || !completion) return;
    queue->async([completion = std::move(completion)] {
      completion(Error::withDescription(kErrorDomain, kErrorNotAvailable, "No keychain backup service on this device"));
    });
  }
};

std::mutex& syncMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<KeychainSync>& installed() {
  static std::shared_ptr<KeychainSync> sync;
  return sync;
}

}  // namespace

const char* viewMembershipName(ViewMembership membership) {
  switch (membership) {
    case ViewMembership::Member:
      return "member";
    case ViewMembership::NotMember:
      return "not member";
    case ViewMembership::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::shared_ptr<KeychainSync> KeychainSync::shared() {
  std::lock_guard lock(syncMutex());
  if (!installed()) installed() = std::make_shared<HostKeychainSync>();
  return installed();
}

std::shared_ptr<KeychainSync> KeychainSync::install(std::shared_ptr<KeychainSync> sync) {
  std::lock_guard lock(syncMutex());
  auto previous = installed();
  installed() = std::move(sync);
  return previous;
}

}  // namespace platform::keychainsync
