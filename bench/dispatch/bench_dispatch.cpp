// Serial queues beside Boost.Asio strands on a thread pool of the same width: async
// throughput on one queue, ping-pong latency between two queues, fan-out over 64 to
// 4096 queues, and how fast the pool grows when its workers are blocked.
//
// Each figure is the median of several repetitions (--benchmark_repetitions overrides
// the default). Beside the time, every run reports the CPU of the whole process per
// iteration (pool threads and spinning included) and the context switches per block.
// --cpus=N first confines the process to N CPUs, so both pools are N wide: the
// small-machine variant is `bench_dispatch --cpus=2`.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"

namespace {

constexpr int kThroughputBlocks = 10000;
constexpr int kPingPongRounds = 1000;
constexpr int kFanOutBlocks = 64 * 200;  // spread over the queues of each variant
constexpr int kDefaultRepetitions = 5;

class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void countDown() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      cv_.notify_all();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::atomic<int> count_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The CPUs this process may run on: the width our pool takes, and Asio's here.
int poolWidth() {
  cpu_set_t set;
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n < 2 ? 2 : n;
}

bool confineToCpus(int count) {
  cpu_set_t current, wanted;
  if (sched_getaffinity(0, sizeof current, &current) != 0) return false;
  CPU_ZERO(&wanted);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &current)) continue;
    CPU_SET(cpu, &wanted);
    ++taken;
  }
  return CPU_COUNT(&wanted) == count && sched_setaffinity(0, sizeof wanted, &wanted) == 0;
}

struct Asio {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(context);
  std::vector<std::thread> threads;
  Asio() {
    for (int i = 0; i < poolWidth(); ++i) threads.emplace_back([this] { context.run(); });
  }
  ~Asio() {
    guard.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }
  static Asio& shared() {
    static Asio asio;
    return asio;
  }
  auto strand() { return boost::asio::make_strand(context); }
};

// CPU time of every thread of the process and its context switches, between the
// start of a run's timed loop and its end.
class ProcessCost {
 public:
  ProcessCost() { read(cpu_, switches_, involuntary_); }
  void report(benchmark::State& state, int64_t blocksPerIteration) const {
    double cpu;
    long switches, involuntary;
    read(cpu, switches, involuntary);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["cpu_us"] = (cpu - cpu_) * 1e6 / iterations;
    state.counters["ctxsw/block"] =
        static_cast<double>(switches - switches_) / (iterations * static_cast<double>(blocksPerIteration));
    // Preemptions, as against waits for a lock or for work.
    state.counters["preempt/block"] = static_cast<double>(involuntary - involuntary_) /
                                      (iterations * static_cast<double>(blocksPerIteration));
  }

 private:
  static void read(double& cpu, long& switches, long& involuntary) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    switches = u.ru_nvcsw + u.ru_nivcsw;
    involuntary = u.ru_nivcsw;
  }
  double cpu_;
  long switches_;
  long involuntary_;
};

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// ---- One queue: async throughput ------------------------------------------------------

void BM_Throughput_Ours(benchmark::State& state) {
  auto queue = platform::DispatchQueue::create("bench.throughput");
  ProcessCost cost;
  for (auto _ : state) {
    Latch latch(kThroughputBlocks);
    for (int i = 0; i < kThroughputBlocks; ++i) queue->async([&latch] { latch.countDown(); });
    latch.wait();
  }
  cost.report(state, kThroughputBlocks);
}

void BM_Throughput_Asio(benchmark::State& state) {
  auto strand = Asio::shared().strand();
  ProcessCost cost;
  for (auto _ : state) {
    Latch latch(kThroughputBlocks);
    for (int i = 0; i < kThroughputBlocks; ++i) {
      boost::asio::post(strand, [&latch] { latch.countDown(); });
    }
    latch.wait();
  }
  cost.report(state, kThroughputBlocks);
}

// ---- Two queues: ping-pong latency ----------------------------------------------------

// Two lanes handing one block back and forth; `post(lane, block)` is the library's hand-over.
template <typename Lane, typename Post>
struct PingPong {
  Lane a;
  Lane b;
  Post post;
  Latch* latch = nullptr;
  int remaining = 0;
  void ping() {
    if (--remaining < 0) {
      latch->countDown();
      return;
    }
    post(b, [this] { post(a, [this] { ping(); }); });
  }
};

template <typename Lane, typename Post>
void timePingPong(benchmark::State& state, PingPong<Lane, Post>& pp) {
  ProcessCost cost;
  for (auto _ : state) {
    Latch latch(1);
    pp.latch = &latch;
    pp.remaining = kPingPongRounds;
    pp.post(pp.a, [&pp] { pp.ping(); });
    latch.wait();
  }
  cost.report(state, 2 * kPingPongRounds);
}

void BM_PingPong_Ours(benchmark::State& state) {
  auto post = [](const platform::DispatchQueueRef& queue, auto block) { queue->async(std::move(block)); };
  PingPong<platform::DispatchQueueRef, decltype(post)> pp{platform::DispatchQueue::create("bench.ping"),
                                                          platform::DispatchQueue::create("bench.pong"), post};
  timePingPong(state, pp);
}

