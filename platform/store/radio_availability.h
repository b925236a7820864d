#pragma once

// The store's radio availability controller. It is bound at first use; create() gives
// nullptr when the service is not there, which callers treat as "not available".

#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"

namespace platform::store {

class RadioAvailabilityController {
 public:
  virtual ~RadioAvailabilityController() = default;
  virtual bool hasLoadedRadioAvailability() = 0;
  virtual bool isRadioAvailable() = 0;
  // The answer comes on the queue given, never inside the call.
  virtual void fetchRadioAvailability(DispatchQueueRef queue,
                                      std::function<void(bool available, const ErrorRef& error)> completion) = 0;
  // A new controller; nullptr when the service is not there.
  static std::shared_ptr<RadioAvailabilityController> create();
  using Factory = std::function<std::shared_ptr<RadioAvailabilityController>()>;
  static Factory install(Factory factory);
  static platform::Slot<Factory>& slot();
};

}  // namespace platform::store
