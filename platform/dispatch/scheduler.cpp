#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "platform/dispatch/internal.h"
#include "platform/dispatch/kept_post.h"
#include "platform/dispatch/pool_growth.h"
#include "platform/dispatch/pool_takers.h"
#include "platform/log/batching.h"
#include "platform/time/clock.h"
#include "platform/time/virtual_clock.h"

namespace platform::dispatch_internal {

void fatal(const std::string& message) {
  platform::flushStandardErrorLog();  // the lines that led here come before it
  std::fprintf(stderr, "FATAL: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

int64_t deadlineAfter(int64_t now, int64_t delta) {
  if (delta <= 0) return now;
  if (now > std::numeric_limits<int64_t>::max() - delta) return std::numeric_limits<int64_t>::max();
  return now + delta;
}

namespace {

// Everything here lives for the whole process: pool threads are detached and may still
// run while statics are destroyed, so nothing is ever torn down.
struct Quiescence {
  std::mutex mutex;
  std::condition_variable cv;
  bool mainReady = false;    // the main queue has work
  bool stopRequested = false;
};

Quiescence& quiescence() {
  static auto* q = new Quiescence();
  return *q;
}

std::atomic<int64_t> gOutstanding{0};
std::atomic<bool> gVirtual{false};
thread_local bool tCounted = false;
thread_local bool tPoolWorker = false;
thread_local std::vector<DispatchQueue::Impl*> tStack;

void notifyQuiescence() {
  auto& q = quiescence();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.cv.notify_all();
}

// ---- Worker pool -------------------------------------------------------------------

// The CPUs the process may run on, not those of the machine: a process confined to two
// gains nothing from fifteen workers but their switching.
int allowedCpus() {
  cpu_set_t set;
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n < 1 ? 1 : n;
}

// Tells the CPU that the thread is only waiting, so that it spins cheaply.
void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The pool's and the queues' locks are held for a few dozen instructions at a time. A
// thread that finds one taken tries again for about a microsecond before it sleeps:
// sleeping costs it a switch and the holder a wake, many times what the wait would
// have. Not on one CPU, where the holder cannot run while the waiter tries.
void lockBriefly(std::mutex& mutex) {
  static const int tries = allowedCpus() > 1 ? 64 : 0;
  for (int i = 0; i < tries; ++i) {
    if (mutex.try_lock()) return;
    cpuRelax();
  }
  mutex.lock();
}

struct PoolEntry {
  DispatchQueueRef queue;
  Block block;  // set for a global-queue block; empty for a serial queue to drain
};

// The post a worker keeps for itself: the first of the block it runs, taken when the
// block returns instead of waking another thread for it. Under the pool's lock, as
// another thread may hand it on (the watchdog, the gate shutting).
struct KeptSlot {
  PoolEntry entry;
  bool holds = false;
  int64_t keptAt = 0;
};

thread_local KeptSlot* tSlot = nullptr;  // a pool worker's own
thread_local bool tKeepArmed = false;    // the running block has kept nothing yet
thread_local bool tMayHold = false;      // kept one, not yet seen taken

class WorkerPool {
 public:
  WorkerPool() {
    cpus_ = allowedCpus();
    width_ = std::max(cpus_, 2);
    std::thread([this] { watchdogLoop(); }).detach();
  }

  void push(PoolEntry entry) {
    lockBriefly(mutex_);
    std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
    if (!open_) {
      held_.push_back(std::move(entry));
      return;
    }
    if (tKeepArmed && !tSlot->holds) {
      tKeepArmed = false;
      keepLocked(std::move(entry));
      return;
    }
    if (!tPoolWorker) ++outsidePosts_;
    readyLocked(std::move(entry));
    makeThreads(lock);
  }

  // A worker starts a block: what the previous one kept would wait behind this one, so
  // another thread takes it now.
  void blockStarts() {
    if (tMayHold) {
      std::unique_lock<std::mutex> lock(mutex_);
      tMayHold = false;
      if (tSlot->holds) handOffLocked(*tSlot);
      makeThreads(lock);
    }
    tKeepArmed = true;
  }

  static void blockEnds() { tKeepArmed = false; }

  void setKeptHandOffNanos(int64_t nanos) {
    std::lock_guard<std::mutex> lock(mutex_);
    keptRule_ = KeptPostRule(nanos);
    watchdogAsleep_ = false;
    watchCv_.notify_one();
  }

  // Shut: posted entries wait in `held_` and nobody takes one. Entries already in the
  // ready list but not yet taken go back to be held, ahead of anything posted later.
  void setOpen(bool open) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (open_ == open) return;
    open_ = open;
    if (!open) {
      std::deque<PoolEntry> held;
      for (; !ready_.empty(); ready_.pop_front()) held.push_back(std::move(ready_.front()));
      for (auto& entry : held_) held.push_back(std::move(entry));
      held_.swap(held);
      // A kept post is work not yet begun like any other, and older than the rest.
      while (!kept_.empty()) held_.push_front(takeKeptLocked(*kept_.back()));
      readySize_.store(0, std::memory_order_release);
      return;
    }
    std::deque<PoolEntry> held;
    held.swap(held_);
    for (auto& entry : held) readyLocked(std::move(entry));
    makeThreads(lock);
  }

 private:
  void readyLocked(PoolEntry entry) {
    ready_.push_back(std::move(entry));
    readySize_.store(ready_.size(), std::memory_order_release);
    wakeOrSpawnLocked(tPoolWorker && tCounted);
  }

  // No wake: the poster takes it when its block returns, and the watchdog hands it on
  // should the block not return soon. The watchdog is woken only when it would not
  // look in time anyway; a chain of kept posts finds it looking on its own.
  void keepLocked(PoolEntry entry) {
    KeptSlot& slot = *tSlot;
    slot.entry = std::move(entry);
    slot.holds = true;
    slot.keptAt = steadyNanos();
    tMayHold = true;
    kept_.push_back(&slot);
    ++keptCount_;
    const int64_t after = keptRule_.handOffAfter();
    if (after != KeptPostRule::kNever && watchdogLooksAt_ > slot.keptAt + after) {
      watchdogAsleep_ = false;
      watchdogLooksAt_ = slot.keptAt;
      watchCv_.notify_one();
    }
  }

  PoolEntry takeKeptLocked(KeptSlot& slot) {
    slot.holds = false;
    kept_.erase(std::find(kept_.begin(), kept_.end(), &slot));
    return std::move(slot.entry);
  }

  // Never while the gate is shut: shutting it took every kept post.
  void handOffLocked(KeptSlot& slot) { readyLocked(takeKeptLocked(slot)); }

  void handOffDueLocked(int64_t now) {
    while (!kept_.empty() && keptRule_.handOffDue(now, kept_.front()->keptAt)) {
      handOffLocked(*kept_.front());
    }
  }

 public:
  void willBlock() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++blocked_;
    // What it kept may be what it waits for.
    if (tSlot && tSlot->holds) {
      ready_.push_back(takeKeptLocked(*tSlot));
      readySize_.store(ready_.size(), std::memory_order_release);
    }
    // The blocking thread may have been the one meant to take queued work.
    if (!ready_.empty()) wakeOrSpawnLocked();
    makeThreads(lock);
  }

  void didUnblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    --blocked_;
  }

 private:
  static constexpr int kMaxThreads = 512;
  static constexpr int kSerialBatch = 256;

  void wakeOrSpawnLocked(bool posterMayTakeIt = false) {
    switch (PoolTakerRule::forReady(counts())) {
      case Taker::Coming:
        break;
      case Taker::Wake:
        ++pendingWakes_;
        cv_.notify_one();
        break;
      case Taker::Make:
        if (!posterMayTakeIt) {
          spawnLocked();
        } else if (!spawnRequested_) {
          // The watchdog starts the thread, and only if the work still waits when it
          // looks: a worker that posts is often about to finish its block and take the
          // entry itself, and then pays nothing for the thread's making. Anyone else,
          // or a worker about to block, needs the thread now.
          spawnRequested_ = true;
          watchCv_.notify_one();
        }
        break;
      case Taker::Watchdog:
        // Only the first post that finds every thread busy wakes the watchdog; once it
        // watches, it looks on its own schedule, and later posts cost no wake.
        if (watchdogAsleep_) {
          watchdogAsleep_ = false;
          watchCv_.notify_one();
        }
        break;
    }
  }

  PoolCounts counts() const {
    return {.ready = static_cast<int>(ready_.size()),
            .idle = idle_,
            .pendingWakes = pendingWakes_,
            .spinning = spinning_,
            .starting = starting_,
            .total = total_,
            .blocked = blocked_,
            .width = width_};
  }

  // Counted now, made by whoever holds the lock next lets it go (makeThreads): a clone
  // and a stack take long enough that posters and workers must not wait on the lock
  // meanwhile. A counted thread is as good as made: it looks at the list first thing.
  void spawnLocked(int count = 1) {
    count = std::min(count, kMaxThreads - total_);
    if (count <= 0) return;
    total_ += count;
    starting_ += count;
    toMake_ += count;
  }

  void makeThreads(std::unique_lock<std::mutex>& lock) {
    if (toMake_ == 0) return;
    const int count = toMake_;
    toMake_ = 0;
    lock.unlock();
    for (int i = 0; i < count; ++i) std::thread([this] { workerLoop(); }).detach();
    lock.lock();
  }

  // Threads for the entries nobody free will take, within the width.
  void spawnRequestedLocked() {
    spawnRequested_ = false;
    const int free = idle_ - pendingWakes_ + spinning_ + starting_;
    const int wanted = static_cast<int>(ready_.size()) - free;
    spawnLocked(std::min(wanted, width_ - (total_ - blocked_)));
  }

  // Before sleeping, a worker that ran out of work looks for more for a few
  // microseconds: waking a sleeping thread costs far more than that, and queues that
  // hand work to each other keep their blocks coming in bursts. The spin is bounded, so
  // an idle process still ends with every worker asleep.
  bool spinForWork(std::unique_lock<std::mutex>& lock) {
    ++spinning_;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    for (int i = 0;; ++i) {
      // Only try the lock when there is something to take, so that spinners do not
      // queue up on it behind the threads that post.
      if (readySize_.load(std::memory_order_acquire) > 0 && lock.try_lock()) {
        if (!ready_.empty()) break;
        lock.unlock();
      }
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) {
        lock.lock();
        break;
      }
      cpuRelax();
    }
    // The caller looks at the list again under the lock.
    --spinning_;
    return !ready_.empty();
  }

