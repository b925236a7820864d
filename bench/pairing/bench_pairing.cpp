// One whole out-of-band pairing through veskregistryd --simulated-peer, median of 11 runs,
// each on fresh directories: `vesk-client pair --oob --name W` on the watch's side and
// `vesk-phone companion --advertised-name W` on the phone's, started together. Reported:
//   - wall time from the client's start to the phone's word that the watch is paired;
//   - the same span inside the daemon, from the client's request to the machine's paired
//     state, by the daemon's own log lines;
//   - the daemon's CPU time over the pairing, from /proc/<pid>/stat (clock ticks: all
//     threads, the ended ones included) and from the threads' scheduler statistics
//     (nanoseconds, the living threads only);
//   - the longest quiet spans of the daemon's log inside the pairing, which name what the
//     daemon waited for (a timer, the phone).
// The daemon logs with private data shown, so that the state names can be read.
//
//   bench_pairing [RUNS]

#include "bench/common/child.h"
#include "bench/common/wait_for_line.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 11;
constexpr const char* kSettledLine = "onIdleSettleStateAfterDeterminingIfWeAreSyncing";
constexpr const char* kRequestLine = "qlnWobbetOOBAdvertiseAndPairWithName";
constexpr const char* kPairedLine = "Switching from state finalizePairing to state paired";
constexpr const char* kPhonePairedWords = "the watch reports paired";
constexpr int kTimeoutMs = 20000;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using bench::Child;

// Its standard output and error in `output` (a file), or on a pipe.
Child spawn(const std::vector<std::string>& argv, const std::string& output, bool pipeOut) {
  return pipeOut ? bench::spawn(argv, bench::Output::BothOnPipe) : bench::spawnToFile(argv, output);
}

