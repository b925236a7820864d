#include "daemon/foundation/VKDataFileHelpers.h"

#include "daemon/foundation/VKNonSecurePropertyKeys.h"
#include "framework/veskregistry/VKDataFileHistoryHelpers.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKKeyedUnarchiver.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/dispatch/queue.h"
#include "platform/files/files.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

platform::LogRef log() { return vk_daemon_log(); }

std::string parentDirectory(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string safe(const platform::ErrorRef& error) { return error ? vk_safeDescription(error) : std::string(); }

enum class LegacyRead { Absent, Corrupt, Read };

// Reads and decodes a legacy file of one class; a missing, unreadable or empty file is
// absent. A file that does not decode is corrupt (logged) and stays where it is.
template <typename T>
LegacyRead readLegacyFile(const std::string& path, std::shared_ptr<T>* out,
                          const platform::DecodingContext* context = nullptr) {
  platform::ErrorRef error;
  auto data = platform::files::readFile(path, &error);
  if (!data || data->empty()) {
    if (data || !platform::files::isNoSuchFileError(error)) {
      platform::files::logFileTreatedAsAbsent(log(), path, data ? "empty" : "unreadable");
    }
    return LegacyRead::Absent;
  }
  VKRegisterLegacyDataFileClasses();
  platform::ErrorRef decodeError;
  *out = VKKeyedUnarchiver::unarchivedObjectOfClass_fromData<T>(T::kClassName, *data, &decodeError, context);
  if (!*out) {
    log()->logError("Legacy file %{public}@ corrupt, exception=%{public}@", path, safe(decodeError));
    return LegacyRead::Corrupt;
  }
  return LegacyRead::Read;
}

std::optional<platform::UUID> uuidProperty(const VKDevice& device, const char* key) {
  const platform::Value* value = device.valueForProperty(key);
  if (!value) return std::nullopt;
  if (auto uuid = value->asUUID()) return uuid;
  if (const std::string* text = value->asString()) return platform::UUID::fromString(*text);
  return std::nullopt;
}


// A flush of a state-machine file begun ahead of the moment it must be done by. Whoever
// comes first runs it: the worker it was handed to, or the one that needs it done, so that
// nobody waits for a worker that has not started.
struct BegunFlush {
  enum class Stage { Pending, Running, Finished };
  std::mutex mutex;
  std::condition_variable finished;
  Stage stage = Stage::Pending;
  bool flushed = false;

  bool claim() {
    std::lock_guard lock(mutex);
    if (stage != Stage::Pending) return false;
    stage = Stage::Running;
    return true;
  }
  void finish(bool result) {
    {
      std::lock_guard lock(mutex);
      stage = Stage::Finished;
      flushed = result;
    }
    finished.notify_all();
  }
};

// This process's saves of the state-machine files. The daemon is their only writer, so a
// file that is still the one a save left holds that save's bytes: comparing with it needs no
// read back. The generation counts saves and removals, so that a begun flush is known to
// cover the last of them.
struct SavedFile {
  std::optional<platform::files::KnownFile> known;
  uint64_t generation = 0;
  std::shared_ptr<BegunFlush> flush;
  uint64_t flushGeneration = 0;
};

struct SavedFiles {
  std::mutex mutex;
  std::map<std::string, SavedFile> files;
};

SavedFiles& savedFiles() {
  static SavedFiles* files = new SavedFiles;  // outlives saves made during exit
  return *files;
}

bool sameAsOnDisk(const std::string& path, const platform::Data& data) {
  const auto identity = platform::files::fileIdentity(path);
  if (!identity) return false;
  SavedFiles& saved = savedFiles();
  {
    std::lock_guard lock(saved.mutex);
    auto it = saved.files.find(path);
    if (it != saved.files.end() && it->second.known && it->second.known->identity == *identity) {
      return it->second.known->bytes == data;
    }
  }
  auto onDisk = platform::files::readFile(path);
  if (!onDisk || *onDisk != data) return false;
  std::lock_guard lock(saved.mutex);
  saved.files[path].known = platform::files::KnownFile{std::move(*onDisk), *identity};
  return true;
}

// After a save (data) or a removal (nullopt).
void recordChange(const std::string& path, std::optional<platform::Data> data) {
  auto known = data ? platform::files::KnownFile::afterWrite(path, std::move(*data)) : std::nullopt;
  SavedFiles& saved = savedFiles();
  std::lock_guard lock(saved.mutex);
  SavedFile& file = saved.files[path];
  file.known = std::move(known);
  ++file.generation;
}

// The flush begun for the file's last change, if one was; it is handed out once.
std::shared_ptr<BegunFlush> takeBegunFlush(const std::string& path) {
  SavedFiles& saved = savedFiles();
  std::lock_guard lock(saved.mutex);
  auto it = saved.files.find(path);
  if (it == saved.files.end() || !it->second.flush) return nullptr;
  auto flush = std::move(it->second.flush);
  return it->second.flushGeneration == it->second.generation ? flush : nullptr;
}

// Far beyond any flush of a small file; past it the caller flushes again itself.
constexpr auto kBegunFlushWait = std::chrono::seconds(10);

}  // namespace

