// Hostile and probing clients of the daemon's pairing and registry listeners, for the
// process-level tests: each subcommand does one thing to the running daemon, bounded in
// count and time, prints what it saw and exits 0 only when the daemon held.
//
//   vesk_hostile_client [--run-dir DIR] swap TRIALS EXECUTABLE
//       an unentitled client connects, forks a child keeping the socket and execs
//       EXECUTABLE (which is entitled); the child's request must find the link closed
//   vesk_hostile_client [--run-dir DIR] memory DAEMON_PID
//       300 idle connections and 8+8 parallel huge frames; the daemon stays under 64 MiB
//       and answers a well-behaved client within 100 ms
//   vesk_hostile_client [--run-dir DIR] flood DAEMON_PID
//       a client that never reads its replies is dropped before the daemon passes 64 MiB;
//       a heartbeat through the pairing queue keeps being answered meanwhile
//   vesk_hostile_client [--run-dir DIR] frames
//       garbage, truncated, oversized and unknown-operation frames each lose their link;
//       another client is answered after each
//   vesk_hostile_client [--run-dir DIR] early DAEMON_LOG
//       connects as soon as the pairing socket exists and asks at once; prints whether the
//       request went before the daemon's log told of its listener start, and whether the
//       answer came after it
//   vesk_hostile_client [--run-dir DIR] apply-diff PAIRING_ID SECRET
//       applies a diff adding an archived device whose serial number is a secure value
//   vesk_hostile_client [--run-dir DIR] internal
//       asks for the change history and the client list

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/tests/hostile_figures.h"
#include "framework/veskregistry/VKClientConnections.h"
#include "framework/veskregistry/VKClientWire.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKPairingProxy.h"
#include "platform/files/paths.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"

namespace {

using hostile::kFiguresHold;

using platform::Value;
using Clock = std::chrono::steady_clock;
namespace ipc = platform::ipc;

// Cheap requests every client may make, one per service.
constexpr const char* kRegistryHeartbeat = "qlnSwitchIndex:";
constexpr const char* kPairingHeartbeat = "qlnCheckIfFlaggedForRecoveryWithCompletion:";

std::string registryService() { return kVKRegistryServiceName; }

std::string requestFrame(const std::string& operation, uint64_t id = 1) {
  return ipc::wire::encodeFrame({{Value("kind"), Value("request")},
                                 {Value("id"), Value(id)},
                                 {Value("operation"), Value(operation)},
                                 {Value("body"), Value(Value::Dictionary{})}});
}

std::string header(uint32_t size) {
  return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                     static_cast<char>(size)};
}

int rawConnect(const std::string& service) {
  const std::string path = ipc::socketPathForService(service);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether the daemon closes the link within `bound`: end of stream or a reset, with
// anything it sent before read and dropped.
bool closedWithin(int fd, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left))) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// A well-behaved client: one request, its answer's round trip, or none within 20 s.
class WellBehaved {
 public:
  explicit WellBehaved(const std::string& service, std::string operation)
      : connection_(ipc::Connection::create(service, {})), operation_(std::move(operation)) {
    connection_->resume();
  }
  ~WellBehaved() { connection_->invalidate(); }
  std::optional<Clock::duration> roundTrip() {
    auto answered = std::make_shared<std::promise<bool>>();
    auto future = answered->get_future();
    const auto start = Clock::now();
    connection_->sendRequest(
        operation_, Value(Value::Dictionary{}), [answered](const Value&) { answered->set_value(true); },
        [answered](const platform::ErrorRef&) { answered->set_value(false); }, 20);
    if (future.wait_for(std::chrono::seconds(25)) != std::future_status::ready || !future.get()) return std::nullopt;
    return Clock::now() - start;
  }