// Waits for the child's end, at most `ms`; its exit status, or -1 (then it is killed).
int finish(pid_t pid, int ms) {
  if (pid <= 0) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitForFileLine(const std::string& path, const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (Clock::now() < deadline) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// CPU time of the process in milliseconds, from its clock ticks (every thread, ended ones
// included).
double cpuFromStat(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at the state (3); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Milliseconds of the day of a log line ("2026-12-27 08:30:06.637+0000 ..."), or -1.
double logTime(const std::string& line) {
  int h = 0, m = 0;
  double s = 0;
  if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return ((h * 60 + m) * 60 + s) * 1000;
}

struct Gap {
  double ms;
  std::string before;
  std::string after;
};

struct Run {
  double wall = 0;
  double inDaemon = 0;
  double cpuStat = 0;
  double cpuSched = 0;
  std::vector<Gap> gaps;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Under $TMPDIR, so the file system the daemon writes to can be chosen.
std::string makeDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_pairing.XXXXXX";
  return mkdtemp(name.data()) ? name : std::string();
}

void writeSystemRoot(const std::string& dir, const std::string& client) {
  std::system(("mkdir -p '" + dir + "/root/etc/vesk'").c_str());
  std::ofstream(dir + "/root/etc/vesk/serial-number") << "W0001\n";
  std::ofstream(dir + "/root/etc/vesk/entitlements.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n  <key>" << client
      << "</key><dict>\n    <key>com.orvix.vesk.veskregistry</key><true/>\n"
         "    <key>com.orvix.vesk.veskregistry.pairunpairobliterate</key><true/>\n  </dict>\n</dict></plist>\n";
}

bool runOnce(Run& run) {
  const std::string dir = makeDirectory();
  if (dir.empty()) return false;
  char clientPath[PATH_MAX];
  if (!realpath(VESK_CLIENT_PATH, clientPath)) return false;
  writeSystemRoot(dir, clientPath);
  setenv("VESK_SYSTEM_ROOT", (dir + "/root").c_str(), 1);
  setenv("VESK_LIBRARY_DIR", (dir + "/library").c_str(), 1);
  // The state names in the log lines are private data: shown, so the spans can be found.
  setenv("VESK_LOG_PRIVATE", "1", 1);
  unsetenv("VESK_INTERNAL_INSTALL");
  const std::string log = dir + "/log";
  const std::vector<std::string> runDir = {"--run-dir", dir + "/run"};
  bool ok = false;
  Child daemon = spawn({VESK_DAEMON_PATH, "--state-dir", dir + "/state", "--prefs-dir", dir + "/prefs", "--run-dir",
                        dir + "/run", "--simulated-peer"},
                       log, false);
  do {
    if (daemon.pid < 0 || !waitForFileLine(log, kSettledLine)) {
      std::fprintf(stderr, "veskregistryd did not settle\n");
      break;
    }
    Child added = spawn({VESK_PHONE_PATH, "--run-dir", dir + "/run", "add-phone"}, dir + "/phone.out", false);
    if (finish(added.pid, kTimeoutMs) != 0) {
      std::fprintf(stderr, "vesk-phone add-phone failed\n");
      break;
    }
    const double cpuStat = cpuFromStat(daemon.pid), cpuSched = bench::threadsCpuMilliseconds(daemon.pid);
    const auto start = Clock::now();
    Child client = spawn({VESK_CLIENT_PATH, "--run-dir", dir + "/run", "--timeout", "20", "pair", "--oob", "--name", "W"},
                         dir + "/client.out", false);
    Child phone = spawn({VESK_PHONE_PATH, "--run-dir", dir + "/run", "--timeout", "20", "companion",
                         "--advertised-name", "W"},
                        "", true);
    const bool paired = phone.fd >= 0 && bench::waitForLine(phone.fd, kPhonePairedWords, std::chrono::milliseconds(kTimeoutMs));
    run.wall = msSince(start);
    run.cpuStat = cpuFromStat(daemon.pid) - cpuStat;
    run.cpuSched = bench::threadsCpuMilliseconds(daemon.pid) - cpuSched;
    if (phone.fd >= 0) close(phone.fd);
    finish(phone.pid, kTimeoutMs);
    finish(client.pid, kTimeoutMs);
    if (!paired) {
      std::fprintf(stderr, "the pairing did not end\n");
      break;
    }
    // The daemon's own account of the span, and where it was quiet.
    std::istringstream lines(readFile(log));
    std::string line, previous;
    double requested = -1, pairedAt = -1, previousTime = -1;
    while (std::getline(lines, line)) {
      const double t = logTime(line);
      if (t < 0) continue;
      if (requested < 0 && line.find(kRequestLine) != std::string::npos) requested = t;
      if (requested >= 0 && pairedAt < 0 && previousTime >= requested)
        run.gaps.push_back({t - previousTime, previous.substr(0, 200), line.substr(0, 200)});
      if (requested >= 0 && pairedAt < 0 && line.find(kPairedLine) != std::string::npos) pairedAt = t;
      previous = line;
      previousTime = t;
    }
    if (requested < 0 || pairedAt < 0) {
      std::fprintf(stderr, "the daemon's log lacks the request or the paired state (%g %g)\n", requested, pairedAt);
      break;
    }
    run.inDaemon = pairedAt - requested;
    std::sort(run.gaps.begin(), run.gaps.end(), [](const Gap& a, const Gap& b) { return a.ms > b.ms; });
    if (run.gaps.size() > 3) run.gaps.resize(3);
    ok = true;
  } while (false);
  if (daemon.pid > 0) {
    kill(daemon.pid, SIGINT);
    finish(daemon.pid, kTimeoutMs);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
  std::vector<Run> done;
  for (int i = 0; i < runs; ++i) {
    Run run;
    if (!runOnce(run)) return 1;
    done.push_back(run);
  }
  std::vector<double> wall, inDaemon, cpuStat, cpuSched;
  for (const auto& r : done) {
    wall.push_back(r.wall);
    inDaemon.push_back(r.inDaemon);
    cpuStat.push_back(r.cpuStat);
    cpuSched.push_back(r.cpuSched);
  }
  std::printf("one out-of-band pairing, median of %d runs (goals: wall under 50 ms, daemon CPU under 20 ms)\n", runs);
  std::printf("  wall, client start to paired: %.1f ms (min %.1f, max %.1f)\n", median(wall),
              *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()));
  std::printf("  in the daemon, request to paired state: %.1f ms\n", median(inDaemon));
  std::printf("  daemon CPU: %.1f ms by /proc/<pid>/stat (clock ticks of %ld ms), %.2f ms by the threads' schedstat\n",
              median(cpuStat), 1000 / sysconf(_SC_CLK_TCK), median(cpuSched));
  // The quiet spans of the median run by wall time.
  std::vector<Run> byWall = done;
  std::sort(byWall.begin(), byWall.end(), [](const Run& a, const Run& b) { return a.wall < b.wall; });
  const Run& middle = byWall[byWall.size() / 2];
  std::printf("  longest quiet spans of the daemon's log in the median run:\n");
  for (const auto& gap : middle.gaps)
    std::printf("    %.0f ms after: %s\n      until: %s\n", gap.ms, gap.before.c_str(), gap.after.c_str());
  return 0;
}
