#include "platform/log/log.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "platform/log/batching.h"
#include "platform/time/clock.h"

namespace platform {
namespace {

constexpr double kUnixOffset = 978307200.0;  // 2001-01-01 in Unix time

bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

LogLevel envMinimumLevel() {
  const char* v = std::getenv("VESK_LOG_LEVEL");
  if (!v) return LogLevel::Debug;
  return logLevelFromName(v).value_or(LogLevel::Debug);
}

// Process-wide log state. Delivery is serialised so that sinks need no locking of
// their own and lines from two threads never interleave; the mutex is recursive so a
// sink that itself logs does not deadlock.
struct LogState {
  std::mutex handlesMutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Log>> handles;

  std::recursive_mutex deliveryMutex;
  std::vector<std::shared_ptr<LogSink>> sinks;
  bool stderrEnabled = true;
  LogLevel stderrMinimum = LogLevel::Default;
  const LogLevel envMinimum = envMinimumLevel();
  int stderrMuteCount = 0;
  std::function<void(std::string_view)> stderrOutput;
  bool syslogEnabled = false;
  std::string syslogIdent;  // openlog() keeps the pointer, so the string lives here

  std::atomic<bool> privateData{envFlag("VESK_LOG_PRIVATE")};

  // Held standard-error lines, each ending in a line break, while batching is on.
  bool batching = false;
  bool flushAtExit = false;
  std::string held;
  std::chrono::steady_clock::time_point heldSince;
};

// Lets the dispatch layer's dry-run hook skip the lock when nothing is held.
std::atomic<bool> gHeld{false};
// Set by a dry-run flush that found delivery busy: the delivering thread writes the held
// lines when it lets go, so they do not wait for the next trigger.
std::atomic<bool> gFlushWanted{false};

// Bounds what a crash can take with it, and keeps lines moving past a block that waits
// outside the dispatch layer while everything else is held up behind it.
constexpr size_t kHeldBytesLimit = 16 * 1024;
constexpr auto kHeldAgeLimit = std::chrono::milliseconds(50);

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: logging may run during exit
  return *s;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return LOG_DEBUG;
    case LogLevel::Info: return LOG_INFO;
    case LogLevel::Default: return LOG_NOTICE;
    case LogLevel::Error: return LOG_ERR;
    case LogLevel::Fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

// Keeps a record to one line of plain text: line breaks in arguments (peer-supplied text
// among them) must not forge further log lines, nor a NUL cut a syslog line short, nor an
// escape sequence drive the terminal of whoever reads the log.
void appendOneLine(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run of bytes that go out as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != 0x7f) continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  out.append(text, plain, std::string_view::npos);
}

// Days since 1970-01-01 to the proleptic Gregorian date, in whole 400-year eras.
struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};
CivilDate civilFromDays(int64_t days) {
  days += 719468;  // from 0000-03-01, so that the leap day ends each year
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  return {yearOfEra + era * 400 + (month <= 2), month, day};
}

