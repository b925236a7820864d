#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/format.h"

namespace platform {

enum class LogLevel { Default, Info, Debug, Error, Fault };

struct LogRecord {
  double wallTime = 0;  // platform::Clock::wallNow() at the call
  LogLevel level = LogLevel::Default;
  std::string subsystem;
  std::string category;
  std::string format;        // the format string as written
  std::string text;          // every argument shown
  std::string redactedText;  // private arguments as "<private>"
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// A system-log handle with a subsystem and a category. Handles are shared: create()
// returns the same handle for the same pair. Thread-safe.
class Log {
 public:
  static std::shared_ptr<Log> create(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  template <typename... Args>
  void log(LogLevel level, std::string_view fmt, const Args&... args) const {
    emit(level, fmt, std::vector<FormatArg>{toFormatArg(args)...});
  }
  template <typename... Args>
  void logDefault(std::string_view fmt, const Args&... args) const { log(LogLevel::Default, fmt, args...); }
  template <typename... Args>
  void logInfo(std::string_view fmt, const Args&... args) const { log(LogLevel::Info, fmt, args...); }
  template <typename... Args>
  void logDebug(std::string_view fmt, const Args&... args) const { log(LogLevel::Debug, fmt, args...); }
  template <typename... Args>
  void logError(std::string_view fmt, const Args&... args) const { log(LogLevel::Error, fmt, args...); }
  template <typename... Args>
  void logFault(std::string_view fmt, const Args&... args) const { log(LogLevel::Fault, fmt, args...); }

  void emit(LogLevel level, std::string_view fmt, const std::vector<FormatArg>& args) const;

  Log(std::string subsystem, std::string category);

 private:
  std::string subsystem_;
  std::string category_;
};

using LogRef = std::shared_ptr<Log>;

const char* logLevelName(LogLevel level);  // "default", "info", "debug", "error", "fault"

// Sinks. A standard-error sink is installed at start; its lines are
// "<time> <level> <subsystem>:<category> <text>" with private arguments redacted
// unless private data is enabled.
void addLogSink(std::shared_ptr<LogSink> sink);
void removeLogSink(const std::shared_ptr<LogSink>& sink);
void setStandardErrorLogging(bool enabled, LogLevel minimum = LogLevel::Default);
void enableSyslog(const std::string& ident);  // also sends every record to syslog(3)
void setPrivateDataEnabled(bool enabled);
bool privateDataEnabled();

// Severity order (debug < info < default < error < fault), for level thresholds.
int logLevelSeverity(LogLevel level);
// Parses "debug", "info", "default", "error" or "fault"; nullopt for anything else.
std::optional<LogLevel> logLevelFromName(std::string_view name);

// Test support. While the mute count is above zero the standard-error sink writes
// nothing (testing::LogCapture mutes it for its lifetime).
void muteStandardErrorLogging();
void unmuteStandardErrorLogging();
// Redirects the standard-error sink's finished lines (without the trailing newline);
// an empty function restores standard error.
void setStandardErrorLogOutput(std::function<void(std::string_view line)> output);
// The line the standard-error sink writes for a record.
std::string standardErrorLogLine(const LogRecord& record, bool showPrivate);

}  // namespace platform
