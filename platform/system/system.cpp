#include "platform/system/system.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace platform::system {
namespace {

bool flagFromEnvironment(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  return std::strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0;
}

std::string readFirstLine(const char* path) {
  const std::optional<Data> data = files::readFile(path);
  if (!data) return {};
  std::string text = stringFromData(*data);
  text.erase(std::min(text.find('\n'), text.size()));
  return text;
}

// The wall-clock boot time as the kernel reports it now. It moves when the wall clock
// is stepped, so it is read once per boot and then kept (see LinuxSystemFacts). The kernel
// generates /proc/stat per CPU and per interrupt on every read, so the clocks are asked
// first and the file is only the fallback.
std::optional<KernelBootTime> readKernelBtime() {
  if (auto seconds = detail::bootTimeSecondsFromClocks()) return KernelBootTime{*seconds, 0};
  if (auto seconds = detail::bootTimeSecondsFromProcStat()) return KernelBootTime{*seconds, 0};
  return std::nullopt;
}

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

class LinuxSystemFacts : public SystemFacts {
 public:
  std::optional<KernelBootTime> kernelBootTime() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string bootID = readFirstLine("/proc/sys/kernel/random/boot_id");
    const std::string dir = paths::runDirectory();
    const std::string path = dir + "/boottime";
    if (cached_ && bootID == cachedBootID_) {
      // The run directory moved since we recorded (it is a setting): the processes that
      // use the new one must find what this one answers, not read a kernel value that
      // may since have moved with the wall clock.
      if (dir != recordedDirectory_) {
        if (!bootID.empty() && !readRecord(path, bootID)) record(dir, path, bootID, *cached_);
        recordedDirectory_ = dir;
      }
      return cached_;
    }
    // Processes of one boot agree through a small file keyed by the boot's identifier:
    // the first one to ask records what it read.
    std::optional<KernelBootTime> found;
    if (!bootID.empty()) found = readRecord(path, bootID);
    if (!found) {
      found = readKernelBtime();
      if (found && !bootID.empty()) record(dir, path, bootID, *found);
    }
    if (found) {
      cached_ = found;
      cachedBootID_ = bootID;
      recordedDirectory_ = dir;
    }
    return found;
  }
  bool isInternalInstall() override { return flagFromEnvironment(kInternalInstallVariable); }
  bool isAutomated() override { return flagFromEnvironment(kAutomatedVariable); }
  bool isDemoModeEnabled() override { return flagFromEnvironment(kDemoModeVariable); }

 private:
  static std::optional<KernelBootTime> readRecord(const std::string& path,
                                                  const std::string& bootID) {
    const std::optional<Data> data = files::readFile(path);
    return data ? detail::parseBootTimeRecord(stringFromData(*data), bootID) : std::nullopt;
  }
  static void record(const std::string& dir, const std::string& path, const std::string& bootID,
                     KernelBootTime t) {
    // Without the record this process still answers; the next one reads the kernel again.
    // It is not flushed: a power cut ends the boot it describes.
    if (files::createDirectories(dir, 0700)) {
      // Only a writer leaves temporaries, so they are swept when one writes: a boot whose
      // record stands has nothing of its own left to sweep.
      files::removeLeftoverTemporaries(path);
      files::writeFileAtomicallyUnflushed(path, dataFromString(detail::bootTimeRecord(bootID, t)), 0600);
    }
  }

  std::mutex mutex_;
  std::optional<KernelBootTime> cached_;
  std::string cachedBootID_;
  std::string recordedDirectory_;
};

}  // namespace

Slot<SystemFacts>& SystemFacts::slot() {
  static Slot<SystemFacts> slot("SystemFacts", [] { return std::make_shared<LinuxSystemFacts>(); });
  return slot;
}

namespace detail {
std::optional<int64_t> wholeSecondsWithin(int64_t lowestNanoseconds, int64_t highestNanoseconds) {
  if (lowestNanoseconds <= 0 || highestNanoseconds < lowestNanoseconds) return std::nullopt;
  const int64_t seconds = lowestNanoseconds / 1'000'000'000;
  if (highestNanoseconds / 1'000'000'000 != seconds) return std::nullopt;
  return seconds;
}

std::optional<int64_t> bootTimeSecondsFromClocks() {
  // The kernel's btime is the wall clock's offset from the boot-time clock, cut to whole
  // seconds. Two clocks are never read at one instant, so the offset is only known to lie
  // between the wall clock less a boot-time reading after it and less one before it (and a
  // nanosecond of rounding either way); when that span crosses a second the reads are
  // tried again, then given up for /proc/stat.
  for (int attempt = 0; attempt < 3; ++attempt) {
    timespec before{}, wall{}, after{};
    if (::clock_gettime(CLOCK_BOOTTIME, &before) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &after) != 0) {
      return std::nullopt;
    }
    const int64_t w = nanoseconds(wall);
    if (auto seconds = wholeSecondsWithin(w - nanoseconds(after) - 1, w - nanoseconds(before) + 1)) return seconds;
  }
  return std::nullopt;
}

std::optional<int64_t> bootTimeSecondsFromProcStat() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      long long seconds = std::atoll(line.c_str() + 6);
      if (seconds <= 0) return std::nullopt;
      return seconds;
    }
  }
  return std::nullopt;
}

std::optional<KernelBootTime> parseBootTimeRecord(const std::string& text, const std::string& bootID) {
  std::istringstream in(text);
  std::string id;
  long long seconds = 0;
  long micros = 0;
  if (in >> id >> seconds >> micros && id == bootID && seconds > 0 && micros >= 0 && micros < 1000000) {
    return KernelBootTime{seconds, static_cast<int32_t>(micros)};
  }
  return std::nullopt;
}

std::string bootTimeRecord(const std::string& bootID, KernelBootTime t) {
  std::ostringstream text;
  text << bootID << ' ' << t.seconds << ' ' << t.microseconds << '\n';
  return text.str();
}
}  // namespace detail

}  // namespace platform::system
