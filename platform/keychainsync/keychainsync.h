#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"

// Keychain sync across the user's devices: whether this device takes part in a sync view
// (a named subset of the synchronized items), and the secure backup of the keychain.
namespace platform::keychainsync {

// Posted (platform/notify) whenever the membership of any view may have changed.
inline constexpr const char* kViewMembershipChangedNotification = "com.orvix.keychainsync.viewmembershipchanged";

inline constexpr const char* kErrorDomain = "platform.keychainsync";
inline constexpr int64_t kErrorNotAvailable = 1;  // no sync or backup service on this host

enum class ViewMembership {
  Member,
  NotMember,
  Unknown,  // with an error
};

const char* viewMembershipName(ViewMembership membership);

class KeychainSync : public SlotAccessors<KeychainSync> {
 public:
  virtual ~KeychainSync() = default;

  // The service in force: the installed simulation, else the default backend (a host
  // without keychain sync: no view has this device as a member, a backup fails with
  // kErrorNotAvailable).
  // Installs a backend in place of the default; returns the one it replaces.
  static platform::Slot<KeychainSync>& slot();

  // Asks for this device's membership of the view. The reply runs once, asynchronously, on
  // the queue: the membership and an error (Unknown comes with one).
  using MembershipReply = std::function<void(ViewMembership, const ErrorRef&)>;
  virtual void queryViewMembership(const std::string& view, DispatchQueueRef queue, MembershipReply reply) = 0;

  // Backs the keychain up now. The completion runs once, asynchronously, on the queue,
  // with an error or none.
  using BackupCompletion = std::function<void(const ErrorRef&)>;
  virtual void performSecureBackup(DispatchQueueRef queue, BackupCompletion completion) = 0;
};

}  // namespace platform::keychainsync
