#pragma once

// What the hostile-client checks share: whether their memory and time figures are held in
// this build, and a process's resident memory.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace hostile {

// Sanitizers multiply memory and time: their builds check behaviour, not the figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kFiguresHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kFiguresHold = false;
#else
inline constexpr bool kFiguresHold = true;
#endif
#else
inline constexpr bool kFiguresHold = true;
#endif

// VmRSS of the process ("self" for this one), 0 when it cannot be read.
inline size_t residentKiB(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace hostile
