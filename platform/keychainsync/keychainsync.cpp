/*
 * Provides the default keychain-sync backend and the slot that creates it on demand. Its answers
 * are fixed, but they still travel through the caller's queue, so callers meet the same
 * asynchronous contract as with an installed backend.
 */
#include "platform/keychainsync/keychainsync.h"

#include <mutex>

namespace platform::keychainsync {
namespace {

class HostKeychainSync : public KeychainSync {
 public:
  void queryViewMembership(const std::string&, DispatchQueueRef queue, MembershipReply reply) override {
    // Without a queue or a reply there is nobody to answer, and the query is dropped.
    if (queue && reply) queue->async([reply = std::move(reply)] { reply(ViewMembership::NotMember, nullptr); });
  }
  void performSecureBackup(DispatchQueueRef queue, BackupCompletion completion) override {
    if (!queue || !completion) return;
    queue->async([completion = std::move(completion)] {
      completion(Error::withDescription(kErrorDomain, kErrorNotAvailable, "No keychain backup service on this device"));
    });
  }
};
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
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "unknown";
}

platform::Slot<KeychainSync>& KeychainSync::slot() {
  static platform::Slot<KeychainSync> slot("KeychainSync", [] { return std::make_shared<HostKeychainSync>(); });
  return slot;
}

}  // namespace platform::keychainsync
