/*
 * Holds the registry's devices as constant records and changes them through diffs.
 * VKMutableDeviceCollection::applyDiff replaces each touched device with a changed copy, updates
 * the active and paired sets, then runs the callback through which VKDeviceCollectionHistory
 * advances its counters, records a switch of the active device and calls its own block. Copies of
 * a collection share their contents until one of them writes. diffFrom_to derives the diff between
 * two states, and value and fromValue convert states and diffs to value trees and back, refusing a
 * malformed tree whole. Loading and copying bypass applyDiff, so they do not count as changes.
 */
#include "framework/veskregistry/VKDeviceCollection.h"

#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/runtime/format.h"

using platform::UUID;
using platform::Value;

namespace {

constexpr const char* kSecureIDKey = "VKSecureDevicePropertyID";

std::string changeTypeText(VKChangeType type) {
  return type == VKChangeTypeRemove ? "remove" : platform::format("%u", type);
}

}  // namespace

// --- VKSecureDevicePropertyID

std::optional<VKSecureDevicePropertyID> VKSecureDevicePropertyID::fromValue(const Value& value) {
  const Value::Dictionary* dict = value.asDictionary();
  // The dictionary must hold this one key and nothing else, so an ordinary dictionary value that
  // happens to contain the key among others is not taken for a placeholder.
  if (!dict || dict->size() != 1) return std::nullopt;
  const Value* id = value.get(kSecureIDKey);
  if (!id || !id->isUUID()) return std::nullopt;
  return VKSecureDevicePropertyID(*id->asUUID());
}

Value VKSecureDevicePropertyID::value() const {
  return Value(Value::Dictionary{{Value(kSecureIDKey), Value(identifier_)}});
}

std::string VKSecureDevicePropertyID::description() const {
  return "<VKSecureDevicePropertyID " + identifier_.string() + ">";
}

// --- diffs

std::optional<Value> VKDevicePropertyDiffType::newValue() const {
  // A removal has no new value even if a diff is attached to it, so callers can take nullopt as
  // "nothing to store".
  if (changeType_ == VKChangeTypeRemove || !diff_) return std::nullopt;
  return diff_->value();
}

std::string VKDevicePropertyDiffType::description() const {
  if (changeType_ == VKChangeTypeRemove || !diff_) return "(" + changeTypeText(changeType_) + ")";
  return "(" + changeTypeText(changeType_) + ") " + diff_->description();
}

std::string VKDeviceDiff::description() const {
  std::string out = "{";
  for (const auto& [key, change] : diffs_) out += " " + key + " = " + change.description() + ";";
  return out + " }";
}

std::string VKDeviceDiffType::description() const {
  if (changeType_ == VKChangeTypeRemove || !diff_) return "(" + changeTypeText(changeType_) + ")";
  return "(" + changeTypeText(changeType_) + ") " + diff_->description();
}

std::string VKDeviceCollectionDiff::description() const {
  std::string out = "<VKDeviceCollectionDiff {";
  for (const auto& [id, change] : diffs_) out += " " + id.string() + " = " + change.description() + ";";
  return out + " }>";
}

// Files and clients hold a diff as { UUID = { "type" = n; "diff" = { key = { "type" = n;
// "value" = v; }; }; }; }.
Value VKDeviceCollectionDiff::value() const {
  Value::Dictionary devices;
  for (const auto& [id, change] : diffs_) {
    Value::Dictionary entry{{Value("type"), Value(change.changeType())}};
    // Without a diff the entry holds just its "type". An empty diff still writes an empty "diff"
    // dictionary, and fromValue keeps the two cases apart, as applyDiff treats them differently.
    if (change.diff()) {
      Value::Dictionary properties;
      for (const auto& [key, p] : change.diff()->diffProperties()) {
        Value::Dictionary pe{{Value("type"), Value(p.changeType())}};
        if (p.diff()) pe.emplace(Value("value"), p.diff()->value());
        properties.emplace(Value(key), Value(std::move(pe)));
      }
      entry.emplace(Value("diff"), Value(std::move(properties)));
    }
    devices.emplace(Value(id), Value(std::move(entry)));
  }
  return Value(std::move(devices));
}

