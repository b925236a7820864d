#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "framework/veskregistry/VKDeviceCollection.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

// The values of secure device properties, kept apart from the device collection, which
// holds only their placeholders. The registry hands it out only once protected data is
// readable (after the first unlock since boot). Its description never shows a value.
// Reached from the registry queue and from readers on theirs: it keeps its lock.
class VKSecureDevicePropertyStore {
 public:
  VKSecureDevicePropertyStore() = default;
  explicit VKSecureDevicePropertyStore(std::map<platform::UUID, platform::Value> values)
      : values_(std::move(values)) {}

  std::optional<platform::Value> securePropertyForID(const VKSecureDevicePropertyID& identifier) const;
  // Keeps the value under a new placeholder and answers it. In the registry's own store
  // the value is on disk when this returns; when saving fails, nullopt.
  std::optional<VKSecureDevicePropertyID> storeSecureProperty(const platform::Value& value);
  // A placeholder value resolves to its secure value (nullopt when unknown); any other
  // value is itself.
  std::optional<platform::Value> resolve(const platform::Value& value) const;

  size_t count() const;
  std::map<platform::UUID, platform::Value> values() const;
  // Drops every value whose placeholder is not in `referenced`; true when any went.
  bool retainOnly(const std::set<platform::UUID>& referenced);

  // The classes a client reply carrying secure values may hold.
  static const platform::ClassNames& enclosedClassTypes();

  platform::Value value() const;
  static std::shared_ptr<VKSecureDevicePropertyStore> fromValue(const platform::Value& value,
                                                                std::string* reason = nullptr);

  // Set by the registry: saves the store; answers whether it is on disk.
  void setSaveBlock(std::function<bool(const VKSecureDevicePropertyStore&)> block);

  std::string className() const { return "VKSecureDevicePropertyStore"; }
  std::string description() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::map<platform::UUID, platform::Value> values_;
  std::function<bool(const VKSecureDevicePropertyStore&)> save_;
};

// Every placeholder that a collection's values hold, nested ones included.
std::set<platform::UUID> VKSecurePropertyIDsInCollection(const VKMutableDeviceCollection& collection);
