/*
 * Holds the shared data collector in one function-local static slot that reading and installing
 * both go through, so they see the same collector.
 */
#include "daemon/foundation/VKStateMachineServices.h"

#include <utility>

platform::Slot<VKDataCollectorInterface>& VKDataCollectorInterface::slot() {
  static platform::Slot<VKDataCollectorInterface> slot("VKDataCollectorInterface", nullptr);
  return slot;
}

std::shared_ptr<VKDataCollectorInterface> VKDataCollectorInterface::sharedInstance() { return slot().get(); }

std::shared_ptr<VKDataCollectorInterface> VKDataCollectorInterface::install(std::shared_ptr<VKDataCollectorInterface> c) {
  return slot().install(std::move(c));
}
