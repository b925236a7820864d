/*
 * Checks which log lines reach standard error, in what form and when, against what a capture sink
 * records. Most tests install a collector as the output function, log through the fixture's handle
 * and compare the strings that come back through Log::emit. The output function, minimum level,
 * batching and private-data flag are shared by the whole process, so the collector's destructor
 * and the fixture's set-up put them back. A test that turns batching on therefore needs a
 * collector alive to turn it off again.
 */
#include "platform/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/batching.h"
#include "platform/testing/log_capture.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Collects the standard-error sink's lines instead of writing them.
class StandardErrorLines {
 public:
  StandardErrorLines() {
    // The output function holds this object's address, so the object must stay where it is until
    // the destructor has replaced the function.
    setStandardErrorLogOutput([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~StandardErrorLines() {
    // Ending batching writes whatever is still held into lines, which lives until this body is
    // done. Only then is the output pointing here dropped.
    setStandardErrorBatching(false);
    setStandardErrorLogOutput({});
    setStandardErrorLogging(true, LogLevel::Default);
    setPrivateDataEnabled(false);
  }
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag starts on when VESK_LOG_PRIVATE is 1, and the redaction tests need it off.
    setPrivateDataEnabled(false);
    setStandardErrorLogging(true, LogLevel::Default);
  }
  LogRef log_ = Log::create("com.orvix.test", "log");
};

TEST_F(LogTest, OneHandlePerSubsystemAndCategory) {
  // Comparing shared pointers compares addresses, so this asks for the very same handle and not
  // merely equal names.
  EXPECT_EQ(Log::create("com.orvix.test", "log"), log_);
  EXPECT_NE(Log::create("com.orvix.test", "other"), log_);
  EXPECT_NE(Log::create("com.orvix.other", "log"), log_);
  EXPECT_EQ(log_->subsystem(), "com.orvix.test");
  EXPECT_EQ(log_->category(), "log");
}

TEST_F(LogTest, StandardErrorRedactsPrivateArgumentsWhileCaptureSeesThemInFull) {
  StandardErrorLines err;
  // A capture mutes standard error by default; without keepStandardError the collector would stay
  // empty.
  testing::LogCapture capture({.keepStandardError = true});
  int object = 0;
  // Only the plain %@ string is expected to be hidden. The number and the pointer show in the
  // redacted text without a public mark.
  log_->logError("token owner %@ peer %{public}@ count %d at %p", std::string("alice"),
                 std::string("phone"), 3, &object);
  // Made by the same formatter as the log text, so the expectation does not depend on how a
  // pointer is spelled.
  const std::string address = format("%p", &object);

  ASSERT_EQ(err.lines.size(), 1u);
  // The expression has to match the whole line, hence the open end after the handle.
  EXPECT_THAT(err.lines[0],
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\+0000 "
                           "error com\\.orvix\\.test:log .*"));
  EXPECT_THAT(err.lines[0], ::testing::EndsWith(" error com.orvix.test:log token owner <private> "
                                                "peer phone count 3 at " + address));
  EXPECT_THAT(capture.lines(),
              ElementsAre("token owner alice peer phone count 3 at " + address));
  const std::vector<LogRecord> records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  const LogRecord& r = records[0];
  EXPECT_EQ(r.level, LogLevel::Error);
  EXPECT_EQ(r.format, "token owner %@ peer %{public}@ count %d at %p");
  EXPECT_EQ(r.redactedText, "token owner <private> peer phone count 3 at " + address);
}

// With no sink but standard error, only the form it shows is made: the right one each way.
TEST_F(LogTest, PrivateDataEnabledShowsPrivateArgumentsOnStandardError) {
  const struct {
    bool privateData;
    const char* shown;
  } cases[] = {{true, " default com.orvix.test:log owner alice peer phone"},
               {false, " default com.orvix.test:log owner <private> peer phone"}};
  // No capture here: a sink would send emit down its other path, which builds both texts. Each
  // round has its own collector, whose destructor also turns the flag off again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.privateData ? "private data on" : "private data off");
    StandardErrorLines err;
    setPrivateDataEnabled(c.privateData);
    log_->logDefault("owner %@ peer %{public}@", std::string("alice"), std::string("phone"));
    ASSERT_EQ(err.lines.size(), 1u);
    EXPECT_THAT(err.lines[0], ::testing::EndsWith(c.shown));
  }
}

