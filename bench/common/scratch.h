#pragma once

// What the benches share besides their children: scratch directories, elapsed time,
// medians and the daemon's command line on a directory of its own.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A fresh directory "/tmp/<name>.XXXXXX"; empty when none could be made.
inline std::string makeTempDir(const std::string& name) {
  std::string pattern = "/tmp/" + name + ".XXXXXX";
  const char* dir = mkdtemp(pattern.data());
  return dir ? dir : "";
}

inline void removeTree(const std::string& dir) {
  const std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The daemon with its state, preferences and run directories under `dir`.
inline std::vector<std::string> daemonArgs(const std::string& daemon, const std::string& dir) {
  return {daemon, "--state-dir", dir + "/state", "--prefs-dir", dir + "/prefs", "--run-dir", dir + "/run"};
}

}  // namespace bench
