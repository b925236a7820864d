/*
 * Keeps the process-wide network observer and controller factory in two slots guarded by one
 * mutex. Each install swaps a slot's content and returns what was there, so a caller can put it
 * back later; an empty slot reads as nullptr.
 */
#include "platform/storenetwork/storenetwork.h"

#include <mutex>

namespace platform::storenetwork {

namespace {
std::mutex& slotMutex() {
  // Allocated once and never deleted, so the slots stay usable while other static objects are
  // being destroyed at exit.
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<NetworkObserver>& observerSlot() {
  static auto* s = new std::shared_ptr<NetworkObserver>();
  return *s;
}
RadioAvailabilityController::Factory& factorySlot() {
  static auto* f = new RadioAvailabilityController::Factory();
  return *f;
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

std::shared_ptr<RadioAvailabilityController> RadioAvailabilityController::create() {
  // The factory is copied under the lock but called after its release, so it may itself use these
  // slots without deadlocking.
  Factory factory;
  {
    std::lock_guard lock(slotMutex());
    factory = factorySlot();
  }
  return factory ? factory() : nullptr;
}

RadioAvailabilityController::Factory RadioAvailabilityController::install(Factory factory) {
  std::lock_guard lock(slotMutex());
  auto previous = std::move(factorySlot());
  factorySlot() = std::move(factory);
  return previous;
}

}  // namespace platform::storenetwork
