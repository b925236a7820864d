#pragma once

// The client requests on the wire: each operation is named by its selector and carries a
// dictionary body of named, strictly typed arguments; its reply is a dictionary too. One
// description per operation serves both ends: the service decodes the body and encodes
// the reply with it, a client encodes the body and decodes the reply (docs/client-wire.md).
//
// Requests are decoded strictly: a missing argument (other than an optional one), a value
// of another type or one over its cap makes the whole body unreadable. Replies are read
// leniently about absence only, so a refused request's empty reply reads as empty values.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/veskregistry/VKDeviceCollection.h"
#include "framework/veskregistry/VKQLNPairingDelegate.h"
#include "framework/veskregistry/VKSecureDevicePropertyStore.h"
#include "platform/ipc/ipc.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

// The registry readers' service.
inline constexpr const char* kVKRegistryServiceName = "com.orvix.vesk.veskregistry.paireddeviceregistry";

namespace VKClientWire {

// Caps on what a client may send.
inline constexpr size_t kNameCap = 256;         // names, phases, identifiers, passcodes
inline constexpr size_t kTextCap = 1024;        // reasons, request types, error texts
inline constexpr size_t kKeyCap = 1024;         // out-of-band key bytes
inline constexpr size_t kDataCap = 64 * 1024;   // characteristic data
inline constexpr size_t kListCap = 1024;        // entries of a list, a set or a dictionary

// --- value codecs: Type, encode (nullopt leaves the key out), decode (nullopt: refused) ---

struct Bool {
  using Type = bool;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(bool value) { return platform::Value(value); }
  static std::optional<bool> decode(const platform::Value& value) {
    if (!value.isBool()) return std::nullopt;
    return value.asBool();
  }
};

// An integer of any width on the wire that fits T exactly.
std::optional<int64_t> signedInRange(const platform::Value& value, int64_t minimum, int64_t maximum);
std::optional<uint64_t> unsignedInRange(const platform::Value& value, uint64_t maximum);

template <typename T>
struct Integer {
  using Type = T;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(T value) { return platform::Value(value); }
  static std::optional<T> decode(const platform::Value& value) {
    if constexpr (std::is_signed_v<T>) {
      auto n = signedInRange(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!n) return std::nullopt;
      return static_cast<T>(*n);
    } else {
      auto n = unsignedInRange(value, std::numeric_limits<T>::max());
      if (!n) return std::nullopt;
      return static_cast<T>(*n);
    }
  }
};

struct Seconds {
  using Type = double;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(double value) { return platform::Value(value); }
  static std::optional<double> decode(const platform::Value& value) {
    if (!value.isNumber()) return std::nullopt;
    auto d = value.asDouble();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
  }
};

// Text or bytes of at most Cap bytes.
template <typename T, const T* (platform::Value::*Read)() const, size_t Cap>
struct Sized {
  using Type = T;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(const T& value) { return platform::Value(value); }
  static std::optional<T> decode(const platform::Value& value) {
    const T* read = (value.*Read)();
    if (!read || read->size() > Cap) return std::nullopt;
    return *read;
  }
};
template <size_t Cap>
using String = Sized<std::string, &platform::Value::asString, Cap>;
template <size_t Cap>
using Bytes = Sized<platform::Data, &platform::Value::asData, Cap>;

struct Identifier {
  using Type = platform::UUID;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(const platform::UUID& value) { return platform::Value(value); }
  static std::optional<platform::UUID> decode(const platform::Value& value) { return value.asUUID(); }
};

struct Moment {
  using Type = platform::Date;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(const platform::Date& value) { return platform::Value(value); }
  static std::optional<platform::Date> decode(const platform::Value& value) { return value.asDate(); }
};

// Absent (or null) stands for none.
template <typename C>
struct Optional {
  using Type = std::optional<typename C::Type>;
  static constexpr bool kOptional = true;
  static std::optional<platform::Value> encode(const Type& value) {
    if (!value) return std::nullopt;
    return C::encode(*value);
  }
  static std::optional<Type> decode(const platform::Value& value) {
    if (value.isNull()) return Type{};
    auto decoded = C::decode(value);
    if (!decoded) return std::nullopt;
    return Type(std::move(*decoded));
  }
};

// An error as domain, code and description; absent for none.
struct Failure {
  using Type = platform::ErrorRef;
  static constexpr bool kOptional = true;
  static std::optional<platform::Value> encode(const platform::ErrorRef& error);
  static std::optional<platform::ErrorRef> decode(const platform::Value& value);
};

// String keys (each within kNameCap), any values; at most kListCap entries.
struct Options {
  using Type = platform::Value::Dictionary;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(const Type& value) { return platform::Value(value); }
  static std::optional<Type> decode(const platform::Value& value);
};

template <size_t Cap>
struct StringList {
  using Type = std::vector<std::string>;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(const Type& value) {
    platform::Value::Array array(value.begin(), value.end());
    return platform::Value(std::move(array));
  }
  static std::optional<Type> decode(const platform::Value& value) {
    const auto* array = value.asArray();
    if (!array || array->size() > kListCap) return std::nullopt;
    Type out;
    for (const auto& entry : *array) {
      auto s = String<Cap>::decode(entry);
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
    }
    return out;
  }
};

// Any value the service hands out as it stands (extended pairing metadata).
struct Anything {
  using Type = platform::Value;
  static constexpr bool kOptional = true;
  static std::optional<platform::Value> encode(const platform::Value& value) {
    if (value.isNull()) return std::nullopt;
    return value;
  }
  static std::optional<platform::Value> decode(const platform::Value& value) { return value; }
};

struct Diff {
  using Type = VKDeviceCollectionDiff;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(const VKDeviceCollectionDiff& diff) { return diff.value(); }
  static std::optional<VKDeviceCollectionDiff> decode(const platform::Value& value) {
    return VKDeviceCollectionDiff::fromValue(value);
  }
};

// Shared objects in their value form: absent for none.
template <typename T>
std::shared_ptr<T> sharedOf(std::shared_ptr<T> object) {
  return object;
}
template <typename T>
std::shared_ptr<T> sharedOf(std::optional<T> object) {
  return object ? std::make_shared<T>(std::move(*object)) : nullptr;
}

template <typename T>
struct Shared {
  using Type = std::shared_ptr<T>;
  static constexpr bool kOptional = true;
  static std::optional<platform::Value> encode(const Type& object) {
    if (!object) return std::nullopt;
    return object->value();
  }
  static std::optional<Type> decode(const platform::Value& value) {
    if (value.isNull()) return Type();
    Type object = sharedOf(T::fromValue(value));
    if (!object) return std::nullopt;
    return object;
  }
};

using Collection = Shared<VKMutableDeviceCollection>;
using Store = Shared<VKSecureDevicePropertyStore>;
using History = Shared<VKDeviceCollectionHistory>;

// Secure property ID (its UUID string) -> value; at most kListCap entries.
struct SecureValues {
  using Type = platform::Value::Dictionary;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(const Type& value) { return platform::Value(value); }
  static std::optional<Type> decode(const platform::Value& value);
};

// A set of placeholders, as a set of UUIDs; at most kListCap.
struct SecureIDs {
  using Type = std::set<VKSecureDevicePropertyID>;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(const Type& value);
  static std::optional<Type> decode(const platform::Value& value);
};

struct ClientInfos {
  using Type = std::vector<VKClientInfo>;
  static constexpr bool kOptional = false;
  static std::optional<platform::Value> encode(const Type& value);
  static std::optional<Type> decode(const platform::Value& value);
};

// --- a body: named fields ---

template <typename... Codecs>
struct Fields {
  using Tuple = std::tuple<typename Codecs::Type...>;
  static constexpr size_t kCount = sizeof...(Codecs);
  std::array<const char*, sizeof...(Codecs)> keys;

