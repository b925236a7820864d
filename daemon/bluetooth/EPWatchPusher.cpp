/*
 * Gets pairing metadata from nearby watches and hands it to callers who wait by advertised name.
 * The hooks overridden from the bulk reader decide whether a device is read, supply the bytes to
 * write and take the result, which ends in deliverMetadata or deliverFailure. _contexts links the
 * two sides: while a read is awaited, the entry for a name holds a timer and the waiting
 * completions, and after delivery just the metadata. An entry without a timer therefore means a
 * delivered result, unless the pusher has been invalidated.
 */
#include "daemon/bluetooth/EPWatchPusher.h"

#include "daemon/bluetooth/EPAdvertiserManager.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/VKAdvertisingInfo.h"
#include "daemon/foundation/VKQueue.h"

EPWatchPusher::EPWatchPusher()
    : EPBulkCharacteristicReaderWriter(*platform::UUID::fromString(EPSetupPushCharacteristicUUIDString),
                                       *platform::UUID::fromString(EPWatchPairingMetadataCharacteristicUUIDString),
                                       kTimeout) {}

// The advertised name is itself the payload: it must decode as eight characters, the sixth being
// the version digit. Versions 0 and 1, a missing name and an undecodable one all count as
// unsupported.
bool EPWatchPusher::_deviceSupportsExtensiblePairingWithAdvertisedName(const std::optional<std::string>& name) {
  if (!name) return false;
  auto info = VKAdvertisingInfoFromPayload(*name);
  return info && VKAdvertisingInfoInteger(info, VKAdvertisingInfoVersionKey) > 1;
}

bool EPWatchPusher::shouldAttemptReadFromAdvertisedName_bluetoothDeviceID(const std::optional<std::string>& name,
                                                                          const platform::UUID&) {
  return _deviceSupportsExtensiblePairingWithAdvertisedName(name);
}

std::optional<platform::Data> EPWatchPusher::writeDataForAdvertisedName_bluetoothDeviceID(
    const std::optional<std::string>& name, const platform::UUID&) {
  if (!_deviceSupportsExtensiblePairingWithAdvertisedName(name)) return std::nullopt;
  std::string push = kPush;
  return platform::Data(push.begin(), push.end());
}

void EPWatchPusher::readResult_advertisedName_bluetoothDeviceID(const std::optional<platform::Data>& data,
                                                                const std::optional<std::string>& name,
                                                                const platform::UUID&) {
  // Waiters are kept by name, so a result without one cannot be matched to any of them.
  if (!name) return;
  if (!data) {
    deliverFailure(*name);
    return;
  }
  // Bytes from the peer that are no metadata record count as a failed read.
  auto metadata = VKPBWatchPairingExtendedMetadata::initWithData(*data);
  if (!metadata) {
    deliverFailure(*name);
    return;
  }
  deliverMetadata(*name, metadata);
}

// Queues a block for each completion instead of calling it, so a completion that calls back into
// the pusher does not run in the middle of a change to _contexts. The captured self keeps the
// pusher alive until the block has run.
void EPWatchPusher::complete(std::vector<EPWatchPusherCompletion> completions, const std::string& name, bool success,
                             const std::shared_ptr<VKPBWatchPairingExtendedMetadata>& metadata) {
  auto self = std::static_pointer_cast<EPWatchPusher>(shared_from_this());
  for (auto& completion : completions) {
    if (!completion) continue;
    EPFactory::queue()->async([self, name, success, metadata, completion] {
      epLibraryLog()->logDefault("EPWatchPusher[%p]: metadata wait for %@ completed %@ %@", self.get(), name,
                                 success ? "YES" : "NO", metadata ? metadata->description() : "(null)");
      completion(success, metadata);
    });
  }
}

