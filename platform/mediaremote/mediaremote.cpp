/*
 * Supplies a fallback MediaRemote for a device on its own, together with the value types that
 * requests and answers are made of. Each asynchronous request of the fallback goes through one
 * helper that posts the completion to the caller's queue, so callers see the same timing as with a
 * service that does real work. The rest gives the value types their comparison, log text and
 * lookup, and turns a playback queue into bytes and back. The slots at the end hold the
 * process-wide services; only MediaRemote is given a default there.
 */
#include "platform/mediaremote/mediaremote.h"

#include <atomic>

#include "platform/runtime/value_json.h"
#include "platform/runtime/format.h"

namespace platform::mediaremote {

namespace {

// The quotes keep an empty string, printed as "", apart from an absent one, printed as (null).
std::string optionalText(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "(null)"; }

// The one error the fallback reports, built anew for each answer that needs it.
ErrorRef notReachable() {
  return Error::withDescription(kErrorDomain, ErrorCode::kNotFound, "Nothing can be reached.");
}

}  // namespace

// The result holds the command number as the feedback event type, plus the item's unique
// identifier if the info has one. No other info entry is carried over. The flag is a second result
// and is written on every call, so a value left in it by the caller does not survive.
Value::Dictionary standardFeedbackOptions(CommandNumber command, const Value::Dictionary& info,
                                          bool& isSharedRadioStation) {
  auto it = info.find(Value(InfoKey::kIsSharedRadioStation));
  // A missing entry and an entry that is not a boolean both count as false.
  isSharedRadioStation = it != info.end() && it->second.asBool().value_or(false);
  Value::Dictionary options;
  options[Value(OptionKey::kFeedbackEventType)] = Value(command);
  if (auto id = info.find(Value(InfoKey::kUniqueIdentifier)); id != info.end()) {
    // The value is passed on under the same key and with whatever type it had; without an
    // identifier the key is left out, not set to null.
    options[Value(InfoKey::kUniqueIdentifier)] = id->second;
  }
  return options;
}

namespace {

// A null queue means the global queue 0, so a caller without a queue must expect its completion on
// another thread. The block is posted even if the caller is already on the target queue, so it
// never runs inside the request. Callers test the completion first, because an empty std::function
// throws when called.
template <typename F>
void answer(const DispatchQueueRef& queue, F&& block) {
  auto q = queue ? queue : DispatchQueue::global(0);
  q->async(std::forward<F>(block));
}

// This device alone: its origin and endpoint exist, nothing plays and nothing else is
// found. Every request is answered, with nothing or an error.
class DefaultMediaRemote final : public MediaRemote {
 public:
  DefaultMediaRemote()
      : origin_(std::make_shared<Origin>(0, "Local", true)),
        endpoint_([] {
          auto e = std::make_shared<Endpoint>();
          e->uniqueIdentifier = "LOCAL";
          e->localizedName = "This Device";
          e->isLocalEndpoint = true;
          return e;
        }()) {}

  OriginRef localOrigin() override { return origin_; }
  EndpointRef localEndpoint() override { return endpoint_; }
  std::string systemMediaApplicationDisplayIdentifier() override { return "com.orvix.Sonvara"; }
  bool legacyMusicAppIsSystemMediaApp() override { return false; }
  bool isAudioAccessory() override { return false; }
  bool isSetTopBox() override { return false; }