  platform::Value encode(const typename Codecs::Type&... values) const {
    platform::Value::Dictionary body;
    encodeAll(body, std::index_sequence_for<Codecs...>{}, values...);
    return platform::Value(std::move(body));
  }
  platform::Value encodeTuple(const Tuple& values) const {
    return std::apply([this](const auto&... v) { return encode(v...); }, values);
  }
  // strict: every non-optional field must be present (requests); otherwise an absent
  // field reads as its empty value (replies).
  std::optional<Tuple> decode(const platform::Value& body, bool strict) const {
    if (!body.isDictionary()) return std::nullopt;
    Tuple out;
    if (!decodeAll(body, strict, out, std::index_sequence_for<Codecs...>{})) return std::nullopt;
    return out;
  }

 private:
  template <size_t... I>
  void encodeAll(platform::Value::Dictionary& body, std::index_sequence<I...>,
                 const typename Codecs::Type&... values) const {
    auto tuple = std::forward_as_tuple(values...);
    (void)tuple;
    (void)body;
    ((putField<I, std::tuple_element_t<I, std::tuple<Codecs...>>>(body, std::get<I>(tuple))), ...);
  }
  template <size_t I, typename C>
  void putField(platform::Value::Dictionary& body, const typename C::Type& value) const {
    if (auto encoded = C::encode(value)) body[platform::Value(keys[I])] = std::move(*encoded);
  }
  template <size_t... I>
  bool decodeAll(const platform::Value& body, bool strict, Tuple& out, std::index_sequence<I...>) const {
    (void)body;
    (void)strict;
    (void)out;
    return (takeField<I, std::tuple_element_t<I, std::tuple<Codecs...>>>(body, strict, std::get<I>(out)) && ...);
  }
  template <size_t I, typename C>
  bool takeField(const platform::Value& body, bool strict, typename C::Type& out) const {
    const platform::Value* value = body.get(keys[I]);
    if (!value) return !strict || C::kOptional;
    auto decoded = C::decode(*value);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
  }
};

template <typename Request, typename Reply>
struct Operation {
  using RequestFields = Request;
  using ReplyFields = Reply;
  const char* name;
  Request request;
  Reply reply;
};

template <typename Body>
struct Notice {
  const char* name;
  Body body;
};

using NoReply = Fields<>;
using ErrorReply = Fields<Failure>;
inline constexpr ErrorReply kErrorReply{{"error"}};

using Name = String<kNameCap>;
using Text = String<kTextCap>;

// --- the pairing service: the 44 requests, in the order of the client interface ---

inline constexpr Operation<Fields<>, NoReply> kBeginDiscovery{"qlnBeginDiscoveryWithBlock:", {}, {}};
inline constexpr Operation<Fields<>, NoReply> kEndDiscovery{"qlnEndDiscoveryWithBlock:", {}, {}};
inline constexpr Operation<Fields<Name, Bytes<kKeyCap>, Options>, ErrorReply> kCompanionOOBDiscoverAndPair{
    "qlnCompanionOOBDiscoverAndPairWithName:withOutOfBandPairingKey:withOptions:operationHasBegun:",
    {{"name", "key", "options"}}, kErrorReply};
inline constexpr Operation<Fields<Identifier, Options>, ErrorReply> kCompanionPasscodePair{
    "qlnCompanionPasscodePairWithDeviceID:withOptions:operationHasBegun:", {{"pairingID", "options"}}, kErrorReply};
inline constexpr Operation<Fields<Name>, ErrorReply> kOOBAdvertiseAndPair{
    "qlnWobbetOOBAdvertiseAndPairWithName:operationHasBegun:", {{"advertisedName"}}, kErrorReply};
inline constexpr Operation<Fields<Name>, ErrorReply> kPasscodeAdvertiseAndPair{
    "qlnWobbetPasscodeAdvertiseAndPairWithName:operationHasBegun:", {{"advertisedName"}}, kErrorReply};
inline constexpr Operation<Fields<Text>, NoReply> kAbortPairing{"qlnAbortPairingReason:withBlock:", {{"reason"}}, {}};
inline constexpr Operation<Fields<Integer<uint16_t>, Identifier>, NoReply> kEnterCompatibilityState{
    "qlnEnterCompatibilityState:withDeviceID:", {{"state", "pairingID"}}, {}};
inline constexpr Operation<Fields<Identifier, Bool>, NoReply> kNotifyActivationCompleted{
    "qlnNotifyActivationCompleted:withSuccess:", {{"pairingID", "success"}}, {}};
inline constexpr Operation<Fields<Integer<int64_t>, Identifier>, NoReply> kNotifyPasscode{
    "qlnNotifyPasscode:withDeviceID:", {{"passcode", "pairingID"}}, {}};
inline constexpr Operation<Fields<Optional<Identifier>, Options>, ErrorReply> kUnpair{
    "qlnUnpairWithDeviceID:withOptions:operationHasBegun:", {{"pairingID", "options"}}, kErrorReply};
inline constexpr Operation<Fields<>, NoReply> kPairingShouldContinue{"qlnPairingShouldContinue", {}, {}};
inline constexpr Operation<Fields<>, NoReply> kSuspendCrashMonitoring{"qlnSuspendPairingClientCrashMonitoring:", {}, {}};
inline constexpr Operation<Fields<>, NoReply> kResumeCrashMonitoring{"qlnResumePairingClientCrashMonitoring:", {}, {}};
inline constexpr Operation<Fields<>, NoReply> kRetriggerUnpairInfoDialog{"qlnRetriggerUnpairInfoDialogWithBlock:", {}, {}};
inline constexpr Operation<Fields<>, NoReply> kTriggerVersion4Workaround{"qlnTriggerVersion4Workaround", {}, {}};
inline constexpr Operation<Fields<>, NoReply> kSubmitQuentaPairingReport{"qlnSubmitQuentaPairingReport:", {}, {}};
inline constexpr Operation<Fields<Name>, NoReply> kPairingClientDidEnterPhase{
    "qlnPairingClientDidEnterPhase:withBlock:", {{"phase"}}, {}};
inline constexpr Operation<Fields<Optional<Identifier>, Bool>, ErrorReply> kSwitchActiveDevice{
    "qlnSwitchActiveDeviceWithDeviceID:isMagicSwitch:operationHasCompleted:", {{"pairingID", "isMagicSwitch"}},
    kErrorReply};
inline constexpr Operation<Fields<Optional<Identifier>>, Fields<Failure, Optional<Name>>> kSwitchActiveDeviceWithAssertion{
    "qlnSwitchActiveDeviceWithDeviceID:withAssertionHandler:", {{"pairingID"}}, {{"error", "assertionID"}}};
inline constexpr Operation<Fields<Name>, ErrorReply> kInvalidateSwitchAssertion{
    "qlnInvalidateSwitchAssertionWithIdentifier:block:", {{"assertionID"}}, kErrorReply};
inline constexpr Operation<Fields<>, Fields<Optional<Identifier>, StringList<kNameCap>>> kActiveDeviceAssertions{
    "qlnActiveDeviceAssertions:", {}, {{"pairingID", "assertions"}}};
inline constexpr Operation<Fields<Identifier>, ErrorReply> kBeginMigrationWithDeviceID{
    "qlnBeginMigrationWithDeviceID:completion:", {{"pairingID"}}, kErrorReply};
inline constexpr Operation<Fields<>, ErrorReply> kBeginMigration{"qlnBeginMigrationWithCompletion:", {}, kErrorReply};
inline constexpr Operation<Fields<Name>, ErrorReply> kPairWithSimulator{"qlnPairWithSimulator:withCompletion:",
                                                                        {{"identifier"}}, kErrorReply};
inline constexpr Operation<Fields<Name>, ErrorReply> kUnpairWithSimulator{"qlnUnpairWithSimulator:withCompletion:",
                                                                          {{"identifier"}}, kErrorReply};
inline constexpr Operation<Fields<Name>, ErrorReply> kSwitchToSimulator{"qlnSwitchToSimulator:withCompletion:",
                                                                        {{"identifier"}}, kErrorReply};
inline constexpr Operation<Fields<>, Fields<Optional<Bytes<kDataCap>>>> kGetMigrationPairingCharacteristicReadData{
    "qlnGetMigrationPairingCharacteristicReadDataWithCompletion:", {}, {{"data"}}};
inline constexpr Operation<Fields<Bytes<kDataCap>>, Fields<Bool>> kPutMigrationChallengeCharacteristicWriteData{
    "qlnPutMigrationChallengeCharacteristicWriteData:completion:", {{"data"}}, {{"accepted"}}};
inline constexpr Operation<Fields<Text, Seconds, Integer<uint32_t>>, NoReply> kSubmitServerRequestReport{
    "qlnSubmitServerRequestReportWithRequestType:duration:errorCode:block:",
    {{"requestType", "duration", "errorCode"}}, {}};
inline constexpr Operation<Fields<Integer<int64_t>, Integer<int64_t>>, Fields<Bool, Seconds, Seconds>> kPingActiveWobbet{
    "qlnPingActiveWobbetWithPriority:withMessageSize:withBlock:", {{"priority", "messageSize"}},
    {{"success", "roundTripSeconds", "sendSeconds"}}};
inline constexpr Operation<Fields<>, NoReply> kStartWatchSetupPush{"qlnStartWatchSetupPushWithBlock:", {}, {}};
inline constexpr Operation<Fields<>, NoReply> kStopWatchSetupPush{"qlnStopWatchSetupPushWithBlock:", {}, {}};
inline constexpr Operation<Fields<>, NoReply> kScanForMigratableWatches{"qlnScanForMigratableWatchesWithBlock:", {}, {}};
inline constexpr Operation<Fields<Bool, Identifier>, NoReply> kSetMigrationConsented{
    "qlnSetMigrationConsented:forDeviceID:withBlock:", {{"consented", "pairingID"}}, {}};
inline constexpr Operation<Fields<Identifier, Name>, NoReply> kBeginMigrationWithPasscode{
    "qlnBeginMigrationWithDeviceID:passcode:withBlock:", {{"pairingID", "passcode"}}, {}};
inline constexpr Operation<Fields<>, Fields<Optional<Name>>> kGetLastMigrationRequestPhoneName{
    "qlnGetLastMigrationRequestPhoneNameWithCompletion:", {}, {{"name"}}};
inline constexpr Operation<Fields<>, NoReply> kKeepPhoneUnlockedInternalTest{"qlnKeepPhoneUnlockedInternalTestSPI:", {}, {}};
inline constexpr Operation<Fields<Name>, Fields<Bool, Anything>> kWaitForWatchPairingExtendedMetadata{
    "qlnWaitForWatchPairingExtendedMetadataForAdvertisedName:completion:", {{"advertisedName"}},
    {{"found", "metadata"}}};
inline constexpr Operation<Fields<>, Fields<Bool, Failure>> kCheckIfFlaggedForRecovery{
    "qlnCheckIfFlaggedForRecoveryWithCompletion:", {}, {{"flagged", "error"}}};
inline constexpr Operation<Fields<>, ErrorReply> kClearRecoveryFlag{"qlnClearRecoveryFlagWithCompletion:", {}, kErrorReply};
inline constexpr Operation<Fields<>, ErrorReply> kFakeDuplexoIsComplete{"qlnFakeDuplexoIsCompleteWithCompletion:", {},
                                                                         kErrorReply};
inline constexpr Operation<Fields<>, Fields<Integer<uint32_t>, Failure>> kGetLastSwitchIndex{
    "qlnGetLastSwitchIndex:", {}, {{"index", "error"}}};
inline constexpr Operation<Fields<Identifier>, Fields<Integer<uint32_t>, Failure>> kGetMigrationCount{
    "qlnGetMigrationCountForPairingID:completion:", {{"pairingID"}}, {{"count", "error"}}};

// The pairing service's notices (names in VKPairingProxy.h).
inline constexpr Notice<Fields<Optional<Bytes<kKeyCap>>>> kOOBKeyChangedNotice{"qlnOOBKeyChanged", {{"key"}}};
inline constexpr Notice<Fields<Identifier, Integer<uint32_t>>> kDeviceNeedsPasscodeNotice{
    "qlnDeviceNeedsPasscode", {{"pairingID", "passcode"}}};

// --- the registry service: the 9 requests ---

inline constexpr Operation<Fields<>, Fields<Collection, Store, Integer<uint64_t>>> kGetDeviceCollection{
    "qlnGetDeviceCollectionWithBlock:", {}, {{"collection", "store", "token"}}};
inline constexpr Operation<Fields<Integer<uint64_t>, Bool>,
                           Fields<Optional<Diff>, SecureValues, Bool, Integer<uint64_t>>>
    kGetDiffSinceToken{"qlnGetDiffSinceTokenValue:getSecureProperties:withBlock:",
                       {{"token", "getSecureProperties"}},
                       {{"diff", "secureValues", "isFullCollection", "newToken"}}};
inline constexpr Operation<Fields<SecureIDs>, Fields<SecureValues>> kRetrieveSecureProperties{
    "qlnRetrieveSecureProperties:block:", {{"identifiers"}}, {{"values"}}};
inline constexpr Operation<Fields<>, Fields<History>> kGetChangeHistory{"qlnGetChangeHistoryWithBlock:", {},
                                                                         {{"history"}}};
inline constexpr Operation<Fields<>, Fields<Integer<uint32_t>>> kSwitchIndex{"qlnSwitchIndex:", {}, {{"switchIndex"}}};
inline constexpr Operation<Fields<Integer<uint32_t>>, Fields<Optional<Identifier>, Optional<Moment>>>
    kDeviceIDAtSwitchIndex{"qlnDeviceIDAtSwitchIndex:withBlock:", {{"switchIndex"}}, {{"pairingID", "date"}}};
inline constexpr Operation<Fields<>, Fields<ClientInfos>> kClientInfo{"qlnClientInfo:", {}, {{"clients"}}};
inline constexpr Operation<Fields<Diff, SecureValues>, ErrorReply> kApplyDiff{
    "qlnApplyDiff:withSecureProperties:block:", {{"diff", "secureValues"}}, kErrorReply};
inline constexpr Operation<Fields<Bool, Identifier>, ErrorReply> kRegistrySetMigrationConsented{
    "qlnSetMigrationConsented:forDeviceID:withBlock:", {{"consented", "pairingID"}}, kErrorReply};

// The registry's own errors (the registry proxy's refusal is code 0).
inline constexpr const char* kVKRegistryErrorDomain = "com.orvix.veskregistry.registry";

using Reply = platform::ipc::ServerConnection::Reply;
template <typename Target, typename... Context>
using Invocation = std::function<void(Target& target, Reply reply, Context... context)>;

// The service's side of an operation: decodes a body (nullopt when it does not read) into
// a call of `method(target, answer, context..., arguments...)`, where `answer` encodes the
// values it is called with as the operation's reply.
template <const auto& Op, typename Target, typename... Context, typename Method>
std::function<std::optional<Invocation<Target, Context...>>(const platform::Value&)> decoderFor(Method method) {
  return [method](const platform::Value& body) -> std::optional<Invocation<Target, Context...>> {
    auto arguments = Op.request.decode(body, /*strict=*/true);
    if (!arguments) return std::nullopt;
    return Invocation<Target, Context...>(
        [method, arguments = std::move(*arguments)](Target& target, Reply reply, Context... context) {
          auto answer = [reply](const auto&... values) { reply(Op.reply.encode(values...)); };
          std::apply([&](const auto&... a) { method(target, answer, context..., a...); }, arguments);
        });
  };
}

// Every operation's name, for the fuzz target and the tests: the pairing requests in
// interface order, then the registry requests.
const std::vector<const char*>& pairingOperationNames();
const std::vector<const char*>& registryOperationNames();
// A body decoded as the request of the named operation (pairing first, then registry)
// and encoded again; nullopt for an unreadable body or an operation of neither service.
std::optional<platform::Value> normalizedRequestBody(const std::string& operation, const platform::Value& body);
bool requestBodyDecodes(const std::string& operation, const platform::Value& body);
// The same for a reply of the operation, read as a client reads it.
std::optional<platform::Value> normalizedReplyBody(const std::string& operation, const platform::Value& body);

// A reply that answers at most once, from any thread; later calls do nothing.
platform::ipc::ServerConnection::Reply replyOnce(platform::ipc::ServerConnection::Reply reply);

// The error a client gets when a reply does not read as the operation's reply.
platform::ErrorRef unreadableReplyError(const std::string& operation);

}  // namespace VKClientWire