void BM_PingPong_Asio(benchmark::State& state) {
  using Strand = decltype(Asio::shared().strand());
  auto post = [](const Strand& strand, auto block) { boost::asio::post(strand, std::move(block)); };
  PingPong<Strand, decltype(post)> pp{Asio::shared().strand(), Asio::shared().strand(), post};
  timePingPong(state, pp);
}

// ---- Many queues: fan-out ---------------------------------------------------------------

void BM_FanOut_Ours(benchmark::State& state) {
  const int queueCount = static_cast<int>(state.range(0));
  const int perQueue = kFanOutBlocks / queueCount;
  std::vector<platform::DispatchQueueRef> queues;
  for (int i = 0; i < queueCount; ++i) queues.push_back(platform::DispatchQueue::create("bench.fan"));
  ProcessCost cost;
  for (auto _ : state) {
    Latch latch(queueCount * perQueue);
    for (int n = 0; n < perQueue; ++n) {
      for (auto& q : queues) q->async([&latch] { latch.countDown(); });
    }
    latch.wait();
  }
  cost.report(state, int64_t{queueCount} * perQueue);
  state.counters["threads"] = threadCount();
}

void BM_FanOut_Asio(benchmark::State& state) {
  const int queueCount = static_cast<int>(state.range(0));
  const int perQueue = kFanOutBlocks / queueCount;
  std::vector<decltype(Asio::shared().strand())> strands;
  for (int i = 0; i < queueCount; ++i) strands.push_back(Asio::shared().strand());
  ProcessCost cost;
  for (auto _ : state) {
    Latch latch(queueCount * perQueue);
    for (int n = 0; n < perQueue; ++n) {
      for (auto& s : strands) boost::asio::post(s, [&latch] { latch.countDown(); });
    }
    latch.wait();
  }
  cost.report(state, int64_t{queueCount} * perQueue);
}

void fanOutSizes(benchmark::internal::Benchmark* b) {
  for (int queues : {64, 512, 4096}) b->Arg(queues);
}

#define REGISTER(fn) BENCHMARK(fn)->UseRealTime()->Unit(benchmark::kMicrosecond)->ReportAggregatesOnly(true)

REGISTER(BM_Throughput_Ours);
REGISTER(BM_Throughput_Asio);
REGISTER(BM_PingPong_Ours);
REGISTER(BM_PingPong_Asio);
REGISTER(BM_FanOut_Ours)->Apply(fanOutSizes);
REGISTER(BM_FanOut_Asio)->Apply(fanOutSizes);

// Keeps each benchmark's median time per iteration and its counters.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double time = 0;
    double cpu = 0;
    double switches = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      Figures& f = figures[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)];
      f.time = run.GetAdjustedRealTime();
      auto counter = [&](const char* name) {
        auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
      };
      f.cpu = counter("cpu_us");
      f.switches = counter("ctxsw/block");
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Figures> figures;
};

// A block that blocks outside the dispatch layer (a foreign lock) holds its worker; the
// pool may add a thread only once work has waited 50 ms, one per 50 ms. Blocks every
// worker, posts 40 more such blocks 1 ms apart, and counts the threads added meanwhile.
void reportGrowth(int width) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  auto global = platform::DispatchQueue::global(0);
  const int before = threadCount();
  for (int i = 0; i < width; ++i) {
    global->async([&] {
      blocked.fetch_add(1);
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return release; });
    });
  }
  while (blocked.load() < width) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int start = threadCount();
  const auto begin = std::chrono::steady_clock::now();
  // Each block blocks too, so every thread the pool adds is stuck at once.
  for (int i = 0; i < 40; ++i) {
    global->async([&] {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return release; });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int after = threadCount();
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  std::printf("growth: %d workers blocked, 40 posts 1 ms apart: %d threads added in %.0f ms "
              "(process had %d threads before)\n",
              width, after - start, elapsed, before);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  bool repetitionsGiven = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--cpus=", 7) == 0) {
      const int cpus = std::atoi(argv[i] + 7);
      if (cpus <= 0 || !confineToCpus(cpus)) {
        std::fprintf(stderr, "cannot confine the process to %s CPUs\n", argv[i] + 7);
        return 1;
      }
      continue;
    }
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitionsGiven = true;
    args.push_back(argv[i]);
  }
  static std::string defaultRepetitions = "--benchmark_repetitions=" + std::to_string(kDefaultRepetitions);
  if (!repetitionsGiven) args.push_back(defaultRepetitions.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // First, while the pool is fresh: later runs leave it wider than it starts.
  reportGrowth(poolWidth());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\npool width %d threads (ours and asio); medians; ours/asio\n", poolWidth());
  std::printf("%-16s %8s %8s %16s\n", "", "time", "cpu", "ctxsw/block");
  for (const auto& [name, ours] : reporter.figures) {
    const auto at = name.find("_Ours");
    if (at == std::string::npos) continue;
    auto asio = reporter.figures.find(name.substr(0, at) + "_Asio" + name.substr(at + 5));
    if (asio == reporter.figures.end() || asio->second.time <= 0) continue;
    std::printf("%-16s %8.2f %8.2f %7.2f / %6.2f\n", (name.substr(3, at - 3) + name.substr(at + 5)).c_str(),
                ours.time / asio->second.time, asio->second.cpu > 0 ? ours.cpu / asio->second.cpu : 0.0,
                ours.switches, asio->second.switches);
  }
  std::printf("threads at the end: %d\n", threadCount());
  benchmark::Shutdown();
  return 0;
}
