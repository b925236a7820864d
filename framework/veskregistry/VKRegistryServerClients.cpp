// The registry readers' requests. Placeholder answers until the registry's client side
// lands: every request answers at once with nothing.

#include "framework/veskregistry/VKRegistryServer.h"

void VKRegistryServer::qlnGetDeviceCollectionWithBlock(
    std::function<void(const Collection&, const Store&, uint64_t)> reply) {
  if (reply) reply(collection(), nullptr, 0);
}

void VKRegistryServer::qlnGetDiffSinceTokenValue_getSecureProperties_withBlock(
    uint64_t, bool,
    std::function<void(const std::optional<VKDeviceCollectionDiff>&, const SecureValues&, bool, uint64_t)> reply) {
  if (reply) reply(std::nullopt, {}, true, 0);
}

void VKRegistryServer::qlnRetrieveSecureProperties_block(const std::set<VKSecureDevicePropertyID>&,
                                                         std::function<void(const SecureValues&)> reply) {
  if (reply) reply({});
}

void VKRegistryServer::qlnGetChangeHistoryWithBlock(std::function<void(const History&)> reply) {
  if (reply) reply(nullptr);
}

void VKRegistryServer::qlnSwitchIndex(std::function<void(uint32_t)> reply) {
  if (reply) reply(0);
}

void VKRegistryServer::qlnDeviceIDAtSwitchIndex_withBlock(
    uint32_t, std::function<void(const std::optional<platform::UUID>&, const std::optional<platform::Date>&)> reply) {
  if (reply) reply(std::nullopt, std::nullopt);
}

void VKRegistryServer::qlnClientInfo(std::function<void(const std::vector<VKClientInfo>&)> reply) {
  if (reply) reply({});
}

void VKRegistryServer::qlnApplyDiff_withSecureProperties_block(const VKDeviceCollectionDiff&, const SecureValues&,
                                                               std::function<void(const platform::ErrorRef&)> reply) {
  if (reply) reply(nullptr);
}

void VKRegistryServer::qlnSetMigrationConsented_forDeviceID_withBlock(bool, const platform::UUID&,
                                                                      std::function<void()> reply) {
  if (reply) reply();
}

void VKRegistryServer::setClientInfoSource(std::function<std::vector<VKClientInfo>()> source) {
  std::lock_guard lock(mutex_);
  clientInfoSource_ = std::move(source);
}
