// A trivial request through our client listener (VKQLNServer over platform/ipc, with the
// per-request check of the client process) beside a bare Unix-socket echo of a frame of
// the same size, one round trip per iteration; then 64 clients making 1000 requests each
// at once, counting the answers. Prints the ratio ours/bare and the requests lost.
// "sleeps" counts the process's voluntary context switches per round trip: each is a
// thread that went to sleep and had to be woken again, the hand-offs a request makes.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/veskregistry/VKQLNClientConnection.h"
#include "framework/veskregistry/VKQLNServer.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;

constexpr const char* kService = "bench.ipc";
constexpr int kClients = 64;
constexpr int kRequestsPerClient = 1000;

class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  // The waiter is woken once the lock is free, so it does not wake only to wait for it;
  // whoever counts down must therefore hold the latch (a shared_ptr), not borrow it.
  void countDown() {
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --count_ == 0;
    }
    if (last) cv_.notify_all();
  }
  bool waitFor(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return count_ <= 0; });
  }

 private:
  int count_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

class PingProxy : public VKQLNProxy {
 public:
  bool handleRequest(const std::string& operation, const Value& body, Reply reply) override {
    if (operation != "ping") return false;
    reply(body);
    return true;
  }
};

struct Fixture {
  platform::testing::TempDir dir;
  std::shared_ptr<VKQLNServer> server;
  Fixture() {
    dir.usePlatformDirectories();
    VKQLNServer::Service service;
    service.machServiceName = kService;
    service.requireAnEntitlement = false;
    service.listenOptions.maximumConnectionsPerUser = 4 * kClients;
    server = VKQLNServer::create(service, [] { return std::make_shared<PingProxy>(); },
                                 platform::DispatchQueue::create("bench.ipc.server"));
    platform::ErrorRef error;
    if (!server->resume(&error)) {
      std::fprintf(stderr, "bench_ipc: cannot listen: %s\n", error ? error->description().c_str() : "");
      std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

const Value& pingBody() {
  static const Value body(Value::Dictionary{{Value("n"), Value(int32_t{1})}});
  return body;
}

// The size of the frame our client writes for one ping.
size_t requestFrameSize() {
  return ipc::wire::encodeFrame({{Value("kind"), Value("request")},
                                 {Value("id"), Value(uint64_t{1})},
                                 {Value("operation"), Value("ping")},
                                 {Value("body"), pingBody()}})
      .size();
}

// Voluntary context switches of every thread of the process so far.
long voluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Counts the sleeps of the loop that encloses it, per iteration.
class SleepCounter {
 public:
  explicit SleepCounter(benchmark::State& state) : state_(state), start_(voluntarySwitches()) {}
  ~SleepCounter() {
    state_.counters["sleeps"] =
        benchmark::Counter(static_cast<double>(voluntarySwitches() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

// One answer awaited; held by the handlers too, so a late one finds it alive.
struct Answer {
  Latch done{1};
  std::atomic<bool> ok{false};
  void set(bool success) {
    ok = success;
    done.countDown();
  }
  bool wait() { return done.waitFor(std::chrono::seconds(20)) && ok; }
};

bool roundTrip(const ipc::ConnectionRef& connection) {
  auto answer = std::make_shared<Answer>();
  connection->sendRequest(
      "ping", pingBody(), [answer](const Value&) { answer->set(true); },
      [answer](const platform::ErrorRef&) { answer->set(false); });
  return answer->wait();
}

void BM_RoundTrip_Ours(benchmark::State& state) {
  fixture();
  auto connection = ipc::Connection::create(kService, {});
  connection->resume();
  if (!roundTrip(connection)) state.SkipWithError("no answer");
  {
    SleepCounter sleeps(state);
    for (auto _ : state) {
      if (!roundTrip(connection)) {
        state.SkipWithError("no answer");
        break;
      }
    }
  }
  connection->invalidate();
}

// The same through the client class the tools use, with its default bound on every request.
void BM_RoundTrip_OursClientConnection(benchmark::State& state) {
  fixture();
  auto client = VKQLNClientConnection::create(kService);
  auto once = [&] {
    auto answer = std::make_shared<Answer>();
    client->sendRequest("ping", pingBody(),
                        [answer](const Value&, const platform::ErrorRef& error) { answer->set(!error); });
    return answer->wait();
  };
  if (!once()) state.SkipWithError("no answer");
  {
    SleepCounter sleeps(state);
    for (auto _ : state) {
      if (!once()) {
        state.SkipWithError("no answer");
        break;
      }
    }
  }
  client->invalidate();
}

// The same request to a bare platform/ipc listener (no client check, no proxy): what the
// listener adds on top of the transport.
void startPlatformListener() {
  fixture();
  static std::shared_ptr<ipc::Listener> listener = [] {
    platform::ErrorRef error;
    return ipc::Listener::listen(
        "bench.ipc.bare", platform::DispatchQueue::create("bench.ipc.bare"),
        [](const ipc::ServerConnectionRef& connection) {
          connection->setRequestHandler(
              [](const std::string&, const Value& body, ipc::ServerConnection::Reply reply) { reply(body); });
          connection->start();
        },
        &error);
  }();
}

void BM_RoundTrip_PlatformListener(benchmark::State& state) {
  startPlatformListener();
  auto connection = ipc::Connection::create("bench.ipc.bare", {});
  connection->resume();
  SleepCounter sleeps(state);
  for (auto _ : state) {
    if (!roundTrip(connection)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  connection->invalidate();
}

// A raw blocking client against the bare platform listener: the server side alone.
void BM_RoundTrip_PlatformServerRawClient(benchmark::State& state) {
  startPlatformListener();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = ipc::socketPathForService("bench.ipc.bare");
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("connect");
    return;
  }
  const std::string frame = ipc::wire::encodeFrame({{Value("kind"), Value("request")},
                                                    {Value("id"), Value(uint64_t{1})},
                                                    {Value("operation"), Value("ping")},
                                                    {Value("body"), pingBody()}});
  char buffer[4096];
  SleepCounter sleeps(state);
  for (auto _ : state) {
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (::recv(fd, buffer, sizeof(buffer), 0) <= 0) {
      state.SkipWithError("recv");
      break;
    }
  }
  ::close(fd);
}

// One block posted to a serial queue and its completion seen by the caller: the cost of
// one of the hand-overs a request makes.
void BM_QueueHop(benchmark::State& state) {
  auto queue = platform::DispatchQueue::create("bench.ipc.hop");
  SleepCounter sleeps(state);
  for (auto _ : state) {
    auto answer = std::make_shared<Answer>();
    queue->async([answer] { answer->set(true); });
    answer->wait();
  }
}

bool readFully(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, buffer + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeFully(int fd, const char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, buffer + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The peer: a thread that reads one length-prefixed frame and writes it back, in a loop.
void BM_RoundTrip_BareEcho(benchmark::State& state) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = pair[1]] {
    std::vector<char> buffer;
    for (;;) {
      char header[ipc::wire::kHeaderSize];
      if (!readFully(fd, header, sizeof(header))) break;
      const auto size = ipc::wire::decodeHeader(reinterpret_cast<const uint8_t*>(header));
      if (!size) break;
      buffer.resize(ipc::wire::kHeaderSize + *size);
      std::memcpy(buffer.data(), header, sizeof(header));
      if (!readFully(fd, buffer.data() + ipc::wire::kHeaderSize, *size)) break;
      if (!writeFully(fd, buffer.data(), buffer.size())) break;
    }
  });
  const size_t payload = requestFrameSize() - ipc::wire::kHeaderSize;
  std::string frame(ipc::wire::kHeaderSize, '\0');
  frame[0] = static_cast<char>(payload >> 24);
  frame[1] = static_cast<char>(payload >> 16);
  frame[2] = static_cast<char>(payload >> 8);
  frame[3] = static_cast<char>(payload);
  frame += std::string(payload, 'x');
  std::string answer(frame.size(), '\0');
  {
    SleepCounter sleeps(state);
    for (auto _ : state) {
      if (!writeFully(pair[0], frame.data(), frame.size()) || !readFully(pair[0], answer.data(), answer.size())) {
        state.SkipWithError("echo failed");
        break;
      }
    }
  }
  ::shutdown(pair[0], SHUT_RDWR);
  echo.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

std::atomic<long> gLost{0};

void BM_ManyClients_Ours(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    std::vector<ipc::ConnectionRef> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(ipc::Connection::create(kService, {}));
      clients.back()->resume();
    }
    auto done = std::make_shared<Latch>(kClients * kRequestsPerClient);
    auto answered = std::make_shared<std::atomic<long>>(0);
    for (int r = 0; r < kRequestsPerClient; ++r) {
      for (auto& client : clients) {
        client->sendRequest(
            "ping", pingBody(),
            [done, answered](const Value&) {
              ++*answered;
              done->countDown();
            },
            [done](const platform::ErrorRef&) { done->countDown(); });
      }
    }
    if (!done->waitFor(std::chrono::seconds(120))) state.SkipWithError("answers missing after 120 s");
    gLost += kClients * kRequestsPerClient - *answered;
    for (auto& client : clients) client->invalidate();
  }
  state.SetItemsProcessed(state.iterations() * kClients * kRequestsPerClient);
}

BENCHMARK(BM_RoundTrip_Ours)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_OursClientConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_BareEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_PlatformListener)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_PlatformServerRawClient)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueHop)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManyClients_Ours)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions, the median stands for the benchmark.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !perIteration.count(run.run_name.function_name))) {
        perIteration[run.run_name.function_name] = run.GetAdjustedRealTime();
        auto counter = run.counters.find("sleeps");
        if (counter != run.counters.end()) sleeps[run.run_name.function_name] = counter->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
  std::map<std::string, double> sleeps;
};

}  // namespace

