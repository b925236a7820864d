/*
 * Stands in for the metric service and keeps what it is given so a test can read it back. State
 * sits in one Backend behind one mutex; connections carry only their component and a weak
 * reference to it. A submission passes from the connection to take(), which either stores a copy
 * or counts a rejection.
 */
#include "platform/diagnostics/sim/simulated_diagnostics.h"

#include <mutex>

namespace platform::diagnostics::sim {

class SimulatedMetricService::Backend : public MetricService, public std::enable_shared_from_this<Backend> {
 public:
  class Connection : public MetricConnection {
   public:
    // The reference is weak so that a connection a caller still holds does not keep the backend
    // alive. Once the backend is gone, newContainer() returns nullptr and submit() returns false.
    Connection(std::weak_ptr<Backend> backend, uint32_t component) : backend_(std::move(backend)), component_(component) {}
    std::shared_ptr<MetricContainer> newContainer(uint32_t identifier) override {
      auto backend = backend_.lock();
      if (!backend || backend->refusesContainers()) return nullptr;
      return std::make_shared<MetricContainer>(identifier);
    }
    bool submit(const std::shared_ptr<MetricContainer>& container) override {
      auto backend = backend_.lock();
      // A null container or a vanished backend fails before take(), so neither adds to the
      // rejected count.
      return backend && container && backend->take(component_, *container);
    }

   private:
    std::weak_ptr<Backend> backend_;
    uint32_t component_;
  };

  std::shared_ptr<MetricConnection> openConnection(uint32_t component, bool wait) override {
    {
      std::lock_guard lock(mutex);
      openings.push_back({component, wait});
    }
    return std::make_shared<Connection>(weak_from_this(), component);
  }
  bool refusesContainers() {
    std::lock_guard lock(mutex);
    return refuse;
  }
  bool take(uint32_t component, const MetricContainer& container) {
    std::lock_guard lock(mutex);
    if (reject) {
      ++rejected;
      return false;
    }
    // Name and bytes are copied, so a later setMetric() on the same container leaves the stored
    // submission as it was.
    submissions.push_back({component, container.identifier(), container.className(), container.metric()});
    return true;
  }

  // The fields are public because the outer class reaches them through member pointers given to
  // backend_.
  mutable std::mutex mutex;
  bool refuse = false;
  bool reject = false;
  size_t rejected = 0;
  std::vector<Submission> submissions;
  std::vector<Opening> openings;
};

SimulatedMetricService::SimulatedMetricService() : backend_(std::make_shared<Backend>()) {}

void SimulatedMetricService::setRefusesContainers(bool refuse) { backend_.set(&Backend::refuse, refuse); }
void SimulatedMetricService::setRejectsSubmissions(bool reject) { backend_.set(&Backend::reject, reject); }
std::vector<SimulatedMetricService::Submission> SimulatedMetricService::submissions() const {
  return backend_.read(&Backend::submissions);
}
std::vector<SimulatedMetricService::Opening> SimulatedMetricService::openings() const {
  return backend_.read(&Backend::openings);
}
size_t SimulatedMetricService::rejectedCount() const { return backend_.read(&Backend::rejected); }

}  // namespace platform::diagnostics::sim
