#include "platform/pairedunlock/pairedunlock.h"

#include <mutex>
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
    if (!queue || !completion) return;
    queue->async([completion] {
      completion(Error::withDescription(kErrorDomain, kErrorUnavailable, "Paired unlock is not available"));
    });
  }
};

std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PairedUnlockManager>& installed() {
  static std::shared_ptr<PairedUnlockManager> manager;
  return manager;
}

}  // namespace

std::shared_ptr<PairedUnlockManager> PairedUnlockManager::shared() {
  std::lock_guard lock(mutex());
  if (installed()) return installed();
  static auto fallback = std::make_shared<DefaultManager>();
  return fallback;
}

std::shared_ptr<PairedUnlockManager> PairedUnlockManager::install(std::shared_ptr<PairedUnlockManager> manager) {
  std::lock_guard lock(mutex());
  return std::exchange(installed(), std::move(manager));
}

}  // namespace platform::pairedunlock