// One bad entry refuses the whole diff, so a caller never applies part of it. Change types are
// checked for range only, not against the known ones; a number other than VKChangeTypeRemove acts
// as an update in applyDiff.
std::optional<VKDeviceCollectionDiff> VKDeviceCollectionDiff::fromValue(const Value& value) {
  const Value::Dictionary* devices = value.asDictionary();
  if (!devices) return std::nullopt;
  std::map<UUID, VKDeviceDiffType> diffs;
  for (const auto& [idValue, entry] : *devices) {
    auto id = idValue.asUUID();
    const Value* type = entry.get("type");
    // An integer that asUInt64 cannot give becomes UINT64_MAX, so a single comparison refuses it
    // together with numbers too large: 4294967295 passes, 4294967296 does not. The dereference in
    // the cast below relies on this test.
    if (!id || !type || !type->isInteger() || type->asUInt64().value_or(UINT64_MAX) > UINT32_MAX) {
      return std::nullopt;
    }
    std::optional<VKDeviceDiff> deviceDiff;
    if (const Value* d = entry.get("diff")) {
      const Value::Dictionary* properties = d->asDictionary();
      if (!properties) return std::nullopt;
      VKDevicePropertyDiffs pd;
      for (const auto& [keyValue, pe] : *properties) {
        const std::string* key = keyValue.asString();
        const Value* ptype = pe.get("type");
        if (!key || !ptype || !ptype->isInteger() ||
            ptype->asUInt64().value_or(UINT64_MAX) > UINT32_MAX) {
          return std::nullopt;
        }
        std::optional<VKDevicePropertyDiff> propertyDiff;
        // A missing "value" is accepted and leaves the property without a diff; applyDiff then
        // changes nothing for that key unless the type is a removal.
        if (const Value* v = pe.get("value")) propertyDiff = VKDevicePropertyDiff(*v);
        pd.emplace(*key, VKDevicePropertyDiffType(std::move(propertyDiff),
                                                  static_cast<VKChangeType>(*ptype->asUInt64())));
      }
      deviceDiff = VKDeviceDiff(std::move(pd));
    }
    diffs.emplace(*id, VKDeviceDiffType(std::move(deviceDiff),
                                        static_cast<VKChangeType>(*type->asUInt64())));
  }
  return VKDeviceCollectionDiff(std::move(diffs));
}

// --- VKDevice

std::optional<VKDeviceProperty> VKDevice::objectForKeyedSubscript(const std::string& key) const {
  auto it = properties_.find(key);
  if (it == properties_.end()) return std::nullopt;
  return VKDeviceProperty(it->second);
}

const Value* VKDevice::valueForProperty(std::string_view key) const {
  auto it = properties_.find(key);
  return it == properties_.end() ? nullptr : &it->second;
}

bool VKDevice::boolValueForProperty(std::string_view key) const {
  const Value* v = valueForProperty(key);
  return v && v->asBool().value_or(false);
}

// Copies the often-read properties into fields, so it has to run after every change to
// properties_; otherwise isActive() and isPaired() would answer from the old values and the
// collection's sets would go wrong. A flag that is missing or not a boolean counts as false.
void VKDevice::noteKeptProperties() {
  paired_ = boolValueForProperty(VKDevicePropertyIsPaired);
  active_ = boolValueForProperty(VKDevicePropertyIsActive);
  archived_ = boolValueForProperty(VKDevicePropertyIsArchived);
  // Cleared first so that a removed or ill-typed property does not leave the former identifier
  // behind. Both a UUID and its text form are accepted.
  bluetoothIdentifier_.reset();
  if (const Value* value = valueForProperty(_VKDevicePropertyBluetoothIdentifier)) {
    if (auto uuid = value->asUUID()) bluetoothIdentifier_ = uuid;
    else if (const std::string* text = value->asString()) bluetoothIdentifier_ = UUID::fromString(*text);
  }
}

std::shared_ptr<VKMutableDevice> VKDevice::mutableCopy() const {
  return std::make_shared<VKMutableDevice>(pairingID_, properties_);
}

std::string VKDevice::description() const {
  // Secure values never reach a record: only their placeholders are shown.
  std::string out = "<" + className() + " " + pairingID_.string() + " {";
  for (const auto& [key, value] : properties_) out += " " + key + " = " + value.description() + ";";
  return out + " }>";
}

// --- VKMutableDevice