  void workerLoop() {
    tPoolWorker = true;
    KeptSlot slot;
    tSlot = &slot;
    std::unique_lock<std::mutex> lock(mutex_);
    --starting_;
    uint64_t outsidePostsSeen = outsidePosts_;  // as of this worker's last wake
    for (;;) {
      tMayHold = false;
      if (slot.holds) {
        run(lock, takeKeptLocked(slot));
        continue;
      }
      // One looking worker is enough to catch the next entry; more only take the CPU
      // from the threads that post, and on a small machine from each other.
      if (ready_.empty() && spinning_ == 0) {
        const int runningOthers = total_ - idle_ - blocked_ - starting_ - 1;
        const bool outsidePosting = outsidePosts_ != outsidePostsSeen;
        if (PoolTakerRule::shouldSpin(runningOthers, outsidePosting, cpus_)) spinForWork(lock);
      }
      bool retire = false;
      while (ready_.empty() && !retire) {
        ++idle_;
        if (total_ - blocked_ > width_) {
          const auto since = std::chrono::steady_clock::now();
          cv_.wait_for(lock, std::chrono::nanoseconds(PoolGrowthRule::kRetireAfterNanos));
          const auto idle = std::chrono::steady_clock::now() - since;
          retire = ready_.empty() &&
                   PoolGrowthRule::shouldRetire(std::chrono::nanoseconds(idle).count(), total_,
                                                blocked_, width_);
        } else {
          cv_.wait(lock);
        }
        --idle_;
        outsidePostsSeen = outsidePosts_;
        if (pendingWakes_ > 0) --pendingWakes_;
        // A wake meant for a thread that left on a timeout goes to nobody.
        if (pendingWakes_ > idle_) pendingWakes_ = idle_;
      }
      if (retire) {
        --total_;
        tSlot = nullptr;
        return;
      }
      PoolEntry entry = std::move(ready_.front());
      ready_.pop_front();
      readySize_.store(ready_.size(), std::memory_order_release);
      run(lock, std::move(entry));
    }
  }

