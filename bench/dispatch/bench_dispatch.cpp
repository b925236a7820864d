// Serial queues beside Boost.Asio strands on a thread pool of the same width: async
// throughput on one queue, ping-pong latency between two queues, fan-out over 64.
// Prints the ratio ours/asio of the time per iteration for each.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"

namespace {

constexpr int kThroughputBlocks = 10000;
constexpr int kPingPongRounds = 1000;
constexpr int kFanOutQueues = 64;
constexpr int kFanOutBlocksPerQueue = 200;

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

int poolWidth() {
  unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : static_cast<int>(n);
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

// ---- One queue: async throughput ------------------------------------------------------

void BM_Throughput_Ours(benchmark::State& state) {
  auto queue = platform::DispatchQueue::create("bench.throughput");
  for (auto _ : state) {
    Latch latch(kThroughputBlocks);
    for (int i = 0; i < kThroughputBlocks; ++i) queue->async([&latch] { latch.countDown(); });
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kThroughputBlocks);
}

void BM_Throughput_Asio(benchmark::State& state) {
  auto strand = Asio::shared().strand();
  for (auto _ : state) {
    Latch latch(kThroughputBlocks);
    for (int i = 0; i < kThroughputBlocks; ++i) {
      boost::asio::post(strand, [&latch] { latch.countDown(); });
    }
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kThroughputBlocks);
}

// ---- Two queues: ping-pong latency ----------------------------------------------------

struct OursPingPong {
  platform::DispatchQueueRef a = platform::DispatchQueue::create("bench.ping");
  platform::DispatchQueueRef b = platform::DispatchQueue::create("bench.pong");
  Latch* latch = nullptr;
  int remaining = 0;
  void ping() {
    if (--remaining < 0) {
      latch->countDown();
      return;
    }
    b->async([this] { a->async([this] { ping(); }); });
  }
};

void BM_PingPong_Ours(benchmark::State& state) {
  OursPingPong pp;
  for (auto _ : state) {
    Latch latch(1);
    pp.latch = &latch;
    pp.remaining = kPingPongRounds;
    pp.a->async([&pp] { pp.ping(); });
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kPingPongRounds);
}

struct AsioPingPong {
  using Strand = decltype(Asio::shared().strand());
  Strand a = Asio::shared().strand();
  Strand b = Asio::shared().strand();
  Latch* latch = nullptr;
  int remaining = 0;
  void ping() {
    if (--remaining < 0) {
      latch->countDown();
      return;
    }
    boost::asio::post(b, [this] { boost::asio::post(a, [this] { ping(); }); });
  }
};

void BM_PingPong_Asio(benchmark::State& state) {
  AsioPingPong pp;
  for (auto _ : state) {
    Latch latch(1);
    pp.latch = &latch;
    pp.remaining = kPingPongRounds;
    boost::asio::post(pp.a, [&pp] { pp.ping(); });
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kPingPongRounds);
}

// ---- 64 queues: fan-out -----------------------------------------------------------------

void BM_FanOut_Ours(benchmark::State& state) {
  std::vector<platform::DispatchQueueRef> queues;
  for (int i = 0; i < kFanOutQueues; ++i) queues.push_back(platform::DispatchQueue::create("bench.fan"));
  for (auto _ : state) {
    Latch latch(kFanOutQueues * kFanOutBlocksPerQueue);
    for (int n = 0; n < kFanOutBlocksPerQueue; ++n) {
      for (auto& q : queues) q->async([&latch] { latch.countDown(); });
    }
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kFanOutQueues * kFanOutBlocksPerQueue);
}

void BM_FanOut_Asio(benchmark::State& state) {
  std::vector<decltype(Asio::shared().strand())> strands;
  for (int i = 0; i < kFanOutQueues; ++i) strands.push_back(Asio::shared().strand());
  for (auto _ : state) {
    Latch latch(kFanOutQueues * kFanOutBlocksPerQueue);
    for (int n = 0; n < kFanOutBlocksPerQueue; ++n) {
      for (auto& s : strands) boost::asio::post(s, [&latch] { latch.countDown(); });
    }
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kFanOutQueues * kFanOutBlocksPerQueue);
}

BENCHMARK(BM_Throughput_Ours)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Throughput_Asio)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingPong_Ours)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingPong_Asio)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FanOut_Ours)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FanOut_Asio)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so that the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions, the median stands for the benchmark.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      std::string name = run.run_name.function_name;
      if (median || !perIteration.count(name) || !hasMedian.count(name)) {
        perIteration[name] = run.GetAdjustedRealTime();  // both in microseconds
        if (median) hasMedian.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::set<std::string> hasMedian;
  std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\npool width %d threads (ours and asio)\n", poolWidth());
  for (const char* name : {"Throughput", "PingPong", "FanOut"}) {
    auto ours = reporter.perIteration.find(std::string("BM_") + name + "_Ours");
    auto asio = reporter.perIteration.find(std::string("BM_") + name + "_Asio");
    if (ours == reporter.perIteration.end() || asio == reporter.perIteration.end()) continue;
    std::printf("%-10s ours/asio = %.2f\n", name, ours->second / asio->second);
  }
  benchmark::Shutdown();
  return 0;
}
