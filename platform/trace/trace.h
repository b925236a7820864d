#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

// Trace points: named events with a few fields, kept in memory for whoever installed a
// recorder (tests read them; a diagnostic tool may dump them). With no recorder a trace
// point costs one atomic load.
namespace platform::trace {

struct Event {
  std::string name;
  Value::Dictionary fields;
  int64_t monotonicNanos = 0;
};

class Recorder {
 public:
  // Keeps the newest `capacity` events; older ones are counted as dropped.
  explicit Recorder(size_t capacity = 4096);

  void record(std::string name, Value::Dictionary fields = {});
  std::vector<Event> events() const;
  std::vector<Event> eventsNamed(const std::string& name) const;
  size_t count(const std::string& name) const;
  size_t droppedCount() const;
  void clear();

  // Put a recorder in force through install() or a ScopedRecorder: they keep the count that
  // lets a trace point skip the slot while no recorder is in force.
  static platform::Slot<Recorder>& slot();

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Event> events_;
  size_t dropped_ = 0;
};

// The recorder in force (nullptr: none); install() returns the one it replaces.
std::shared_ptr<Recorder> installed();
std::shared_ptr<Recorder> install(std::shared_ptr<Recorder> recorder);

// Records through the installed recorder, if any.
void record(std::string name, Value::Dictionary fields = {});

// Installs a fresh recorder for its lifetime and puts back the previous one after.
class ScopedRecorder {
 public:
  explicit ScopedRecorder(size_t capacity = 4096);
  ~ScopedRecorder();
  ScopedRecorder(const ScopedRecorder&) = delete;
  ScopedRecorder& operator=(const ScopedRecorder&) = delete;
  Recorder& operator*() const { return *recorder_; }
  Recorder* operator->() const { return recorder_.get(); }

 private:
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<platform::Slot<Recorder>::Override> override_;
};

}  // namespace platform::trace