bool VKDataFileHelpers::archiveStateMachine_withStateMachine(const std::optional<platform::UUID>& pairingID,
                                                             const std::shared_ptr<const VKStateMachineInterface>& stateMachine,
                                                             bool flush) {
  const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(pairingID);
  platform::ErrorRef error;
  auto data = stateMachine ? platform::KeyedArchiver::archivedDataWithRootObject(stateMachine, &error) : std::nullopt;
  if (!data) {
    log()->logError("Failure saving active state machine file %{public}@: Archiver returned \"nil\"", path);
    return false;
  }
  // The daemon saves at every state publication, mostly unchanged: the same bytes on disk
  // need no second durable write.
  if (sameAsOnDisk(path, *data)) return true;
  platform::files::createDirectories(parentDirectory(path), 0700);
  const bool written = flush ? platform::files::writeFileAtomically(path, *data, 0600, &error)
                             : platform::files::writeFileAtomicallyUnflushed(path, *data, 0600, &error);
  if (!written) {
    log()->logError("Failure saving active state machine file %{public}@: writeToFile returned \"NO\" %{public}@", path,
                    safe(error));
    return false;
  }
  recordChange(path, std::move(*data));
  return true;
}

void VKDataFileHelpers::beginFlushStateMachine(const std::optional<platform::UUID>& pairingID) {
  const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(pairingID);
  auto flush = std::make_shared<BegunFlush>();
  {
    SavedFiles& saved = savedFiles();
    std::lock_guard lock(saved.mutex);
    SavedFile& file = saved.files[path];
    file.flush = flush;
    file.flushGeneration = file.generation;
  }
  platform::DispatchQueue::global(0)->async([path, flush] {
    if (flush->claim()) flush->finish(platform::files::flushFile(path));
  });
}

bool VKDataFileHelpers::flushStateMachine(const std::optional<platform::UUID>& pairingID) {
  const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(pairingID);
  if (auto begun = takeBegunFlush(path); begun && !begun->claim()) {
    std::unique_lock lock(begun->mutex);
    if (begun->finished.wait_for(lock, kBegunFlushWait, [&] { return begun->stage == BegunFlush::Stage::Finished; }) &&
        begun->flushed) {
      return true;
    }
  }
  // Not begun, begun before a later change, not yet started (claimed here), or failed.
  platform::ErrorRef error;
  // A slot cleared since its unflushed save leaves nothing to flush.
  if (platform::files::flushFile(path, &error) || !platform::files::fileExists(path)) return true;
  log()->logError("Failure saving active state machine file %{public}@: writeToFile returned \"NO\" %{public}@", path,
                  safe(error));
  return false;
}