void VKMutableDevice::setObject_forKeyedSubscript(const Value& value, const std::string& key) {
  if (value.isNull()) properties_.erase(key);
  else properties_.insert_or_assign(key, value);
  noteKeptProperties();
}

// Applies all keys before refreshing the kept fields once. Removing an absent key does nothing,
// and a change that is neither a removal nor carries a value is skipped.
void VKMutableDevice::applyDiff(const VKDeviceDiff& diff) {
  for (const auto& [key, change] : diff.diffProperties()) {
    if (change.changeType() == VKChangeTypeRemove) {
      properties_.erase(key);
    } else if (change.diff()) {
      properties_.insert_or_assign(key, change.diff()->value());
    }
  }
  noteKeptProperties();
}

// Unpairing sets the flag alone, so the date of the last pairing stays on the device. Like the
// other diffsTo methods, this only describes the change; applyDiff makes it.
VKDevicePropertyDiffs VKMutableDevice::diffsToPair_withDate(bool paired, const platform::Date& date) {
  VKDevicePropertyDiffs diffs{{VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(Value(paired))}};
  if (paired) diffs.emplace(VKDevicePropertyPairedDate, VKDevicePropertyDiffType::set(Value(date)));
  return diffs;
}

// Each direction stamps its own date and leaves the other in place, so a device that was activated
// and later deactivated carries both.
VKDevicePropertyDiffs VKMutableDevice::diffsToActivate_withDate(bool active, const platform::Date& date) {
  return {{VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(Value(active))},
          {active ? VKDevicePropertyLastActiveDate : VKDevicePropertyLastInactiveDate,
           VKDevicePropertyDiffType::set(Value(date))}};
}

VKDevicePropertyDiffs VKMutableDevice::diffsToSetStatusCode_andCompatibilityState(
    uint32_t statusCode, uint16_t compatibilityState) {
  return {{_VKDevicePropertyStatusCode, VKDevicePropertyDiffType::set(Value(statusCode))},
          {_VKDevicePropertyCompatibilityState,
           VKDevicePropertyDiffType::set(Value(compatibilityState))}};
}

VKDevicePropertyDiffs VKMutableDevice::diffsToClearStatusCodeAndCompatibilityState() {
  return {{_VKDevicePropertyStatusCode, VKDevicePropertyDiffType::remove()},
          {_VKDevicePropertyCompatibilityState, VKDevicePropertyDiffType::remove()}};
}

// Applying the result to `from` yields the properties of `to`. With a null `from` every property
// is set. For {a=1, b=2} to {a=1, c=3} it sets c, removes b and leaves a out.
VKDeviceDiff VKMutableDevice::diffFrom_to(const VKDevice* from, const VKDevice& to) {
  VKDevicePropertyDiffs diffs;
  for (const auto& [key, value] : to.properties()) {
    const Value* old = from ? from->valueForProperty(key) : nullptr;
    if (!old || *old != value) diffs.emplace(key, VKDevicePropertyDiffType::set(value));
  }
  if (from) {
    for (const auto& [key, value] : from->properties()) {
      if (!to.valueForProperty(key)) diffs.emplace(key, VKDevicePropertyDiffType::remove());
    }
  }
  return VKDeviceDiff(std::move(diffs));
}

// --- VKMutableDeviceCollection

VKMutableDeviceCollection::VKMutableDeviceCollection(const VKMutableDeviceCollection& other)
    : didApplyDiff_(other.didApplyDiff_) {
  // Takes the callback along with the devices, unlike copy(), whose result has none.
  assignDevices(other);
}

VKMutableDeviceCollection& VKMutableDeviceCollection::operator=(const VKMutableDeviceCollection& other) {
  if (this != &other) {
    assignDevices(other);
    didApplyDiff_ = other.didApplyDiff_;
  }
  return *this;
}

std::shared_ptr<const VKDevice> VKMutableDeviceCollection::objectForKeyedSubscript(
    const UUID& pairingID) const {
  const Devices& devices = contents_->devices;
  auto it = devices.find(pairingID);
  return it == devices.end() ? nullptr : it->second;
}

std::vector<UUID> VKMutableDeviceCollection::pairingIDs() const {
  std::vector<UUID> ids;
  ids.reserve(contents_->devices.size());
  for (const auto& [id, device] : contents_->devices) ids.push_back(id);
  return ids;
}