  void sendCommand_toPlayerPath(CommandNumber, const Value::Dictionary&, const PlayerPath&, bool,
                                DispatchQueueRef queue, SendCompletion completion) override {
    // The send methods ignore the command and its target: each answers with 1 and an empty second
    // argument.
    if (completion) answer(queue, [completion] { completion(1, {}); });
  }
  void sendCommand_toApp_onOrigin(CommandNumber, const Value::Dictionary&, const std::string&,
                                  const OriginRef&, int32_t, DispatchQueueRef queue,
                                  SendCompletion completion) override {
    if (completion) answer(queue, [completion] { completion(1, {}); });
  }
  void sendCommand_toNowPlayingAppOfOrigin(CommandNumber, const Value::Dictionary&,
                                           const OriginRef&, DispatchQueueRef queue,
                                           SendCompletion completion) override {
    if (completion) answer(queue, [completion] { completion(1, {}); });
  }
  void groupDevicesAndSendCommand(const std::vector<OutputDeviceRef>&, CommandNumber,
                                  const Value::Dictionary&, const PlayerPath&,
                                  DispatchQueueRef queue,
                                  std::function<void(const ErrorRef&, const ReturnStatuses&)>
                                      completion) override {
    // Unlike a plain send, a grouped send reports its failure as an error object, with no statuses
    // beside it.
    if (completion) answer(queue, [completion] { completion(notReachable(), {}); });
  }
  void getAvailableOrigins(DispatchQueueRef queue,
                           std::function<void(const std::vector<OriginRef>&)> completion) override {
    // The origin is captured by value, so the answer does not depend on this object still being
    // alive when the block runs.
    if (completion) answer(queue, [completion, o = origin_] { completion({o}); });
  }
  void getLocalReceiverPairingIdentity(
      DispatchQueueRef queue, std::function<void(const std::optional<std::string>&)> completion) override {
    if (completion) answer(queue, [completion] { completion(std::nullopt); });
  }
  void getLocalReceiverGroupingIdentity(
      DispatchQueueRef queue, std::function<void(const std::optional<std::string>&)> completion) override {
    if (completion) answer(queue, [completion] { completion(std::nullopt); });
  }
  void isLocalDeviceGroupLeader(DispatchQueueRef queue, std::function<void(bool)> completion) override {
    if (completion) answer(queue, [completion] { completion(false); });
  }
  void getGroupLeaderOfLocalDevice(double, DispatchQueueRef queue,
                                   std::function<void(const EndpointRef&, const ErrorRef&)> completion) override {
    // This query can report an error and does so; the prediction below has no error argument, so a
    // null device is its whole answer.
    if (completion) answer(queue, [completion] { completion(nullptr, notReachable()); });
  }
  void predictGroupLeader(const std::vector<OutputDeviceRef>&, DispatchQueueRef queue,
                          std::function<void(const OutputDeviceRef&)> completion) override {
    if (completion) answer(queue, [completion] { completion(nullptr); });
  }
  void getNowPlayingClient(const OriginRef&, DispatchQueueRef queue,
                           std::function<void(const std::optional<std::string>&, const ErrorRef&)>
                               completion) override {
    if (completion) answer(queue, [completion] { completion(std::nullopt, notReachable()); });
  }
  void getSupportedCommands(const OriginRef&, DispatchQueueRef queue,
                            std::function<void(const std::vector<SupportedCommand>&)> completion) override {
    if (completion) answer(queue, [completion] { completion({}); });
  }
  void getNowPlayingInfo(const OriginRef&, bool, DispatchQueueRef queue,
                         std::function<void(const Value::Dictionary&)> completion) override {
    if (completion) answer(queue, [completion] { completion({}); });
  }
  void getNowPlayingApplicationPlaybackState(const OriginRef&, DispatchQueueRef queue,
                                             std::function<void(PlaybackState)> completion) override {
    if (completion) answer(queue, [completion] { completion(0); });
  }
  void getPlaybackQueue(const PlayerPath&, int32_t, int32_t, bool, bool, DispatchQueueRef queue,
                        std::function<void(const std::vector<ContentItem>&, const ErrorRef&)>
                            completion) override {
    // An empty list alone could be taken for an empty queue, so the error tells the caller that
    // nothing was read.
    if (completion) answer(queue, [completion] { completion({}, notReachable()); });
  }
  void getPlaybackState(const PlayerPath&, DispatchQueueRef queue,
                        std::function<void(PlaybackState, const ErrorRef&)> completion) override {
    // State 0 comes without an error here: the question counts as answered, unlike the queue
    // request above, which fails.
    if (completion) answer(queue, [completion] { completion(0, nullptr); });
  }
  void getDeviceInfo(const OriginRef&, DispatchQueueRef queue,
                     std::function<void(const std::optional<DeviceInfo>&)> completion) override {
    if (completion) answer(queue, [completion] { completion(std::nullopt); });
  }
  // Answered directly, not through a queue; nullopt means the path could not be resolved.
  std::optional<PlayerPath> resolvePlayerPath(const PlayerPath&) override { return std::nullopt; }
  Value::Dictionary feedbackOrPurchaseCommandOptions(CommandNumber command, const Value::Dictionary& info,
                                                     bool& isSharedRadioStation) override {
    return standardFeedbackOptions(command, info, isSharedRadioStation);
  }

