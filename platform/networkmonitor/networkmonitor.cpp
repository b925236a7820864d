/*
 * Keeps one reachability flag and a list of weakly held observers behind a mutex, and reports
 * flips of the flag on the monitor's own queue. The setter changes the flag and copies the list
 * under the lock, then queues one block per observer with the lock released. A report carries no
 * value: observers read the flag when their block runs, so after two quick flips both reports may
 * see the later answer.
 */
#include "platform/networkmonitor/networkmonitor.h"

#include <algorithm>

namespace platform::networkmonitor {

EnvironmentMonitor& EnvironmentMonitor::shared() {
  // Never deleted, so the blocks that capture `this` cannot outlive the monitor.
  static EnvironmentMonitor* monitor = new EnvironmentMonitor();
  return *monitor;
}

EnvironmentMonitor::EnvironmentMonitor()
    : queue_(DispatchQueue::create("com.orvix.platform.networkmonitor")) {}

bool EnvironmentMonitor::isRemoteServerLikelyReachable() const {
  std::lock_guard lock(mutex_);
  return reachable_;
}

void EnvironmentMonitor::registerObserver(const std::shared_ptr<EnvironmentMonitorObserver>& observer) {
  if (!observer) return;
  std::lock_guard lock(mutex_);
  for (auto& w : observers_) {
    if (w.lock() == observer) return;
  }
  observers_.push_back(observer);
}

void EnvironmentMonitor::unregisterObserver(const EnvironmentMonitorObserver* observer) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [&](const std::weak_ptr<EnvironmentMonitorObserver>& w) {
    auto s = w.lock();
    // Expired entries go too; this is the one place where they are pruned.
    return !s || s.get() == observer;
  });
}

size_t EnvironmentMonitor::observerCount() const {
  std::lock_guard lock(mutex_);
  return std::count_if(observers_.begin(), observers_.end(),
                       [](const auto& w) { return !w.expired(); });
}

void EnvironmentMonitor::setRemoteServerLikelyReachable(bool reachable) {
  std::vector<std::weak_ptr<EnvironmentMonitorObserver>> observers;
  {
    std::lock_guard lock(mutex_);
    if (reachable_ == reachable) return;
    reachable_ = reachable;
    observers = observers_;
  }
  for (auto& w : observers) {
    queue_->async([this, w] {
      if (auto o = w.lock()) o->environmentMonitorDidChangeNetworkReachability(*this);
    });
  }
}

}  // namespace platform::networkmonitor