int main(int argc, char** argv) {
  platform::setStandardErrorLogging(false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.perIteration.find("BM_RoundTrip_Ours");
  auto bare = reporter.perIteration.find("BM_RoundTrip_BareEcho");
  std::printf("\nframe of %zu bytes\n", requestFrameSize());
  if (ours != reporter.perIteration.end() && bare != reporter.perIteration.end()) {
    std::printf("RoundTrip  ours/bare = %.2f\n", ours->second / bare->second);
    auto client = reporter.perIteration.find("BM_RoundTrip_OursClientConnection");
    if (client != reporter.perIteration.end()) {
      std::printf("RoundTrip  ours through VKQLNClientConnection/bare = %.2f\n", client->second / bare->second);
    }
    auto listener = reporter.perIteration.find("BM_RoundTrip_PlatformListener");
    if (listener != reporter.perIteration.end()) {
      std::printf("RoundTrip  platform listener/bare = %.2f\n", listener->second / bare->second);
    }
  }
  for (const char* name : {"BM_RoundTrip_Ours", "BM_RoundTrip_OursClientConnection", "BM_RoundTrip_BareEcho"}) {
    auto it = reporter.sleeps.find(name);
    if (it != reporter.sleeps.end()) std::printf("sleeps per round trip  %s = %.2f\n", name + 3, it->second);
  }
  std::printf("ManyClients %d x %d requests: %ld lost\n", kClients, kRequestsPerClient, gLost.load());
  benchmark::Shutdown();
  return gLost == 0 ? 0 : 1;
}
