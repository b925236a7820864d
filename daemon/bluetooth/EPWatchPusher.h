/*
 * Declares the state kept for each advertised name and the hooks through which the bulk reader
 * drives the pusher. A caller's completion is stored in the context for its name until metadata, a
 * failed read, the timer or invalidation answers it. Answers are queued and do not run inside the
 * call that asks.
 */
#pragma once

// The companion-side reader of a nearby watch's pairing metadata: for every proximate
// watch whose advertised name announces pairing version 2 or higher, it writes "push" to
// the setup-push characteristic and reads the pairing-metadata characteristic; callers
// wait per advertised name for the metadata. Lives on the factory queue, checked at each
// entry.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPBulkCharacteristicReaderWriter.h"
#include "daemon/records/VKPBWatchPairingExtendedMetadata.h"
#include "platform/dispatch/persistent_timer.h"

using EPWatchPusherCompletion =
    std::function<void(bool success, const std::shared_ptr<VKPBWatchPairingExtendedMetadata>& metadata)>;

// While waiting, the pusher's context has a timer and completions but no metadata; once delivered,
// it has metadata and neither of the others. Code that changes one field must keep to this, as the
// timer alone is tested to tell the two apart.
class EPWatchPusherProtobufContext {
 public:
  platform::PersistentTimerRef timer;
  std::shared_ptr<VKPBWatchPairingExtendedMetadata> metadata;
  // In order of arrival, which is also the order in which they are queued; nullopt once they have
  // been answered.
  std::optional<std::vector<EPWatchPusherCompletion>> completions;
};

class EPWatchPusher : public EPBulkCharacteristicReaderWriter {
 public:
  // Serves both as the timeout given to the base class and as the length of the wait timer, so a
  // change moves both.
  static constexpr double kTimeout = 9.0;
  // The advertised name is appended, which gives the timer of each name its own service name.
  static constexpr const char* kWaitTimerServicePrefix = "com.orvix.veskregistry.waitforwatchpairingextendedmetadata.";
  static constexpr const char* kPush = "push";

  // The pusher must be owned by a shared pointer, since waiting and completing call
  // shared_from_this.
  static std::shared_ptr<EPWatchPusher> create() { return EPBulkCharacteristicReaderWriter::create<EPWatchPusher>(); }
  EPWatchPusher();  // use create

  static bool _deviceSupportsExtensiblePairingWithAdvertisedName(const std::optional<std::string>& name);

  // The flag is false when the read failed, timed out or the pusher was invalidated. It is true
  // with null metadata when the name announces no support.
  void waitForWatchPairingExtendedMetadataForAdvertisedName_completion(const std::string& name,
                                                                       EPWatchPusherCompletion completion);
  void invalidate() override;

  bool shouldAttemptReadFromAdvertisedName_bluetoothDeviceID(const std::optional<std::string>& name,
                                                             const platform::UUID& identifier) override;
  std::optional<platform::Data> writeDataForAdvertisedName_bluetoothDeviceID(const std::optional<std::string>& name,
                                                                             const platform::UUID& identifier) override;
  void readResult_advertisedName_bluetoothDeviceID(const std::optional<platform::Data>& data,
                                                   const std::optional<std::string>& name,
                                                   const platform::UUID& identifier) override;

  const std::map<std::string, std::shared_ptr<EPWatchPusherProtobufContext>>& contexts() const { return _contexts; }
  // Swaps the map as it stands: no timer is stopped and no waiting completion is answered here.
  void setContexts(std::map<std::string, std::shared_ptr<EPWatchPusherProtobufContext>> contexts) {
    _contexts = std::move(contexts);
  }

  std::string className() const override { return "EPWatchPusher"; }

 private:
  void deliverMetadata(const std::string& name, const std::shared_ptr<VKPBWatchPairingExtendedMetadata>& metadata);
  void deliverFailure(const std::string& name);
  void _waitTimeout(platform::PersistentTimer& timer);
  void complete(std::vector<EPWatchPusherCompletion> completions, const std::string& name, bool success,
                const std::shared_ptr<VKPBWatchPairingExtendedMetadata>& metadata);

  // Keyed by the whole advertised name, digits included, so a watch that changes its payload gets
  // a new entry.
  std::map<std::string, std::shared_ptr<EPWatchPusherProtobufContext>> _contexts;
};