  // Remembers the mode it is given but never reports endpoints, so the callbacks passed in are not
  // kept. The members are atomic, so the session can be used from several threads without a lock.
  class Session final : public DiscoverySession {
   public:
    void setDiscoveryMode(int32_t mode) override { mode_ = mode; }
    int32_t discoveryMode() const override { return mode_; }
    // Identifiers start at 1 and are not reused within a session, so each registration gets its
    // own even though nothing is stored. Removing one therefore has nothing to do.
    uint64_t addEndpointsChangedCallback(DispatchQueueRef, EndpointsCallback) override { return ++next_; }
    void removeEndpointsChangedCallback(uint64_t) override {}

   private:
    std::atomic<int32_t> mode_{0};
    std::atomic<uint64_t> next_{0};
  };
  DiscoverySessionRef createDiscoverySession(uint32_t, std::optional<uint32_t>) override {
    // Each call gives a new session with its own mode and numbering; nothing is shared between
    // callers.
    return std::make_shared<Session>();
  }
  void searchForOutputDevices(const SearchRequest&, DispatchQueueRef queue,
                              SearchCallback completion) override {
    if (completion) answer(queue, [completion] { completion({}, {}, notReachable()); });
  }
  void searchEndpointForOutputDeviceUID(
      const std::string&, uint32_t, double, DispatchQueueRef queue,
      std::function<void(const EndpointRef&, const OutputDeviceRef&, const ErrorRef&)> completion) override {
    if (completion) answer(queue, [completion] { completion(nullptr, nullptr, notReachable()); });
  }
  // The callback is told once that the connection failed, so a caller waiting for a final state is
  // not left hanging. The return value is 0 with or without a callback, and no registration stays
  // behind for removeConnectionCallback to undo.
  uint64_t connectExternalDevice(const EndpointRef&, DispatchQueueRef queue,
                                 ConnectionCallback callback) override {
    if (callback) {
      answer(queue, [callback] { callback(ConnectionState::kDisconnectedWithError, notReachable()); });
    }
    return 0;
  }
  void removeConnectionCallback(uint64_t) override {}
  void setActiveSystemEndpoint(const EndpointRef&, int32_t, DispatchQueueRef queue,
                               std::function<void(const ErrorRef&)> completion) override {
    // Answered with a null error, which reads as success, although no endpoint is remembered; the
    // grouping requests that follow fail instead.
    if (completion) answer(queue, [completion] { completion(nullptr); });
  }
  void moveOutputGroupToDevices(const std::optional<std::string>&, const std::vector<std::string>&,
                                DispatchQueueRef queue, ErrorCompletion completion) override {
    if (completion) answer(queue, [completion] { completion(notReachable()); });
  }
  void addOutputDevicesToGroup(const std::optional<std::string>&, const std::vector<std::string>&,
                               DispatchQueueRef queue, ErrorCompletion completion) override {
    if (completion) answer(queue, [completion] { completion(notReachable()); });
  }
  void removeOutputDevicesFromGroup(const std::optional<std::string>&,
                                    const std::vector<std::string>&, DispatchQueueRef queue,
                                    ErrorCompletion completion) override {
    if (completion) answer(queue, [completion] { completion(notReachable()); });
  }
  void removeOutputDevicesFromParentGroups(const std::vector<std::string>&, DispatchQueueRef queue,
                                           ErrorCompletion completion) override {
    if (completion) answer(queue, [completion] { completion(notReachable()); });
  }
  void endpointRemoveOutputDevices(const EndpointRef&, const std::vector<std::string>&,
                                   DispatchQueueRef queue, ErrorCompletion completion) override {
    if (completion) answer(queue, [completion] { completion(notReachable()); });
  }
  void endpointGetVolume(const EndpointRef&, const std::string&, DispatchQueueRef queue,
                         std::function<void(float, const ErrorRef&)> completion) override {
    // The 0 is a filler beside the error, not a measured volume, so callers have to look at the
    // error first.
    if (completion) answer(queue, [completion] { completion(0, notReachable()); });
  }
  void endpointSetVolume(const EndpointRef&, const std::string&, float, DispatchQueueRef queue,
                         ErrorCompletion completion) override {
    if (completion) answer(queue, [completion] { completion(notReachable()); });
  }
  // Null means no error: the category is accepted without any effect.
  ErrorRef setAuxiliarySessionCategoryPlayback() override { return nullptr; }
  uint32_t auxiliarySessionAudioSessionID() override { return 0; }
  void setSharedAudioPresentationOutputDevices(const std::vector<OutputDeviceRef>&,
                                               DispatchQueueRef queue,
                                               ErrorCompletion completion) override {
    if (completion) answer(queue, [completion] { completion(notReachable()); });
  }