TEST_F(LogTest, StandardErrorKeepsToItsMinimumLevelAndOneLinePerRecord) {
  StandardErrorLines err;
  testing::LogCapture capture({.keepStandardError = true});
  log_->logDebug("debug");
  log_->logInfo("info");
  log_->logDefault("two\nlines");
  setStandardErrorLogging(true, LogLevel::Error);
  log_->logDefault("below");
  log_->logFault("fault");
  // This resets the minimum to Default as well, through the default argument. The fault line still
  // stays away because the enabled flag is looked at before the level.
  setStandardErrorLogging(false);
  log_->logFault("off");

  // By severity, debug (0) and info (1) fall below default (2), "below" (2) falls below error (3),
  // and fault (4) passes.
  ASSERT_EQ(err.lines.size(), 2u);
  EXPECT_THAT(err.lines[0], ::testing::EndsWith(" default com.orvix.test:log two\\nlines"));
  EXPECT_THAT(err.lines[1], ::testing::EndsWith(" fault com.orvix.test:log fault"));
  // The capture sees every level, whatever the standard-error threshold.
  EXPECT_THAT(capture.lines(), ElementsAre("debug", "info", "two\nlines", "below", "fault", "off"));
}

// Each line starts with its time in UTC to the millisecond, the year given whole.
TEST(LogLineTest, StartsWithTheTimeOfItsRecord) {
  // For 730943999.25, adding 978307200 gives 1709251199.25 in Unix time: day 19782, second 86399
  // of that day, 250 ms. The fractions used are exact in binary, so cutting to milliseconds loses
  // nothing. Times before 1970 or from year 10000 on take the gmtime_r path.
  const struct {
    double wallTime;  // seconds since 2001-01-01 UTC
    const char* start;
  } cases[] = {
      {0, "2001-01-01 00:00:00.000+0000 "},
      {-978307200, "1970-01-01 00:00:00.000+0000 "},
      {730943999.25, "2024-02-29 23:59:59.250+0000 "},
      {1009843199.5, "2032-12-31 23:59:59.500+0000 "},
      {252423993600, "10000-01-01 00:00:00.000+0000 "},
      // Leap days and century years, and both sides of the years written digit by digit.
      {-26481600, "2000-02-29 12:00:00.000+0000 "},
      {3129235200, "2100-03-01 00:00:00.000+0000 "},
      {252423993599.5, "9999-12-31 23:59:59.500+0000 "},
      {-978307201, "1969-12-31 23:59:59.000+0000 "},
      {-12649283572, "1600-02-29 06:07:08.000+0000 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    LogRecord record;
    record.wallTime = c.wallTime;
    record.level = LogLevel::Error;
    record.subsystem = "com.orvix.test";
    record.category = "time";
    // Only the redacted text is filled in, so a line built from the wrong field would end without
    // "text".
    record.redactedText = "text";
    EXPECT_EQ(standardErrorLogLine(record, false), std::string(c.start) + "error com.orvix.test:time text");
  }
}

// Peer-supplied text reaches standard error as plain printable text; the capture, which
// no terminal reads, keeps it as it came.
TEST_F(LogTest, StandardErrorEscapesControlBytes) {
  StandardErrorLines err;
  testing::LogCapture capture({.keepStandardError = true});
  // The NUL case passes its length, as a plain literal would stop at "a". Bytes from 0x80 up and a
  // backslash already in the text go out as they are.
  const struct {
    std::string argument;
    std::string written;
  } cases[] = {
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"tab\there\x7f", "tab\\there\\x7f"},
      {"line\r\nforged", "line\\r\\nforged"},
      {"caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // Only the collector is emptied each round. The capture keeps all records, so its front and
    // back are the first and last case below.
    err.lines.clear();
    log_->logDefault("peer said %{public}@", c.argument);
    ASSERT_EQ(err.lines.size(), 1u);
    EXPECT_THAT(err.lines[0], ::testing::EndsWith(" default com.orvix.test:log peer said " + c.written));
  }
  EXPECT_EQ(capture.records().back().text, "peer said caf\xc3\xa9 \\n");
  // 13 bytes: ten of "peer said " and three of the argument, NUL included.
  EXPECT_EQ(capture.records().front().text, std::string("peer said a\0b", 13));
}

TEST_F(LogTest, CaptureMutesStandardErrorWhileItLives) {
  StandardErrorLines err;
  {
    testing::LogCapture capture;
    log_->logError("hidden");
    EXPECT_TRUE(capture.contains("hidden"));
  }
  log_->logError("shown");
  ASSERT_EQ(err.lines.size(), 1u);
  EXPECT_THAT(err.lines[0], ::testing::EndsWith(" shown"));
}

TEST_F(LogTest, CaptureCountsAndClears) {
  testing::LogCapture capture;
  log_->logDefault("a %d", 1);
  log_->logDefault("a %d", 2);
  log_->logDefault("b");
  EXPECT_EQ(capture.count("a "), 2u);
  // The subsystem name has a "c" in it, so this also shows that the search covers the message
  // alone.
  EXPECT_FALSE(capture.contains("c"));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(LogTest, RecordsFromManyThreadsAllArrive) {
  testing::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 250; ++i) log_->logDefault("thread %d line %d", t, i);
    });
  }
  // All threads must be done before the counts are read: 4 threads of 250 lines make 1000.
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.count("thread "), 1000u);
  EXPECT_EQ(capture.count("thread 3 line 249"), 1u);
}