// Normally at most one device is active. If several are, the one whose UUID sorts first is
// reported, whichever was activated last.
std::optional<UUID> VKMutableDeviceCollection::activeDeviceID() const {
  if (contents_->active.empty()) return std::nullopt;
  return *contents_->active.begin();
}

std::shared_ptr<const VKDevice> VKMutableDeviceCollection::activeDevice() const {
  auto id = activeDeviceID();
  return id ? objectForKeyedSubscript(*id) : nullptr;
}

bool VKMutableDeviceCollection::paired() const { return !contents_->paired.empty(); }

// Builds fresh contents and derives the active and paired sets from the devices. The callback is
// not run, so a history loaded this way keeps its counters.
void VKMutableDeviceCollection::setDevices(Devices devices) {
  auto contents = std::make_shared<Contents>();
  contents->devices = std::move(devices);
  for (const auto& [id, device] : contents->devices) noteDevice(*contents, id, device.get());
  contents_ = std::move(contents);
  shared_ = false;
}

// Shares the contents instead of copying them and marks both sides, so whichever writes first
// makes its own copy. Marking `other` is essential: without it, a later write there would change
// this collection too.
void VKMutableDeviceCollection::assignDevices(const VKMutableDeviceCollection& other) {
  other.shared_ = true;
  contents_ = other.contents_;
  shared_ = true;
}

// Every in-place change must go through here. The clone copies the map and the sets but not the
// devices, which are constant and may stay shared. The mark is not a count: the other side stays
// marked and clones on its own first write, even if it is by then the sole holder.
VKMutableDeviceCollection::Contents& VKMutableDeviceCollection::ownContents() {
  if (shared_) {
    contents_ = std::make_shared<Contents>(*contents_);
    shared_ = false;
  }
  return *contents_;
}

// Keeps both sets in step with one device; null stands for a removed device and takes the ID out
// of both.
void VKMutableDeviceCollection::noteDevice(Contents& contents, const UUID& pairingID, const VKDevice* device) {
  const auto keep = [&](std::set<UUID>& ids, bool in) {
    if (in) ids.insert(pairingID);
    else ids.erase(pairingID);
  };
  keep(contents.active, device && device->isActive());
  keep(contents.paired, device && device->isPaired());
}

void VKMutableDeviceCollection::applyDiff(const VKDeviceCollectionDiff& diff) {
  if (diff.isEmpty()) return;
  // Must be read before the changes below, since the history compares it with the active device
  // afterwards.
  const std::optional<UUID> activeBefore = activeDeviceID();
  Contents& contents = ownContents();
  for (const auto& [id, change] : diff.diffs()) {
    if (change.changeType() == VKChangeTypeRemove) {
      contents.devices.erase(id);
      noteDevice(contents, id, nullptr);
      continue;
    }
    if (!change.diff()) continue;
    auto it = contents.devices.find(id);
    // Works on a copy because other collections and callers may hold the present object. An
    // unknown ID starts as a device without properties, so an update also serves to add one.
    auto device = it == contents.devices.end() ? std::make_shared<VKMutableDevice>(id) : it->second->mutableCopy();
    device->applyDiff(*change.diff());
    noteDevice(contents, id, device.get());
    contents.devices.insert_or_assign(id, std::move(device));
  }
  // Runs once per diff, after all devices are in place, even if the values turned out equal to the
  // old ones. An empty diff has already returned above.
  if (didApplyDiff_) didApplyDiff_(diff, activeBefore);
}

std::shared_ptr<VKMutableDeviceCollection> VKMutableDeviceCollection::copy() const {
  auto copy = std::make_shared<VKMutableDeviceCollection>();
  copy->assignDevices(*this);
  return copy;
}

void VKMutableDeviceCollection::parseDiff_forPropertyChange_withBlock(
    const VKDeviceCollectionDiff& diff, const std::string& key, const PropertyChangeBlock& block) {
  if (!block) return;
  for (const auto& [id, change] : diff.diffs()) {
    // A removed device is not reported, even if it had the property. Removal of the property
    // itself is, with nullopt as the new value.
    if (change.changeType() == VKChangeTypeRemove || !change.diff()) continue;
    const auto& properties = change.diff()->diffProperties();
    auto it = properties.find(key);
    if (it == properties.end()) continue;
    block(id, it->second.changeType(), it->second.newValue());
  }
}

