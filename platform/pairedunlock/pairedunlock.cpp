/*
 * Supplies the manager used when none is installed: it reports paired unlock as off without an
 * error, and fails attempts to enable it with kErrorUnavailable. Both answers are posted to the
 * caller's queue.
 */
#include "platform/pairedunlock/pairedunlock.h"

#include <utility>

namespace platform::pairedunlock {
namespace {

class DefaultManager : public PairedUnlockManager {
 public:
  void isPairedUnlockEnabledWithDefaultPairedDevice(DispatchQueueRef queue, EnabledCompletion completion) override {
    if (queue && completion) queue->async([completion] { completion(false, nullptr); });
  }
  void enablePairedUnlockWithDefaultPairedDevice_key_passcode(const std::optional<Data>&, const std::string&,
                                                              DispatchQueueRef queue, Completion completion) override {
    // With no queue or no completion there is nowhere to send the error, so the call ends
    // silently.
    if (!queue || !completion) return;
    queue->async([completion] {
      completion(Error::withDescription(kErrorDomain, kErrorUnavailable, "Paired unlock is not available"));
    });
  }
};

}  // namespace

Slot<PairedUnlockManager>& PairedUnlockManager::slot() {
  static Slot<PairedUnlockManager> slot("PairedUnlockManager", [] { return std::make_shared<DefaultManager>(); });
  return slot;
}

}  // namespace platform::pairedunlock
