#pragma once

// The watch's application manager: the request that removes the user data of the watch's
// applications (used when the watch moves to another phone).

#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"

namespace platform::watchapps {

class WatchApplicationManager : public SlotAccessors<WatchApplicationManager> {
 public:
  using Completion = std::function<void(const ErrorRef&)>;

  virtual ~WatchApplicationManager() = default;

  // The manager's shared connection: the installed simulation, else the default backend
  // (a host without watch applications: every removal succeeds with nothing to remove).
  static platform::Slot<WatchApplicationManager>& slot();

  // Removes every application's user data. The completion runs later on a queue of the
  // manager's own, with the error or none.
  virtual void removeAllApplicationUserDataWithCompletion(Completion completion) = 0;
};

}  // namespace platform::watchapps