// Every line starts with it, so it is worked out and written digit by digit: the C
// library's calendar takes the time-zone lock at every call and reads the zone file at
// the first, which a UTC time needs neither of.
void appendTimeText(std::string& out, double wallTime) {
  constexpr double kYear10000 = 253402300800.0;  // 10000-01-01 in Unix time
  const double unix = wallTime + kUnixOffset;
  const double whole = std::floor(unix);
  int millis = static_cast<int>((unix - whole) * 1000.0);
  millis = std::clamp(millis, 0, 999);
  if (!(unix >= 0 && unix < kYear10000)) {
    time_t t = static_cast<time_t>(whole);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d+0000", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    out.append(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
    return;
  }
  const auto seconds = static_cast<int64_t>(whole);
  const CivilDate date = civilFromDays(seconds / 86400);
  const auto ofDay = static_cast<int>(seconds % 86400);
  char buf[] = "0000-00-00 00:00:00.000+0000";
  auto put = [&buf](size_t at, int value, size_t digits) {
    for (size_t i = digits; i-- > 0; value /= 10) buf[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<int>(date.year), 4);
  put(5, date.month, 2);
  put(8, date.day, 2);
  put(11, ofDay / 3600, 2);
  put(14, ofDay / 60 % 60, 2);
  put(17, ofDay % 60, 2);
  put(20, millis, 3);
  out.append(buf, sizeof buf - 1);
}

void appendStandardErrorLine(std::string& out, double wallTime, LogLevel level, std::string_view subsystem,
                             std::string_view category, std::string_view text) {
  out.reserve(out.size() + 48 + subsystem.size() + category.size() + text.size());
  appendTimeText(out, wallTime);
  out += ' ';
  out += logLevelName(level);
  out += ' ';
  out += subsystem;
  out += ':';
  out += category;
  out += ' ';
  appendOneLine(out, text);
}

void writeStandardErrorLocked(LogState& s, std::string_view lines) {
  if (!s.stderrOutput) {
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    return;
  }
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    s.stderrOutput(lines.substr(0, end));
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
}

void flushHeldLocked(LogState& s) {
  gFlushWanted.store(false);
  if (s.held.empty()) return;
  // Taken out first: the output function may log, and its lines come after these.
  std::string lines = std::move(s.held);
  s.held.clear();
  gHeld.store(false, std::memory_order_release);
  writeStandardErrorLocked(s, lines);
  // The next batch fills the same buffer instead of growing one again from nothing.
  if (s.batching && s.held.empty()) {
    lines.clear();
    s.held.swap(lines);
  }
}

bool wantsStandardError(const LogState& s, LogLevel level) {
  if (!s.stderrEnabled || s.stderrMuteCount > 0) return false;
  int minimum = std::max(logLevelSeverity(s.stderrMinimum), logLevelSeverity(s.envMinimum));
  return logLevelSeverity(level) >= minimum;
}

}  // namespace

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Default: return "default";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Error: return "error";
    case LogLevel::Fault: return "fault";
  }
  return "default";
}

int logLevelSeverity(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return 0;
    case LogLevel::Info: return 1;
    case LogLevel::Default: return 2;
    case LogLevel::Error: return 3;
    case LogLevel::Fault: return 4;
  }
  return 2;
}

std::optional<LogLevel> logLevelFromName(std::string_view name) {
  for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Default, LogLevel::Error,
                     LogLevel::Fault}) {
    if (name == logLevelName(l)) return l;
  }
  return std::nullopt;
}

