#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/date.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

// Change types of property and device diffs. 0 and 1 carry a value (or a device diff)
// and are applied alike; 2 removes and carries none.
using VKChangeType = uint32_t;
inline constexpr VKChangeType VKChangeTypeSet = 0;
inline constexpr VKChangeType VKChangeTypeUpdate = 1;
inline constexpr VKChangeType VKChangeTypeRemove = 2;

// The placeholder that stands in the collection for a value kept in the secure
// property store. In a property value it is the dictionary
// { "VKSecureDevicePropertyID" = <UUID>; }, so it is stored and copied like any value.
class VKSecureDevicePropertyID {
 public:
  explicit VKSecureDevicePropertyID(platform::UUID identifier) : identifier_(identifier) {}
  static VKSecureDevicePropertyID newID() { return VKSecureDevicePropertyID(platform::UUID::random()); }

  // The placeholder a property value holds, or nullopt when the value is a plain one.
  static std::optional<VKSecureDevicePropertyID> fromValue(const platform::Value& value);
  platform::Value value() const;

  const platform::UUID& identifier() const { return identifier_; }
  std::string className() const { return "VKSecureDevicePropertyID"; }
  std::string description() const;
  auto operator<=>(const VKSecureDevicePropertyID&) const = default;

 private:
  platform::UUID identifier_;
};

// What subscripting a device by a property key gives.
class VKDeviceProperty {
 public:
  explicit VKDeviceProperty(platform::Value value) : value_(std::move(value)) {}
  const platform::Value& value() const { return value_; }
  bool isSecure() const { return VKSecureDevicePropertyID::fromValue(value_).has_value(); }
  std::string description() const { return value_.description(); }

 private:
  platform::Value value_;
};

class VKDevicePropertyDiff {
 public:
  explicit VKDevicePropertyDiff(platform::Value value) : value_(std::move(value)) {}
  const platform::Value& value() const { return value_; }
  std::string description() const { return value_.description(); }
  bool operator==(const VKDevicePropertyDiff&) const = default;

 private:
  platform::Value value_;
};

class VKDevicePropertyDiffType {
 public:
  VKDevicePropertyDiffType(std::optional<VKDevicePropertyDiff> diff, VKChangeType changeType)
      : diff_(std::move(diff)), changeType_(changeType) {}
  static VKDevicePropertyDiffType set(platform::Value value, VKChangeType type = VKChangeTypeUpdate) {
    return VKDevicePropertyDiffType(VKDevicePropertyDiff(std::move(value)), type);
  }
  static VKDevicePropertyDiffType remove() { return VKDevicePropertyDiffType(std::nullopt, VKChangeTypeRemove); }

  const std::optional<VKDevicePropertyDiff>& diff() const { return diff_; }
  VKChangeType changeType() const { return changeType_; }
  // The value this change sets; nullopt for a removal (or a set without a value).
  std::optional<platform::Value> newValue() const;
  std::string description() const;
  bool operator==(const VKDevicePropertyDiffType&) const = default;

 private:
  std::optional<VKDevicePropertyDiff> diff_;
  VKChangeType changeType_;
};

using VKDevicePropertyDiffs = std::map<std::string, VKDevicePropertyDiffType>;

// The changes of one device: property key to change.
class VKDeviceDiff {
 public:
  VKDeviceDiff() = default;
  explicit VKDeviceDiff(VKDevicePropertyDiffs diffs) : diffs_(std::move(diffs)) {}
  const VKDevicePropertyDiffs& diffProperties() const { return diffs_; }
  VKDevicePropertyDiffs& mutableDiffProperties() { return diffs_; }
  bool isEmpty() const { return diffs_.empty(); }
  std::string description() const;
  bool operator==(const VKDeviceDiff&) const = default;

 private:
  VKDevicePropertyDiffs diffs_;
};

class VKDeviceDiffType {
 public:
  VKDeviceDiffType(std::optional<VKDeviceDiff> diff, VKChangeType changeType)
      : diff_(std::move(diff)), changeType_(changeType) {}
  static VKDeviceDiffType update(VKDevicePropertyDiffs diffs, VKChangeType type = VKChangeTypeUpdate) {
    return VKDeviceDiffType(VKDeviceDiff(std::move(diffs)), type);
  }
  static VKDeviceDiffType remove() { return VKDeviceDiffType(std::nullopt, VKChangeTypeRemove); }

  const std::optional<VKDeviceDiff>& diff() const { return diff_; }
  VKChangeType changeType() const { return changeType_; }
  std::string description() const;
  bool operator==(const VKDeviceDiffType&) const = default;

 private:
  std::optional<VKDeviceDiff> diff_;
  VKChangeType changeType_;
};

// The changes of a collection: pairing ID to device change.
class VKDeviceCollectionDiff {
 public:
  VKDeviceCollectionDiff() = default;
  explicit VKDeviceCollectionDiff(std::map<platform::UUID, VKDeviceDiffType> diffs)
      : diffs_(std::move(diffs)) {}
  const std::map<platform::UUID, VKDeviceDiffType>& diffs() const { return diffs_; }
  bool isEmpty() const { return diffs_.empty(); }
  std::string className() const { return "VKDeviceCollectionDiff"; }
  std::string description() const;
  bool operator==(const VKDeviceCollectionDiff&) const = default;