std::shared_ptr<VKStateMachineInterface> VKDataFileHelpers::unarchiveStateMachine(const std::optional<platform::UUID>& pairingID) {
  const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(pairingID);
  // What a writer killed mid-write left beside the file is gone once the file is opened;
  // there is one such file per device, in one directory, so the directory is swept once.
  platform::files::removeOwnLeftoverTemporaries(path);
  platform::ErrorRef error;
  std::shared_ptr<VKStateMachineInterface> machine;
  if (auto data = platform::files::readFile(path, &error)) {
    machine = VKKeyedUnarchiver::unarchivedObjectOfClass_fromData<VKStateMachineInterface>(VKStateMachineInterface::kClassName, *data,
                                                                                  &error);
  }
  if (!machine) {
    log()->logError("Failure loading active state machine file %{public}@: Archiver returned \"nil\" error: %{public}@",
                    path, safe(error));
  }
  return machine;
}

void VKDataFileHelpers::deleteStateMachine(const std::optional<platform::UUID>& pairingID) {
  const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(pairingID);
  platform::files::removeFile(path);
  recordChange(path, std::nullopt);
}

void VKDataFileHelpers::importPreQuickSwitchDeviceProperties_intoHistory_andSecureProperties_withPairingID(
    const VKDevice& device, VKDeviceCollectionHistory& history, VKSecureDevicePropertyStore* secureProperties,
    const platform::UUID& pairingID) {
  log()->logDefault("Importing properties from VKDevice %@", device.description());
  VKDevicePropertyDiffs changes;
  for (const auto& [name, value] : device.properties()) {
    if (isNonSecureDeviceProperty(name)) {
      changes.emplace(name, VKDevicePropertyDiffType::set(value, 0));
    } else if (secureProperties) {
      auto placeholder = secureProperties->storeSecureProperty(value);
      if (!placeholder) continue;
      changes.emplace(name, VKDevicePropertyDiffType::set(placeholder->value(), 0));
    } else {
      log()->logDefault("Dropping unexpected secure property %@", name);
    }
  }
  history.applyDiff(VKDeviceCollectionDiff({{pairingID, VKDeviceDiffType::update(std::move(changes), 1)}}));
}

bool VKDataFileHelpers::migrateRecoveryManager_withPairingID_withBTID(const std::shared_ptr<VKRecoveryManagerInterface>& manager,
                                                                      const platform::UUID& pairingID,
                                                                      const std::optional<platform::UUID>& bluetoothID) {
  if (!manager || !manager->shouldMigrateRecoveryManagerQS()) return true;
  if (!bluetoothID) {
    log()->logDefault("need to migrate the recovery manager, but can't because we have a nil btUUID");
    return true;
  }
  log()->logDefault("migrating the recovery manager, with btUUID %{public}@", bluetoothID->string());
  manager->migrateRecoveryManagerQSWithBTUUID(*bluetoothID);
  log()->logDefault("writing recovery manager to disk");
  const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(pairingID);
  if (path.empty()) return false;
  manager->setRecoveryStepsPath(path);
  return true;
}

