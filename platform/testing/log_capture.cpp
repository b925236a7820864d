/*
 * Keeps log records in memory so that a test can read back what was logged. The constructor
 * registers a mutex-guarded sink with the logger, and the destructor takes it out again. Each
 * query works on a copy of the records taken under the lock, so logging can go on while a result
 * is built.
 */
#include "platform/testing/log_capture.h"

#include <mutex>

namespace platform::testing {

class LogCapture::Sink : public LogSink {
 public:
  void write(const LogRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : LogCapture(Options{}) {}

LogCapture::LogCapture(Options options) : sink_(std::make_shared<Sink>()) {
  if (!options.keepStandardError) {
    muteStandardErrorLogging();
    mutedStandardError_ = true;
  }
  addLogSink(sink_);
}

LogCapture::~LogCapture() {
  removeLogSink(sink_);
  // Undone only if this instance did the muting.
  if (mutedStandardError_) unmuteStandardErrorLogging();
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const LogRecord& r : sink_->records()) out.push_back(r.text);
  return out;
}

bool LogCapture::contains(std::string_view substring) const { return count(substring) > 0; }

// An empty substring is found at position 0 of every text, so it counts every record.
size_t LogCapture::count(std::string_view substring) const {
  size_t n = 0;
  for (const LogRecord& r : sink_->records()) {
    if (r.text.find(substring) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace platform::testing
