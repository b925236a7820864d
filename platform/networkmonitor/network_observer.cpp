#include "platform/networkmonitor/network_observer.h"

#include <mutex>

namespace platform::networkmonitor {

namespace {
std::mutex& slotMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<NetworkObserver>& observerSlot() {
  static auto* s = new std::shared_ptr<NetworkObserver>();
  return *s;
}
}  // namespace

std::shared_ptr<NetworkObserver> NetworkObserver::shared() {
  std::lock_guard lock(slotMutex());
  return observerSlot();
}

std::shared_ptr<NetworkObserver> NetworkObserver::install(std::shared_ptr<NetworkObserver> observer) {
  std::lock_guard lock(slotMutex());
  auto previous = std::move(observerSlot());
  observerSlot() = std::move(observer);
  return previous;
}

}  // namespace platform::networkmonitor