VKDeviceCollectionDiff VKMutableDeviceCollection::diffFrom_to(const VKMutableDeviceCollection& from,
                                                             const VKMutableDeviceCollection& to) {
  std::map<UUID, VKDeviceDiffType> diffs;
  for (const auto& [id, device] : to.devices()) {
    auto old = from.objectForKeyedSubscript(id);
    // Copies share unchanged device objects, so the same pointer proves equality and spares
    // comparing the properties.
    if (old == device) continue;
    VKDeviceDiff deviceDiff = VKMutableDevice::diffFrom_to(old.get(), *device);
    // A new device without properties still needs an entry, as its empty diff is what makes
    // applyDiff create it. A known device with equal properties gets none.
    if (!deviceDiff.isEmpty() || !old) {
      diffs.emplace(id, VKDeviceDiffType(std::move(deviceDiff), VKChangeTypeUpdate));
    }
  }
  for (const auto& [id, device] : from.devices()) {
    if (!to.objectForKeyedSubscript(id)) diffs.emplace(id, VKDeviceDiffType::remove());
  }
  return VKDeviceCollectionDiff(std::move(diffs));
}

Value VKMutableDeviceCollection::value() const {
  Value::Dictionary devices;
  for (const auto& [id, device] : contents_->devices) {
    Value::Dictionary properties;
    for (const auto& [key, value] : device->properties()) properties.emplace(Value(key), value);
    devices.emplace(Value(id), Value(std::move(properties)));
  }
  return Value(std::move(devices));
}

std::shared_ptr<const VKDevice> VKMutableDeviceCollection::deviceFromValue(const Value& idValue,
                                                                          const Value& propertiesValue) {
  auto id = idValue.asUUID();
  const Value::Dictionary* properties = propertiesValue.asDictionary();
  if (!id || !properties) return nullptr;
  VKDevice::Properties props;
  for (const auto& [keyValue, v] : *properties) {
    const std::string* key = keyValue.asString();
    if (!key) return nullptr;
    // The end hint saves a search when keys arrive in ascending order; another order is slower but
    // gives the same map.
    props.emplace_hint(props.end(), *key, v);
  }
  return std::make_shared<VKDevice>(*id, std::move(props));
}

std::optional<VKMutableDeviceCollection> VKMutableDeviceCollection::fromValue(const Value& value) {
  const Value::Dictionary* devices = value.asDictionary();
  if (!devices) return std::nullopt;
  Devices out;
  for (const auto& [idValue, propertiesValue] : *devices) {
    auto device = deviceFromValue(idValue, propertiesValue);
    if (!device) return std::nullopt;
    out.emplace_hint(out.end(), device->pairingID(), std::move(device));
  }
  return VKMutableDeviceCollection(std::move(out));
}

std::string VKMutableDeviceCollection::description() const {
  std::string out = "<VKMutableDeviceCollection";
  for (const auto& [id, device] : devices()) out += " " + device->description();
  return out + ">";
}

// --- VKDeviceCollectionHistory

VKDeviceCollectionHistory::VKDeviceCollectionHistory()
    : collection_(std::make_shared<VKMutableDeviceCollection>()) {
  attach();
}

VKDeviceCollectionHistory::~VKDeviceCollectionHistory() {
  // The collection may outlive its history in someone's hands.
  collection_->didApplyDiff_ = nullptr;
}

void VKDeviceCollectionHistory::attach() {
  // Captures a bare `this`, so the destructor has to clear it before the history goes away.
  collection_->didApplyDiff_ = [this](const VKDeviceCollectionDiff& diff,
                                      const std::optional<UUID>& activeBefore) {
    collectionDidApplyDiff(diff, activeBefore);
  };
}

// Every applied diff advances nextIndex_, but a switch is recorded only when a different device
// ends up active. Moving from A to B in one diff records B. In two diffs, deactivating A leaves
// none active and records nothing, then activating B records it. The block comes last and so finds
// the counters and switches already updated.
void VKDeviceCollectionHistory::collectionDidApplyDiff(const VKDeviceCollectionDiff& diff,
                                                       const std::optional<UUID>& activeBefore) {
  ++nextIndex_;
  const std::optional<UUID> activeAfter = collection_->activeDeviceID();
  if (activeAfter && activeAfter != activeBefore) {
    ++switchIndex_;
    switches_.push_back(Switch{switchIndex_, *activeAfter, platform::Date::now()});
  }
  if (didChange_) didChange_(diff);
}

