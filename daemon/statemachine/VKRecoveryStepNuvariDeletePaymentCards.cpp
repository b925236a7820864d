/*
 * Only logs that card deletion is not available here and returns 0, without calling the operation.
 */
#include "daemon/statemachine/VKRecoveryStepNuvariDeletePaymentCards.h"

#include "framework/veskregistry/VKLogging.h"

double VKRecoveryStepNuvariDeletePaymentCards::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) {
  vk_daemon_log()->logDefault("VKRecovery: Nuvari card deletion not implemented on wobbet or simulator");
  return 0;
}
