// The registry readers' requests, answered on the registry queue.

#include <map>

#include "framework/veskregistry/VKClientWire.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryServer.h"

using platform::UUID;
using platform::Value;

namespace {

// Enough for a reader that polls while a pairing writes its records; an older token gets
// the whole collection.
constexpr size_t kRecentDiffLimit = 128;

// The error a client gets when its diff is refused before anything is applied. The code tells the
// stages apart: 1 the store is not readable, 2 a secure value's key does not parse as a UUID, 3
// the store gave no identifier for a value.
platform::ErrorRef registryError(int64_t code, const std::string& description) {
  return platform::Error::withDescription(VKClientWire::kVKRegistryErrorDomain, code, description);
}

// Gathers identifiers at any depth of nesting, through arrays, sets and dictionary values.
// Dictionary keys are not searched, just as renamePlaceholders leaves them as they are. Being a
// set, `out` holds a placeholder used in several places once.
void collectPlaceholders(const Value& value, std::set<UUID>& out) {
  // Tested before the containers, so a value that reads as a placeholder counts as one and is not
  // searched further.
  if (auto id = VKSecureDevicePropertyID::fromValue(value)) {
    out.insert(id->identifier());
  } else if (const auto* array = value.asArray()) {
    for (const Value& v : *array) collectPlaceholders(v, out);
  } else if (const auto* set = value.asSet()) {
    for (const Value& v : *set) collectPlaceholders(v, out);
  } else if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [key, v] : *dictionary) collectPlaceholders(v, out);
  }
}

// The placeholders `renamed` names, replaced by the ones they were stored under.
Value renamePlaceholders(const Value& value, const std::map<UUID, VKSecureDevicePropertyID>& renamed) {
  if (auto id = VKSecureDevicePropertyID::fromValue(value)) {
    auto it = renamed.find(id->identifier());
    // A placeholder missing from the map passes through unchanged, so a diff may mix newly sent
    // secure values with placeholders that were already in use.
    return it == renamed.end() ? value : it->second.value();
  }
  if (const auto* array = value.asArray()) {
    Value::Array out;
    for (const Value& v : *array) out.push_back(renamePlaceholders(v, renamed));
    return Value(std::move(out));
  }
  if (const auto* set = value.asSet()) {
    Value::Set out;
    // The set is rebuilt, not edited in place, because a replaced element may belong at another
    // position.
    for (const Value& v : *set) out.insert(renamePlaceholders(v, renamed));
    return Value(std::move(out));
  }
  if (const auto* dictionary = value.asDictionary()) {
    Value::Dictionary out;
    for (const auto& [key, v] : *dictionary) out.emplace(key, renamePlaceholders(v, renamed));
    return Value(std::move(out));
  }
  return value;
}

// Visits the new values in a diff. Devices without a property diff and properties without a new
// value are skipped, since neither can bring in a placeholder.
template <typename Visit>
void forEachSetValue(const VKDeviceCollectionDiff& diff, const Visit& visit) {
  for (const auto& [pairingID, device] : diff.diffs()) {
    if (!device.diff()) continue;
    for (const auto& [key, property] : device.diff()->diffProperties()) {
      if (auto value = property.newValue()) visit(*value);
    }
  }
}

// Rebuilds the diff with the same devices, property keys and change types; only the values inside
// property diffs are rewritten. Entries that carry no inner diff are copied as they stand.
VKDeviceCollectionDiff renamePlaceholders(const VKDeviceCollectionDiff& diff,
                                          const std::map<UUID, VKSecureDevicePropertyID>& renamed) {
  std::map<UUID, VKDeviceDiffType> devices;
  for (const auto& [pairingID, device] : diff.diffs()) {
    if (!device.diff()) {
      devices.emplace(pairingID, device);
      continue;
    }
    VKDevicePropertyDiffs properties;
    for (const auto& [key, property] : device.diff()->diffProperties()) {
      if (!property.diff()) {
        properties.emplace(key, property);
        continue;
      }
      properties.emplace(key, VKDevicePropertyDiffType(VKDevicePropertyDiff(renamePlaceholders(property.diff()->value(), renamed)),
                                                       property.changeType()));
    }
    devices.emplace(pairingID, VKDeviceDiffType(VKDeviceDiff(std::move(properties)), device.changeType()));
  }
  return VKDeviceCollectionDiff(std::move(devices));
}

// The values of the placeholders the diff sets that the store knows.
VKQLNRegistryDelegate::SecureValues secureValuesOf(const std::set<UUID>& identifiers,
                                                  const VKSecureDevicePropertyStore& store) {
  VKQLNRegistryDelegate::SecureValues values;
  for (const auto& id : identifiers) {
    // Keyed by the identifier's string form, the same form qlnApplyDiff_withSecureProperties_block
    // parses back into a UUID. An identifier the store has no value for is left out, so the result
    // can be smaller than the request.
    if (auto value = store.securePropertyForID(VKSecureDevicePropertyID(id))) values.emplace(Value(id.string()), *value);
  }
  return values;
}

}  // namespace

