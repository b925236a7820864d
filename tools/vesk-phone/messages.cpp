/*
 * Turns JSON bodies into record bytes and back for each message kind, and keeps the table that
 * ties a kind's name to its service, type and codecs. Plain records go through codec, whose
 * encoder walks the record's field table with writeRecord and writeField, which call each other
 * for embedded records. Records holding properties go through propertiesCodec, which packs one
 * name-to-value object instead. An encoder that refuses a body returns nothing and fills in the
 * problem; the lookups hand out pointers into one static table.
 */
#include "tools/vesk-phone/messages.h"

#include <set>
#include <tuple>
#include <vector>

#include "daemon/messaging/VKRemoteObjectClassA.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "daemon/messaging/VKRemoteObjectClassCPropertyCodec.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "daemon/records/VKPBAddTermsEventRequest.h"
#include "daemon/records/VKPBAddTermsEventResponse.h"
#include "daemon/records/VKPBCheckTermsEventRequest.h"
#include "daemon/records/VKPBCheckTermsEventResponse.h"
#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/records/VKPBDeviceWillUnpairResponse.h"
#include "daemon/records/VKPBMigratedAwayRequest.h"
#include "daemon/records/VKPBMigrationRequest.h"
#include "daemon/records/VKPBMigrationResponse.h"
#include "daemon/records/VKPBMigrationSetKeyRequest.h"
#include "daemon/records/VKPBMigrationSetKeyResponse.h"
#include "daemon/records/VKPBPairingModeRequest.h"
#include "daemon/records/VKPBPairingModeResponse.h"
#include "daemon/records/VKPBPingRequest.h"
#include "daemon/records/VKPBPingResponse.h"
#include "daemon/records/VKPBPropertiesChanged.h"
#include "daemon/records/VKPBPropertyRequest.h"
#include "daemon/records/VKPBPropertyResponse.h"
#include "daemon/records/VKPBWatchMigrationCompletionRequest.h"
#include "tools/vesk-phone/output.h"

using platform::Data;
namespace wire = platform::proto;

namespace vesk_phone {
namespace {

// Declared ahead because writeField needs it for embedded records while its own body needs
// writeField.
template <class R>
bool writeRecord(const nlohmann::json& body, wire::Writer& w, const std::string& where, std::string* problem);

// One field of the JSON object, written when given.
template <class F>
bool writeField(const F& f, const nlohmann::json& body, wire::Writer& w, const std::string& where,
                std::string* problem) {
  // A missing name and an explicit null both leave the field unwritten, so the record later
  // reports it as not present rather than as zero or empty.
  auto it = body.find(f.name);
  if (it == body.end() || it->is_null()) return true;
  const nlohmann::json& v = *it;
  // The prefix carries the path down through embedded records, so a problem inside event reads
  // "event.eventType must be a whole number".
  const std::string name = where + f.name;
  using T = typename F::Type;
  // Returns false so that each check can set the problem and leave in one statement.
  auto wrong = [&](const char* what) {
    *problem = name + " must be " + what;
    return false;
  };
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrong("true or false");
    w.writeBool(f.number, v.get<bool>());
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    if (!v.is_number_integer()) return wrong("a whole number");
    const int64_t n = v.get<int64_t>();
    // The range is checked before the cast below, which would otherwise drop high bits: 4294967296
    // would become 0 and go out as a valid value.
    if (std::is_same_v<T, int32_t> && (n < INT32_MIN || n > INT32_MAX)) return wrong("a 32-bit whole number");
    if constexpr (std::is_same_v<T, int32_t>) w.writeInt32(f.number, static_cast<int32_t>(n));
    else w.writeInt64(f.number, n);
  } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
    // The JSON parser stores whole numbers from 0 up as unsigned, so -1 and 4.5 stop here. A body
    // built in code must also use an unsigned type, since a plain int 4 is stored as signed and is
    // refused.
    if (!v.is_number_unsigned()) return wrong("a whole number from 0");
    const uint64_t n = v.get<uint64_t>();
    if (std::is_same_v<T, uint32_t> && n > UINT32_MAX) return wrong("a 32-bit whole number from 0");
    if constexpr (std::is_same_v<T, uint32_t>) w.writeUInt32(f.number, static_cast<uint32_t>(n));
    else w.writeUInt64(f.number, n);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    // Whole numbers pass as well, so 2 and 2.0 are both accepted.
    if (!v.is_number()) return wrong("a number");
    if constexpr (std::is_same_v<T, double>) w.writeDouble(f.number, v.get<double>());
    else w.writeFloat(f.number, v.get<float>());
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (!v.is_string()) return wrong("a string");
    w.writeString(f.number, v.get<std::string>());
  } else if constexpr (std::is_same_v<T, std::optional<Data>>) {
    // A value that is no string and a string that is not hex end in the same refusal.
    auto bytes = v.is_string() ? dataFromHex(v.get<std::string>()) : std::nullopt;
    if (!bytes) return wrong("hexadecimal bytes");
    w.writeBytes(f.number, *bytes);
  } else if constexpr (wire::detail::IsRecordPtr<T>::value) {
    // An embedded record is built in its own writer first, because it goes into the parent as one
    // byte field and its length must be known by then.
    wire::Writer sub;
    if (!writeRecord<typename wire::detail::IsRecordPtr<T>::Element>(v, sub, name + ".", problem)) return false;
    w.writeBytes(f.number, sub.take());
  } else if constexpr (wire::detail::IsRecordList<T>::value) {
    if (!v.is_array()) return wrong("a list");
    for (const auto& element : v) {
      wire::Writer sub;
      // The path says "[]" without the element's position, and the first element that fails ends
      // the whole list.
      if (!writeRecord<typename wire::detail::IsRecordList<T>::Element>(element, sub, name + "[].", problem))
        return false;
      w.writeBytes(f.number, sub.take());
    }
  } else {
    // The condition depends on T, so it breaks the build only when a record with an unsupported
    // field type is given a codec, not whenever this template is read.
    static_assert(sizeof(T) == 0, "a field type the phone cannot write");
  }
  return true;
}

