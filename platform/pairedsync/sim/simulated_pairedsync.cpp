/*
 * Keeps one session state and a list of weakly held delegates behind a mutex, and reports each new
 * state to them through a private queue. The public class forwards its calls to one Backend. A
 * state change stores the value and copies the delegate list in one locked step, then queues the
 * callbacks with the lock free, so a reader can see the new state before a delegate hears of it.
 */
#include "platform/pairedsync/sim/simulated_pairedsync.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform::pairedsync::sim {

class SimulatedPairedSync::Backend : public SessionStateObserver {
 public:
  Backend(SessionState initial)
      : state_(std::move(initial)),
        delivery_(DispatchQueue::create("platform.pairedsync.sim.delivery")) {}

  SessionState currentState() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }

  void addObserver(std::weak_ptr<SessionStateObserverDelegate> delegate) override {
    // An expired delegate is ignored. Holding the strong pointer also gives the duplicate check
    // below a live object to compare with.
    auto strong = delegate.lock();
    if (!strong) return;
    std::lock_guard lock(mutex_);
    prune();
    // Adding the same delegate twice leaves one entry, so it gets one callback for each change.
    for (const auto& d : delegates_) {
      if (d.lock() == strong) return;
    }
    delegates_.push_back(std::move(delegate));
  }

  void removeObserver(const SessionStateObserverDelegate* delegate) override {
    std::lock_guard lock(mutex_);
    delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                    [&](const auto& d) {
                                      auto s = d.lock();
                                      return !s || s.get() == delegate;
                                    }),
                     delegates_.end());
  }

  void setState(SessionState state) {
    std::vector<std::weak_ptr<SessionStateObserverDelegate>> delegates;
    {
      std::lock_guard lock(mutex_);
      state_ = state;
      prune();
      // A delegate added after this copy does not hear of this change.
      delegates = delegates_;
    }
    for (auto& weak : delegates) {
      // The block holds the delegate weakly and the state by value, so a waiting callback neither
      // extends the delegate's life nor picks up a later state.
      delivery_->async([weak, state] {
        if (auto d = weak.lock()) d->syncClientStateDidChange(state);
      });
    }
  }

  size_t observerCount() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Expired entries can stay in the list until the next add, remove or state change, so they are
    // skipped here.
    for (const auto& d : delegates_) n += d.expired() ? 0 : 1;
    return n;
  }

 private:
  // The caller must hold mutex_.
  void prune() {
    delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                    [](const auto& d) { return d.expired(); }),
                     delegates_.end());
  }

  mutable std::mutex mutex_;
  SessionState state_;
  std::vector<std::weak_ptr<SessionStateObserverDelegate>> delegates_;
  DispatchQueueRef delivery_;
};

SimulatedPairedSync::SimulatedPairedSync(SessionState initial)
    : backend_(std::make_shared<Backend>(std::move(initial))) {}

void SimulatedPairedSync::setState(SessionState state) { backend_->setState(std::move(state)); }
SessionState SimulatedPairedSync::state() const { return backend_->currentState(); }
size_t SimulatedPairedSync::observerCount() const { return backend_->observerCount(); }

}  // namespace platform::pairedsync::sim