void VKRegistryServer::rememberDiff(const VKDeviceCollectionDiff& diff) {
  // The index stored is the counter as it stands now, so the history must already have taken the
  // diff in. A client holding that same number has seen this diff.
  recentDiffs_.emplace_back(history_->nextIndex(), diff);
  while (recentDiffs_.size() > kRecentDiffLimit) recentDiffs_.pop_front();
}

std::optional<VKDeviceCollectionDiff> VKRegistryServer::diffSinceToken(uint64_t token) const {
  const uint64_t now = history_->nextIndex();
  // An up-to-date client gets an empty diff, which differs from nullopt: nullopt makes the caller
  // send the whole collection.
  if (token == now) return VKDeviceCollectionDiff();
  // A token from the future (another registry's) or older than what is kept.
  if (token > now || recentDiffs_.empty() || recentDiffs_.front().first > token + 1) return std::nullopt;
  std::map<UUID, VKDeviceDiffType> merged;
  for (const auto& [index, diff] : recentDiffs_) {
    // An entry's index is the counter after its change, so one equal to the token is already known
    // to the client. With entries 5 to 10 kept, token 7 merges 8, 9 and 10; token 4 still works,
    // while token 3 does not, because the step to 4 is gone.
    if (index <= token) continue;
    for (const auto& [pairingID, change] : diff.diffs()) {
      auto it = merged.find(pairingID);
      // A removal replaces whatever was gathered for the device, since earlier property changes no
      // longer matter. The first change seen for a device is taken whole.
      if (change.changeType() == VKChangeTypeRemove || it == merged.end()) {
        merged.insert_or_assign(pairingID, change);
        continue;
      }
      // A device removed and made again: one change cannot say which old properties went.
      if (it->second.changeType() == VKChangeTypeRemove) return std::nullopt;
      if (!change.diff()) continue;
      VKDevicePropertyDiffs properties = it->second.diff() ? it->second.diff()->diffProperties() : VKDevicePropertyDiffs{};
      // Entries are walked oldest first, so for a property changed more than once the latest
      // change wins, and properties touched only earlier are kept.
      for (const auto& [key, property] : change.diff()->diffProperties()) properties.insert_or_assign(key, property);
      it->second = VKDeviceDiffType(VKDeviceDiff(std::move(properties)), change.changeType());
    }
  }
  return VKDeviceCollectionDiff(std::move(merged));
}

void VKRegistryServer::qlnGetDeviceCollectionWithBlock(
    std::function<void(const Collection&, const Store&, uint64_t)> reply) {
  if (!reply) return;
  auto self = shared_from_this();
  // The captured pointer keeps the registry alive until the block has run. Collection, store and
  // counter are read in one block on the serial queue, so the token matches the copy handed out
  // with it.
  queue_->async([self, reply] {
    reply(self->history_->deviceCollection()->copy(), self->secureProperties(), self->history_->nextIndex());
  });
}

void VKRegistryServer::qlnGetDiffSinceTokenValue_getSecureProperties_withBlock(
    uint64_t token, bool getSecureProperties,
    std::function<void(const std::optional<VKDeviceCollectionDiff>&, const SecureValues&, bool, uint64_t)> reply) {
  if (!reply) return;
  auto self = shared_from_this();
  queue_->async([self, token, getSecureProperties, reply] {
    const uint64_t now = self->history_->nextIndex();
    auto diff = self->diffSinceToken(token);
    const bool isFullCollection = !diff;
    // The fallback is still a diff, from an empty collection to the current one, so a client
    // applies both answers the same way. The flag tells it to start from nothing.
    if (!diff) diff = VKMutableDeviceCollection::diffFrom_to(VKMutableDeviceCollection(), *self->history_->deviceCollection());
    SecureValues values;
    Store store = self->secureProperties();
    if (getSecureProperties && store) {
      std::set<UUID> identifiers;
      // Only placeholders set by this diff are looked up, so a client that is nearly up to date is
      // not sent every secure value. Without a readable store the values stay empty and the diff
      // still goes out.
      forEachSetValue(*diff, [&](const Value& value) { collectPlaceholders(value, identifiers); });
      values = secureValuesOf(identifiers, *store);
    }
    reply(diff, values, isFullCollection, now);
  });
}