  void run(std::unique_lock<std::mutex>& lock, PoolEntry entry) {
    ++dequeued_;
    lock.unlock();
    tCounted = true;
    if (entry.block) {
      blockStarts();
      runConcurrent(entry.queue, entry.block);
      blockEnds();
    } else {
      drainSerial(entry.queue, kSerialBatch);
    }
    entry = PoolEntry{};  // release what the block held before counting down
    tCounted = false;
    countDown();
    lockBriefly(mutex_);
    lock = std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
  }

  // Blocks that block outside our waits (a long computation, a foreign lock) would
  // starve queued work; when work has waited 50 ms with no thread free to take it and
  // none taken, add one thread, and another only after as long again. Early wakes
  // only make it look again. Sleeps untimed whenever nothing is waiting.
  // It also hands on kept posts whose blocks did not return in time.
  void watchdogLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (spawnRequested_) spawnRequestedLocked();
      makeThreads(lock);
      const int64_t now = steadyNanos();
      handOffDueLocked(now);
      const bool waiting = starving();
      if (growth_.shouldSpawn(now, waiting, dequeued_)) spawnLocked();
      if (toMake_ > 0) {
        makeThreads(lock);
        continue;  // the lock was let go: look again before choosing when to look next
      }
      const std::optional<int64_t> oldestKept =
          kept_.empty() ? std::nullopt : std::optional<int64_t>(kept_.front()->keptAt);
      int64_t next = keptRule_.nextLook(now, oldestKept, keptCount_);
      if (waiting) next = std::min(next, growth_.nextLook());
      if (next == KeptPostRule::kNever) {
        watchdogAsleep_ = true;
        watchdogLooksAt_ = KeptPostRule::kNever;
        while (watchdogAsleep_ && !spawnRequested_) watchCv_.wait(lock);
        continue;
      }
      watchdogLooksAt_ = next;
      const auto wait = std::chrono::nanoseconds(next - now);
      watchCv_.wait_for(lock, wait > std::chrono::nanoseconds::zero() ? wait : std::chrono::nanoseconds(1));
    }
  }

  static int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  bool starving() const { return !ready_.empty() && idle_ - pendingWakes_ <= 0; }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable watchCv_;
  ChunkedQueue<PoolEntry> ready_;
  std::deque<PoolEntry> held_;  // posted while the gate is shut
  bool open_ = true;
  std::atomic<size_t> readySize_{0};
  int spinning_ = 0;  // workers looking for work before they sleep
  uint64_t outsidePosts_ = 0;  // entries readied by threads outside the pool
  int cpus_ = 1;
  int width_ = 2;
  int total_ = 0;
  int idle_ = 0;
  int pendingWakes_ = 0;
  int blocked_ = 0;
  uint64_t dequeued_ = 0;
  bool watchdogAsleep_ = false;  // waits untimed until a post finds every thread busy
  bool spawnRequested_ = false;  // a post found no thread free within the width
  int starting_ = 0;             // counted, not yet looking for work
  int toMake_ = 0;               // counted in `starting_`, not made yet
  PoolGrowthRule growth_;
  std::vector<KeptSlot*> kept_;  // the slots holding a post, oldest first
  uint64_t keptCount_ = 0;
  int64_t watchdogLooksAt_ = KeptPostRule::kNever;
  KeptPostRule keptRule_;
};

