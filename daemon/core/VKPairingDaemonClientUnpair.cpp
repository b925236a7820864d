// A client's request to unpair a device (and possibly erase the watch): the main road from
// a client into the recovery manager, with its options and its direct erase.

#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKPairingProxy.h"
#include "framework/veskregistry/VKRegistryFunctions.h"

namespace {

using namespace vk_daemon_support;

constexpr const char* kManagerReason =
    "Received unpair request from client- loading recovery manager to configure it";
// The pairing error a request naming a device that is not there answers (as a switch does).
constexpr int64_t kUnknownDeviceUnpairError = 5;

std::shared_ptr<VKRecoveryStepObliterate> obliterateStepOf(const VKRecoveryManagerRef& manager) {
  if (!manager) return nullptr;
  return std::dynamic_pointer_cast<VKRecoveryStepObliterate>(
      manager->objectForKeyedSubscript(VKRecoveryStepObliterate::kClassName));
}

}  // namespace

std::optional<bool> VKPairingDaemon::unpairOptionFlag(const Options& options, const char* key) {
  auto it = options.find(platform::Value(key));
  if (it == options.end()) return std::nullopt;
  const platform::Value& value = it->second;
  if (value.isBool()) return value.asBool();
  if (value.isNumber()) return value.asDouble().value_or(0) != 0;
  return std::nullopt;
}

VKPairingDaemon::UnpairRequestFlags VKPairingDaemon::unpairRequestFlags(const std::optional<platform::UUID>& pairingID,
                                                                        const Options& options,
                                                                        const VKPairingProxyRef& client) {
  UnpairRequestFlags flags;
  // Without a pairing ID the request names the whole watch, so only an explicit ask erases it.
  flags.obliterate = unpairOptionFlag(options, VKUnpairOptionObliterate).value_or(pairingID.has_value());
  flags.store = unpairOptionFlag(options, VKUnpairOptionStore).value_or(false);
  const std::string appPath = client ? client->appPath() : std::string("?");
  auto entitled = [&](const char* option, const char* entitlement) {
    if (!unpairOptionFlag(options, option).value_or(false)) return false;
    if (client && client->hasEntitlement(entitlement)) return true;
    vk_daemon_log()->logError("qlnUnpairWithDeviceID: client %{public}@ is missing the %@ entitlement; %@ ignored",
                              appPath, entitlement, option);
    return false;
  };
  flags.brick = entitled(VKUnpairOptionBrick, kUnpairWithBrickEntitlement);
  flags.keepESim = entitled(kUnpairOptionKeepESim, kUnpairKeepESimEntitlement);
  return flags;
}

