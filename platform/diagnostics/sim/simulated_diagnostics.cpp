#include "platform/diagnostics/sim/simulated_diagnostics.h"

#include <mutex>

namespace platform::diagnostics::sim {

class SimulatedMetricService::Backend : public MetricService, public std::enable_shared_from_this<Backend> {
 public:
  class Connection : public MetricConnection {
   public:
    Connection(std::weak_ptr<Backend> backend, uint32_t component) : backend_(std::move(backend)), component_(component) {}
    std::shared_ptr<MetricContainer> newContainer(uint32_t identifier) override {
      auto backend = backend_.lock();
      if (!backend || backend->refusesContainers()) return nullptr;
      return std::make_shared<MetricContainer>(identifier);
    }
    bool submit(const std::shared_ptr<MetricContainer>& container) override {
      auto backend = backend_.lock();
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
    submissions.push_back({component, container.identifier(), container.className(), container.metric()});
    return true;
  }

  mutable std::mutex mutex;
  bool refuse = false;
  bool reject = false;
  size_t rejected = 0;
  std::vector<Submission> submissions;
  std::vector<Opening> openings;
};

SimulatedMetricService::SimulatedMetricService()
    : backend_(std::make_shared<Backend>()) {
  override_ = std::make_unique<platform::Slot<MetricService>::Override>(MetricService::slot(), backend_);
}
SimulatedMetricService::~SimulatedMetricService() { override_.reset(); }

void SimulatedMetricService::setRefusesContainers(bool refuse) {
  std::lock_guard lock(backend_->mutex);
  backend_->refuse = refuse;
}
void SimulatedMetricService::setRejectsSubmissions(bool reject) {
  std::lock_guard lock(backend_->mutex);
  backend_->reject = reject;
}
std::vector<SimulatedMetricService::Submission> SimulatedMetricService::submissions() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->submissions;
}
std::vector<SimulatedMetricService::Opening> SimulatedMetricService::openings() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->openings;
}
size_t SimulatedMetricService::rejectedCount() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->rejected;
}

}  // namespace platform::diagnostics::sim