WorkerPool& pool() {
  static auto* p = new WorkerPool();
  return *p;
}

// ---- The gate ----------------------------------------------------------------------
// Under virtual time queue work runs only while the test thread is in the environment
// (runUntilIdle, advance, simulateSleep, or one of our waits): the gate is open then and
// shut otherwise, so the test body never overlaps a block. `depth` counts the test
// thread's nested calls that hold it open; only that thread changes it.

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  int depth = 0;
};

Gate& gate() {
  static auto* g = new Gate();
  return *g;
}

// The pool first, then the flag that operation threads and woken waiters look at: once
// both are shut, anything still to run is counted in `gOutstanding` or is held.
void setGateOpen(bool open) {
  pool().setOpen(open);
  auto& g = gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.open = open;
  if (open) g.cv.notify_all();
}

void openGate() {
  if (gate().depth++ == 0) setGateOpen(true);
}

void drainAndFireDue();

// Shuts the gate when the outermost call ends, first running until idle: a unit that
// slipped in from an outside thread while the gate was closing is run, not left
// running beside the test body.
void closeGate() {
  auto& g = gate();
  if (g.depth > 1) {
    --g.depth;
    return;
  }
  for (;;) {
    drainAndFireDue();
    setGateOpen(false);
    if (gOutstanding.load(std::memory_order_acquire) == 0) break;
    setGateOpen(true);
  }
  g.depth = 0;
}

// ---- Timers ------------------------------------------------------------------------

}  // namespace

struct TimerEntry {
  TimeBase base;
  int64_t deadline;
  uint64_t seq;
  bool isVirtual;
  bool fireWhenDiscarded;
  bool pending = true;
  std::function<void()> fire;
};

namespace {

using TimerKey = std::pair<int64_t, uint64_t>;  // deadline, then order of scheduling
using TimerMap = std::map<TimerKey, TimerHandle>;

class TimerService {
 public:
  TimerHandle schedule(TimeBase base, int64_t deadline, std::function<void()> fire,
                       bool fireWhenDiscarded) {
    auto entry = std::make_shared<TimerEntry>();
    std::lock_guard<std::mutex> lock(mutex_);
    entry->base = base;
    entry->deadline = deadline;
    entry->seq = nextSeq_++;
    entry->isVirtual = gVirtual.load();
    entry->fireWhenDiscarded = fireWhenDiscarded;
    entry->fire = std::move(fire);
    mapFor(entry->isVirtual, base).emplace(TimerKey{deadline, entry->seq}, entry);
    if (!entry->isVirtual) {
      if (!threadStarted_) {
        threadStarted_ = true;
        startRealThread();
      }
      wakeRealThread();
    }
    return entry;
  }

  bool cancel(const TimerHandle& entry) {
    if (!entry) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!entry->pending) return false;
    entry->pending = false;
    mapFor(entry->isVirtual, entry->base).erase(TimerKey{entry->deadline, entry->seq});
    entry->fire = nullptr;
    return true;
  }

  // Takes the earliest virtual entry due within the given limits (per time base), or
  // nullptr. `offset` receives how far time must move to reach it.
  TimerHandle takeNextVirtual(int64_t monoLimit, int64_t bootLimit, bool includeMonotonic,
                              int64_t& offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t monoNow = Clock::monotonicNanos();
    const int64_t bootNow = Clock::bootNanos();
    TimerMap* best = nullptr;
    int64_t bestOffset = 0;
    uint64_t bestSeq = 0;
    auto consider = [&](TimerMap& map, int64_t limit, int64_t now) {
      if (map.empty()) return;
      const auto& [key, entry] = *map.begin();
      if (key.first > limit) return;
      const int64_t off = key.first - now;
      if (!best || off < bestOffset || (off == bestOffset && key.second < bestSeq)) {
        best = &map;
        bestOffset = off;
        bestSeq = key.second;
      }
    };
    if (includeMonotonic) consider(virtualMono_, monoLimit, monoNow);
    consider(virtualBoot_, bootLimit, bootNow);
    if (!best) return nullptr;
    TimerHandle entry = best->begin()->second;
    best->erase(best->begin());
    entry->pending = false;
    offset = bestOffset < 0 ? 0 : bestOffset;
    return entry;
  }