 private:
  OriginRef origin_;
  EndpointRef endpoint_;
};

}  // namespace

std::string Origin::description() const {
  return format("<MROrigin %u \"%s\"%s>", uniqueIdentifier_, displayName_,
                isLocal_ ? " local" : "");
}

std::string PlayerPath::description() const {
  return format("<MRPlayerPath origin = %s, client = %s, player = %s>",
                origin ? origin->description() : std::string("(null)"),
                optionalText(clientBundleIdentifier), optionalText(playerIdentifier));
}

// Origins match by identifier and locality, not by display name or object, so a renamed origin
// still gives an equal path. A local origin 0 and a remote origin 0 differ. Two missing origins
// match, but a missing one never matches a real one. For client and player, an absent string
// differs from an empty one.
bool PlayerPath::operator==(const PlayerPath& other) const {
  const bool sameOrigin = (!origin && !other.origin) ||
                          (origin && other.origin &&
                           origin->uniqueIdentifier() == other.origin->uniqueIdentifier() &&
                           origin->isLocal() == other.origin->isLocal());
  return sameOrigin && clientBundleIdentifier == other.clientBundleIdentifier &&
         playerIdentifier == other.playerIdentifier;
}

std::string OutputDevice::description() const {
  return format("<MROutputDevice %s \"%s\"%s%s>", uid, name, isLocalDevice ? " local" : "",
                isGroupLeader ? " leader" : "");
}

std::string ExternalDevice::description() const {
  return format("<MRExternalDevice %s origin = %s>", identifier,
                customOrigin ? customOrigin->description() : std::string("(null)"));
}

// Looks the leader up by UID on each call, so it follows changes to outputDevices. The result is
// null if no leader is named or if the named one is not in the list. The first check keeps an
// empty leader UID from matching a device that has no UID itself.
OutputDeviceRef Endpoint::designatedGroupLeader() const {
  if (designatedGroupLeaderUID.empty()) return nullptr;
  for (const auto& d : outputDevices) {
    // The list may hold null entries, so each is tested before its UID is read; the first match
    // wins.
    if (d && d->uid == designatedGroupLeaderUID) return d;
  }
  return nullptr;
}

std::string Endpoint::description() const {
  std::string devices;
  for (const auto& d : outputDevices) {
    if (!devices.empty()) devices += ", ";
    // Null entries are printed, not skipped, so the log shows how many devices the list really
    // holds.
    devices += d ? d->uid : "(null)";
  }
  return format("<MREndpoint %s \"%s\"%s devices = (%s)>", uniqueIdentifier, localizedName,
                isLocalEndpoint ? " local" : "", devices);
}

std::string DeviceInfo::description() const {
  return format("<MRDeviceInfo \"%s\" systemMediaApplication = %s, grouped = %lu>", name,
                systemMediaApplication, static_cast<unsigned long>(groupedDevices.size()));
}

// Setting null removes the field, so fields_ gains no null entry this way. Every call is noted in
// setOrder_, removals and repeats included: setting a to 1 and then to null leaves fields_ without
// a, but setOrder_ as a, a.
void SystemAppPlaybackQueue::setField(const std::string& key, Value value) {
  setOrder_.push_back(key);
  if (value.isNull()) {
    fields_.erase(Value(key));
  } else {
    fields_[Value(key)] = std::move(value);
  }
}

// Returns null for an absent field. The pointer leads into fields_, so do not keep it across a
// setField call, which may overwrite or erase the entry.
const Value* SystemAppPlaybackQueue::field(std::string_view key) const {
  auto it = fields_.find(Value(key));
  return it == fields_.end() ? nullptr : &it->second;
}

// Writes the type and the fields as one JSON record. The order of the set calls is not part of it,
// so a queue read back has the same fields but an empty setOrder_. The two key names have to match
// those read in fromExternalRepresentation.
Data SystemAppPlaybackQueue::externalRepresentation() const {
  Value::Dictionary record;
  record[Value("queueType")] = Value(queueType_);
  record[Value("fields")] = Value(fields_);
  return dataFromString(encodeValueJSON(Value(record)));
}

// Accepts a record only as a whole: malformed JSON, a missing part, a type of another kind or a
// key that is not a string gives null, never a half-filled queue.
std::shared_ptr<SystemAppPlaybackQueue> SystemAppPlaybackQueue::fromExternalRepresentation(
    const Data& data) {
  Value value;
  std::string reason;
  if (!decodeValueJSON(stringFromData(data), value, reason)) return nullptr;
  const Value* type = value.get("queueType");
  const Value* fields = value.get("fields");
  // The kind must be exactly Int32, which is why the value can be read below without another
  // check. The null tests come first in each pair, since either lookup may have found nothing.
  if (!type || type->type() != Value::Type::Int32 || !fields || !fields->asDictionary()) {
    return nullptr;
  }
  auto queue = std::make_shared<SystemAppPlaybackQueue>(static_cast<int32_t>(*type->asInt64()));
  for (const auto& [k, v] : *fields->asDictionary()) {
    if (!k.asString()) return nullptr;
    // Stored directly instead of through setField, so reading a record does not count as setting
    // its fields, and a null value in the record is kept rather than treated as a removal.
    queue->fields_[k] = v;
  }
  return queue;
}

// The slot is a local static, so it is built on first use, once even with several threads, and can
// be reached from other static initialisers whatever their order.
platform::Slot<MediaRemote>& MediaRemote::slot() {
  static platform::Slot<MediaRemote> slot("MediaRemote", [] { return std::make_shared<DefaultMediaRemote>(); });
  return slot;
}

platform::Slot<CompanionLinkStatus>& CompanionLinkStatus::slot() {
  static platform::Slot<CompanionLinkStatus> slot("CompanionLinkStatus", nullptr);
  return slot;
}
std::shared_ptr<CompanionLinkStatus> CompanionLinkStatus::shared() { return slot().get(); }
std::shared_ptr<CompanionLinkStatus> CompanionLinkStatus::install(
    std::shared_ptr<CompanionLinkStatus> service) {
  return slot().install(std::move(service));
}

platform::Slot<AudioRoutingManager>& AudioRoutingManager::slot() {
  // This service has no factory either, so routing too depends on a manager being installed.
  static platform::Slot<AudioRoutingManager> slot("AudioRoutingManager", nullptr);
  return slot;
}
std::shared_ptr<AudioRoutingManager> AudioRoutingManager::shared() { return slot().get(); }
std::shared_ptr<AudioRoutingManager> AudioRoutingManager::install(
    std::shared_ptr<AudioRoutingManager> manager) {
  return slot().install(std::move(manager));
}

}  // namespace platform::mediaremote