void EPWatchPusher::waitForWatchPairingExtendedMetadataForAdvertisedName_completion(const std::string& name,
                                                                                   EPWatchPusherCompletion completion) {
  VESK_CHECK_SEQUENCE(_sequence);
  // Invalidation stops the timers but keeps the contexts: it is asked first, so that such a
  // context does not read as a delivered one.
  if (invalidated()) {
    complete({completion}, name, false, nullptr);
    return;
  }
  auto it = _contexts.find(name);
  // Already delivered: the stored metadata answers later callers without a new read.
  if (it != _contexts.end() && !it->second->timer) {
    complete({completion}, name, true, it->second->metadata);
    return;
  }
  if (!_deviceSupportsExtensiblePairingWithAdvertisedName(name)) {
    // Success with null metadata means that the watch has none to offer, so callers must check the
    // pointer as well as the flag.
    complete({completion}, name, true, nullptr);
    return;
  }
  // A read for this name is already awaited, so the caller joins it and shares its timer: one that
  // joins 5 seconds into the 9 has about 4 left.
  if (it != _contexts.end()) {
    if (!it->second->completions) it->second->completions.emplace();
    it->second->completions->push_back(std::move(completion));
    return;
  }
  readDiscoveredDevice(name);
  auto context = std::make_shared<EPWatchPusherProtobufContext>();
  context->completions = std::vector<EPWatchPusherCompletion>{std::move(completion)};
  // Weak, because the pusher owns the context, which owns the timer, which owns this handler; a
  // strong pointer would close the circle.
  std::weak_ptr<EPWatchPusher> weak = std::static_pointer_cast<EPWatchPusher>(shared_from_this());
  context->timer = platform::PersistentTimer::create(
      kTimeout, std::string(kWaitTimerServicePrefix) + name, EPFactory::queue(),
      [weak](platform::PersistentTimer& timer) {
        if (auto self = weak.lock()) self->_waitTimeout(timer);
      },
      {{platform::Value("name"), platform::Value(name)}});
  context->timer->setMinimumEarlyFireProportion(1.0);
  context->timer->schedule();
  // Entered with its timer already set, since a context without one would read as delivered.
  _contexts[name] = context;
}

void EPWatchPusher::deliverMetadata(const std::string& name,
                                    const std::shared_ptr<VKPBWatchPairingExtendedMetadata>& metadata) {
  // Creates the entry when nobody has waited yet, so metadata that arrives early is kept for a
  // later caller.
  auto& context = _contexts[name];
  if (!context) context = std::make_shared<EPWatchPusherProtobufContext>();
  context->metadata = metadata;
  if (context->timer) context->timer->invalidate();
  // Clearing the timer is what marks the context as delivered.
  context->timer.reset();
  auto completions = std::move(context->completions).value_or(std::vector<EPWatchPusherCompletion>{});
  // Moving the vector out leaves the optional engaged but empty, so it is reset to show that
  // nobody waits.
  context->completions.reset();
  complete(std::move(completions), name, true, metadata);
}

void EPWatchPusher::deliverFailure(const std::string& name) {
  auto it = _contexts.find(name);
  if (it == _contexts.end()) return;
  auto context = it->second;
  if (context->timer) context->timer->invalidate();
  context->timer.reset();
  auto completions = std::move(context->completions).value_or(std::vector<EPWatchPusherCompletion>{});
  context->completions.reset();
  // A failed context is removed, unlike a delivered one, so the next wait for this name starts a
  // new read. Metadata stored by an earlier read goes with it.
  _contexts.erase(it);
  complete(std::move(completions), name, false, nullptr);
}

void EPWatchPusher::_waitTimeout(platform::PersistentTimer& timer) {
  auto found = timer.userInfo().find(platform::Value("name"));
  const std::string* name = found == timer.userInfo().end() ? nullptr : found->second.asString();
  epLibraryLog()->logDefault("EPWatchPusher[%p]: Push timer timed out for device %@", this,
                             name ? *name : std::string("(null)"));
  if (name) deliverFailure(*name);
}

void EPWatchPusher::invalidate() {
  VESK_CHECK_SEQUENCE(_sequence);
  // Answers everyone still waiting with failure. A delivered context has no completions left, so
  // nothing is sent for it.
  for (auto& [name, context] : _contexts) {
    if (context->timer) context->timer->invalidate();
    context->timer.reset();
    auto completions = std::move(context->completions).value_or(std::vector<EPWatchPusherCompletion>{});
    context->completions.reset();
    complete(std::move(completions), name, false, nullptr);
  }
  EPBulkCharacteristicReaderWriter::invalidate();
}