  // Virtual time ends: entries that must not be lost fire, the rest are dropped.
  std::vector<std::function<void()>> discardVirtual() {
    std::vector<std::function<void()>> toFire;
    std::lock_guard<std::mutex> lock(mutex_);
    for (TimerMap* map : {&virtualMono_, &virtualBoot_}) {
      for (auto& [key, entry] : *map) {
        entry->pending = false;
        if (entry->fireWhenDiscarded) toFire.push_back(std::move(entry->fire));
        entry->fire = nullptr;
      }
      map->clear();
    }
    return toFire;
  }

 private:
  TimerMap& mapFor(bool isVirtual, TimeBase base) {
    if (isVirtual) return base == TimeBase::Monotonic ? virtualMono_ : virtualBoot_;
    return base == TimeBase::Monotonic ? realMono_ : realBoot_;
  }

  // Real time: one thread sleeps in poll() on two timer descriptors, one on monotonic
  // time and one on boot time, each armed at the earliest deadline of its base. A boot
  // time descriptor keeps counting while the machine sleeps, so a persistent timer falls
  // due on time after a suspend. With no timers both are disarmed and the thread sleeps
  // without a timeout: an idle process never wakes it.
  void startRealThread() {
    monoFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    bootFd_ = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (monoFd_ < 0 || bootFd_ < 0 || wakeFd_ < 0) {
      fatal("timer service: cannot create timer descriptors");
    }
    std::thread([this] { realLoop(); }).detach();
  }

