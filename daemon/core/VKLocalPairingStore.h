#pragma once

// The local pairing store of each paired device: a directory named by the canonical form
// of its pairing ID under "DeviceRegistry" in the library directory (a setting, see
// platform/files/paths.h). The path is always derived from the pairing ID, never taken
// from a record, and every directory made here is owner-only. Stateless; callable from
// any queue.

#include <optional>
#include <string>

#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

class VKLocalPairingStore {
 public:
  static constexpr const char* kRootName = "DeviceRegistry";

  // <library>/DeviceRegistry
  static std::string rootPath();
  // <library>/DeviceRegistry/<pairing ID>
  static std::string pathForPairingID(const platform::UUID& pairingID);

  // Makes the root and the store (an existing store counts as made, and is closed to
  // other users). Refuses a root or store that is a symbolic link, not a directory, or
  // another user's. Answers the store's path, or none with the reason.
  static std::optional<std::string> make(const platform::UUID& pairingID, platform::ErrorRef* error = nullptr);

  // Removes the store with everything in it. Nothing outside the root is touched: no
  // symbolic link is followed (a link inside the store is removed as a link), and a root
  // that is a link is refused. A store that is not there counts as removed.
  static bool remove(const platform::UUID& pairingID, platform::ErrorRef* error = nullptr);
};