  // The value form of the registry's files and the client interface.
  platform::Value value() const;
  static std::optional<VKDeviceCollectionDiff> fromValue(const platform::Value& value);

 private:
  std::map<platform::UUID, VKDeviceDiffType> diffs_;
};

// One device's record: its pairing ID and property values. Records in a collection
// are immutable; a change makes a new record.
class VKDevice {
 public:
  // Looked up by any string form of the key, without making a string of it.
  using Properties = std::map<std::string, platform::Value, std::less<>>;

  VKDevice(platform::UUID pairingID, Properties properties)
      : pairingID_(pairingID), properties_(std::move(properties)) {
    noteKeptProperties();
  }
  virtual ~VKDevice() = default;

  const platform::UUID& pairingID() const { return pairingID_; }
  const Properties& properties() const { return properties_; }
  // nullopt when the device has no such property.
  std::optional<VKDeviceProperty> objectForKeyedSubscript(const std::string& key) const;
  // The value itself, or nullptr.
  const platform::Value* valueForProperty(std::string_view key) const;
  // A property read as a boolean number; NO when absent or not a number.
  bool boolValueForProperty(std::string_view key) const;

  bool isPaired() const { return paired_; }
  bool isActive() const { return active_; }
  bool isArchived() const { return archived_; }
  // _VKDevicePropertyBluetoothIdentifier as a UUID, kept in either form; nullopt when absent
  // or not one.
  const std::optional<platform::UUID>& bluetoothIdentifier() const { return bluetoothIdentifier_; }

  std::shared_ptr<class VKMutableDevice> mutableCopy() const;
  std::string className() const { return "VKDevice"; }
  std::string description() const;

 protected:
  // Reads the kept properties again after a change of the properties.
  void noteKeptProperties();

  platform::UUID pairingID_;
  Properties properties_;

 private:
  // Kept with the properties: every pass over a registry asks each record for them, and
  // a lookup by name in each of a thousand records is most of such a pass.
  bool paired_ = false;
  bool active_ = false;
  bool archived_ = false;
  std::optional<platform::UUID> bluetoothIdentifier_;
};

class VKMutableDevice : public VKDevice {
 public:
  explicit VKMutableDevice(platform::UUID pairingID = {}, Properties properties = {})
      : VKDevice(pairingID, std::move(properties)) {}

  // A null value removes the property.
  void setObject_forKeyedSubscript(const platform::Value& value, const std::string& key);
  void applyDiff(const VKDeviceDiff& diff);

  // Property diffs for common changes (change type 1).
  static VKDevicePropertyDiffs diffsToPair_withDate(bool paired, const platform::Date& date);
  static VKDevicePropertyDiffs diffsToActivate_withDate(bool active, const platform::Date& date);
  static VKDevicePropertyDiffs diffsToSetStatusCode_andCompatibilityState(uint32_t statusCode,
                                                                          uint16_t compatibilityState);
  static VKDevicePropertyDiffs diffsToClearStatusCodeAndCompatibilityState();
  // What turns `from` (none: an empty device) into `to`; empty when they are alike.
  static VKDeviceDiff diffFrom_to(const VKDevice* from, const VKDevice& to);

  std::string className() const { return "VKMutableDevice"; }
};

class VKDeviceCollectionHistory;

// The registry's devices, by pairing ID in UUID order. A copy shares everything with its
// original until one of them changes, so it costs nothing and never sees later changes.
// Bound to no queue: the registry's live one is touched only on the registry queue
// (VKRegistryServer checks there); readers get copies.
class VKMutableDeviceCollection {
 public:
  using Devices = std::map<platform::UUID, std::shared_ptr<const VKDevice>>;

  VKMutableDeviceCollection() : contents_(std::make_shared<Contents>()) {}
  explicit VKMutableDeviceCollection(Devices devices) : VKMutableDeviceCollection() {
    setDevices(std::move(devices));
  }
  VKMutableDeviceCollection(const VKMutableDeviceCollection& other);
  VKMutableDeviceCollection& operator=(const VKMutableDeviceCollection& other);

  std::shared_ptr<const VKDevice> objectForKeyedSubscript(const platform::UUID& pairingID) const;
  // Valid until this collection next changes.
  const Devices& devices() const { return contents_->devices; }
  std::vector<platform::UUID> pairingIDs() const;
  size_t count() const { return contents_->devices.size(); }

  // The device whose VKDevicePropertyIsActive is YES (the first by pairing ID if, against
  // the rules, more than one is).
  std::optional<platform::UUID> activeDeviceID() const;
  std::shared_ptr<const VKDevice> activeDevice() const;
  // Some device is paired.
  bool paired() const;