  void wakeRealThread() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  static void arm(int fd, const TimerMap& map) {
    itimerspec spec{};
    if (!map.empty()) {
      const int64_t deadline = map.begin()->first.first;
      spec.it_value.tv_sec = deadline / Clock::kNanosPerSecond;
      spec.it_value.tv_nsec = deadline % Clock::kNanosPerSecond;
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  static void takeDue(TimerMap& map, int64_t now, std::vector<std::function<void()>>& due) {
    while (!map.empty() && map.begin()->first.first <= now) {
      TimerHandle entry = map.begin()->second;
      map.erase(map.begin());
      entry->pending = false;
      due.push_back(std::move(entry->fire));
      entry->fire = nullptr;
    }
  }

  void realLoop() {
    for (;;) {
      std::vector<std::function<void()>> due;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each base in its own order; entries of the two bases are not interleaved
        // more finely than one wake-up.
        takeDue(realMono_, time_internal::realMonotonicNanos(), due);
        takeDue(realBoot_, time_internal::realBootNanos(), due);
        arm(monoFd_, realMono_);
        arm(bootFd_, realBoot_);
      }
      for (auto& fire : due) {
        if (fire) fire();
        fire = nullptr;
      }
      if (!due.empty()) continue;
      pollfd fds[3] = {{monoFd_, POLLIN, 0}, {bootFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;  // EINTR: look again
      uint64_t count = 0;
      for (const auto& fd : fds) {
        if (fd.revents & POLLIN) {
          [[maybe_unused]] ssize_t n = ::read(fd.fd, &count, sizeof count);
        }
      }
    }
  }

  int monoFd_ = -1;
  int bootFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mutex_;
  bool threadStarted_ = false;
  uint64_t nextSeq_ = 0;
  TimerMap realMono_, realBoot_, virtualMono_, virtualBoot_;
};

TimerService& timers() {
  static auto* t = new TimerService();
  return *t;
}

}  // namespace

// ---- Accounting ----------------------------------------------------------------------

void countUp() { gOutstanding.fetch_add(1, std::memory_order_acq_rel); }

void countDown() {
  if (gOutstanding.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The work has run dry: what it logged leaves now, in one write. Callers may hold a
  // primitive's lock here, which a log sink could want as well.
  platform::flushStandardErrorLogUnlessBusy();
  if (gVirtual.load()) notifyQuiescence();
}

bool currentThreadCounted() { return tCounted; }
void setCurrentThreadCounted(bool counted) { tCounted = counted; }

void passGate() {
  if (!gVirtual.load(std::memory_order_acquire)) return;
  auto& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  g.cv.wait(lock, [&] { return g.open; });
}

std::vector<DispatchQueue::Impl*>& currentStack() { return tStack; }

void willBlock() {
  if (tPoolWorker) pool().willBlock();
}

void didUnblock() {
  if (tPoolWorker) pool().didUnblock();
}

void setKeptPostHandOffNanos(int64_t nanos) { pool().setKeptHandOffNanos(nanos); }

// ---- Waits ---------------------------------------------------------------------------

namespace {
std::atomic<std::thread::id> gDrivingThread{};
std::atomic<int64_t> gStallLimitMillis{30'000};

bool isDrivingThread() { return !tCounted && gDrivingThread.load() == std::this_thread::get_id(); }

bool advanceToNextTimer();

// The thread that drives virtual time (the test's) cannot wait for time to pass, as
// nobody else moves it: it runs the environment itself until the wait ends, moving
// time to the next timer whenever nothing else can run.
void driveUntilWoken(std::unique_lock<std::mutex>& lock, WaitNode& node) {
  // With nothing runnable and no timer left, only a thread outside the dispatch layer
  // (a socket reader, say) could still end the wait: give it a while in real time, then
  // say what is wrong rather than hang the test.
  const auto stallLimit = std::chrono::milliseconds(gStallLimitMillis.load());
  std::chrono::steady_clock::time_point stalledSince{};
  while (!node.woken) {
    lock.unlock();
    runUntilIdle();
    lock.lock();
    if (node.woken) break;
    lock.unlock();
    const bool fired = advanceToNextTimer();
    lock.lock();
    if (fired || node.woken) {
      stalledSince = {};
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (stalledSince == std::chrono::steady_clock::time_point{}) stalledSince = now;
    if (now - stalledSince >= stallLimit) {
      fatal("TaskEnvironment: deadlock: the test thread waits for work that can never run "
            "(nothing runnable, no timer pending)");
    }
    node.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return node.woken; });
  }
}
}  // namespace

void wake(WaitNode& node) {
  if (node.woken) return;
  node.woken = true;
  if (node.counted) countUp();
  node.cv.notify_one();
}

bool waitOn(std::unique_lock<std::mutex>& lock, const std::shared_ptr<WaitNode>& node,
            int64_t timeoutNanos, std::function<void()> removeNode,
            std::function<std::unique_lock<std::mutex>()> lockPrimitive) {
  if (timeoutNanos <= 0) {
    removeNode();
    return false;
  }
  TimerHandle timer;
  const bool forever = timeoutNanos == kForever;
  const bool virtualDeadline = !forever && gVirtual.load();
  if (virtualDeadline) {
    std::weak_ptr<WaitNode> weakNode = node;
    timer = scheduleTimer(
        TimeBase::Monotonic, deadlineAfter(Clock::monotonicNanos(), timeoutNanos),
        [weakNode, removeNode, lockPrimitive] {
          auto n = weakNode.lock();
          if (!n) return;
          auto primitiveLock = lockPrimitive();
          if (n->woken) return;
          removeNode();
          n->timedOut = true;
          wake(*n);
        },
        /*fireWhenDiscarded=*/true);
  }
  // The unit is given up only now that the deadline is on the timer list: whoever sees
  // the process idle also sees the timer that will end this wait.
  node->counted = tCounted;
  if (node->counted) countDown();
  willBlock();

  // The test thread holds the gate open while it waits, and leaves only once the
  // environment is idle again.
  const bool driving = gVirtual.load() && isDrivingThread();
  if (driving) {
    openGate();
    driveUntilWoken(lock, *node);
    didUnblock();
    lock.unlock();
    if (timer) cancelTimer(timer);
    closeGate();
    lock.lock();
    return !node->timedOut;
  }
  if (virtualDeadline) {
    node->cv.wait(lock, [&] { return node->woken; });
  } else if (!forever) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNanos);
    while (!node->woken) {
      if (node->cv.wait_until(lock, deadline) == std::cv_status::timeout && !node->woken) {
        removeNode();
        node->timedOut = true;
        wake(*node);  // hands the unit back to this very thread
      }
    }
  } else {
    node->cv.wait(lock, [&] { return node->woken; });
  }
  didUnblock();
  // Woken while the test body runs (by the test body, or an outside thread): the unit
  // goes on at the next runUntilIdle, not beside the test.
  const bool gated = node->counted && gVirtual.load();
  if (timer || gated) {
    lock.unlock();
    if (timer) cancelTimer(timer);
    if (gated) passGate();
    lock.lock();
  }
  return !node->timedOut;
}

// ---- Timers --------------------------------------------------------------------------

TimerHandle scheduleTimer(TimeBase base, int64_t deadline, std::function<void()> fire,
                          bool fireWhenDiscarded) {
  return timers().schedule(base, deadline, std::move(fire), fireWhenDiscarded);
}

bool cancelTimer(const TimerHandle& handle) { return timers().cancel(handle); }

// ---- Scheduling ----------------------------------------------------------------------

void scheduleQueue(const DispatchQueueRef& queue) {
  auto& impl = DispatchQueue::Impl::of(*queue);
  if (impl.target) {
    enqueue(*impl.target, DispatchQueue::Impl::Item{Block{}, queue});
  } else if (impl.isMain) {
    auto& q = quiescence();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.mainReady = true;
    q.cv.notify_all();
  } else {
    countUp();
    pool().push(PoolEntry{queue, Block{}});
  }
}

void enqueue(DispatchQueue& queue, DispatchQueue::Impl::Item item) {
  auto& impl = DispatchQueue::Impl::of(queue);
  if (impl.concurrent) {
    countUp();
    pool().push(PoolEntry{impl.self.lock(), std::move(item.block)});
    return;
  }
  bool schedule = false;
  {
    lockBriefly(impl.mutex);
    std::lock_guard<std::mutex> lock(impl.mutex, std::adopt_lock);
    impl.items.push_back(std::move(item));
    if (impl.state == DispatchQueue::Impl::State::Idle && impl.suspendCount == 0) {
      impl.state = DispatchQueue::Impl::State::Scheduled;
      schedule = true;
    }
  }
  if (schedule) scheduleQueue(impl.self.lock());
}

namespace {

struct StackScope {
  explicit StackScope(DispatchQueue::Impl* impl) { tStack.push_back(impl); }
  ~StackScope() { tStack.pop_back(); }
};

}  // namespace

void drainSerial(const DispatchQueueRef& queue, int maxItems) {
  auto& impl = DispatchQueue::Impl::of(*queue);
  using State = DispatchQueue::Impl::State;
  // Blocks are taken a batch at a time to keep the queue's lock off the hot path; a
  // suspension (say, by one of the blocks) still holds back every block not yet begun.
  std::vector<DispatchQueue::Impl::Item> batch;
  int left = maxItems;
  while (maxItems <= 0 || left > 0) {
    {
      lockBriefly(impl.mutex);
      std::lock_guard<std::mutex> lock(impl.mutex, std::adopt_lock);
      if (impl.suspendCount > 0 || impl.items.empty()) break;
      size_t take = impl.items.size();
      if (maxItems > 0 && take > static_cast<size_t>(left)) take = static_cast<size_t>(left);
      for (size_t i = 0; i < take; ++i) {
        batch.push_back(std::move(impl.items.front()));
        impl.items.pop_front();
      }
      impl.state = State::Running;
    }
    size_t done = 0;
    {
      StackScope scope(&impl);
      for (; done < batch.size(); ++done) {
        if (done > 0 && impl.suspendCount.load(std::memory_order_acquire) > 0) break;
        auto& item = batch[done];
        if (item.child) {
          drainSerial(item.child, maxItems);
        } else if (item.block) {
          if (tSlot) pool().blockStarts();
          item.block();
          WorkerPool::blockEnds();
        }
        item = DispatchQueue::Impl::Item{};  // released before the next block starts
      }
    }
    if (maxItems > 0) left -= static_cast<int>(done);
    if (done < batch.size()) {
      std::lock_guard<std::mutex> lock(impl.mutex);
      for (size_t i = batch.size(); i > done; --i) impl.items.push_front(std::move(batch[i - 1]));
    }
    batch.clear();
  }
  bool reschedule = false;
  {
    lockBriefly(impl.mutex);
    std::lock_guard<std::mutex> lock(impl.mutex, std::adopt_lock);
    if (!impl.items.empty() && impl.suspendCount == 0) {
      impl.state = State::Scheduled;
      reschedule = true;
    } else {
      impl.state = State::Idle;
    }
  }
  if (reschedule) scheduleQueue(queue);
}

namespace {

// Ends a claim of syncInline: what was posted meanwhile is scheduled as it would be at
// the end of a drain.
void releaseClaim(DispatchQueue::Impl& impl) {
  bool reschedule = false;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (!impl.items.empty() && impl.suspendCount == 0) {
      impl.state = DispatchQueue::Impl::State::Scheduled;
      reschedule = true;
    } else {
      impl.state = DispatchQueue::Impl::State::Idle;
    }
  }
  if (reschedule) scheduleQueue(impl.self.lock());
}

}  // namespace

