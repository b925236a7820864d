// The registry at 1000 devices of 40 properties each: one changed property committed with its
// flush, ten changes in one write block, reopening (its time and the memory it peaks at against
// the size of the files, each open in a child of its own so that nothing of an earlier open
// counts), and veskregistryd from spawn to settled idle on a state directory holding that
// registry, beside the same on an empty one. Medians, with the slowest run.
//
//   bench_registry [DAEMON]
//   bench_registry --open STATE_DIR   (the child: opens once, prints its figures)
//   bench_registry --seed STATE_DIR   (writes that registry there, for a profile of the daemon)

#include "bench/common/child.h"
#include "bench/common/scratch.h"
#include "bench/common/wait_for_line.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "framework/veskregistry/VKRegistryStore.h"
#include "platform/files/paths.h"
#include "platform/keybag/keybag.h"

namespace {

using bench::Clock;
using bench::millisecondsSince;
using platform::UUID;
using platform::Value;

constexpr int kDevices = 1000;
constexpr int kProperties = 40;
constexpr int kCommitRuns = 50;
constexpr int kOpenRuns = 10;
constexpr int kStartRuns = 10;
constexpr const char* kSettledLine = "Dropped master transaction";
constexpr auto kTimeout = std::chrono::milliseconds(30000);

struct Spread {
  double median = 0;
  double slowest = 0;
};

Spread spread(const std::vector<double>& values) {
  if (values.empty()) return {};
  return {bench::median(values), *std::max_element(values.begin(), values.end())};
}

UUID deviceID(int i) {
  UUID::Bytes b{};
  b[0] = static_cast<uint8_t>(i >> 8);
  b[1] = static_cast<uint8_t>(i);
  b[6] = 0x40;
  b[8] = 0x80;
  return UUID(b);
}

// A watch archived lately (a start keeps it) with strings, numbers, flags, dates and blobs,
// as a watch's record holds them.
VKDevicePropertyDiffs deviceProperties(int device) {
  VKDevicePropertyDiffs diffs;
  diffs.emplace(VKDevicePropertyIsArchived, VKDevicePropertyDiffType::set(Value(true)));
  diffs.emplace(VKDevicePropertyLastInactiveDate,
                VKDevicePropertyDiffType::set(Value(platform::Date::fromUnixTime(
                    platform::Date::now().timeIntervalSince1970() - device))));
  for (int p = 2; p < kProperties; ++p) {
    char name[32];
    std::snprintf(name, sizeof(name), "property%02d", p);
    Value value;
    switch (p % 5) {
      case 0: value = Value("a text of some forty characters, no. " + std::to_string(device)); break;
      case 1: value = Value(int64_t{device} * 1000 + p); break;
      case 2: value = Value(p % 2 == 0); break;
      case 3: value = Value(platform::Date::fromUnixTime(1.7e9 + device + p)); break;
      default: value = Value(platform::Data(48, static_cast<uint8_t>(device + p))); break;
    }
    diffs.emplace(name, VKDevicePropertyDiffType::set(std::move(value)));
  }
  return diffs;
}

VKDeviceCollectionDiff setOne(int device, int64_t value) {
  return VKDeviceCollectionDiff(
      {{deviceID(device), VKDeviceDiffType::update({{"property01", VKDevicePropertyDiffType::set(Value(value))}})}});
}

// Runs the write block and waits for it: the read after it runs once the block's changes
// are flushed, since nothing else runs on the registry queue before that.
void writeAndWait(VKRegistryServer& server, std::vector<VKDeviceCollectionDiff> diffs) {
  server.grabRegistryWithWriteBlockAsync([diffs = std::move(diffs)](const auto& collection, const auto&) {
    for (const auto& diff : diffs) collection->applyDiff(diff);
    return std::nullopt;
  });
  server.grabRegistryWithReadBlock([](const auto&, const auto&) {});
}

long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The child: one open of the registry in STATE_DIR; prints "open <ms> <peak kB over the start>".
int openOnce(const std::string& stateDirectory) {
  platform::paths::setStateDirectory(stateDirectory);
  const long before = statusKilobytes("VmRSS");
  const auto start = Clock::now();
  auto server = VKRegistryServer::create(platform::keybag::KeyBag::shared());
  size_t devices = 0;
  server->grabRegistryWithReadBlock([&](const auto& collection, const auto&) { devices = collection->devices().size(); });
  const double ms = millisecondsSince(start);
  std::printf("open %.3f %ld %zu\n", ms, statusKilobytes("VmHWM") - before, devices);
  return devices == kDevices ? 0 : 1;
}

struct OpenFigures {
  std::vector<double> ms;
  std::vector<double> peakKilobytes;
};

bool measureOpen(const std::string& self, const std::string& stateDirectory, OpenFigures& figures) {
  bench::Child child = bench::spawn({self, "--open", stateDirectory}, bench::Output::BothOnPipe);
  if (child.pid < 0) return false;
  std::string out;
  // One that does not finish in time is killed, and the run fails below.
  if (!bench::readToEnd(child.fd, out, kTimeout)) kill(child.pid, SIGKILL);
  close(child.fd);
  int status = 0;
  waitpid(child.pid, &status, 0);
  double ms = 0;
  long peak = 0;
  size_t devices = 0;
  // Its log lines come on the same pipe.
  const size_t line = out.rfind("\nopen ");
  const char* printed = line == std::string::npos ? out.c_str() : out.c_str() + line + 1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(printed, "open %lf %ld %zu", &ms, &peak, &devices) != 3) {
    std::fprintf(stderr, "the open child failed: %s\n", out.c_str());
    return false;
  }
  figures.ms.push_back(ms);
  figures.peakKilobytes.push_back(static_cast<double>(peak));
  return true;
}

