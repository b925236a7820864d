#pragma once

// The daemon's files that the registry framework does not keep itself: the active
// state-machine file of each pairing, and the one-time import of the earlier
// single-device layout into the registry history.

#include <memory>
#include <optional>

#include "daemon/foundation/VKDataFile.h"
#include "daemon/foundation/VKFoundationFacilities.h"
#include "daemon/foundation/VKStateMachineServices.h"
#include "framework/veskregistry/VKDeviceCollection.h"
#include "framework/veskregistry/VKSecureDevicePropertyStore.h"
#include "platform/runtime/uuid.h"

class VKDataFileHelpers {
 public:
  // No pairing ID names the active slot's file.
  // Unflushed, the file is whole for every reader and survives the process's death, but
  // not a power cut until flushStateMachine makes it durable.
  static bool archiveStateMachine_withStateMachine(const std::optional<platform::UUID>& pairingID,
                                                   const std::shared_ptr<const VKStateMachineInterface>& stateMachine,
                                                   bool flush = true);
  // Starts the flush on a worker, so that flushStateMachine, when nothing was saved since,
  // only finishes it rather than flushing a second time.
  static void beginFlushStateMachine(const std::optional<platform::UUID>& pairingID);
  static bool flushStateMachine(const std::optional<platform::UUID>& pairingID);
  static std::shared_ptr<VKStateMachineInterface> unarchiveStateMachine(const std::optional<platform::UUID>& pairingID);
  static void deleteStateMachine(const std::optional<platform::UUID>& pairingID);

  // True on success or when there was nothing to do. Run before the registry opens; the
  // loader gives the recovery manager the imported device's steps move to, and the file's
  // property monitor is made with the facilities.
  static bool migrateFromPreQuickSwitch(const VKRecoveryManagerInterface::Loader& loader,
                                        const VKFoundationFacilities& facilities);
  static bool migrateFromPreQuickSwitchSecure_withSecureProperties(VKDeviceCollectionHistory& history,
                                                                   VKSecureDevicePropertyStore& secureProperties);
  static bool isWaitingForSecureMigration();

  static void importPreQuickSwitchDeviceProperties_intoHistory_andSecureProperties_withPairingID(
      const VKDevice& device, VKDeviceCollectionHistory& history, VKSecureDevicePropertyStore* secureProperties,
      const platform::UUID& pairingID);
  // False only when no recovery file path was obtained.
  static bool migrateRecoveryManager_withPairingID_withBTID(const std::shared_ptr<VKRecoveryManagerInterface>& manager,
                                                            const platform::UUID& pairingID,
                                                            const std::optional<platform::UUID>& bluetoothID);
};
