#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/archive.h"

namespace platform::medialibrary {

// The library's identifier set of an album or playlist: the identifiers that name it in
// the store and the cloud library. Playback queues carry its keyed archive.
class IdentifierSet : public SecureCoding {
 public:
  std::string className() const override { return "TOLPIdentifierSet"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;

  std::optional<std::string> globalPlaylistID;
  std::optional<int64_t> subscriptionStoreItemID;
  bool isEmpty() const { return !globalPlaylistID && !subscriptionStoreItemID; }
};

}  // namespace platform::medialibrary
