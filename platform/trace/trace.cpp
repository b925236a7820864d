#include "platform/trace/trace.h"

#include <atomic>

#include "platform/time/clock.h"

namespace platform::trace {
namespace {
std::mutex gMutex;
std::shared_ptr<Recorder> gInstalled;
std::atomic<bool> gAny{false};
}  // namespace

Recorder::Recorder(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void Recorder::record(std::string name, Value::Dictionary fields) {
  Event event{std::move(name), std::move(fields), Clock::monotonicNanos()};
  std::lock_guard lock(mutex_);
  if (events_.size() == capacity_) {
    events_.pop_front();
    ++dropped_;
  }
  events_.push_back(std::move(event));
}

std::vector<Event> Recorder::events() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

std::vector<Event> Recorder::eventsNamed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> named;
  for (const auto& event : events_) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

size_t Recorder::count(const std::string& name) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& event : events_) n += event.name == name ? 1 : 0;
  return n;
}

size_t Recorder::droppedCount() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  dropped_ = 0;
}

std::shared_ptr<Recorder> installed() {
  if (!gAny.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(gMutex);
  return gInstalled;
}

std::shared_ptr<Recorder> install(std::shared_ptr<Recorder> recorder) {
  std::lock_guard lock(gMutex);
  auto previous = std::move(gInstalled);
  gInstalled = std::move(recorder);
  gAny.store(gInstalled != nullptr, std::memory_order_release);
  return previous;
}

void record(std::string name, Value::Dictionary fields) {
  if (auto recorder = installed()) recorder->record(std::move(name), std::move(fields));
}

ScopedRecorder::ScopedRecorder(size_t capacity)
    : recorder_(std::make_shared<Recorder>(capacity)), previous_(install(recorder_)) {}

ScopedRecorder::~ScopedRecorder() { install(previous_); }

}  // namespace platform::trace
