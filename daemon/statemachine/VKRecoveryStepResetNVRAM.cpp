/*
 * Fetches an eco-mode client, keeps a reference for invalidate to drop, and has it erase its
 * settings asynchronously; the completion then tells the operation that the step is finished.
 */
#include "daemon/statemachine/VKRecoveryStepResetNVRAM.h"

#include "framework/veskregistry/VKLogging.h"

double VKRecoveryStepResetNVRAM::start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
  auto client = platform::ecomode::EcoModeClient::create();
  {
    std::lock_guard<std::mutex> lock(_clientMutex);
    _client = client;
  }
  // Without a client no erase is requested, and stepFinished is not called from here.
  if (!client) return 0;
  auto self = shared_from_this();
  client->eraseSettings(platform::DispatchQueue::global(0x19), [operation, self] {
    vk_daemon_log()->logDefault("VKRecovery: NVRAM reset finished");
    operation->stepFinished(self);
  });
  return kTimeoutSeconds;
}

void VKRecoveryStepResetNVRAM::invalidate() {
  std::lock_guard<std::mutex> lock(_clientMutex);
  _client.reset();
}
