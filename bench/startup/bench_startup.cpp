// veskregistryd from spawn to settled idle on an empty state directory (median of 20
// runs) beside the floor of a hello-world started the same way, split into what loading
// its image costs (spawn to the exit of a run refused for a bad argument: exec, loading,
// what runs before main) and the rest, with the CPU time of all its threads at settling;
// then, on one settled daemon, every thread's wake-ups over 10 s, the idle RSS (file-backed
// and anonymous) and the thread count, all read from /proc. Beside them, what the one
// durable write of a first start costs on the same file system (its state file, written
// and flushed as the daemon does), so that loading the image plus that write shows the
// least a start on an empty directory can take. Given earlier builds of the
// daemon as well, it measures them all the same way, their runs taken in turn, so that a
// shared machine's load weighs on each alike.
//
//   bench_startup [DAEMON [HELLO [EARLIER_DAEMON...]]]

#include "bench/common/child.h"
#include "bench/common/scratch.h"
#include "bench/common/wait_for_line.h"
#include "platform/files/files.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::daemonArgs;
using bench::median;
using bench::millisecondsSince;
using bench::removeTree;

constexpr int kRuns = 20;
// The daemon has settled once its keep-alive marker goes, after the first settling.
constexpr const char* kSettledLine = "Dropped master transaction";
constexpr const char* kHelloLine = "hello";
constexpr int kTimeoutMs = 10000;
// About the size of the state file a first start saves.
constexpr size_t kStateFileBytes = 850;

using bench::Child;

Child spawn(const std::vector<std::string>& argv) { return bench::spawn(argv, bench::Output::ErrorOnPipe); }

void finish(Child& child, int signal) {
  if (child.pid > 0) {
    if (signal) kill(child.pid, signal);
    int status = 0;
    waitpid(child.pid, &status, 0);
  }
  if (child.fd >= 0) close(child.fd);
}

// Voluntary plus involuntary context switches per thread (id and name).
std::map<std::string, long> switchesPerThread(pid_t pid) {
  std::map<std::string, long> result;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(base.c_str());
  if (!dir) return result;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(base + "/" + e->d_name + "/status");
    std::string line;
    std::string name;
    long total = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
    }
    result[std::string(e->d_name) + " " + name] = total;
  }
  closedir(dir);
  return result;
}

std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  return "?";
}

// What one daemon's runs gave.
struct Figures {
  std::string label;
  std::string path;
  std::vector<double> image;
  std::vector<double> settle;
  std::vector<double> cpu;
};