// A sync onto an idle queue would otherwise cost two thread hand-offs, and a pool worker
// started in place of the blocked caller. Under virtual time only a block (whose unit
// of work covers it) takes this way: the test thread's waits must open the gate.
bool syncInline(DispatchQueue& queue, Block& block) {
  if (gVirtual.load(std::memory_order_acquire) && !tCounted) return false;
  using State = DispatchQueue::Impl::State;
  // Claimed from the queue to the root of its chain, each only while it is free; the
  // first that is not gives every claim back. No claim is waited for, so two syncs
  // racing for overlapping chains cannot hold each other up.
  constexpr size_t kMaxChain = 8;
  DispatchQueue::Impl* claimed[kMaxChain];
  size_t count = 0;
  bool free = true;
  for (DispatchQueue::Impl* impl = &DispatchQueue::Impl::of(queue); impl;
       impl = impl->target ? &DispatchQueue::Impl::of(*impl->target) : nullptr) {
    if (count == kMaxChain || impl->concurrent || impl->isMain) {
      free = false;
      break;
    }
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->state != State::Idle || impl->suspendCount > 0 || !impl->items.empty()) {
      free = false;
      break;
    }
    impl->state = State::Running;
    claimed[count++] = impl;
  }
  if (!free) {
    for (size_t i = 0; i < count; ++i) releaseClaim(*claimed[i]);
    return false;
  }
  // A thread outside the pool counts as a unit of work while it runs the block.
  const bool wasCounted = tCounted;
  if (!wasCounted) {
    countUp();
    tCounted = true;
  }
  {
    struct ChainScope {
      DispatchQueue::Impl** chain;
      size_t count;
      ChainScope(DispatchQueue::Impl** c, size_t n) : chain(c), count(n) {
        for (size_t i = n; i > 0; --i) tStack.push_back(chain[i - 1]);
      }
      ~ChainScope() { tStack.resize(tStack.size() - count); }
    } scope(claimed, count);
    // As on a worker, an exception out of the block ends the process rather than leave
    // the chain claimed.
    [&]() noexcept { block(); }();
  }
  for (size_t i = 0; i < count; ++i) releaseClaim(*claimed[i]);
  if (!wasCounted) {
    tCounted = false;
    countDown();
  }
  return true;
}