// The record's fields, by name, from a JSON object; a name the record lacks is refused.
template <class R>
bool writeRecord(const nlohmann::json& body, wire::Writer& w, const std::string& where, std::string* problem) {
  // Reached with a path for embedded records too. The path ends in a dot, which is cut off here:
  // "event." gives "event must be an object".
  if (!body.is_object()) {
    *problem = (where.empty() ? std::string("the body") : where.substr(0, where.size() - 1)) + " must be an object";
    return false;
  }
  // Names are checked before anything is written, since the field walk below looks up only names
  // it knows and would pass over a misspelt one in silence.
  std::set<std::string> names;
  std::apply([&](const auto&... f) { (names.insert(f.name), ...); }, wire::kFieldTable<R>);
  for (const auto& [key, _] : body.items()) {
    if (!names.count(key)) {
      *problem = R::kClassName + std::string(" has no field ") + where + key;
      return false;
    }
  }
  bool ok = true;
  // Fields are written in table order, whatever the order in the JSON. Once ok is false the &&
  // skips the remaining fields, so the problem reported is that of the first field that failed.
  std::apply([&](const auto&... f) { ((ok = ok && writeField(f, body, w, where, problem)), ...); },
             wire::kFieldTable<R>);
  return ok;
}

// Builds the codec of a record whose JSON names match its field table. Neither lambda captures
// anything, so the codec can be copied and kept freely.
template <class R>
RecordCodec codec() {
  return {R::kClassName,
          [](const nlohmann::json& body, std::string* problem) -> std::optional<Data> {
            wire::Writer w;
            if (!writeRecord<R>(body, w, "", problem)) return std::nullopt;
            // Parsed back, so what goes out is a record the watch can read.
            auto record = R::initWithData(w.take());
            // The checks on single fields do not prove that the record accepts the whole, so a
            // failed parse gets its own message here.
            if (!record) {
              *problem = std::string("the body does not make a ") + R::kClassName;
              return std::nullopt;
            }
            // The bytes returned are the parsed record's own serialization, not the writer's
            // output.
            return record->data();
          },
          [](const Data& data) -> nlohmann::json {
            // Null JSON marks bytes that do not parse, which differs from the object a parsed
            // record gives.
            auto record = R::initWithData(data);
            return record ? toJSON(platform::Value(record->dictionaryRepresentation())) : nlohmann::json();
          }};
}

