#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/slot.h"

namespace platform::system {

// The kernel's boot time: wall-clock seconds since 1970 and microseconds.
struct KernelBootTime {
  int64_t seconds = 0;
  int32_t microseconds = 0;
  bool operator==(const KernelBootTime&) const = default;
};

// Facts about this boot and this install. The default backend reads Linux; a
// sim::SimulatedSystem replaces it while it lives.
class SystemFacts : public SlotAccessors<SystemFacts> {
 public:
  virtual ~SystemFacts() = default;
  // The same answer for every call within one boot, in every process; a new one after a
  // reboot. nullopt when it cannot be read. The default backend records what it read in
  // the run directory ("boottime"), keyed by the kernel's boot identifier.
  virtual std::optional<KernelBootTime> kernelBootTime() = 0;
  virtual bool isInternalInstall() = 0;
  virtual bool isAutomated() = 0;
  virtual bool isDemoModeEnabled() = 0;

  // The facts in force: the installed simulation, else the default backend.
  // Installs facts in place of the current ones; returns the ones they replace.
  static Slot<SystemFacts>& slot();
};

inline std::optional<KernelBootTime> kernelBootTime() { return SystemFacts::shared()->kernelBootTime(); }
inline bool isInternalInstall() { return SystemFacts::shared()->isInternalInstall(); }
inline bool isAutomated() { return SystemFacts::shared()->isAutomated(); }
inline bool isDemoModeEnabled() { return SystemFacts::shared()->isDemoModeEnabled(); }

// Settings of the default backend: environment variables, "1", "true" or "YES" for on.
inline constexpr const char* kInternalInstallVariable = "VESK_INTERNAL_INSTALL";
inline constexpr const char* kAutomatedVariable = "VESK_AUTOMATED";
inline constexpr const char* kDemoModeVariable = "VESK_DEMO_MODE";

namespace detail {
// The boot-time record of the run directory ("<boot id> <seconds> <microseconds>"), which
// the processes of one boot share: read (nullopt unless whole and of that boot) and written.
std::optional<KernelBootTime> parseBootTimeRecord(const std::string& text, const std::string& bootID);
std::string bootTimeRecord(const std::string& bootID, KernelBootTime t);
// The kernel's btime (whole seconds) in its two forms: from the clocks (nullopt where the
// reads straddle a second boundary) and as /proc/stat states it.
std::optional<int64_t> bootTimeSecondsFromClocks();
std::optional<int64_t> bootTimeSecondsFromProcStat();
// The whole second that every instant in [lowest, highest] nanoseconds falls in; nullopt
// when the span crosses a second boundary (or is empty or not after 1970).
std::optional<int64_t> wholeSecondsWithin(int64_t lowestNanoseconds, int64_t highestNanoseconds);
}  // namespace detail

}  // namespace platform::system
