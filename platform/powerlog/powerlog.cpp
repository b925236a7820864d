#include "platform/powerlog/powerlog.h"

#include <atomic>
#include <mutex>

namespace platform::powerlog {

namespace {

class MemoryPowerLog : public PowerLog {
 public:
  void sendEvent(int32_t client, const std::string& eventName,
                 const Value::Dictionary& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bounded: nothing reads these on this host, so the oldest go first.
    if (events_.size() >= kMaxEvents) events_.erase(events_.begin());
    events_.push_back(Event{client, eventName, payload});
  }

 private:
  static constexpr size_t kMaxEvents = 64;
  std::mutex mutex_;
  std::vector<Event> events_;
};

std::atomic<PowerLog*> installed{nullptr};

}  // namespace

PowerLog& shared() {
  if (PowerLog* log = installed.load()) return *log;
  static MemoryPowerLog fallback;
  return fallback;
}

struct RecordingPowerLog::Impl {
  mutable std::mutex mutex;
  std::vector<Event> events;
  PowerLog* previous = nullptr;
};

RecordingPowerLog::RecordingPowerLog() : impl_(std::make_unique<Impl>()) {
  impl_->previous = installed.exchange(this);
}

RecordingPowerLog::~RecordingPowerLog() { installed.store(impl_->previous); }

void RecordingPowerLog::sendEvent(int32_t client, const std::string& eventName,
                                  const Value::Dictionary& payload) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->events.push_back(Event{client, eventName, payload});
}

std::vector<Event> RecordingPowerLog::events() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->events;
}

}  // namespace platform::powerlog
