#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

// A compact, immutable set of UUIDs (capability sets): sorted, looked up by bisection.
class VKMiniUUIDSet {
 public:
  VKMiniUUIDSet() = default;
  static VKMiniUUIDSet initWithUUIDSet(const std::set<platform::UUID>& uuids);
  // From a property value: a set or an array of UUIDs; nullopt for anything else.
  static std::optional<VKMiniUUIDSet> fromValue(const platform::Value& value);

  bool hasUUID(const platform::UUID& uuid) const;
  size_t count() const { return uuids_.size(); }
  std::set<platform::UUID> allUUIDs() const { return {uuids_.begin(), uuids_.end()}; }
  platform::Value value() const;  // a set of UUIDs

  std::string className() const { return "VKMiniUUIDSet"; }
  std::string description() const;
  bool operator==(const VKMiniUUIDSet&) const = default;

 private:
  std::vector<platform::UUID> uuids_;
};
