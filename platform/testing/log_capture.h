#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace platform::testing {

// Records every log record emitted while it lives, with full (unredacted) text, at
// every level. Mutes the standard-error sink meanwhile so test output stays readable,
// unless asked to keep it. Thread-safe.
class LogCapture {
 public:
  struct Options {
    bool keepStandardError = false;
  };

  LogCapture();
  explicit LogCapture(Options options);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> lines() const;  // each record's full text
  bool contains(std::string_view substring) const;
  size_t count(std::string_view substring) const;  // records whose text holds it
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  bool mutedStandardError_ = false;
};

}  // namespace platform::testing
