#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/veskregistry/VKDeviceCollection.h"
#include "framework/veskregistry/VKSecureDevicePropertyStore.h"

namespace platform::files {
class MappedFile;
}  // namespace platform::files

// The registry's files: the history (devices, counters, switches) and, apart from it,
// the secure property store. Both are the tagged JSON of a value tree in an envelope
// with a format name and version, written atomically with owner-only permissions.
// A reader treats a missing file as absent; a damaged one is logged, moved aside
// ("<name>.damaged") and treated as absent. Format: docs/registry-store.md.
//
// The history is read with the journal that extends it (VKRegistryStore). An open
// registry commits its own changes to the journal. Called with another history
// (an import of older files), archiveDeviceHistory replaces the file under an open
// registry, whose next save overwrites it again: import before the registry opens.
class VKDataFileHistoryHelpers {
 public:
  static bool archiveDeviceHistory(const VKDeviceCollectionHistory& history);
  static bool archiveSecureProperties(const VKSecureDevicePropertyStore& store);
  // nullptr when there is no (readable) file.
  static std::shared_ptr<VKDeviceCollectionHistory> unarchiveDeviceHistory();
  static std::shared_ptr<VKSecureDevicePropertyStore> unarchiveSecureProperties();
  // Removes what a write stopped by a crash left behind (temporary files of the two).
  static void removeStaleTemporaryFiles();

  // For the registry store: the history file written whole, returning its bytes
  // (nullopt when the write failed); the body of the file on disk with its bytes, its
  // devices decoded one by one into `devices` where `*streamed` says so (else they are
  // in the body); a damaged history file set aside.
  static std::optional<platform::Data> archivedDeviceHistoryBytes(const VKDeviceCollectionHistory& history);
  static std::optional<platform::Value> readDeviceHistoryBody(platform::files::MappedFile* bytes,
                                                              VKMutableDeviceCollection::Devices* devices,
                                                              bool* streamed);
  static void setAsideDeviceHistory(const std::string& reason);

  static constexpr const char* kHistoryFormat = "VeskRegistryHistory";
  static constexpr const char* kSecurePropertiesFormat = "VeskRegistrySecureProperties";
  static constexpr int32_t kFormatVersion = 1;
};
