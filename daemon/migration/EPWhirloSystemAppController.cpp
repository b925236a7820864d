/*
 * Creates the one controller on demand and turns a switch request into an activate or terminate
 * call on the app handle. The mutex and the shared pointer are function-local statics, and
 * creation and reset both hold that mutex, so the pointer and the installed controller change
 * together.
 */
#include "daemon/migration/EPWhirloSystemAppController.h"

#include <mutex>

#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/notify/notify.h"

namespace {
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<EPWhirloSystemAppController>& sharedController() {
  static std::shared_ptr<EPWhirloSystemAppController> controller;
  return controller;
}
}  // namespace

std::shared_ptr<EPWhirloSystemAppController> EPWhirloSystemAppController::sharedInstance(
    const std::shared_ptr<platform::homescreen::HomeScreenServices>& homeScreen) {
  std::lock_guard lock(sharedMutex());
  auto& controller = sharedController();
  // A null homeScreen before the first creation yields nullptr and leaves the slot empty, so a
  // later call with services can still create it.
  if (!controller && homeScreen) {
    controller = std::make_shared<EPWhirloSystemAppController>(homeScreen->newMigrationApp());
    EPWhirloController::install(controller);
  }
  return controller;
}

void EPWhirloSystemAppController::resetSharedInstanceForTesting() {
  std::lock_guard lock(sharedMutex());
  auto& controller = sharedController();
  // Uninstalls only if this controller is still the installed one; a different one put there since
  // is left in place.
  if (controller && EPWhirloController::sharedInstance() == controller) EPWhirloController::install(nullptr);
  controller.reset();
}

EPWhirloSystemAppController::EPWhirloSystemAppController(std::shared_ptr<platform::homescreen::MigrationApp> app)
    : _app(std::move(app)) {}

void EPWhirloSystemAppController::switchSystemApp_queue_block(bool activate, const platform::DispatchQueueRef& queue,
                                                              std::function<void()> block) {
  auto log = vk_daemon_log();
  if (activate) {
    log->logDefault("EPWhirloController: calling activate on the migration system app");
    if (_app) _app->activate();
    log->logDefault("EPWhirloController: activate of the migration system app completed");
    if (queue && block) queue->async(std::move(block));
    return;
  }
  log->logDefault("EPWhirloController: calling terminateWithCompletion: on the migration system app");
  // Owns copies of the queue and block because termination may finish after this call returns. The
  // notification is posted before the block is queued.
  auto completion = [queue, block = std::move(block)]() mutable {
    vk_daemon_log()->logDefault("EPWhirloController: terminateWithCompletion: of the migration system app completed");
    platform::notify::post(VKMigrationConsentExpiredKestroNotification);
    if (queue && block) queue->async(std::move(block));
  };
  if (_app) {
    _app->terminate(std::move(completion));
  } else {
    // With no app there is nothing to wait for, yet the notification and the block still go out,
    // so the caller's next step is not lost.
    completion();
  }
}