// Records that carry properties take and show them as one name-to-value object.
template <class R, bool kHasAllFlag>
RecordCodec propertiesCodec() {
  // kHasAllFlag says whether R has the thisIsAllOfThem field. Without it that name is refused like
  // any other unknown one, and the decoder leaves it out.
  return {R::kClassName,
          [](const nlohmann::json& body, std::string* problem) -> std::optional<Data> {
            if (!body.is_object()) {
              *problem = "the body must be an object";
              return std::nullopt;
            }
            for (const auto& [key, _] : body.items()) {
              if (key != "properties" && (!kHasAllFlag || key != "thisIsAllOfThem")) {
                *problem = R::kClassName + std::string(" has no field ") + key;
                return std::nullopt;
              }
            }
            // A body without properties counts as an empty set, but an explicit null is kept as
            // null and refused by the next check.
            const nlohmann::json properties = body.value("properties", nlohmann::json::object());
            if (!properties.is_object()) {
              *problem = "properties must be an object of names and values";
              return std::nullopt;
            }
            // The check above makes this a dictionary, which the unguarded dereference in the pack
            // call relies on.
            const auto values = fromJSON(properties);
            bool all = true;
            if constexpr (kHasAllFlag) {
              auto flag = body.find("thisIsAllOfThem");
              if (flag != body.end() && !flag->is_boolean()) {
                *problem = "thisIsAllOfThem must be true or false";
                return std::nullopt;
              }
              // Leaving the flag out means true, so a sender with only some of the properties has
              // to say false.
              all = flag == body.end() || flag->get<bool>();
            }
            auto packed = VKRemoteObjectClassCPropertyCodec::packProperties_thisIsAllOfThem(*values.asDictionary(), all);
            // Empty data is still a success to the caller: only nullopt means refused, and no
            // problem has been set here.
            if (!packed) return Data{};
            if constexpr (kHasAllFlag) {
              return packed->data();
            } else {
              // The packer produces a record that has the flag. R has none, so only the packed
              // property list is moved over.
              R record;
              record.setProperties(packed->properties());
              return record.data();
            }
          },
          [](const Data& data) -> nlohmann::json {
            auto record = R::initWithData(data);
            if (!record) return nullptr;
            nlohmann::json out = {
                {"properties",
                 toJSON(platform::Value(VKRemoteObjectClassCPropertyCodec::_unpackProperties(record->properties())))}};
            if constexpr (kHasAllFlag) out["thisIsAllOfThem"] = record->thisIsAllOfThem();
            return out;
          }};
}

// Built once, on first use, and never changed, so pointers to its entries stay valid until the
// program exits. Types are numbered per service: 0 and 1 each occur under two services, so only
// service and type together identify a kind. An empty {} as response leaves recordName null and
// both functions unset, so test for that before calling them.
const std::vector<MessageKind>& kinds() {
  static const std::vector<MessageKind> table = {
      {"will-unpair", kVKRemoteObjectClassDServiceName, 1, codec<VKPBDeviceWillUnpairRequest>(),
       codec<VKPBDeviceWillUnpairResponse>()},
      {"pairing-mode", kVKRemoteObjectClassDServiceName, 3, codec<VKPBPairingModeRequest>(),
       codec<VKPBPairingModeResponse>()},
      {"ping", kVKRemoteObjectClassDServiceName, 5, codec<VKPBPingRequest>(), codec<VKPBPingResponse>()},
      {"migration-completion", kVKRemoteObjectClassDServiceName, 6, codec<VKPBWatchMigrationCompletionRequest>(), {}},
      {"migration-set-key", kVKRemoteObjectClassAServiceName, 0, codec<VKPBMigrationSetKeyRequest>(),
       codec<VKPBMigrationSetKeyResponse>()},
      {"properties", kVKRemoteObjectClassCServiceName, 2, propertiesCodec<VKPBPropertiesChanged, true>(), {}},
      {"property-request", kVKRemoteObjectClassCServiceName, 4, codec<VKPBPropertyRequest>(),
       propertiesCodec<VKPBPropertyResponse, false>()},
      {"add-terms", kVKRemoteObjectClassCServiceName, 7, codec<VKPBAddTermsEventRequest>(),
       codec<VKPBAddTermsEventResponse>()},
      {"check-terms", kVKRemoteObjectClassCServiceName, 8, codec<VKPBCheckTermsEventRequest>(),
       codec<VKPBCheckTermsEventResponse>()},
      {"migration-request", kVKRemoteObjectCloudServiceName, 0, codec<VKPBMigrationRequest>(),
       codec<VKPBMigrationResponse>()},
      {"migrated-away", kVKRemoteObjectCloudServiceName, 1, codec<VKPBMigratedAwayRequest>(), {}},
  };
  return table;
}

}  // namespace

// Names must match exactly; an unknown one gives nullptr.
const MessageKind* messageKind(const std::string& name) {
  for (const auto& kind : kinds())
    if (kind.name == name) return &kind;
  return nullptr;
}

// Here kind.service is a C string compared with a std::string, so the text is compared and not the
// pointer.
const MessageKind* messageKind(const std::string& service, uint16_t type) {
  for (const auto& kind : kinds())
    if (kind.service == service && kind.type == type) return &kind;
  return nullptr;
}

// Gives one indented line per kind in table order, such as "ping: VKPBPingRequest, answered by
// VKPBPingResponse". The second half is dropped for kinds without a response.
std::string messageKindsText() {
  std::string out;
  for (const auto& kind : kinds()) {
    out += "    " + std::string(kind.name) + ": " + kind.request.recordName;
    if (kind.response.recordName) out += std::string(", answered by ") + kind.response.recordName;
    out += "\n";
  }
  return out;
}

}  // namespace vesk_phone
