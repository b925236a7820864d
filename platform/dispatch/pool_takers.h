#pragma once

// Who takes an entry of the worker pool's ready list, and whether a worker that ran out
// of work looks for more before it sleeps. Pure: the caller passes the pool's counts,
// so the rules are tested without threads. Not for use outside platform/dispatch.

namespace platform::dispatch_internal {

// The pool as one look under its lock sees it.
struct PoolCounts {
  int ready = 0;         // entries waiting, the one just readied included
  int idle = 0;          // workers asleep until woken
  int pendingWakes = 0;  // of those, woken and not yet looking
  int spinning = 0;      // workers looking for work before they sleep
  int starting = 0;      // threads made that have not looked for work yet
  int total = 0;         // workers, blocked ones included
  int blocked = 0;       // workers blocked in one of our waits
  int width = 2;
};

enum class Taker {
  Coming,    // enough threads will look at the list anyway
  Wake,      // wake an idle worker
  Make,      // make a thread: the pool is below its width
  Watchdog,  // every thread is busy at the width: growth is the watchdog's to decide
};

class PoolTakerRule {
 public:
  // A thread that is spinning, woken or starting looks at the list before it sleeps, so
  // entries up to their number need nobody else. On a mostly serial run the entry is
  // often taken by its poster or a spinner first, and a thread started for it then
  // finds nothing: counting the starting ones saves making another behind each.
  static Taker forReady(const PoolCounts& c) {
    if (c.ready <= c.spinning + c.pendingWakes + c.starting) return Taker::Coming;
    if (c.idle - c.pendingWakes > 0) return Taker::Wake;
    if (c.total - c.blocked < c.width) return Taker::Make;
    return Taker::Watchdog;
  }

  // Spinning pays only while somebody is likely to post (another worker running a block,
  // or a thread outside the pool that posted while this worker was busy) and the other
  // workers leave the spinner a CPU; otherwise it only takes the CPU from the thread that
  // would post, as on one CPU always. An outside poster is not counted against the CPUs:
  // it posts in bursts and sleeps between them. `runningOthers`: workers running blocks
  // beside the one that ran dry; `cpus`: those the process may run on.
  static bool shouldSpin(int runningOthers, bool outsidePosting, int cpus) {
    return cpus > 1 && (runningOthers > 0 || outsidePosting) && runningOthers < cpus;
  }
};

}  // namespace platform::dispatch_internal