Log::Log(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::shared_ptr<Log> Log::create(std::string subsystem, std::string category) {
  LogState& s = state();
  std::lock_guard lock(s.handlesMutex);
  auto key = std::make_pair(subsystem, category);
  auto it = s.handles.find(key);
  if (it != s.handles.end()) return it->second;
  auto log = std::make_shared<Log>(std::move(subsystem), std::move(category));
  s.handles.emplace(std::move(key), log);
  return log;
}

void Log::emit(LogLevel level, std::string_view fmt, const std::vector<FormatArg>& args) const {
  LogState& s = state();
  bool forSinks = false;
  {
    std::lock_guard lock(s.deliveryMutex);
    forSinks = !s.sinks.empty();
    if (!forSinks && !wantsStandardError(s, level) && !s.syslogEnabled) return;
  }

  // Built outside the lock: the clock and descriptions may take locks of their own,
  // whose holders may be logging. Without a sink only the form the lines show is made.
  LogRecord record;
  record.wallTime = Clock::wallNow();
  record.level = level;
  const bool showPrivate = s.privateData.load();
  auto completeForSinks = [&] {
    record.subsystem = subsystem_;
    record.category = category_;
    record.format = std::string(fmt);
    if (record.text.empty()) record.text = formatArgs(fmt, args, false);
    if (record.redactedText.empty()) record.redactedText = formatArgs(fmt, args, true);
  };
  if (forSinks) completeForSinks();
  else (showPrivate ? record.text : record.redactedText) = formatArgs(fmt, args, !showPrivate);

  std::unique_lock lock(s.deliveryMutex);
  if (wantsStandardError(s, level)) {
    const std::string_view text = showPrivate ? record.text : record.redactedText;
    if (s.batching) {
      const auto now = std::chrono::steady_clock::now();
      if (s.held.empty()) s.heldSince = now;
      appendStandardErrorLine(s.held, record.wallTime, level, subsystem_, category_, text);
      s.held += '\n';
      gHeld.store(true, std::memory_order_release);
      if (logLevelSeverity(level) >= logLevelSeverity(LogLevel::Error) ||
          s.held.size() >= kHeldBytesLimit || now - s.heldSince >= kHeldAgeLimit) {
        flushHeldLocked(s);
      }
    } else {
      std::string line;
      appendStandardErrorLine(line, record.wallTime, level, subsystem_, category_, text);
      line += '\n';
      flushHeldLocked(s);
      writeStandardErrorLocked(s, line);
    }
  }
  if (s.syslogEnabled) {
    std::string line = subsystem_ + ":" + category_ + " ";
    appendOneLine(line, showPrivate ? record.text : record.redactedText);
    ::syslog(syslogPriority(level), "%s", line.c_str());
  }
  // A sink may remove itself (or add another) while it writes.
  auto sinks = s.sinks;
  // A sink added since the look above gets the whole record too.
  if (!sinks.empty() && !forSinks) completeForSinks();
  for (const auto& sink : sinks) sink->write(record);
  lock.unlock();
  if (gFlushWanted.load()) flushStandardErrorLog();
}

std::string standardErrorLogLine(const LogRecord& record, bool showPrivate) {
  std::string line;
  appendStandardErrorLine(line, record.wallTime, record.level, record.subsystem, record.category,
                          showPrivate ? record.text : record.redactedText);
  return line;
}

void addLogSink(std::shared_ptr<LogSink> sink) {
  if (!sink) return;
  LogState& s = state();
  std::lock_guard lock(s.deliveryMutex);
  s.sinks.push_back(std::move(sink));
}

void removeLogSink(const std::shared_ptr<LogSink>& sink) {
  LogState& s = state();
  std::lock_guard lock(s.deliveryMutex);
  s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), sink), s.sinks.end());
}

void setStandardErrorLogging(bool enabled, LogLevel minimum) {
  LogState& s = state();
  std::lock_guard lock(s.deliveryMutex);
  s.stderrEnabled = enabled;
  s.stderrMinimum = minimum;
}

void enableSyslog(const std::string& ident) {
  LogState& s = state();
  std::lock_guard lock(s.deliveryMutex);
  if (s.syslogEnabled) ::closelog();
  s.syslogIdent = ident;
  ::openlog(s.syslogIdent.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  s.syslogEnabled = true;
}

void setStandardErrorBatching(bool enabled) {
  LogState& s = state();
  std::lock_guard lock(s.deliveryMutex);
  s.batching = enabled;
  if (!enabled) flushHeldLocked(s);
  if (enabled && !s.flushAtExit) {
    s.flushAtExit = true;
    std::atexit(flushStandardErrorLog);
  }
}

void flushStandardErrorLog() {
  if (!gHeld.load(std::memory_order_acquire)) return;
  LogState& s = state();
  std::lock_guard lock(s.deliveryMutex);
  flushHeldLocked(s);
}

void flushStandardErrorLogUnlessBusy() {
  if (!gHeld.load(std::memory_order_acquire)) return;
  LogState& s = state();
  gFlushWanted.store(true);
  std::unique_lock lock(s.deliveryMutex, std::try_to_lock);
  if (lock.owns_lock()) flushHeldLocked(s);
}

void setPrivateDataEnabled(bool enabled) { state().privateData.store(enabled); }
bool privateDataEnabled() { return state().privateData.load(); }

void muteStandardErrorLogging() {
  LogState& s = state();
  std::lock_guard lock(s.deliveryMutex);
  ++s.stderrMuteCount;
}

void unmuteStandardErrorLogging() {
  LogState& s = state();
  std::lock_guard lock(s.deliveryMutex);
  if (s.stderrMuteCount > 0) --s.stderrMuteCount;
}

void setStandardErrorLogOutput(std::function<void(std::string_view line)> output) {
  LogState& s = state();
  std::lock_guard lock(s.deliveryMutex);
  flushHeldLocked(s);  // held lines go where they were meant to
  s.stderrOutput = std::move(output);
}

}  // namespace platform
