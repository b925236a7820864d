/*
 * Answers application queries from a table the test fills, and records each identifier asked for.
 * Queries, changes to the table and reads of the record share one mutex, while completions run
 * later on the caller's queue, outside it.
 */
#include "platform/applicationstate/sim/simulated_applicationstate.h"

#include <mutex>

namespace platform::applicationstate::sim {

class SimulatedApplicationState::Backend : public ApplicationStateService {
 public:
  void applicationInfoForBundleIdentifier(const std::string& bundleIdentifier, DispatchQueueRef queue,
                                          Completion completion) override {
    // The answer is fixed at the time of the call: a change made by set before the queue runs does
    // not alter it.
    std::optional<ApplicationInfo> info;
    {
      std::lock_guard lock(mutex_);
      queries_.push_back(bundleIdentifier);
      if (auto it = apps_.find(bundleIdentifier); it != apps_.end()) info = it->second;
    }
    // The query has been recorded by now, even though a null queue means no answer.
    if (!queue) return;
    queue->async([completion, info] {
      if (completion) completion(info);
    });
  }
  void set(const std::string& bundleIdentifier, std::optional<ApplicationInfo> info) {
    std::lock_guard lock(mutex_);
    // An entry with frontmost false still means running; only nullopt removes it.
    if (info) {
      apps_[bundleIdentifier] = *info;
    } else {
      apps_.erase(bundleIdentifier);
    }
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ApplicationInfo> apps_;
  std::vector<std::string> queries_;
};

SimulatedApplicationState::SimulatedApplicationState() : backend_(std::make_shared<Backend>()) {}
void SimulatedApplicationState::setApplication(const std::string& bundleIdentifier,
                                               std::optional<ApplicationInfo> info) {
  backend_->set(bundleIdentifier, info);
}
std::vector<std::string> SimulatedApplicationState::queries() const { return backend_->queries(); }

}  // namespace platform::applicationstate::sim