// The texts of the standard-error lines written so far, without time, level and handle.
std::vector<std::string> texts(const StandardErrorLines& err) {
  std::vector<std::string> out;
  // Skips the five characters of ":log ", so it fits only lines logged with the category "log".
  for (const auto& line : err.lines) out.push_back(line.substr(line.find(":log ") + 5));
  return out;
}

TEST_F(LogTest, BatchedLinesAreHeldUntilTheirTriggerAndKeepTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(const Log&)> trigger;
    // Left empty for the 16 KiB case, which is checked by its line count and its first and last
    // line.
    std::vector<std::string> written;  // what has reached standard error afterwards
  };
  const std::vector<Case> cases = {
      {"an error line", [](const Log& log) { log.logError("failed"); }, {"one", "two", "failed"}},
      {"a fault line", [](const Log& log) { log.logFault("broken"); }, {"one", "two", "broken"}},
      {"an explicit flush", [](const Log&) { flushStandardErrorLog(); }, {"one", "two"}},
      {"a flush that finds the log free", [](const Log&) { flushStandardErrorLogUnlessBusy(); },
       {"one", "two"}},
      {"batching ending", [](const Log&) { setStandardErrorBatching(false); }, {"one", "two"}},
      {"16 KiB held",
       [](const Log& log) {
         // The fourth takes what is held past the limit; the third does not.
         const std::string filler(4096, 'x');
         // A held line here is its text plus 57 bytes. "one" and "two" take 120 and each filler
         // 4153, so three fillers make 12579 and the fourth 16732, past 16384.
         for (int i = 0; i < 4; ++i) log.logDefault("%{public}@", filler);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandardErrorLines err;
    setStandardErrorBatching(true);
    log_->logDefault("one");
    log_->logInfo("below the minimum");
    log_->logDefault("two");
    // Rests on "two" following "one" within 50 ms, since a line that finds the oldest held one
    // older than that takes the batch out with it.
    EXPECT_TRUE(err.lines.empty());
    c.trigger(*log_);
    auto written = texts(err);
    if (c.written.empty()) {
      ASSERT_EQ(written.size(), 6u);
      EXPECT_EQ(written.front(), "one");
      EXPECT_EQ(written.back(), std::string(4096, 'x'));
    } else {
      EXPECT_EQ(written, c.written);
    }
  }
}

TEST_F(LogTest, LinesGoOutOneByOneOnceBatchingEnds) {
  StandardErrorLines err;
  setStandardErrorBatching(true);
  log_->logDefault("held");
  // Writes "held" and leaves the buffer empty, so the next line goes straight out and the later
  // flush returns at once.
  setStandardErrorBatching(false);
  log_->logDefault("at once");
  EXPECT_THAT(texts(err), ElementsAre("held", "at once"));
  // Nothing is left over for a later flush to write twice.
  flushStandardErrorLog();
  EXPECT_EQ(err.lines.size(), 2u);
}

TEST_F(LogTest, HeldLinesGoToTheOutputTheyWereLoggedFor) {
  std::vector<std::string> first;
  setStandardErrorLogOutput([&](std::string_view line) { first.emplace_back(line); });
  setStandardErrorBatching(true);
  log_->logDefault("for the first");
  // Its constructor changes the output, which first sends the held line to the old one. Batching
  // stays on, so the next line waits for the flush.
  StandardErrorLines second;
  log_->logDefault("for the second");
  flushStandardErrorLog();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0], ::testing::EndsWith("for the first"));
  EXPECT_THAT(texts(second), ElementsAre("for the second"));
}

TEST(LogLevelTest, NamesAndSeverity) {
  for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Default, LogLevel::Error,
                     LogLevel::Fault}) {
    EXPECT_EQ(logLevelFromName(logLevelName(l)), l);
  }
  EXPECT_EQ(logLevelFromName("loud"), std::nullopt);
  // The enumerators are declared in another order, with Default first, so thresholds have to
  // compare severities and not the enum values.
  EXPECT_LT(logLevelSeverity(LogLevel::Debug), logLevelSeverity(LogLevel::Info));
  EXPECT_LT(logLevelSeverity(LogLevel::Info), logLevelSeverity(LogLevel::Default));
  EXPECT_LT(logLevelSeverity(LogLevel::Default), logLevelSeverity(LogLevel::Error));
  EXPECT_LT(logLevelSeverity(LogLevel::Error), logLevelSeverity(LogLevel::Fault));
}

}  // namespace
}  // namespace platform