std::optional<VKDeviceCollectionHistory::Switch> VKDeviceCollectionHistory::switchAtIndex(
    uint32_t switchIndex) const {
  for (const auto& s : switches_) {
    if (s.switchIndex == switchIndex) return s;
  }
  return std::nullopt;
}

std::shared_ptr<VKDeviceCollectionHistory> VKDeviceCollectionHistory::copy() const {
  auto history = std::make_shared<VKDeviceCollectionHistory>();
  // The new history keeps the callback its constructor attached; only the contents are shared. The
  // change block is not carried over, so changes to the copy do not reach the original's listener.
  history->collection_->assignDevices(*collection_);
  history->switchIndex_ = switchIndex_;
  history->nextIndex_ = nextIndex_;
  history->switches_ = switches_;
  return history;
}

void VKDeviceCollectionHistory::setDidChangeBlock(
    std::function<void(const VKDeviceCollectionDiff&)> block) {
  didChange_ = std::move(block);
}

Value VKDeviceCollectionHistory::value() const {
  Value::Array switches;
  for (const auto& s : switches_) {
    switches.push_back(Value(Value::Dictionary{{Value("switchIndex"), Value(s.switchIndex)},
                                               {Value("pairingID"), Value(s.pairingID)},
                                               {Value("date"), Value(s.date)}}));
  }
  return Value(Value::Dictionary{{Value("devices"), collection_->value()},
                                 {Value("nextIndex"), Value(nextIndex_)},
                                 {Value("switchIndex"), Value(switchIndex_)},
                                 {Value("switches"), Value(std::move(switches))}});
}

std::shared_ptr<VKDeviceCollectionHistory> VKDeviceCollectionHistory::fromValue(
    const Value& value, std::string* reason) {
  return fromValue(value, std::nullopt, reason);
}

std::shared_ptr<VKDeviceCollectionHistory> VKDeviceCollectionHistory::fromValue(
    const Value& value, std::optional<VKMutableDeviceCollection::Devices> decodedDevices, std::string* reason) {
  auto fail = [&](const char* why) {
    if (reason) *reason = why;
    return nullptr;
  };
  const Value* devices = value.get("devices");
  const Value* nextIndex = value.get("nextIndex");
  const Value* switchIndex = value.get("switchIndex");
  const Value* switches = value.get("switches");
  if (!devices || !nextIndex || !switchIndex || !switches) return fail("missing fields");
  // The exact tags that value() writes are required, so a nextIndex tagged as another integer type
  // is refused even if the number would fit.
  if (nextIndex->type() != Value::Type::UInt64 || switchIndex->type() != Value::Type::UInt32 ||
      !switches->isArray()) {
    return fail("ill-typed fields");
  }
  auto history = std::make_shared<VKDeviceCollectionHistory>();
  // "devices" had to be present in the tree even here, but its content is ignored in favour of the
  // devices decoded earlier.
  if (decodedDevices) {
    history->collection_->setDevices(std::move(*decodedDevices));
  } else {
    auto collection = VKMutableDeviceCollection::fromValue(*devices);
    if (!collection) return fail("malformed devices");
    // Moves the parsed contents, sets included, into the collection that already has the callback.
    // Replacing the collection object itself would lose that link.
    history->collection_->contents_ = std::move(collection->contents_);
  }
  history->nextIndex_ = *nextIndex->asUInt64();
  history->switchIndex_ = static_cast<uint32_t>(*switchIndex->asUInt64());
  for (const Value& s : *switches->asArray()) {
    const Value* index = s.get("switchIndex");
    const Value* id = s.get("pairingID");
    const Value* date = s.get("date");
    if (!index || index->type() != Value::Type::UInt32 || !id || !id->isUUID() || !date ||
        !date->isDate()) {
      return fail("malformed switch record");
    }
    history->switches_.push_back(
        Switch{static_cast<uint32_t>(*index->asUInt64()), *id->asUUID(), *date->asDate()});
  }
  return history;
}

std::string VKDeviceCollectionHistory::description() const {
  return platform::format("<VKDeviceCollectionHistory switchIndex=%u nextIndex=%llu %@>",
                          switchIndex_, static_cast<unsigned long long>(nextIndex_),
                          collection_->description());
}