// The daemon refuses the argument after its image is loaded and before any work.
bool measureImage(Figures& f) {
  const auto start = Clock::now();
  Child child = spawn({f.path, "--not-an-option"});
  if (child.pid < 0) {
    std::fprintf(stderr, "%s did not start\n", f.path.c_str());
    return false;
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  child.pid = -1;
  f.image.push_back(millisecondsSince(start));
  finish(child, 0);
  return true;
}

bool measureSettling(Figures& f) {
  const std::string dir = bench::makeTempDir("bench-startup");
  const auto start = Clock::now();
  Child child = spawn(daemonArgs(f.path, dir));
  if (child.pid < 0 || !bench::waitForLine(child.fd, kSettledLine, std::chrono::milliseconds(kTimeoutMs))) {
    std::fprintf(stderr, "%s did not settle within %d ms\n", f.path.c_str(), kTimeoutMs);
    finish(child, SIGKILL);
    removeTree(dir);
    return false;
  }
  f.settle.push_back(millisecondsSince(start));
  f.cpu.push_back(bench::threadsCpuMilliseconds(child.pid));
  finish(child, SIGINT);
  removeTree(dir);
  return true;
}

// The write a first start must make durable: replaced whole unflushed, then flushed (the file
// and its directory entry), as the daemon saves its state file.
bool measureDurableSave(std::vector<double>& times) {
  const std::string dir = bench::makeTempDir("bench-startup");
  const std::string path = dir + "/StateMachine.archive";
  const platform::Data bytes(kStateFileBytes, '{');
  platform::ErrorRef error;
  const auto start = Clock::now();
  const bool saved = platform::files::writeFileAtomicallyUnflushed(path, bytes, 0600, &error) &&
                     platform::files::flushFile(path, &error);
  times.push_back(millisecondsSince(start));
  removeTree(dir);
  if (!saved) std::fprintf(stderr, "the durable save failed: %s\n", error ? error->localizedDescription().c_str() : "");
  return saved;
}

void reportStart(const Figures& f, double floor) {
  std::printf("start to settled idle, median of %d: %s %.2f ms, hello-world floor %.2f ms, ratio %.1f\n", kRuns,
              f.label.c_str(), median(f.settle), floor, median(f.settle) / floor);
  std::printf("  %s min %.2f ms max %.2f ms\n", f.label.c_str(), *std::min_element(f.settle.begin(), f.settle.end()),
              *std::max_element(f.settle.begin(), f.settle.end()));
  std::printf("  loading the image (spawn to the exit of a refused run) %.2f ms; CPU of all threads at settling %.2f ms\n",
              median(f.image), median(f.cpu));
}

// One settled daemon, left alone for 10 s.
bool reportIdle(const Figures& f) {
  const std::string dir = bench::makeTempDir("bench-startup");
  Child child = spawn(daemonArgs(f.path, dir));
  if (child.pid < 0 || !bench::waitForLine(child.fd, kSettledLine, std::chrono::milliseconds(kTimeoutMs))) {
    std::fprintf(stderr, "%s did not settle\n", f.path.c_str());
    finish(child, SIGKILL);
    removeTree(dir);
    return false;
  }
  // Its standard error is drained by nobody now; an idle daemon writes nothing, and a
  // busy one would show in the figures below anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = switchesPerThread(child.pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const auto after = switchesPerThread(child.pid);
  long total = 0;
  for (const auto& [thread, count] : after) {
    auto it = before.find(thread);
    const long woke = count - (it == before.end() ? 0 : it->second);
    total += woke;
    if (woke) std::printf("  thread %s woke %ld times\n", thread.c_str(), woke);
  }
  std::printf("%s idle over 10 s: %ld wake-ups in %zu threads; RSS %s (file %s, anonymous %s); threads %s\n",
              f.label.c_str(), total, after.size(), statusField(child.pid, "VmRSS").c_str(),
              statusField(child.pid, "RssFile").c_str(), statusField(child.pid, "RssAnon").c_str(),
              statusField(child.pid, "Threads").c_str());
  finish(child, SIGINT);
  removeTree(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string daemon = argc > 1 ? argv[1] : VESK_DAEMON_PATH;
  const std::string hello = argc > 2 ? argv[2] : VESK_HELLO_PATH;
  std::vector<Figures> daemons = {{"veskregistryd", daemon, {}, {}, {}}};
  for (int i = 3; i < argc; ++i) daemons.push_back({std::string("earlier ") + argv[i], argv[i], {}, {}, {}});

  for (int i = 0; i < kRuns; ++i) {
    for (auto& f : daemons) {
      if (!measureImage(f)) return 1;
    }
  }
  // The floor's runs and the saves take their turn among the daemons' too.
  std::vector<double> floor;
  std::vector<double> saves;
  for (int i = 0; i < kRuns; ++i) {
    if (!measureDurableSave(saves)) return 1;
    const auto start = Clock::now();
    Child child = spawn({hello});
    if (child.pid < 0 || !bench::waitForLine(child.fd, kHelloLine, std::chrono::milliseconds(kTimeoutMs))) {
      std::fprintf(stderr, "hello did not start\n");
      return 1;
    }
    floor.push_back(millisecondsSince(start));
    finish(child, 0);
    for (auto& f : daemons) {
      if (!measureSettling(f)) return 1;
    }
  }
  for (const auto& f : daemons) reportStart(f, median(floor));
  const double least = median(daemons.front().image) + median(saves);
  std::printf("a first start's durable save (a state file of %zu bytes replaced, then flushed with its directory) %.2f ms;\n"
              "  loading the image and that save alone %.2f ms, ratio %.1f to the floor\n",
              kStateFileBytes, median(saves), least, least / median(floor));
  for (const auto& f : daemons) {
    if (!reportIdle(f)) return 1;
  }
  return 0;
}
