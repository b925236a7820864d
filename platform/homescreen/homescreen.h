#pragma once

#include <functional>
#include <memory>
#include "platform/runtime/slot.h"

// The home screen's system-app services: while the watch moves to another phone, a
// dedicated migration app is shown instead of the normal home screen.
namespace platform::homescreen {

// Posted (platform/notify) whenever the user interface locks or unlocks; the name's state
// is 0 while the user interface is unlocked.
inline constexpr const char* kUILockStateNotification = "com.orvix.tilebase.lockstate";

// A handle on the migration system app.
class MigrationApp {
 public:
  virtual ~MigrationApp() = default;
  // Shows the app; returns once it is shown.
  virtual void activate() = 0;
  // Asks the app to go away. The completion runs once it has, on a thread of the
  // service's own, never inside this call. An empty completion is allowed.
  virtual void terminate(std::function<void()> completion) = 0;
};

class HomeScreenServices : public SlotAccessors<HomeScreenServices> {
 public:
  virtual ~HomeScreenServices() = default;

  // The services in force: the installed simulation, else the default backend (a host
  // without a home screen: activation returns at once, termination completes on a
  // private queue).
  // Installs a backend in place of the default; returns the one it replaces.
  static platform::Slot<HomeScreenServices>& slot();

  virtual std::shared_ptr<MigrationApp> newMigrationApp() = 0;
};

}  // namespace platform::homescreen
