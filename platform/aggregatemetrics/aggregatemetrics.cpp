/*
 * Keeps scalar counters by string key and hands callers the service in force. An atomic pointer
 * names the installed recorder; while it is null, shared falls back to one in-memory instance. A
 * recorder puts itself there when built and restores its predecessor when destroyed, so nested
 * recorders must end in reverse order.
 */
#include "platform/aggregatemetrics/aggregatemetrics.h"

#include <atomic>
#include <mutex>

namespace platform::aggregatemetrics {

namespace {

class MemoryMetrics : public AggregateMetrics {
 public:
  void addValueForScalarKey(const std::string& key, int64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new key starts at zero, so adding 3 and then 2 gives 5.
    scalars_[key] += value;
  }
  void setValueForScalarKey(const std::string& key, int64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    scalars_[key] = value;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int64_t> scalars_;
};

std::atomic<AggregateMetrics*> installed{nullptr};

}  // namespace

AggregateMetrics& shared() {
  if (AggregateMetrics* m = installed.load()) return *m;
  static MemoryMetrics fallback;
  return fallback;
}

struct RecordingAggregateMetrics::Impl {
  mutable std::mutex mutex;
  std::map<std::string, int64_t> scalars;
  AggregateMetrics* previous = nullptr;
};

RecordingAggregateMetrics::RecordingAggregateMetrics() : impl_(std::make_unique<Impl>()) {
  // The exchange installs this recorder and fetches the one to restore in a single atomic step.
  impl_->previous = installed.exchange(this);
}

RecordingAggregateMetrics::~RecordingAggregateMetrics() { installed.store(impl_->previous); }

void RecordingAggregateMetrics::addValueForScalarKey(const std::string& key, int64_t value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scalars[key] += value;
}

void RecordingAggregateMetrics::setValueForScalarKey(const std::string& key, int64_t value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scalars[key] = value;
}

std::map<std::string, int64_t> RecordingAggregateMetrics::scalars() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->scalars;
}

}  // namespace platform::aggregatemetrics
