#pragma once

#include <cstdint>
#include <string>

// What the cloud music library and the store's item lookup name.
namespace platform::store {

struct StoreItem {
  int64_t storeIdentifier = 0;
  std::string title;  // "" when the lookup gives none
  std::string kind;
  std::string defaultOfferBuyParameters;  // "a=1&b=2"
};

// How the cloud library names an item of a playlist's track list.
struct CloudItemID {
  uint64_t identifier = 0;
  int64_t type = 0;  // 0 cloud-library ID, 1 store item ID
  bool operator==(const CloudItemID&) const = default;
};

}  // namespace platform::store
