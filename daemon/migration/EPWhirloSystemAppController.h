#pragma once

// The migration system app's controller: switches the dedicated app that the watch shows
// instead of its home screen while it moves to another phone. One per process, holding
// one handle on the app for the life of the process. Called from any queue: the
// controller keeps no state beyond its handle, and the shared one is made under a lock.

#include <functional>
#include <memory>
#include <string>

#include "daemon/foundation/VKMigrationServices.h"
#include "platform/dispatch/queue.h"
#include "platform/homescreen/homescreen.h"

class EPWhirloSystemAppController : public EPWhirloController {
 public:
  // The shared controller, made at the first call from any thread with its handle from
  // `homeScreen` and installed as EPWhirloController::sharedInstance() for the layers
  // below and the saga; the daemon's entry makes it, later calls answer that one.
  static std::shared_ptr<EPWhirloSystemAppController> sharedInstance(
      const std::shared_ptr<platform::homescreen::HomeScreenServices>& homeScreen);

  explicit EPWhirloSystemAppController(std::shared_ptr<platform::homescreen::MigrationApp> app);

  // YES shows the app and returns once it is shown; NO asks it to go and, once it has,
  // posts the consent-expired notification. Either way the block then goes to the queue
  // (when both are given), never running inside this call.
  void switchSystemApp_queue_block(bool activate, const platform::DispatchQueueRef& queue,
                                   std::function<void()> block) override;

  const std::shared_ptr<platform::homescreen::MigrationApp>& app() const { return _app; }
  std::string className() const { return "EPWhirloController"; }

  // Forgets the shared controller (and uninstalls it), so that a test can watch a
  // first creation.
  static void resetSharedInstanceForTesting();

 private:
  const std::shared_ptr<platform::homescreen::MigrationApp> _app;
};