void runConcurrent(const DispatchQueueRef& queue, Block& block) {
  StackScope scope(&DispatchQueue::Impl::of(*queue));
  block();
}

// ---- Main run loop -------------------------------------------------------------------

}  // namespace platform::dispatch_internal

namespace platform {

using namespace dispatch_internal;

void runMain() {
  auto& q = quiescence();
  DispatchQueueRef mainQueue = DispatchQueue::main();
  // Serving the main queue from the test thread is one of its waits as well.
  const bool driving = gVirtual.load() && isDrivingThread();
  if (driving) openGate();
  std::unique_lock<std::mutex> lock(q.mutex);
  while (!q.stopRequested) {
    if (q.mainReady) {
      q.mainReady = false;
      lock.unlock();
      drainSerial(mainQueue, 0);
      lock.lock();
      continue;
    }
    q.cv.wait(lock);
  }
  q.stopRequested = false;
  lock.unlock();
  if (driving) closeGate();
}

void stopMain() {
  auto& q = quiescence();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.stopRequested = true;
  q.cv.notify_all();
}

}  // namespace platform

namespace platform::dispatch_internal {

// ---- Virtual time --------------------------------------------------------------------

namespace {
std::mutex gEnvMutex;
bool gEnvActive = false;

// Fires virtual timers already due at the current time; returns whether one fired.
bool fireOneDue() {
  int64_t offset = 0;
  TimerHandle entry = timers().takeNextVirtual(Clock::monotonicNanos(), Clock::bootNanos(),
                                               /*includeMonotonic=*/true, offset);
  if (!entry) return false;
  auto fire = std::move(entry->fire);
  entry->fire = nullptr;
  if (fire) fire();
  return true;
}

// Waits until every queue is quiet, running the main queue on this thread meanwhile.
void drainToQuiescence() {
  auto& q = quiescence();
  DispatchQueueRef mainQueue = DispatchQueue::main();
  std::unique_lock<std::mutex> lock(q.mutex);
  for (;;) {
    if (q.mainReady) {
      q.mainReady = false;
      lock.unlock();
      drainSerial(mainQueue, 0);
      lock.lock();
      continue;
    }
    if (gOutstanding.load() == 0) return;
    q.cv.wait(lock);
  }
}

void drainAndFireDue() {
  for (;;) {
    drainToQuiescence();
    if (!fireOneDue()) return;
  }
}

bool advanceToNextTimer() {
  int64_t offset = 0;
  TimerHandle entry = timers().takeNextVirtual(std::numeric_limits<int64_t>::max(),
                                               std::numeric_limits<int64_t>::max(),
                                               /*includeMonotonic=*/true, offset);
  if (!entry) return false;
  time_internal::advanceVirtualTime(offset, offset);
  auto fire = std::move(entry->fire);
  entry->fire = nullptr;
  if (fire) fire();
  return true;
}
}  // namespace

void enterVirtualTime() {
  std::lock_guard<std::mutex> lock(gEnvMutex);
  if (gEnvActive) fatal("TaskEnvironment: only one may exist at a time");
  gEnvActive = true;
  gDrivingThread.store(std::this_thread::get_id());
  time_internal::enterVirtualTime(time_internal::realMonotonicNanos(),
                                  time_internal::realBootNanos(), time_internal::realWallNow());
  gate().depth = 0;
  setGateOpen(false);
  gVirtual.store(true);
}

void leaveVirtualTime() {
  std::lock_guard<std::mutex> lock(gEnvMutex);
  if (!gEnvActive) return;
  gVirtual.store(false);
  gate().depth = 0;
  setGateOpen(true);
  gDrivingThread.store(std::thread::id{});
  time_internal::leaveVirtualTime();
  for (auto& fire : timers().discardVirtual()) {
    if (fire) fire();
  }
  gEnvActive = false;
}

bool virtualTimeActive() { return gVirtual.load(); }

void setStallLimitMillis(int64_t millis) { gStallLimitMillis.store(millis < 0 ? 0 : millis); }

void runUntilIdle() {
  openGate();
  drainAndFireDue();
  closeGate();
}

void advanceTime(int64_t nanos, bool sleeping) {
  if (nanos < 0) nanos = 0;
  const int64_t monoTarget = deadlineAfter(Clock::monotonicNanos(), sleeping ? 0 : nanos);
  const int64_t bootTarget = deadlineAfter(Clock::bootNanos(), nanos);
  openGate();
  runUntilIdle();
  for (;;) {
    int64_t offset = 0;
    TimerHandle entry = timers().takeNextVirtual(monoTarget, bootTarget, !sleeping, offset);
    if (!entry) break;
    time_internal::advanceVirtualTime(sleeping ? 0 : offset, offset);
    auto fire = std::move(entry->fire);
    entry->fire = nullptr;
    if (fire) fire();
    runUntilIdle();
  }
  const int64_t bootRest = bootTarget - Clock::bootNanos();
  const int64_t monoRest = sleeping ? 0 : monoTarget - Clock::monotonicNanos();
  time_internal::advanceVirtualTime(monoRest, bootRest);
  closeGate();
}

}  // namespace platform::dispatch_internal
