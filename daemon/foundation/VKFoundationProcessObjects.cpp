/*
 * Builds the foundation's shared objects in dependency order. The full set starts from the
 * assertion-only set, so the power assertion is made the same way in both, and the sync assertion
 * then receives that same instance. Making the set publishes nothing; that waits for install().
 */
#include "daemon/foundation/VKFoundationProcessObjects.h"

VKFoundationProcessObjects VKFoundationProcessObjects::makePowerAssertion(const VKFoundationFacilities& facilities) {
  VKFoundationProcessObjects objects;
  objects.powerAssertion = std::make_shared<VKPowerAssertion>(facilities.powerAssertions);
  return objects;
}

VKFoundationProcessObjects VKFoundationProcessObjects::make(const VKFoundationFacilities& facilities,
                                                            const std::shared_ptr<VKQueue>& daemonQueue) {
  auto objects = makePowerAssertion(facilities);
  objects.repeatingAlerts = VKRepeatingAlertEngine::createWithQueue(
      daemonQueue->queue(), {facilities.preferences, facilities.userNotifications});
  objects.syncPowerAssertion = VKSyncPowerAssertion::initWithQueue(daemonQueue, objects.powerAssertion,
                                                                  facilities.keyBag, facilities.pairedSync);
  objects.dovraSyncNotifier = VKDovraSyncNotifier::init(facilities.pairedSync, facilities.applicationState);
  return objects;
}

void VKFoundationProcessObjects::install() const {
  // A set without a power assertion leaves the slot as it was.
  if (powerAssertion) VKPowerAssertion::slot().install(powerAssertion);
}