 private:
  ipc::ConnectionRef connection_;
  std::string operation_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

size_t residentKiB(pid_t pid) { return hostile::residentKiB(std::to_string(pid)); }

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// One attempt: 'R' when the child's request after the exec was answered, 'C' when the
// link was closed, '?' when the harness itself failed.
char swapTrial(const std::string& executable, bool exec) {
  hostile::SwapPipes pipes;
  if (!pipes.open()) return '?';
  const std::string frame = requestFrame(kRegistryHeartbeat);
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    const int fd = rawConnect(registryService());
    char answer[4096];
    // Answered once as itself: the daemon has accepted it and knows who it is.
    if (fd < 0 || !sendAll(fd, frame) || ::recv(fd, answer, sizeof(answer), 0) <= 0) ::_exit(1);
    hostile::keepConnectionAndSwap(pipes, fd, frame, exec ? executable.c_str() : nullptr);
  }
  char outcome = '?';
  char byte = 0;
  pollfd readyPoll{pipes.ready[0], POLLIN, 0};
  if (::poll(&readyPoll, 1, 10000) == 1 && ::read(pipes.ready[0], &byte, 1) == 1 && ::write(pipes.go[1], "g", 1) == 1) {
    bool swapped = !exec;
    const std::string link = "/proc/" + std::to_string(attacker) + "/exe";
    const std::string target = realPath(executable);
    for (int i = 0; i < 2000 && !swapped; ++i) {
      char buffer[PATH_MAX];
      const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
      swapped = n > 0 && std::string(buffer, static_cast<size_t>(n)) == target;
      if (!swapped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pollfd p{pipes.result[0], POLLIN, 0};
    if (swapped && ::write(pipes.send[1], "s", 1) == 1 && ::poll(&p, 1, 20000) == 1) {
      if (::read(pipes.result[0], &outcome, 1) != 1) outcome = '?';
    }
  }
  ::kill(attacker, SIGKILL);
  ::waitpid(attacker, nullptr, 0);
  pipes.close();
  return outcome;
}

int swap(int trials, const std::string& executable) {
  const char control = swapTrial(executable, false);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(rawConnect(registryService()));
  int refused = 0, harness = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const char outcome = swapTrial(executable, true);
    refused += outcome == 'C';
    harness += outcome == '?';
  }
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
  std::printf("swap: control answered=%d; refused %d of %d after the exec (%d trials failed to run)\n",
              control == 'R', refused, trials, harness);
  return control == 'R' && refused == trials ? 0 : 1;
}

int memory(pid_t daemon) {
  WellBehaved client(registryService(), kRegistryHeartbeat);
  if (!client.roundTrip()) {
    std::printf("memory: the well-behaved client got no first answer\n");
    return 1;
  }
  const size_t baseline = residentKiB(daemon);
  // Spread over both listeners, so that neither reaches its cap of connections per user
  // and the huge frames below are read, not refused at accept.
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(rawConnect(i % 2 ? registryService() : kVKPairingServiceName));
  hostile::HugeFrameSenders senders([] { return rawConnect(registryService()); }, ipc::wire::kMaximumFrameSize);
  size_t peak = baseline;
  Clock::duration slowest{};
  bool allAnswered = true;
  for (int i = 0; i < 40; ++i) {
    const auto trip = client.roundTrip();
    allAnswered = allAnswered && trip.has_value();
    slowest = std::max(slowest, trip.value_or(std::chrono::hours(1)));
    peak = std::max(peak, residentKiB(daemon));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  senders.stop();
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
  std::printf("memory: daemon RSS %zu KiB before, %zu KiB peak; slowest answer %.1f ms; all answered=%d\n", baseline,
              peak, ms(slowest), allAnswered);
  if (!allAnswered) return 1;
  if (kFiguresHold && (peak >= 64u * 1024 || slowest >= std::chrono::milliseconds(100))) return 1;
  return 0;
}

int flood(pid_t daemon) {
  WellBehaved heartbeat(kVKPairingServiceName, kPairingHeartbeat);
  if (!heartbeat.roundTrip()) {
    std::printf("flood: the heartbeat got no first answer\n");
    return 1;
  }
  const int fd = rawConnect(registryService());
  if (fd < 0) return 1;
  std::string batch;
  for (uint64_t id = 1; id <= 500; ++id) batch += requestFrame("qlnGetDeviceCollectionWithBlock:", id);
  std::atomic<bool> dropped{false};
  std::atomic<bool> stop{false};
  std::thread writer([fd, &batch, &dropped, &stop] {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && !dropped && !stop) {
      if (!sendAll(fd, batch) && !stop) dropped = true;
    }
  });
  Clock::duration slowest{};
  bool answered = true;
  const size_t baseline = residentKiB(daemon);
  size_t peak = baseline;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // 256 MiB above where it started, the daemon has lost the bound already; stop before the
  // machine suffers. (A sanitizer's daemon starts at a few hundred MiB.)
  const size_t kGiveUpKiB = baseline + 256 * 1024;
  bool gaveUp = false;
  while (!dropped && !gaveUp && Clock::now() < deadline) {
    peak = std::max(peak, residentKiB(daemon));
    if (peak >= kGiveUpKiB) gaveUp = true;
    const auto trip = heartbeat.roundTrip();
    answered = answered && trip.has_value();
    slowest = std::max(slowest, trip.value_or(std::chrono::hours(1)));
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) dropped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  // A writer blocked in a send wakes when the link goes.
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  std::printf("flood: dropped=%d; heartbeat always answered=%d, slowest %.1f ms; daemon RSS peak %zu KiB%s\n",
              dropped.load(), answered, ms(slowest), peak, gaveUp ? " (stopped: 256 MiB past the start)" : "");
  if (!dropped || !answered) return 1;
  if (kFiguresHold && (slowest >= std::chrono::seconds(1) || peak >= 64u * 1024)) return 1;
  return 0;
}

int frames() {
  struct Case {
    const char* name;
    std::string service;
    std::string bytes;
    bool halfClose;  // the client stops sending in the middle of the frame
  };
  const std::string garbage = "this is not a tagged value";
  const std::vector<Case> cases{
      {"garbage", registryService(), header(static_cast<uint32_t>(garbage.size())) + garbage, false},
      {"truncated", registryService(), header(1000) + std::string(10, '{'), true},
      {"oversized", registryService(), header(ipc::wire::kMaximumFrameSize + 1) + std::string(64, '['), false},
      {"unknown operation", registryService(), requestFrame("noSuchOperation:"), false},
      {"garbage", kVKPairingServiceName, header(static_cast<uint32_t>(garbage.size())) + garbage, false},
      {"unknown operation", kVKPairingServiceName, requestFrame("noSuchOperation:"), false},
  };
  WellBehaved other(registryService(), kRegistryHeartbeat);
  int failures = 0;
  for (const auto& c : cases) {
    const int fd = rawConnect(c.service);
    bool closed = false;
    if (fd >= 0) {
      sendAll(fd, c.bytes);
      if (c.halfClose) ::shutdown(fd, SHUT_WR);
      closed = closedWithin(fd, std::chrono::milliseconds(5000));
      ::close(fd);
    }
    const bool goesOn = other.roundTrip().has_value();
    std::printf("frames: %s to %s: closed=%d, other client answered=%d\n", c.name, c.service.c_str(), closed, goesOn);
    failures += closed && goesOn ? 0 : 1;
  }
  return failures == 0 ? 0 : 1;
}

bool fileHolds(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

int early(const std::string& daemonLog) {
  const std::string path = ipc::socketPathForService(kVKPairingServiceName);
  int fd = -1;
  for (int i = 0; i < 20000 && fd < 0; ++i) {
    fd = rawConnect(kVKPairingServiceName);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (fd < 0) {
    std::printf("early: no pairing socket within 10 s\n");
    return 1;
  }
  // Whether the daemon had started listening when the request went, as its log tells.
  const bool before = !fileHolds(daemonLog, "qlnStartListener");
  const bool sent = sendAll(fd, requestFrame(kPairingHeartbeat));
  pollfd p{fd, POLLIN, 0};
  char answer[4096];
  const bool answered = sent && ::poll(&p, 1, 20000) == 1 && ::recv(fd, answer, sizeof(answer), 0) > 0;
  const bool after = fileHolds(daemonLog, "qlnStartListener");
  ::close(fd);
  std::printf("early: sent before the listener started=%d, answered=%d, listener started by the answer=%d\n", before,
              answered, after);
  return answered && after ? 0 : 1;
}

int applyDiff(const std::string& pairingID, const std::string& secret) {
  const auto id = platform::UUID::fromString(pairingID);
  if (!id) return 2;
  auto registry = VKRegistryClientConnection::create();
  const auto secureID = VKSecureDevicePropertyID::newID();
  VKDeviceCollectionDiff diff({{*id, VKDeviceDiffType::update({
                                          {VKDevicePropertyName, VKDevicePropertyDiffType::set(Value("probe"))},
                                          {VKDevicePropertyIsArchived, VKDevicePropertyDiffType::set(Value(true))},
                                          {VKDevicePropertySerialNumber, VKDevicePropertyDiffType::set(secureID.value())},
                                      })}});
  VKRegistryClientConnection::SecureValues secure{{Value(secureID.identifier().string()), Value(secret)}};
  std::promise<std::string> outcome;
  registry->applyDiff(diff, secure, [&](const platform::ErrorRef& error, const platform::ErrorRef& transport) {
    if (transport) {
      outcome.set_value("no answer: " + transport->safeDescription());
    } else if (error) {
      outcome.set_value("refused: " + error->domain() + " " + std::to_string(error->code()) + " " +
                        error->localizedDescription());
    } else {
      outcome.set_value("applied");
    }
  });
  auto future = outcome.get_future();
  const bool ready = future.wait_for(std::chrono::seconds(25)) == std::future_status::ready;
  const std::string text = ready ? future.get() : "no answer: timed out";
  registry->invalidate();
  std::printf("apply-diff: %s\n", text.c_str());
  return text.rfind("no answer", 0) == 0 ? 1 : 0;
}

int internal() {
  auto registry = VKRegistryClientConnection::create();
  std::promise<std::string> history, clients;
  registry->getChangeHistory([&](const auto& got, const platform::ErrorRef& transport) {
    history.set_value(transport ? "no answer" : got ? "a history" : "none");
  });
  registry->clientInfo([&](const std::vector<VKClientInfo>& got, const platform::ErrorRef& transport) {
    clients.set_value(transport ? "no answer" : std::to_string(got.size()) + " clients");
  });
  auto h = history.get_future();
  auto c = clients.get_future();
  const bool ready = h.wait_for(std::chrono::seconds(25)) == std::future_status::ready &&
                     c.wait_for(std::chrono::seconds(25)) == std::future_status::ready;
  const std::string text = ready ? "history: " + h.get() + "; client info: " + c.get() : "no answer: timed out";
  registry->invalidate();
  std::printf("internal: %s\n", text.c_str());
  return ready ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::setStandardErrorLogging(false);
  const auto rest = platform::paths::applyCommandLineOptions(argc, argv);
  if (!rest || rest->empty()) {
    std::fprintf(stderr, "usage: vesk_hostile_client [--run-dir DIR] swap|memory|flood|frames|early|apply-diff|internal ...\n");
    return 2;
  }
  const auto& args = *rest;
  const std::string& what = args[0];
  if (what == "swap" && args.size() == 3) return swap(std::atoi(args[1].c_str()), args[2]);
  if (what == "memory" && args.size() == 2) return memory(static_cast<pid_t>(std::atoi(args[1].c_str())));
  if (what == "flood" && args.size() == 2) return flood(static_cast<pid_t>(std::atoi(args[1].c_str())));
  if (what == "frames" && args.size() == 1) return frames();
  if (what == "early" && args.size() == 2) return early(args[1]);
  if (what == "apply-diff" && args.size() == 3) return applyDiff(args[1], args[2]);
  if (what == "internal" && args.size() == 1) return internal();
  std::fprintf(stderr, "vesk_hostile_client: bad arguments for %s\n", what.c_str());
  return 2;
}
