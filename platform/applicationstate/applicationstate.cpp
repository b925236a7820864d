/*
 * Supplies the default service, which answers every query with "not running", through a slot built
 * on first use.
 */
#include "platform/applicationstate/applicationstate.h"

#include <mutex>

namespace platform::applicationstate {
namespace {

class NoApplications : public ApplicationStateService {
 public:
  void applicationInfoForBundleIdentifier(const std::string&, DispatchQueueRef queue, Completion completion) override {
    // Without a queue there is nowhere to answer, so the completion is never called.
    if (!queue) return;
    queue->async([completion] {
      if (completion) completion(std::nullopt);
    });
  }
};
}  // namespace

platform::Slot<ApplicationStateService>& ApplicationStateService::slot() {
  static platform::Slot<ApplicationStateService> slot(
      "ApplicationStateService", [] { return std::make_shared<NoApplications>(); });
  return slot;
}

}  // namespace platform::applicationstate
