#pragma once

// Whether an application runs and whether it is in front, by bundle identifier.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/slot.h"

namespace platform::applicationstate {

struct ApplicationInfo {
  bool frontmost = false;
  bool operator==(const ApplicationInfo&) const = default;
};

class ApplicationStateService : public SlotAccessors<ApplicationStateService> {
 public:
  using Completion = std::function<void(const std::optional<ApplicationInfo>&)>;

  virtual ~ApplicationStateService() = default;

  // The service in force: the installed simulation, else the default backend (a host that
  // runs no watch applications: every answer is "not running").
  static platform::Slot<ApplicationStateService>& slot();

  // Answers asynchronously on the queue; nullopt when the application is not running.
  virtual void applicationInfoForBundleIdentifier(const std::string& bundleIdentifier, DispatchQueueRef queue,
                                                  Completion completion) = 0;
};

}  // namespace platform::applicationstate
