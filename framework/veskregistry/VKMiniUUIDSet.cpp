/*
 * Keeps UUIDs in a sorted vector without duplicates, an order taken from std::set when the set is
 * built and relied on by the lookup. Property values go through a std::set first, so an array may
 * be unsorted or repeat a UUID.
 */
#include "framework/veskregistry/VKMiniUUIDSet.h"

#include <algorithm>

VKMiniUUIDSet VKMiniUUIDSet::initWithUUIDSet(const std::set<platform::UUID>& uuids) {
  VKMiniUUIDSet set;
  set.uuids_.assign(uuids.begin(), uuids.end());
  return set;
}

std::optional<VKMiniUUIDSet> VKMiniUUIDSet::fromValue(const platform::Value& value) {
  std::set<platform::UUID> uuids;
  auto add = [&](const platform::Value& item) {
    auto uuid = item.asUUID();
    // One item that is not a UUID makes the whole conversion fail; an empty set or array gives an
    // empty set.
    if (!uuid) return false;
    uuids.insert(*uuid);
    return true;
  };
  if (const auto* set = value.asSet()) {
    for (const auto& item : *set) if (!add(item)) return std::nullopt;
  } else if (const auto* array = value.asArray()) {
    for (const auto& item : *array) if (!add(item)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return initWithUUIDSet(uuids);
}

bool VKMiniUUIDSet::hasUUID(const platform::UUID& uuid) const {
  return std::binary_search(uuids_.begin(), uuids_.end(), uuid);
}

platform::Value VKMiniUUIDSet::value() const {
  return platform::Value(platform::Value::Set(uuids_.begin(), uuids_.end()));
}

std::string VKMiniUUIDSet::description() const {
  std::string out = "<VKMiniUUIDSet";
  for (const auto& uuid : uuids_) out += " " + uuid.string();
  return out + ">";
}
