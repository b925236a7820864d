/*
 * Builds the path of each registry file by joining a fixed name to the state directory, which is
 * asked for anew on every call. Nothing here touches the disk, so a returned path may name a file
 * that does not exist. The names are part of the on-disk layout: after a change to one, files
 * saved under the old name are no longer found.
 */
#include "framework/veskregistry/VKDataFilePaths.h"

#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace {
std::string inStateDirectory(const std::string& name) {
  return platform::files::joinPath(platform::paths::stateDirectory(), name);
}
// The stem "StateMachine" gives StateMachine.archive without a pairing ID and
// StateMachine-<UUID>.archive with one. The two forms cannot collide, so the file without an ID
// stays apart from those of the paired devices.
std::string perPairingID(const char* stem, const std::optional<platform::UUID>& pairingID) {
  if (!pairingID) return inStateDirectory(std::string(stem) + ".archive");
  return inStateDirectory(std::string(stem) + "-" + pairingID->string() + ".archive");
}
}  // namespace

std::string VKDataFilePaths::pathToVeskRegistryStateDirectory() {
  return platform::paths::stateDirectory();
}
std::string VKDataFilePaths::pathToVeskRegistryHistoryFile() { return inStateDirectory("registry.json"); }
std::string VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile() {
  return inStateDirectory("secureProperties.json");
}
std::string VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(
    const std::optional<platform::UUID>& pairingID) {
  return perPairingID("StateMachine", pairingID);
}
std::string VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(
    const std::optional<platform::UUID>& pairingID) {
  return perPairingID("RecoveryManager", pairingID);
}
std::string VKDataFilePaths::pathToVeskRegistryClassAFile() { return inStateDirectory("ClassA"); }
std::string VKDataFilePaths::pathToVeskRegistryMigrationRoutingSlip() {
  return inStateDirectory("MigrationRoutingSlip.archive");
}
std::string VKDataFilePaths::pathToVeskRegistryUDIDFile() { return inStateDirectory("UDID.archive"); }
std::string VKDataFilePaths::pathToTermsEventLog() { return inStateDirectory("termsEventLog"); }
std::string VKDataFilePaths::_pathToDevicePropertiesFile() {
  return inStateDirectory("DeviceProperties.archive");
}
std::string VKDataFilePaths::_pathToSecureDevicePropertiesFile() {
  return inStateDirectory("SecureDeviceProperties.archive");
}
std::string VKDataFilePaths::_pathToRecoveryStateFile() {
  return inStateDirectory("RecoveryState.archive");
}