bool VKDataFileHelpers::migrateFromPreQuickSwitch(const VKRecoveryManagerInterface::Loader& loader,
                                                  const VKFoundationFacilities& facilities) {
  VKDeviceCollectionHistory history;
  const std::string path = VKDataFilePaths::_pathToDevicePropertiesFile();
  std::shared_ptr<VKDataFile> file;
  platform::DecodingContext context;
  context.set(facilities);
  // Without a legacy file there is nothing to migrate; a corrupt one fails the migration.
  if (const LegacyRead read = readLegacyFile(path, &file, &context); read != LegacyRead::Read) {
    return read == LegacyRead::Absent;
  }
  log()->logDefault("Read from legacy file: %@", file->description());

  std::optional<platform::UUID> bluetoothID;
  std::shared_ptr<VKDaemonDevice> device;
  if (!file->pairedDevices.empty()) {
    bluetoothID = file->pairedDevices.begin()->first;
    device = file->pairedDevices.begin()->second;
  } else if (!file->discoveredDevices.empty()) {
    bluetoothID = file->discoveredDevices.begin()->first;
    device = file->discoveredDevices.begin()->second;
  }

  bool success = true;
  std::optional<platform::UUID> pairingID;
  if (device) {
    log()->logDefault("Legacy paired VKDevice found, Attempting migration...");
    pairingID = uuidProperty(*device, VKDevicePropertyPairingID);
  }
  if (pairingID) {
    VKMutableDevice active(*pairingID, device->properties());
    active.setObject_forKeyedSubscript(platform::Value(true), VKDevicePropertyIsActive);
    importPreQuickSwitchDeviceProperties_intoHistory_andSecureProperties_withPairingID(active, history, nullptr,
                                                                                       *pairingID);
    // A file without a state machine has none to carry over.
    if (file->stateMachine) {
      if (auto state = file->stateMachine->machineState()) state->setDeviceID(pairingID);
      success = archiveStateMachine_withStateMachine(pairingID, file->stateMachine) &&
                archiveStateMachine_withStateMachine(std::nullopt, file->stateMachine);
    }
  }

  if (success) {
    success = VKDataFileHistoryHelpers::archiveDeviceHistory(history);
    if (success) {
      log()->logDefault("History save was successful, deleting original properties file");
      platform::files::removeFile(path);
    }
  }
  if (success && pairingID) {
    auto manager = loader ? loader(VKDataFilePaths::_pathToRecoveryStateFile(), *pairingID,
                                   "Migrating manager from pre-quickswitch")
                          : nullptr;
    success = migrateRecoveryManager_withPairingID_withBTID(manager, *pairingID, bluetoothID);
  }
  log()->logDefault("Data migrator ran with success=%@", success ? "YES" : "NO");
  return success;
}

bool VKDataFileHelpers::migrateFromPreQuickSwitchSecure_withSecureProperties(
    VKDeviceCollectionHistory& history, VKSecureDevicePropertyStore& secureProperties) {
  const std::string path = VKDataFilePaths::_pathToSecureDevicePropertiesFile();
  std::shared_ptr<VKSecureDataFile> file;
  // Without a legacy file there is nothing to migrate; a corrupt one fails the migration.
  if (const LegacyRead read = readLegacyFile(path, &file); read != LegacyRead::Read) return read == LegacyRead::Absent;
  log()->logDefault("Read from legacy file: %@", path);

  auto collection = history.deviceCollection();
  if (collection) {
    for (const auto& pairingID : collection->pairingIDs()) {
      auto current = collection->objectForKeyedSubscript(pairingID);
      if (!current) continue;
      auto bluetoothID = uuidProperty(*current, _VKDevicePropertyBluetoothIdentifier);
      if (!bluetoothID) continue;
      std::shared_ptr<VKDaemonDevice> legacy;
      if (auto it = file->pairedDevices.find(*bluetoothID); it != file->pairedDevices.end()) {
        legacy = it->second;
      } else if (auto it2 = file->discoveredDevices.find(*bluetoothID); it2 != file->discoveredDevices.end()) {
        legacy = it2->second;
      }
      if (!legacy) continue;
      importPreQuickSwitchDeviceProperties_intoHistory_andSecureProperties_withPairingID(*legacy, history,
                                                                                         &secureProperties, pairingID);
    }
  }

  const bool secureSaved = VKDataFileHistoryHelpers::archiveSecureProperties(secureProperties);
  const bool historySaved = VKDataFileHistoryHelpers::archiveDeviceHistory(history);
  if (!secureSaved || !historySaved) return false;
  log()->logDefault("History save was successful, deleting original secure properties file");
  platform::files::removeFile(path);
  return true;
}

bool VKDataFileHelpers::isWaitingForSecureMigration() {
  return platform::files::fileExists(VKDataFilePaths::_pathToSecureDevicePropertiesFile());
}