void VKRegistryServer::qlnRetrieveSecureProperties_block(const std::set<VKSecureDevicePropertyID>& identifiers,
                                                         std::function<void(const SecureValues&)> reply) {
  if (!reply) return;
  auto self = shared_from_this();
  queue_->async([self, identifiers, reply] {
    Store store = self->secureProperties();
    std::set<UUID> ids;
    for (const auto& id : identifiers) ids.insert(id.identifier());
    // An unreadable store gives an empty answer, the same as when none of the identifiers is
    // known.
    reply(store ? secureValuesOf(ids, *store) : SecureValues{});
  });
}

void VKRegistryServer::qlnGetChangeHistoryWithBlock(std::function<void(const History&)> reply) {
  if (!reply) return;
  auto self = shared_from_this();
  // The client gets a copy because the live history goes on changing on this queue after the
  // reply.
  queue_->async([self, reply] { reply(self->history_->copy()); });
}

void VKRegistryServer::qlnSwitchIndex(std::function<void(uint32_t)> reply) {
  if (!reply) return;
  auto self = shared_from_this();
  queue_->async([self, reply] { reply(self->history_->switchIndex()); });
}

void VKRegistryServer::qlnDeviceIDAtSwitchIndex_withBlock(
    uint32_t switchIndex,
    std::function<void(const std::optional<platform::UUID>&, const std::optional<platform::Date>&)> reply) {
  if (!reply) return;
  auto self = shared_from_this();
  queue_->async([self, switchIndex, reply] {
    auto found = self->history_->switchAtIndex(switchIndex);
    // An index with no recorded switch is answered with two empty values, so the client still
    // hears back.
    if (!found) return reply(std::nullopt, std::nullopt);
    reply(found->pairingID, found->date);
  });
}

void VKRegistryServer::qlnClientInfo(std::function<void(const std::vector<VKClientInfo>&)> reply) {
  if (!reply) return;
  auto self = shared_from_this();
  queue_->async([self, reply] {
    std::function<std::vector<VKClientInfo>()> source;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // The source is copied under the lock and called after it is released. It may then call back
      // into entries that take the same mutex, which is not recursive, without deadlocking.
      source = self->clientInfoSource_;
    }
    reply(source ? source() : std::vector<VKClientInfo>{});
  });
}

void VKRegistryServer::qlnApplyDiff_withSecureProperties_block(const VKDeviceCollectionDiff& diff,
                                                               const SecureValues& secureValues,
                                                               std::function<void(const platform::ErrorRef&)> reply) {
  auto self = shared_from_this();
  queue_->async([self, diff, secureValues, reply] {
    auto answer = [&reply](const platform::ErrorRef& error) {
      if (reply) reply(error);
    };
    Store store = self->secureProperties();
    // The store is needed only when secure values come along; a plain diff is applied even before
    // the first unlock. Past this check the loop below may use the store without testing it, as it
    // runs only when there are values.
    if (!secureValues.empty() && !store) {
      vk_framework_log()->logError("A client's diff with secure values was not applied: secure properties are not readable");
      return answer(registryError(1, "Secure properties cannot be stored before the first unlock"));
    }
    std::map<UUID, VKSecureDevicePropertyID> stored;
    for (const auto& [key, value] : secureValues) {
      const std::string* text = key.asString();
      auto clientID = text ? UUID::fromString(*text) : std::nullopt;
      if (!clientID) return answer(registryError(2, "A secure value is not named by a placeholder"));
      // Values are stored before the diff is applied, so the collection never refers to a
      // placeholder whose value is still to be saved. The store picks its own identifier.
      auto id = store->storeSecureProperty(value);
      if (!id) {
        vk_framework_log()->logError("A client's diff was not applied: a secure value could not be saved");
        return answer(registryError(3, "A secure value could not be saved"));
      }
      // Maps the client's name to the store's. If the client sent a value under A and the store
      // returned S, each A among the diff's new values becomes S below.
      stored.emplace(*clientID, *id);
    }
    const VKDeviceCollectionDiff applied = stored.empty() ? diff : renamePlaceholders(diff, stored);
    // Applied through runWrite like any other write, so the change reaches the diff observers too.
    // The lambda returns nullopt because it has applied the diff itself.
    self->runWrite([&]() -> std::optional<VKDeviceCollectionDiff> {
      self->history_->applyDiff(applied);
      return std::nullopt;
    });
    answer(nullptr);
  });
}

void VKRegistryServer::qlnSetMigrationConsented_forDeviceID_withBlock(bool, const platform::UUID&,
                                                                      std::function<void()> reply) {
  // Replies at once on the caller's queue, without hopping to the registry queue, as no registry
  // state is read.
  if (reply) reply();
}

void VKRegistryServer::setClientInfoSource(std::function<std::vector<VKClientInfo>()> source) {
  // Can be called from any queue; a qlnClientInfo request that already copied the previous source
  // finishes with that one.
  std::lock_guard lock(mutex_);
  clientInfoSource_ = std::move(source);
}