// Spawn to settled idle on a copy of `seed` (a fresh one each run: the daemon writes to it).
bool measureStart(const std::string& daemon, const std::string& seed, std::vector<double>& settle) {
  const std::string dir = bench::makeTempDir("bench-registry");
  if (dir.empty()) return false;
  if (!seed.empty() && run("cp -a '" + seed + "' '" + dir + "/state'") != 0) return false;
  const auto start = Clock::now();
  bench::Child child = bench::spawn(bench::daemonArgs(daemon, dir), bench::Output::ErrorOnPipe);
  const bool settled = child.pid > 0 && bench::waitForLine(child.fd, kSettledLine, kTimeout);
  if (settled) settle.push_back(millisecondsSince(start));
  if (child.pid > 0) {
    kill(child.pid, settled ? SIGINT : SIGKILL);
    // Read while it stops, so that what it still writes cannot fill the pipe and hold it
    // up; one that does not stop in time is killed.
    if (settled && !bench::waitForLine(child.fd, "veskregistryd stopped", kTimeout)) kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.fd);
  }
  bench::removeTree(dir);
  if (!settled) std::fprintf(stderr, "%s did not settle\n", daemon.c_str());
  return settled;
}

// The registry of the figures, written into an empty state directory.
std::shared_ptr<VKRegistryServer> seedRegistry(const std::string& stateDirectory) {
  platform::paths::setStateDirectory(stateDirectory);
  auto server = VKRegistryServer::create(platform::keybag::KeyBag::shared());
  std::vector<VKDeviceCollectionDiff> adds;
  for (int d = 0; d < kDevices; ++d) {
    adds.emplace_back(std::map<UUID, VKDeviceDiffType>{{deviceID(d), VKDeviceDiffType::update(deviceProperties(d))}});
  }
  writeAndWait(*server, std::move(adds));
  // That write outgrew the snapshot and queued a fold into a new one, which runs before this.
  server->grabRegistryWithReadBlock([](const auto&, const auto&) {});
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--open") return openOnce(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--seed") return seedRegistry(argv[2]) ? 0 : 1;
  const std::string daemon = argc > 1 ? argv[1] : VESK_DAEMON_PATH;
  const std::string self = "/proc/self/exe";

  const std::string root = bench::makeTempDir("bench-registry");
  const std::string state = root + "/state";
  auto server = seedRegistry(state);
  const std::string snapshot = VKDataFilePaths::pathToVeskRegistryHistoryFile();
  // A whole snapshot and an empty journal: the seed is a registry that has been still for a while.
  server.reset();
  const std::string seed = root + "/seed";
  if (run("cp -a '" + state + "' '" + seed + "'") != 0) return 1;
  server = VKRegistryServer::create(platform::keybag::KeyBag::shared());

  std::vector<double> one, ten;
  for (int i = 0; i < kCommitRuns; ++i) {
    const auto start = Clock::now();
    writeAndWait(*server, {setOne(i % kDevices, i)});
    one.push_back(millisecondsSince(start));
  }
  for (int i = 0; i < kCommitRuns; ++i) {
    std::vector<VKDeviceCollectionDiff> diffs;
    for (int k = 0; k < 10; ++k) diffs.push_back(setOne((i * 10 + k) % kDevices, i * 10 + k));
    const auto start = Clock::now();
    writeAndWait(*server, std::move(diffs));
    ten.push_back(millisecondsSince(start));
  }
  server.reset();
  const long snapshotBytes = fileSize(snapshot);
  const long journalBytes = fileSize(VKRegistryStore::journalPath());

  // Reopened from the snapshot alone, and from the snapshot with the journal the commits above
  // left (their records replayed).
  OpenFigures fromSnapshot;
  OpenFigures withJournal;
  for (int i = 0; i < kOpenRuns; ++i) {
    if (!measureOpen(self, seed, fromSnapshot) || !measureOpen(self, state, withJournal)) return 1;
  }

  std::vector<double> startEmpty, startFull;
  for (int i = 0; i < kStartRuns; ++i) {
    if (!measureStart(daemon, "", startEmpty) || !measureStart(daemon, seed, startFull)) return 1;
  }
  bench::removeTree(root);

  const auto report = [](const char* what, const std::vector<double>& values) {
    const Spread s = spread(values);
    std::printf("%s: median %.2f ms, slowest %.2f ms\n", what, s.median, s.slowest);
  };
  std::printf("registry of %d devices, %d properties each: snapshot %.2f MB\n", kDevices, kProperties,
              static_cast<double>(snapshotBytes) / 1e6);
  report("one changed property, committed and flushed", one);
  report("ten changes in one write block, committed and flushed", ten);
  const auto reportOpen = [](const char* what, const OpenFigures& f, long fileBytes) {
    const Spread ms = spread(f.ms);
    const Spread peak = spread(f.peakKilobytes);
    std::printf("reopening %s: median %.2f ms, slowest %.2f ms; peak memory over the start %.1f MB, %.2fx the files\n",
                what, ms.median, ms.slowest, peak.median * 1024 / 1e6, peak.median * 1024 / static_cast<double>(fileBytes));
  };
  reportOpen("the snapshot", fromSnapshot, snapshotBytes);
  char journalWhat[96];
  std::snprintf(journalWhat, sizeof(journalWhat), "the snapshot with a %.0f kB journal of %d changes",
                static_cast<double>(journalBytes) / 1e3, kCommitRuns * 11);
  reportOpen(journalWhat, withJournal, snapshotBytes + journalBytes);
  report("veskregistryd spawn to settled idle, empty state directory", startEmpty);
  report("veskregistryd spawn to settled idle, this registry in its state directory", startFull);
  return 0;
}