void VKPairingDaemon::unpairForClient(const VKPairingProxyRef& client, const std::optional<platform::UUID>& pairingID,
                                      const Options& options, ErrorReply reply) {
  forceEndDiscovery();
  const UnpairRequestFlags flags = unpairRequestFlags(pairingID, options, client);
  const std::string appPath = client ? client->appPath() : std::string();

  if (storeMode()) {
    vk_daemon_log()->logDefault("qlnUnpairWithDeviceID: Failsafe post-store obliteration");
    obliterateDevice_shouldBrick_shouldPreserveESim("VeskRegistry bailing from store", flags.brick, flags.keepESim);
    if (reply) reply(nullptr);
    return;
  }
  vk_daemon_log()->logDefault(
      "qlnUnpairWithDeviceID: deviceID=%{public}@ shouldObliterate=%@ shouldBrick=%@ shouldStore=%@ "
      "shouldPreserveESim=%@",
      pairingID ? pairingID->string() : std::string("(null)"), yesNo(flags.obliterate), yesNo(flags.brick),
      yesNo(flags.store), yesNo(flags.keepESim));

  std::weak_ptr<VKPairingDaemon> weak = self();
  if ((flags.obliterate || flags.brick) && !pairingID && !flags.store) {
    const std::string reason =
        "VeskRegistry failsafe obliteration API call from " + (appPath.empty() ? std::string("?") : appPath);
    sendRemoteUnpairingDidBeginNotificationWithBlock([weak, reason, flags, reply] {
      if (auto self = weak.lock())
        self->obliterateDevice_shouldBrick_shouldPreserveESim(reason, flags.brick, flags.keepESim);
      if (reply) reply(nullptr);
    });
    return;
  }

  grabRegistryWithReadBlockAsync([weak, pairingID, flags, appPath, reply](const Collection& collection,
                                                                         const Store&) {
    bool archived = false;
    bool known = true;
    if (pairingID) {
      auto device = collection->objectForKeyedSubscript(*pairingID);
      known = device != nullptr;
      if (device) archived = device->isArchived();
    }
    daemonQueue()->dispatchAsync([weak, pairingID, known, flags, appPath, archived, reply] {
      auto daemon = weak.lock();
      // A pairing ID the registry does not know has no slot to recover: its fresh manager
      // would list no erase step and the fail-safe would erase the whole watch for a typo.
      if (!known) {
        vk_daemon_log()->logError("qlnUnpairWithDeviceID: no device %{public}@ in the registry; nothing unpaired",
                                  pairingID->string());
        if (reply) reply(vkGetPairingError(kUnknownDeviceUnpairError));
        return;
      }
      auto manager = daemon ? daemon->_getRecoveryManagerForDeviceID_forReasons(pairingID, kManagerReason) : nullptr;
      VKAccountsManager::sharedInstance()->signOutAccountsWithKill_queue_completion(
          true, daemonQueue()->queue(), [weak, manager, flags, appPath, archived, reply](const platform::ErrorRef&) {
            auto self = weak.lock();
            if (self) {
              if (flags.store) self->modifyManagerForStoreUnpair(manager);
              if (archived) self->lightenUnpair(manager);
              self->configureManagerForClientUnpair(manager, flags, appPath);
              // Starting now recovers the active slot, so only a request for that slot may do it.
              if (self->statusCode() == VKPairedDeviceRegistryStatusCodePairing &&
                  manager == self->_activeRecoveryManager)
                self->startRecovery();
              self->onIdleSettleState();
            }
            if (reply) reply(nullptr);
          });
    });
  });
}

void VKPairingDaemon::configureManagerForClientUnpair(const VKRecoveryManagerRef& manager,
                                                      const UnpairRequestFlags& flags, const std::string& appPath) {
  auto markRequested = [this, &manager] {
    if (!manager) return;
    manager->setRecoveryRequested(true);
    manager->writeRecoveryDatabase();
    _nothingNeedsToBeUnpaired = false;
  };
  if (!flags.obliterate && !flags.brick) {
    markRequested();
    return;
  }
  if (flags.store) {
    sendRemoteUnpairingDidBeginNotificationWithBlock(nullptr);
    markRequested();
    return;
  }
  auto step = obliterateStepOf(manager);
  const bool fresh = !step;
  if (fresh) step = VKRecoveryStepObliterate::init(_facilities.stateMachine);
  step->obliterationMessageAdd("unpairAPI");
  if (!appPath.empty()) step->obliterationMessageAdd(appPath);
  step->setObliterationEnabled();
  if (flags.brick) step->setBrickEnabled();
  if (flags.keepESim) {
    step->obliterationMessageAdd("keepESim");
    step->setPreserveESimEnabled();
  } else {
    step->obliterationMessageAdd("nukeESim");
  }
  sendRemoteUnpairingDidBeginNotificationWithBlock(nullptr);
  if (fresh) {
    step->obliterationTrigger("NoRecoveryFailsafe");
    return;
  }
  // The token and flag changes live in the listed step; the file must hold them before a
  // restart can resume the run.
  markRequested();
}

void VKPairingDaemon::retriggerUnpairInfoDialog(EmptyReply reply) {
  // No last unpair reason is recorded on this side, so there is no dialog to show again.
  if (reply) reply();
}
