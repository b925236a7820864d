/*
 * Checks values read from the wire and offers a lookup from operation name to operation
 * description. Decoders return nullopt for unreadable input, and body decoding passes that up as a
 * refusal of the whole body. Two tables, one per service, hold functions that decode a body and
 * encode it again, strictly for requests and leniently for replies; the name lists and the
 * normalizing functions read those tables. A separate wrapper limits a reply callback to one call
 * through state shared by its copies.
 */
#include "framework/veskregistry/VKClientWire.h"

#include <map>
#include <string_view>

#include "platform/runtime/format.h"

using platform::Value;

namespace VKClientWire {

namespace {

bool isUnsignedInteger(const Value& value) {
  switch (value.type()) {
    case Value::Type::UInt8:
    case Value::Type::UInt16:
    case Value::Type::UInt32:
    case Value::Type::UInt64:
      return true;
    default:
      return false;
  }
}

constexpr const char* kDomainKey = "domain";
constexpr const char* kCodeKey = "code";
constexpr const char* kDescriptionKey = "description";

constexpr const char* kServiceNameKey = "serviceName";
constexpr const char* kAppPathKey = "appPath";
constexpr const char* kPidKey = "pid";
constexpr const char* kConnectedAtKey = "connectedAt";

}  // namespace

// The range must include zero: the unsigned branch casts maximum to uint64 and does not look at
// minimum. For int64 limits, a UInt64 of 2^63 is refused while 2^63 - 1 passes.
std::optional<int64_t> signedInRange(const Value& value, int64_t minimum, int64_t maximum) {
  if (!value.isInteger()) return std::nullopt;
  if (isUnsignedInteger(value)) {
    auto n = value.asUInt64();
    if (!n || *n > static_cast<uint64_t>(maximum)) return std::nullopt;
    return static_cast<int64_t>(*n);
  }
  auto n = value.asInt64();
  if (!n || *n < minimum || *n > maximum) return std::nullopt;
  return n;
}

std::optional<uint64_t> unsignedInRange(const Value& value, uint64_t maximum) {
  if (!value.isInteger()) return std::nullopt;
  if (isUnsignedInteger(value)) {
    auto n = value.asUInt64();
    if (!n || *n > maximum) return std::nullopt;
    return n;
  }
  auto n = value.asInt64();
  // The sign is tested before the cast, since -1 would become 2^64 - 1 and pass when maximum is
  // the uint64 limit.
  if (!n || *n < 0 || static_cast<uint64_t>(*n) > maximum) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

std::optional<Value> Failure::encode(const platform::ErrorRef& error) {
  if (!error) return std::nullopt;
  // Within the cap a client reads, cut on a character boundary.
  std::string description = error->localizedDescription();
  if (description.size() > kTextCap) {
    // description[cut] is the first byte to drop; while it is a UTF-8 continuation byte, the cut
    // would split a character, so it moves back. With a three-byte character at bytes 1023 to
    // 1025, cut goes from 1024 to 1023 and the whole character is dropped. Text::decode would
    // refuse an uncut text.
    size_t cut = kTextCap;
    while (cut > 0 && (static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80) --cut;
    description.resize(cut);
  }
  return Value(Value::Dictionary{{Value(kDomainKey), Value(error->domain())},
                                 {Value(kCodeKey), Value(error->code())},
                                 {Value(kDescriptionKey), Value(std::move(description))}});
}

std::optional<platform::ErrorRef> Failure::decode(const Value& value) {
  // A null ErrorRef inside a filled optional means no error; nullopt means the value could not be
  // read.
  if (value.isNull()) return platform::ErrorRef();
  if (!value.isDictionary()) return std::nullopt;
  const Value* domain = value.get(kDomainKey);
  const Value* code = value.get(kCodeKey);
  const Value* description = value.get(kDescriptionKey);
  if (!domain || !code || !description) return std::nullopt;
  auto d = Name::decode(*domain);
  auto c = Integer<int64_t>::decode(*code);
  auto text = Text::decode(*description);
  if (!d || !c || !text) return std::nullopt;
  return platform::Error::withDescription(*d, *c, *text);
}

std::optional<Options::Type> Options::decode(const Value& value) {
  const auto* dictionary = value.asDictionary();
  if (!dictionary || dictionary->size() > kListCap) return std::nullopt;
  for (const auto& [key, entry] : *dictionary) {
    if (!Name::decode(key)) return std::nullopt;
  }
  return *dictionary;
}

std::optional<SecureValues::Type> SecureValues::decode(const Value& value) {
  const auto* dictionary = value.asDictionary();
  if (!dictionary || dictionary->size() > kListCap) return std::nullopt;
  for (const auto& [key, entry] : *dictionary) {
    const std::string* text = key.asString();
    // The UUID parse is only a test: the returned dictionary keeps the key strings as received.
    if (!text || !platform::UUID::fromString(*text)) return std::nullopt;
  }
  return *dictionary;
}

std::optional<Value> SecureIDs::encode(const Type& value) {
  Value::Set set;
  for (const auto& id : value) set.insert(Value(id.identifier()));
  return Value(std::move(set));
}

std::optional<SecureIDs::Type> SecureIDs::decode(const Value& value) {
  const auto* set = value.asSet();
  if (!set || set->size() > kListCap) return std::nullopt;
  Type out;
  for (const auto& entry : *set) {
    auto id = entry.asUUID();
    if (!id) return std::nullopt;
    out.insert(VKSecureDevicePropertyID(*id));
  }
  return out;
}

std::optional<Value> ClientInfos::encode(const Type& value) {
  Value::Array array;
  for (const auto& info : value) {
    array.push_back(Value(Value::Dictionary{{Value(kServiceNameKey), Value(info.serviceName)},
                                            {Value(kAppPathKey), Value(info.appPath)},
                                            {Value(kPidKey), Value(info.pid)},
                                            {Value(kConnectedAtKey), Value(info.connectedAt)}}));
  }
  return Value(std::move(array));
}

std::optional<ClientInfos::Type> ClientInfos::decode(const Value& value) {
  // Codecs and keys pair up by position, and the std::tie below must follow the same order.
  // Swapping serviceName and appPath there would still compile, as both are strings.
  static constexpr Fields<Name, String<4096>, Integer<int64_t>, Moment> kInfo{
      {{kServiceNameKey, kAppPathKey, kPidKey, kConnectedAtKey}}};
  const auto* array = value.asArray();
  if (!array || array->size() > kListCap) return std::nullopt;
  Type out;
  for (const auto& entry : *array) {
    // Strict even inside a leniently read reply: an entry lacking a field makes the whole list
    // unreadable, while a missing list reads as empty.
    auto fields = kInfo.decode(entry, /*strict=*/true);
    if (!fields) return std::nullopt;
    VKClientInfo info;
    std::tie(info.serviceName, info.appPath, info.pid, info.connectedAt) = std::move(*fields);
    out.push_back(std::move(info));
  }
  return out;
}

namespace {

using Normalizer = std::optional<Value> (*)(const Value& body);

// Passing the operation as a template argument gives differently typed operations one common
// function signature. The round trip drops undeclared keys and null optional values: an unpair
// body with a null pairingID and empty options comes back with options alone.
template <const auto& Op>
std::optional<Value> normalizedRequest(const Value& body) {
  auto values = Op.request.decode(body, /*strict=*/true);
  if (!values) return std::nullopt;
  return Op.request.encodeTuple(*values);
}

// An absent field keeps its value-initialized default, so an empty dictionary for kSwitchIndex
// comes back with switchIndex 0. A present field of the wrong type still fails.
template <const auto& Op>
std::optional<Value> normalizedReply(const Value& body) {
  auto values = Op.reply.decode(body, /*strict=*/false);
  if (!values) return std::nullopt;
  return Op.reply.encodeTuple(*values);
}

struct Entry {
  const char* name;
  Normalizer request;
  Normalizer reply;
};

template <const auto&... Ops>
std::vector<Entry> entries() {
  return {Entry{Ops.name, &normalizedRequest<Ops>, &normalizedReply<Ops>}...};
}

// The order here is the order of the public name list. An operation left out cannot be found by
// name, though decoderFor still works from its description.
const std::vector<Entry>& pairingEntries() {
  static const std::vector<Entry> list = entries<
      kBeginDiscovery, kEndDiscovery, kCompanionOOBDiscoverAndPair, kCompanionPasscodePair, kOOBAdvertiseAndPair,
      kPasscodeAdvertiseAndPair, kAbortPairing, kEnterCompatibilityState, kNotifyActivationCompleted, kNotifyPasscode,
      kUnpair, kPairingShouldContinue, kSuspendCrashMonitoring, kResumeCrashMonitoring, kRetriggerUnpairInfoDialog,
      kTriggerVersion4Workaround, kSubmitQuentaPairingReport, kPairingClientDidEnterPhase, kSwitchActiveDevice,
      kSwitchActiveDeviceWithAssertion, kInvalidateSwitchAssertion, kActiveDeviceAssertions,
      kBeginMigrationWithDeviceID, kBeginMigration, kPairWithSimulator, kUnpairWithSimulator, kSwitchToSimulator,
      kGetMigrationPairingCharacteristicReadData, kPutMigrationChallengeCharacteristicWriteData,
      kSubmitServerRequestReport, kPingActiveWobbet, kStartWatchSetupPush, kStopWatchSetupPush,
      kScanForMigratableWatches, kSetMigrationConsented, kBeginMigrationWithPasscode,
      kGetLastMigrationRequestPhoneName, kKeepPhoneUnlockedInternalTest, kWaitForWatchPairingExtendedMetadata,
      kCheckIfFlaggedForRecovery, kClearRecoveryFlag, kFakeDuplexoIsComplete, kGetLastSwitchIndex,
      kGetMigrationCount>();
  return list;
}

const std::vector<Entry>& registryEntries() {
  static const std::vector<Entry> list =
      entries<kGetDeviceCollection, kGetDiffSinceToken, kRetrieveSecureProperties, kGetChangeHistory, kSwitchIndex,
              kDeviceIDAtSwitchIndex, kClientInfo, kApplyDiff, kRegistrySetMigrationConsented>();
  return list;
}

std::vector<const char*> namesOf(const std::vector<Entry>& list) {
  std::vector<const char*> names;
  for (const auto& entry : list) names.push_back(entry.name);
  return names;
}

}  // namespace

const std::vector<const char*>& pairingOperationNames() {
  static const std::vector<const char*> names = namesOf(pairingEntries());
  return names;
}

const std::vector<const char*>& registryOperationNames() {
  static const std::vector<const char*> names = namesOf(registryEntries());
  return names;
}

namespace {

// The first match wins, which matters for qlnSetMigrationConsented:forDeviceID:withBlock:, held by
// both tables. The request fields are the same, but the pairing entry found here has no reply
// fields, so a normalized reply comes back empty.
const Entry* entryFor(const std::string& operation) {
  for (const auto* list : {&pairingEntries(), &registryEntries()}) {
    for (const auto& entry : *list) {
      if (operation == entry.name) return &entry;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Value> normalizedRequestBody(const std::string& operation, const Value& body) {
  const Entry* entry = entryFor(operation);
  return entry ? entry->request(body) : std::nullopt;
}

// Encoding a decoded tuple always yields a value, so the result depends only on the lookup and the
// decoding.
bool requestBodyDecodes(const std::string& operation, const Value& body) {
  return normalizedRequestBody(operation, body).has_value();
}

std::optional<Value> normalizedReplyBody(const std::string& operation, const Value& body) {
  const Entry* entry = entryFor(operation);
  return entry ? entry->reply(body) : std::nullopt;
}

platform::ipc::ServerConnection::Reply replyOnce(platform::ipc::ServerConnection::Reply reply) {
  struct Once {
    std::mutex mutex;
    platform::ipc::ServerConnection::Reply reply;
  };
  // Copies of the returned callable share this state, so a call through one uses up the reply for
  // all.
  auto once = std::make_shared<Once>();
  once->reply = std::move(reply);
  return [once](Value body) {
    platform::ipc::ServerConnection::Reply taken;
    {
      std::lock_guard<std::mutex> lock(once->mutex);
      taken = std::move(once->reply);
      // Moving from a callable does not guarantee that it is left empty, so it is cleared
      // explicitly.
      once->reply = nullptr;
    }
    // Called after the lock is released, so a reply that leads back into this wrapper finds it
    // empty instead of deadlocking on the non-recursive mutex.
    if (taken) taken(std::move(body));
  };
}

platform::ErrorRef unreadableReplyError(const std::string& operation) {
  return platform::Error::withDescription(platform::ipc::kErrorDomain, platform::ipc::kErrorBadReply,
                                          platform::format("The reply to %@ could not be read", operation));
}

}  // namespace VKClientWire
