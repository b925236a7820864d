// Manual check: an idle process wakes no thread. Starts the pool, the timer thread,
// an operation queue and a block blocked in a wait, lets everything settle, then
// counts the context switches of every thread over ten seconds.

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/timer.h"

namespace {

// Voluntary plus involuntary context switches per thread id.
std::map<std::string, long> switchesPerThread() {
  std::map<std::string, long> result;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return result;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    long total = 0;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
    result[e->d_name] = total;
  }
  closedir(dir);
  return result;
}

}  // namespace

int main() {
  using namespace platform;
  std::vector<DispatchQueueRef> queues;
  for (int i = 0; i < 16; ++i) queues.push_back(DispatchQueue::create("idle.queue"));
  for (int round = 0; round < 100; ++round) {
    for (auto& q : queues) q->async([] {});
  }
  for (auto& q : queues) q->sync([] {});
  DispatchQueue::global(0)->sync([] {});

  // Pending timers far in the future must not cause wake-ups either.
  queues[0]->after(3600LL * 1'000'000'000, [] {});
  auto timer = DispatchTimer::create(queues[1]);
  timer->setEventHandler([] {});
  timer->schedule(3600LL * 1'000'000'000, 3600LL * 1'000'000'000);
  timer->resume();
  auto persistent = PersistentTimer::create(7200, "idle.persistent", queues[2], [](PersistentTimer&) {});
  persistent->schedule();

  // A block parked in a wait, and an idle operation queue thread.
  auto sem = DispatchSemaphore::create(0);
  queues[3]->async([sem] { sem->wait(); });
  auto ops = OperationQueue::create("idle.ops", 2);
  ops->addOperationWithBlock([] {});
  ops->waitUntilAllOperationsAreFinished();

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle
  const auto before = switchesPerThread();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const auto after = switchesPerThread();

  long total = 0;
  const std::string self = std::to_string(gettid());
  for (const auto& [tid, count] : after) {
    auto it = before.find(tid);
    const long delta = count - (it == before.end() ? 0 : it->second);
    if (tid == self) continue;  // the sleeping main thread itself
    total += delta;
    if (delta != 0) std::printf("thread %s: %ld context switches\n", tid.c_str(), delta);
  }
  std::printf("%zu threads, %ld context switches in 10 s outside the main thread\n", after.size(), total);
  sem->signal();
  return total == 0 ? 0 : 1;
}
