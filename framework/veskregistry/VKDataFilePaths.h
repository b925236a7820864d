#pragma once

#include <optional>
#include <string>

#include "platform/runtime/uuid.h"

// Where the registry and the daemon keep their files: all in the registry state
// directory (platform::paths::stateDirectory()). A pairing ID enters a path only in its
// canonical UUID form. Layout: docs/registry-store.md.
class VKDataFilePaths {
 public:
  static std::string pathToVeskRegistryStateDirectory();
  // The registry's own files.
  static std::string pathToVeskRegistryHistoryFile();
  static std::string pathToVeskRegistrySecurePropertiesFile();
  // Per pairing ID; no pairing ID names the active slot's file.
  static std::string pathToVeskRegistryHistoryActiveStateMachineFile(
      const std::optional<platform::UUID>& pairingID);
  static std::string pathToVeskRegistryHistoryRecoveryManagerFile(
      const std::optional<platform::UUID>& pairingID);
  static std::string pathToVeskRegistryClassAFile();
  static std::string pathToVeskRegistryMigrationRoutingSlip();
  static std::string pathToVeskRegistryUDIDFile();
  static std::string pathToTermsEventLog();
  // Files of the single-device layout of earlier releases, read only to import them.
  static std::string _pathToDevicePropertiesFile();
  static std::string _pathToSecureDevicePropertiesFile();
  static std::string _pathToRecoveryStateFile();
};
