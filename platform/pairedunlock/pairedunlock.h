#pragma once

// Paired unlock: unlocking the watch together with the paired phone, always with the
// messaging service's default paired device. Answers arrive asynchronously on the queue
// the caller names, never inside the call. Passcodes are never logged.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"

namespace platform::pairedunlock {

inline constexpr const char* kErrorDomain = "com.orvix.pairedunlock";
inline constexpr int64_t kErrorUnavailable = 1;

class PairedUnlockManager : public SlotAccessors<PairedUnlockManager> {
 public:
  using EnabledCompletion = std::function<void(bool enabled, const ErrorRef& error)>;
  using Completion = std::function<void(const ErrorRef& error)>;

  virtual ~PairedUnlockManager() = default;

  // The installed backend, else the default (a host without paired unlock: never
  // enabled, and enabling fails with kErrorUnavailable).
  // Returns the one it replaces; nullptr restores the default.
  static Slot<PairedUnlockManager>& slot();

  virtual void isPairedUnlockEnabledWithDefaultPairedDevice(DispatchQueueRef queue, EnabledCompletion completion) = 0;
  virtual void enablePairedUnlockWithDefaultPairedDevice_key_passcode(const std::optional<Data>& key,
                                                                      const std::string& passcode,
                                                                      DispatchQueueRef queue, Completion completion) = 0;
};

}  // namespace platform::pairedunlock
