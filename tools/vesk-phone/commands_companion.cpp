// companion: the phone's whole side of an out-of-band pairing, step by step, until the
// watch reports paired. Each step is one operation of the control socket, so a step that
// fails says which.

#include <cstdio>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "tools/vesk-phone/commands.h"
#include "tools/vesk-phone/messaging.h"
#include "tools/vesk-phone/output.h"
#include "tools/vesk-phone/session.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Value;

namespace vesk_phone {
namespace {

constexpr const char* kVerb = "companion";
// The watch's machine waits here for the phone to say how to go on.
constexpr const char* kCheckState = "compatibilityCheckState";
constexpr const char* kPairedState = "paired";
constexpr int64_t kStatusPaired = 2;
constexpr int32_t kPairingModeNormal = 4;

// A phone as the watch's tests know it: versions the watch takes, near and connected.
nlohmann::json defaultFacts(const std::string& name) {
  return {{"name", name},          {"productName", "PhoneOS"},       {"productVersion", "17.0"},
          {"productBuildVersion", "21A100"}, {"pairingProtocolVersion", 7}, {"minCompatibilityVersion", 3},
          {"maxCompatibilityVersion", 5},    {"nearby", true},             {"connected", true}};
}

nlohmann::json defaultProperties(const std::string& name) {
  return {{VKDevicePropertyName, name}, {VKDevicePropertySystemName, "PhoneOS"}, {VKDevicePropertySystemVersion, "17.0"}};
}

// The options' JSON laid over the defaults, key by key.
nlohmann::json merged(nlohmann::json defaults, const nlohmann::json& given) {
  if (given.is_object())
    for (const auto& [key, value] : given.items()) defaults[key] = value;
  return defaults;
}

void step(Session& session, const std::string& words) {
  if (session.json()) std::printf("%s\n", nlohmann::json{{"step", words}}.dump().c_str());
  else std::printf("%s\n", words.c_str());
  std::fflush(stdout);
}

int companion(const Arguments& args, const Value::Dictionary& common, Session& session) {
  Usage usage;
  const std::string name = args.get("name") ? *args.get("name") : std::string("Phone");
  const nlohmann::json facts = merged(defaultFacts(name), jsonOption(args, "facts", usage));
  const nlohmann::json properties = merged(defaultProperties(name), jsonOption(args, "properties", usage));
  if (!args.has("advertised-name")) usage.fail("companion needs --advertised-name");
  if (!usage.ok()) {
    std::fprintf(stderr, "vesk-phone: %s\n%s", usage.problem.c_str(), usageText().c_str());
    return 2;
  }
  const double timeout = timeoutOf(common);
  Value::Dictionary body = common;
  const std::string* givenPhone = args.get("phone");

  // The phone in the air: the one named, or the one added, or a new one.
  auto status = session.perform(kVerb, proto::kStatus, body, timeout);
  if (!status) return 1;
  std::string phone;
  if (const Value* phones = status->get(proto::kPhones); phones && phones->asArray()) {
    for (const auto& p : *phones->asArray()) {
      const std::string id = text(p, proto::kPhone);
      if (givenPhone ? id == text(Value(body), proto::kPhone) : phones->asArray()->size() == 1) phone = id;
    }
    if (!givenPhone && phones->asArray()->size() > 1) {
      std::fprintf(stderr, "vesk-phone: companion: several phones were added: name one with --phone\n");
      return 1;
    }
  }
  if (phone.empty()) {
    Value::Dictionary add = body;
    put(add, proto::kName, Value(name));
    auto added = session.perform(kVerb, proto::kAddPhone, add, timeout);
    if (!added) return 1;
    phone = text(*added, proto::kPhone);
    step(session, "added phone " + phone);
  }
  put(body, proto::kPhone, Value(phone));
  put(body, proto::kAdvertisedName, Value(*args.get("advertised-name")));

  // The Bluetooth side.
  Value::Dictionary scan = body;
  put(scan, proto::kWait, Value(timeout));
  auto heard = session.perform(kVerb, proto::kScan, scan, timeout);
  if (!heard) return 1;
  step(session, "heard the watch advertising \"" + text(*heard, proto::kLocalName) + "\"");
  if (!session.perform(kVerb, proto::kConnect, body, timeout)) return 1;
  step(session, "connected to the watch");
  Value::Dictionary pair = body;
  put(pair, proto::kOOBFromWatch, Value(true));
  if (!session.perform(kVerb, proto::kPairOOB, pair, timeout)) return 1;
  step(session, "paired with the watch out of band");

  // The messaging side: the phone as a device of every service, the default one, the
  // link up, then the phone's own property set.
  Value::Dictionary device = common;
  put(device, proto::kDevice, Value(phone));
  Value::Dictionary withFacts = device;
  put(withFacts, proto::kFacts, fromJSON(facts));
  auto report = session.perform(kVerb, proto::kMessagingReport, common, timeout);
  if (!report) return 1;
  bool known = false;
  if (const Value* devices = report->get(proto::kDevices); devices && devices->asArray())
    for (const auto& d : *devices->asArray()) known = known || text(d, proto::kDevice) == phone;
  if (!session.perform(kVerb, known ? proto::kUpdateDevice : proto::kAddDevice, withFacts, timeout)) return 1;
  step(session, "the messaging service knows the phone as device " + phone);
  if (!session.perform(kVerb, proto::kSetDefaultDevice, device, timeout)) return 1;
  step(session, "the phone is the default paired device");
  Value::Dictionary up = common;
  put(up, proto::kUp, Value(true));
  if (!session.perform(kVerb, proto::kSetLink, up, timeout)) return 1;
  step(session, "the messaging link is up");
  const MessageKind* propertiesKind = messageKind("properties");
  if (!sendMessage(session, kVerb, *propertiesKind, false, {{"thisIsAllOfThem", true}, {"properties", properties}}, "",
                   device))
    return 1;
  step(session, "sent the phone's properties (" + std::to_string(properties.size()) + ")");

  // The watch checks compatibility, then waits for the phone's word to go on.
  Value::Dictionary check = common;
  put(check, proto::kUntilState, Value(kCheckState));
  if (!session.perform(kVerb, proto::kWatchState, check, timeout)) return 1;
  step(session, "the watch checks compatibility");
  if (!sendMessage(session, kVerb, *messageKind("pairing-mode"), false, {{"pairingMode", kPairingModeNormal}}, "",
                   device))
    return 1;
  step(session, "asked the watch to go on with the pairing");
  Value::Dictionary paired = common;
  put(paired, proto::kUntilState, Value(kPairedState));
  put(paired, proto::kUntilStatusCode, Value(kStatusPaired));
  auto done = session.perform(kVerb, proto::kWatchState, paired, timeout);
  if (!done) return 1;
  step(session, "the watch reports paired (state " + text(*done, proto::kState) + ", status code " +
                    integerText(*done, proto::kStatusCode) + ")");
  return 0;
}

const VerbRegistration registration({
    {"companion",
     {.valueOptions = {"advertised-name", "name", "facts", "properties"},
      .usage = "  companion --advertised-name NAME [--name PHONE] [--facts JSON] [--properties JSON]\n"
               "                                              the phone's whole side of an out-of-band pairing\n",
      .run = companion}},
});

}  // namespace
}  // namespace vesk_phone
