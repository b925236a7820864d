/*
 * Stores trace events in bounded recorders and routes each trace point to the recorder in force.
 * The free record() asks installed(), which reads an atomic counter first and looks in the slot if
 * it is not zero. install() and ScopedRecorder both change the slot and that counter, and must
 * keep the two in step.
 */
#include "platform/trace/trace.h"

#include <atomic>

#include "platform/time/clock.h"

namespace platform::trace {
namespace {
// The fast path: how many scoped recorders live, plus one while install() left a recorder
// in force. At zero a trace point does not touch the slot.
std::mutex gInstallMutex;
// Guarded by gInstallMutex; tells install() whether its own share of gInForce is already counted.
bool gInstalled = false;
std::atomic<int> gInForce{0};
}  // namespace

// With a capacity of 0, record() would find the empty deque full and call pop_front() on it, which
// is undefined.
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

platform::Slot<Recorder>& Recorder::slot() {
  static platform::Slot<Recorder> slot("trace::Recorder", nullptr);
  return slot;
}

std::shared_ptr<Recorder> installed() {
  if (gInForce.load(std::memory_order_acquire) == 0) return nullptr;
  return Recorder::slot().get();
}

std::shared_ptr<Recorder> install(std::shared_ptr<Recorder> recorder) {
  std::lock_guard lock(gInstallMutex);
  // Read before the move below, which empties the pointer.
  const bool any = recorder != nullptr;
  auto previous = Recorder::slot().install(std::move(recorder));
  // The count changes only between none and some: replacing one recorder with another, or
  // repeating install(nullptr), leaves it alone.
  if (any != gInstalled) gInForce.fetch_add(any ? 1 : -1, std::memory_order_acq_rel);
  gInstalled = any;
  return previous;
}

void record(std::string name, Value::Dictionary fields) {
  if (auto recorder = installed()) recorder->record(std::move(name), std::move(fields));
}

ScopedRecorder::ScopedRecorder(size_t capacity) : recorder_(std::make_shared<Recorder>(capacity)) {
  override_ = std::make_unique<platform::Slot<Recorder>::Override>(Recorder::slot(), recorder_);
  gInForce.fetch_add(1, std::memory_order_acq_rel);
}

ScopedRecorder::~ScopedRecorder() {
  // The count drops last, so that trace points still look in the slot while the override is in
  // place.
  override_.reset();
  gInForce.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace platform::trace
