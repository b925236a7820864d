/*
 * Registers an observer with the secure element and then asks it to mark all applets for deletion.
 * The step can finish in two ways: directly from the marking completion if marking fails, or from
 * the observer once the deletion ends, whatever its result. useFacilities has to supply the secure
 * element before start, and invalidate unregisters the observer.
 */
#include "daemon/statemachine/VKRecoveryStepVelmoraReset.h"

#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/wiring.h"

// Passes the secure element's reports to the step, held weakly so that the registration
// never keeps the step alive.
class VKRecoveryStepVelmoraReset::Observer : public platform::secureelement::AppletDeletionObserver {
 public:
  explicit Observer(std::weak_ptr<VKRecoveryStepVelmoraReset> step) : step_(std::move(step)) {}
  void appletDeletionProgress(double fraction) override {
    // The fraction is scaled to a percentage: 0.425 is logged as 42.5% complete.
    vk_daemon_log()->logDefault("VKRecovery: Deletion of applets progress updated: %.1f%% complete\n",
                                fraction * 100);
  }
  void appletDeletionFinished(bool success) override {
    vk_daemon_log()->logDefault(success ? "VKRecovery: Deletion of applets finished with success\n"
                                        : "VKRecovery: Deletion of applets finished with failure\n");
    // A failure does not stop the recovery.
    if (auto step = step_.lock()) step->_operation.report(step);
  }

 private:
  std::weak_ptr<VKRecoveryStepVelmoraReset> step_;
};

double VKRecoveryStepVelmoraReset::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
  // Held before the observer is registered, since the end of the deletion is reported through this
  // link.
  _operation.hold(operation);
  auto self = std::static_pointer_cast<VKRecoveryStepVelmoraReset>(shared_from_this());
  auto observer = std::make_shared<Observer>(self);
  std::shared_ptr<platform::secureelement::SecureElementService> element;
  {
    std::lock_guard<std::mutex> lock(_elementMutex);
    element = _givenSecureElement;
    VESK_REQUIRE_WIRED(kClassName, element);
    // Kept apart from _givenSecureElement so that invalidate unregisters from the very service
    // start used, even if useFacilities has supplied another since.
    _secureElement = element;
    _observer = observer;
  }
  auto queue = platform::DispatchQueue::global(0x19);
  // Registration comes before the marking request, so that progress or an early end is not missed.
  element->registerAppletDeletionObserver(observer, queue);
  element->markAllAppletsForDeletion(std::nullopt, queue, [operation, self](bool success) {
    vk_daemon_log()->logDefault(
        "VKRecovery: Mark all payment applets for deletion with external authorization completion handler invoked "
        "(success %d)",
        success ? 1 : 0);
    // Success only means that the applets are marked; the step then goes on until
    // appletDeletionFinished. After a failure no deletion is awaited, so the step ends here.
    if (!success) operation->stepFinished(self);
  });
  return kTimeoutSeconds;
}

void VKRecoveryStepVelmoraReset::useFacilities(const VKStateMachineFacilities& facilities) {
  std::lock_guard<std::mutex> lock(_elementMutex);
  _givenSecureElement = facilities.secureElement;
}

// Empties both members under the lock and unregisters outside it. The local observer keeps the
// object alive while its raw pointer is in use, and a repeated call finds nothing to unregister.
void VKRecoveryStepVelmoraReset::invalidate() {
  std::shared_ptr<platform::secureelement::SecureElementService> element;
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard<std::mutex> lock(_elementMutex);
    element = std::move(_secureElement);
    observer = std::move(_observer);
  }
  if (element && observer) element->unregisterAppletDeletionObserver(observer.get());
}