  // Applies every change; in the registry's own collection the change is on disk when
  // this returns. An empty diff changes nothing.
  void applyDiff(const VKDeviceCollectionDiff& diff);

  std::shared_ptr<VKMutableDeviceCollection> copy() const;

  // Calls the block once for each device whose property `key` the diff changes, with the
  // pairing ID, the change type and the new value (none on removal).
  using PropertyChangeBlock =
      std::function<void(const platform::UUID&, VKChangeType, const std::optional<platform::Value>&)>;
  static void parseDiff_forPropertyChange_withBlock(const VKDeviceCollectionDiff& diff,
                                                    const std::string& key,
                                                    const PropertyChangeBlock& block);
  // What turns `from` into `to`: changed devices with type 1, removed ones with type 2.
  static VKDeviceCollectionDiff diffFrom_to(const VKMutableDeviceCollection& from,
                                            const VKMutableDeviceCollection& to);

  platform::Value value() const;  // UUID -> { key -> value }
  static std::optional<VKMutableDeviceCollection> fromValue(const platform::Value& value);
  // One entry of value(): a pairing ID and its properties; nullptr when ill-typed.
  static std::shared_ptr<const VKDevice> deviceFromValue(const platform::Value& pairingID,
                                                         const platform::Value& properties);

  std::string className() const { return "VKMutableDeviceCollection"; }
  std::string description() const;

 private:
  friend class VKDeviceCollectionHistory;
  struct Contents {
    Devices devices;
    // The devices whose IsActive and IsPaired read YES, kept with every change of
    // `devices`: the registry asks for the active device at every change, and a scan of
    // a thousand records each time would make a change cost the whole registry.
    std::set<platform::UUID> active;
    std::set<platform::UUID> paired;
  };

  void setDevices(Devices devices);
  // The devices and what is kept with them, as `other` holds them.
  void assignDevices(const VKMutableDeviceCollection& other);
  // Contents this collection alone holds, to be changed in place: copied first when they
  // were ever shared.
  Contents& ownContents();
  // Keeps `active` and `paired` for the record now under `pairingID` (nullptr: none).
  static void noteDevice(Contents& contents, const platform::UUID& pairingID, const VKDevice* device);

  // Never changed while shared: a collection that shared them makes its own before a change.
  std::shared_ptr<Contents> contents_;
  // Set on both sides of a copy. Atomic because readers may copy one collection from
  // several threads; its contents are never written while it is set.
  mutable std::atomic<bool> shared_{false};
  // Set on a history's own collection: told of each applied diff, with the device that
  // was active before it.
  std::function<void(const VKDeviceCollectionDiff&, const std::optional<platform::UUID>&)>
      didApplyDiff_;
};

// The collection with its change counters: `nextIndex` counts applied diffs, and
// `switchIndex` counts switches of the active device, each remembered with its device
// and date. Bound to no queue, as the collection.
class VKDeviceCollectionHistory {
 public:
  struct Switch {
    uint32_t switchIndex = 0;
    platform::UUID pairingID;
    platform::Date date;
    bool operator==(const Switch&) const = default;
  };

  VKDeviceCollectionHistory();
  ~VKDeviceCollectionHistory();
  VKDeviceCollectionHistory(const VKDeviceCollectionHistory&) = delete;
  VKDeviceCollectionHistory& operator=(const VKDeviceCollectionHistory&) = delete;

  const std::shared_ptr<VKMutableDeviceCollection>& deviceCollection() const { return collection_; }
  uint32_t switchIndex() const { return switchIndex_; }
  uint64_t nextIndex() const { return nextIndex_; }
  const std::vector<Switch>& switches() const { return switches_; }
  std::optional<Switch> switchAtIndex(uint32_t switchIndex) const;

  void applyDiff(const VKDeviceCollectionDiff& diff) { collection_->applyDiff(diff); }

  // A copy whose collection is detached from this history.
  std::shared_ptr<VKDeviceCollectionHistory> copy() const;

  platform::Value value() const;
  // nullptr and a reason when the value is not a history.
  static std::shared_ptr<VKDeviceCollectionHistory> fromValue(const platform::Value& value,
                                                              std::string* reason = nullptr);
  // The same with the devices decoded already (the value's own are then not read).
  static std::shared_ptr<VKDeviceCollectionHistory> fromValue(
      const platform::Value& value, std::optional<VKMutableDeviceCollection::Devices> devices,
      std::string* reason);

  // Told after each applied diff (the registry saves the history there).
  void setDidChangeBlock(std::function<void(const VKDeviceCollectionDiff&)> block);

  std::string className() const { return "VKDeviceCollectionHistory"; }
  std::string description() const;

 private:
  void collectionDidApplyDiff(const VKDeviceCollectionDiff& diff,
                              const std::optional<platform::UUID>& activeBefore);
  void attach();

  std::shared_ptr<VKMutableDeviceCollection> collection_;
  uint32_t switchIndex_ = 0;
  uint64_t nextIndex_ = 0;
  std::vector<Switch> switches_;
  std::function<void(const VKDeviceCollectionDiff&)> didChange_;
};
