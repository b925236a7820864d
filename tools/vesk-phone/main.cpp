// vesk-phone: plays the phone against a veskregistryd started with --simulated-peer, one
// verb per operation of its control socket. Prints the outcome in words (or, with --json,
// the reply as JSON, one document per line), exits 0 only when the operation succeeded,
// 1 when it failed or got no answer, 2 on bad usage.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "platform/dispatch/semaphore.h"
#include "platform/files/paths.h"
#include "platform/ipc/ipc.h"
#include "platform/runtime/data.h"
#include "platform/runtime/uuid.h"
#include "platform/time/clock.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Data;
using platform::Value;

namespace {

constexpr const char* kUsage =
    "usage: vesk-phone [--run-dir DIR] [--json] [--timeout SECONDS] [--phone UUID] VERB [ARGUMENTS]\n"
    "verbs:\n"
    "  add-phone [--rssi DBM] [--name NAME]        a phone in the air (--phone: its identifier)\n"
    "  scan [--advertised-name NAME] [--wait S]    listen for the watch's advertising\n"
    "  connect [--advertised-name NAME]            connect to the watch once it advertises\n"
    "  read CHARACTERISTIC [--offset N]            read one of the watch's characteristics\n"
    "  write CHARACTERISTIC HEX                    write one of them\n"
    "  pair-oob (--oob-from-watch | --oob-key HEX) [--advertised-name NAME]\n"
    "                                              pair out of band\n"
    "  pair-passkey [--passkey N] [--type display|entry|comparison] [--advertised-name NAME]\n"
    "                                              pair by passkey; the passkey is shown first\n"
    "  drop-link                                   end the phone's links with the watch\n"
    "  unpair                                      the phone forgets its pairing\n"
    "  out-of-range | in-range [--rssi DBM]        take the phone away or bring it back\n"
    "  status                                      the watch's advertising and services, the phones\n"
    "  messaging-report                            what the watch asked of the messaging service\n";

struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // name without dashes -> value ("" for flags)
  bool has(const std::string& name) const { return options.count(name) > 0; }
  const std::string* get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  }
};

// The first thing wrong with the command line; parsing goes on with neutral values and
// the command is refused once it is known.
struct Usage {
  std::string problem;
  bool ok() const { return problem.empty(); }
  void fail(std::string text) {
    if (problem.empty()) problem = std::move(text);
  }
};

// Options that take a value; the others are flags.
const std::set<std::string> kValueOptions = {"timeout", "phone",  "rssi",    "name",    "advertised-name",
                                             "wait",    "offset", "oob-key", "passkey", "type"};
const std::set<std::string> kFlags = {"json", "oob-from-watch"};

Arguments parse(const std::vector<std::string>& words, Usage& usage) {
  Arguments out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.rfind("--", 0) != 0 || word.size() == 2) {
      out.positional.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (kFlags.count(name)) {
      if (value) usage.fail("--" + name + " takes no value");
      out.options[name] = "";
    } else if (kValueOptions.count(name)) {
      if (!value) {
        if (i + 1 >= words.size()) {
          usage.fail("--" + name + " needs a value");
          return out;
        }
        value = words[++i];
      }
      out.options[name] = *value;
    } else {
      usage.fail("unknown option --" + name);
    }
  }
  return out;
}

double number(const Arguments& args, const std::string& name, Usage& usage) {
  const std::string& text = *args.get(name);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value == value)) usage.fail("--" + name + " must be a number");
  return value;
}

int64_t integer(const std::string& text, const std::string& what, Usage& usage) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') usage.fail(what + " must be a whole number");
  return value;
}

Data hexData(const std::string& text, const std::string& what, Usage& usage) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Data out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = i + 1 < text.size() ? digit(text[i + 1]) : -1;
    if (high < 0 || low < 0) {
      usage.fail(what + " must be hexadecimal bytes");
      return {};
    }
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return out;
}

std::string uuidArgument(const std::string& text, const std::string& what, Usage& usage) {
  auto uuid = platform::UUID::fromString(text);
  if (!uuid) usage.fail(what + " must be a UUID");
  return uuid ? uuid->string() : std::string();
}

// One verb: its operation, its own options and positionals, how it builds the request and
// how it tells the outcome in words.
struct Verb {
  const char* operation;
  std::set<std::string> options;
  size_t positionals;
  std::function<void(const Arguments&, Value::Dictionary&, Usage&)> build;
  std::function<std::string(const Value&)> words;
};

void put(Value::Dictionary& body, const char* key, Value value) { body[Value(key)] = std::move(value); }

std::string text(const Value& reply, const char* key) {
  const Value* v = reply.get(key);
  return v && v->asString() ? *v->asString() : std::string();
}
std::string integerText(const Value& reply, const char* key) {
  const Value* v = reply.get(key);
  return v && v->asInt64() ? std::to_string(*v->asInt64()) : std::string("?");
}
bool flag(const Value& reply, const char* key) {
  const Value* v = reply.get(key);
  return v && v->asBool().value_or(false);
}
std::string joined(const Value* list) {
  std::string out;
  if (!list || !list->asArray()) return out;
  for (const auto& item : *list->asArray()) {
    if (!out.empty()) out += ", ";
    out += item.asString() ? *item.asString() : item.description();
  }
  return out;
}
std::string advertisementWords(const Value& reply) {
  std::string out = "\"" + text(reply, proto::kLocalName) + "\"";
  const std::string services = joined(reply.get(proto::kServiceUUIDs));
  if (!services.empty()) out += " with service " + services;
  return out;
}

void advertisedName(const Arguments& args, Value::Dictionary& body, Usage&) {
  if (auto name = args.get("advertised-name")) put(body, proto::kAdvertisedName, Value(*name));
}

std::string statusWords(const Value& reply) {
  std::string out;
  const Value* watch = reply.get(proto::kWatch);
  if (watch) {
    out += "watch: Bluetooth " + text(*watch, proto::kPowerState) + ", ";
    out += flag(*watch, proto::kAdvertising) ? "advertising " + advertisementWords(*watch) : std::string("not advertising");
    out += "\n";
    if (const Value* services = watch->get(proto::kServices); services && services->asArray()) {
      for (const auto& service : *services->asArray()) {
        out += "  service " + text(service, proto::kUUID) + "\n";
        if (const Value* cs = service.get(proto::kCharacteristics); cs && cs->asArray())
          for (const auto& c : *cs->asArray())
            out += "    characteristic " + text(c, proto::kUUID) + " properties " + integerText(c, proto::kProperties) +
                   " permissions " + integerText(c, proto::kPermissions) + "\n";
      }
    }
  }
  if (const Value* phones = reply.get(proto::kPhones); phones && phones->asArray()) {
    if (phones->asArray()->empty()) out += "no phone added\n";
    for (const auto& phone : *phones->asArray()) {
      out += "phone " + text(phone, proto::kPhone) + ": " + integerText(phone, proto::kRSSI) + " dBm, " +
             (flag(phone, proto::kInRange) ? "in range" : "out of range") + ", " +
             (flag(phone, proto::kConnected) ? "connected" : "not connected") + ", " +
             (flag(phone, proto::kPaired) ? "paired" : "not paired");
      if (auto last = text(phone, proto::kLastPairing); !last.empty()) out += ", last pairing " + last;
      out += "\n";
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string messagingWords(const Value& reply) {
  std::string out;
  const Value* calls = reply.get(proto::kCalls);
  if (calls && calls->asArray()) {
    out += calls->asArray()->empty() ? "no local-pairing calls\n" : "local-pairing calls:\n";
    for (const auto& call : *calls->asArray()) {
      out += "  " + text(call, proto::kOperation);
      if (auto device = text(call, proto::kDevice); !device.empty()) out += " " + device;
      if (auto classes = joined(call.get(proto::kTrafficClasses)); !classes.empty()) out += " [" + classes + "]";
      if (auto services = joined(call.get(proto::kSyncServices)); !services.empty()) out += " (" + services + ")";
      out += "\n";
    }
  }
  const std::string paired = joined(reply.get(proto::kLocallyPaired));
  out += "locally paired: " + (paired.empty() ? std::string("none") : paired) + "\n";
  const Value* received = reply.get(proto::kReceived);
  const size_t count = received && received->asArray() ? received->asArray()->size() : 0;
  out += "messages from the watch: " + std::to_string(count);
  if (count) {
    for (const auto& m : *received->asArray())
      out += "\n  " + text(m, proto::kService) + " type " + integerText(m, proto::kType) +
             (flag(m, proto::kIsResponse) ? " response" : " request") + ", " + integerText(m, proto::kSize) + " bytes";
  }
  return out;
}

const std::map<std::string, Verb>& verbs() {
  static const std::map<std::string, Verb> table = {
      {"add-phone",
       {proto::kAddPhone, {"rssi", "name"}, 0,
        [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
          if (auto rssi = args.get("rssi")) put(body, proto::kRSSI, Value(integer(*rssi, "--rssi", usage)));
          if (auto name = args.get("name")) put(body, proto::kName, Value(*name));
        },
        [](const Value& r) { return "added phone " + text(r, proto::kPhone) + " at " + integerText(r, proto::kRSSI) + " dBm"; }}},
      {"scan",
       {proto::kScan, {"advertised-name", "wait"}, 0,
        [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
          advertisedName(args, body, usage);
          if (args.has("wait")) put(body, proto::kWait, Value(number(args, "wait", usage)));
        },
        [](const Value& r) { return "heard the watch advertising " + advertisementWords(r) + " at " + integerText(r, proto::kRSSI) + " dBm"; }}},
      {"connect",
       {proto::kConnect, {"advertised-name"}, 0, advertisedName,
        [](const Value& r) {
          return std::string(flag(r, proto::kWasConnected) ? "still connected" : "connected") + " to the watch " +
                 advertisementWords(r);
        }}},
      {"read",
       {proto::kRead, {"offset"}, 1,
        [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
          put(body, proto::kCharacteristic, Value(uuidArgument(args.positional[1], "the characteristic", usage)));
          if (auto offset = args.get("offset")) put(body, proto::kOffset, Value(integer(*offset, "--offset", usage)));
        },
        [](const Value& r) {
          const Value* v = r.get(proto::kValue);
          const Data data = v && v->asData() ? *v->asData() : Data{};
          return "read " + std::to_string(data.size()) + " bytes from " + text(r, proto::kCharacteristic) + ": " +
                 platform::hexString(data);
        }}},
      {"write",
       {proto::kWrite, {}, 2,
        [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
          put(body, proto::kCharacteristic, Value(uuidArgument(args.positional[1], "the characteristic", usage)));
          put(body, proto::kValue, Value(hexData(args.positional[2], "the value", usage)));
        },
        [](const Value& r) { return "wrote " + integerText(r, proto::kSize) + " bytes to " + text(r, proto::kCharacteristic); }}},
      {"pair-oob",
       {proto::kPairOOB, {"oob-from-watch", "oob-key", "advertised-name"}, 0,
        [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
          if (args.has("oob-from-watch") == args.has("oob-key"))
            usage.fail("pair-oob needs exactly one of --oob-from-watch and --oob-key");
          if (args.has("oob-from-watch")) put(body, proto::kOOBFromWatch, Value(true));
          if (auto key = args.get("oob-key")) put(body, proto::kOOBKey, Value(hexData(*key, "--oob-key", usage)));
          advertisedName(args, body, usage);
        },
        [](const Value&) { return std::string("paired with the watch out of band"); }}},
      {"pair-passkey",
       {proto::kPairPasskey, {"passkey", "type", "advertised-name"}, 0,
        [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
          if (auto passkey = args.get("passkey")) put(body, proto::kPasskey, Value(integer(*passkey, "--passkey", usage)));
          if (auto type = args.get("type")) {
            static const std::map<std::string, int> types = {{"display", 1}, {"entry", 2}, {"comparison", 4}};
            auto it = types.find(*type);
            if (it == types.end()) return usage.fail("--type is display, entry or comparison");
            put(body, proto::kPairingType, Value(it->second));
          }
          advertisedName(args, body, usage);
        },
        [](const Value&) { return std::string("paired with the watch by passkey"); }}},
      {"drop-link",
       {proto::kDropLink, {}, 0, nullptr,
        [](const Value& r) { return std::string(flag(r, proto::kWasConnected) ? "dropped the link" : "there was no link to drop"); }}},
      {"unpair",
       {proto::kUnpair, {}, 0, nullptr, [](const Value&) { return std::string("the phone forgot its pairing with the watch"); }}},
      {"out-of-range",
       {proto::kSetRange, {}, 0, [](const Arguments&, Value::Dictionary& body, Usage&) { put(body, proto::kInRange, Value(false)); },
        [](const Value&) { return std::string("the phone is out of range"); }}},
      {"in-range",
       {proto::kSetRange, {"rssi"}, 0,
        [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
          put(body, proto::kInRange, Value(true));
          if (auto rssi = args.get("rssi")) put(body, proto::kRSSI, Value(integer(*rssi, "--rssi", usage)));
        },
        [](const Value& r) { return "the phone is in range at " + integerText(r, proto::kRSSI) + " dBm"; }}},
      {"status", {proto::kStatus, {}, 0, nullptr, statusWords}},
      {"messaging-report", {proto::kMessagingReport, {}, 0, nullptr, messagingWords}},
  };
  return table;
}

// The reply as plain JSON: data as hex, identifiers as text, errors as their parts.
nlohmann::json toJSON(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return *value.asBool();
    case Value::Type::String: return *value.asString();
    case Value::Type::Data: return platform::hexString(*value.asData());
    case Value::Type::UUID: return value.asUUID()->string();
    case Value::Type::Date: return value.asDate()->timeIntervalSinceReferenceDate();
    case Value::Type::Error: {
      auto error = value.asError();
      return {{"domain", error->domain()}, {"code", error->code()}, {"description", error->localizedDescription()}};
    }
    case Value::Type::Array:
    case Value::Type::Set: {
      nlohmann::json out = nlohmann::json::array();
      if (const auto* a = value.asArray()) for (const auto& item : *a) out.push_back(toJSON(item));
      if (const auto* s = value.asSet()) for (const auto& item : *s) out.push_back(toJSON(item));
      return out;
    }
    case Value::Type::Dictionary: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, item] : *value.asDictionary())
        out[key.asString() ? *key.asString() : key.description()] = toJSON(item);
      return out;
    }
    default:
      if (value.isInteger()) {
        if (auto n = value.asInt64()) return *n;
        if (auto n = value.asUInt64()) return *n;
      }
      if (auto d = value.asDouble()) return *d;
      return value.description();
  }
}

// The request of the command line, or nothing when it is refused.
std::optional<std::pair<const Verb*, Value::Dictionary>> request(const Arguments& args, Usage& usage) {
  if (!usage.ok()) return std::nullopt;
  if (args.positional.empty()) {
    usage.fail("no verb");
    return std::nullopt;
  }
  const std::string& name = args.positional[0];
  auto found = verbs().find(name);
  if (found == verbs().end()) {
    usage.fail("unknown verb " + name);
    return std::nullopt;
  }
  const Verb& verb = found->second;
  for (const auto& [option, value] : args.options) {
    static const std::set<std::string> global = {"json", "timeout", "phone"};
    if (!global.count(option) && !verb.options.count(option)) usage.fail(name + " takes no --" + option);
  }
  if (args.positional.size() != verb.positionals + 1)
    usage.fail(name + " takes " + std::to_string(verb.positionals) + " argument" + (verb.positionals == 1 ? "" : "s"));
  if (!usage.ok()) return std::nullopt;
  double timeout = proto::kDefaultTimeout;
  if (args.has("timeout")) {
    timeout = number(args, "timeout", usage);
    if (!(timeout > 0) || timeout > proto::kMaximumTimeout) usage.fail("--timeout must be above 0 and at most 600");
  }
  Value::Dictionary body;
  put(body, proto::kTimeout, Value(timeout));
  if (auto phone = args.get("phone")) put(body, proto::kPhone, Value(uuidArgument(*phone, "--phone", usage)));
  if (verb.build) verb.build(args, body, usage);
  if (!usage.ok()) return std::nullopt;
  return std::make_pair(&verb, std::move(body));
}

int run(const Arguments& args, const Verb& verb, const Value::Dictionary& body) {
  const std::string& name = args.positional[0];
  const bool json = args.has("json");
  const double timeout = body.at(Value(proto::kTimeout)).asDouble().value_or(proto::kDefaultTimeout);

  platform::ipc::Connection::Options options;
  options.requiredPeerUser = ::geteuid();  // the daemon must be our own user's, too
  auto connection = platform::ipc::Connection::create(proto::kServiceName, options);
  connection->setMessageHandler([json](const std::string& notice, const Value& noticeBody) {
    if (json) {
      std::printf("%s\n", nlohmann::json{{"notice", notice}, {"body", toJSON(noticeBody)}}.dump().c_str());
    } else if (notice == proto::kPasskeyNotice) {
      const Value* passkey = noticeBody.get(proto::kPasskey);
      std::printf("the phone shows passkey %06llu\n",
                  static_cast<unsigned long long>(passkey ? passkey->asUInt64().value_or(0) : 0));
    }
    std::fflush(stdout);
  });
  connection->resume();
  // The handlers may still run after a wait that gave up, so what they fill is shared.
  struct Answer {
    std::mutex mutex;
    std::optional<Value> reply;
    platform::ErrorRef failure;
  };
  auto answer = std::make_shared<Answer>();
  auto done = platform::DispatchSemaphore::create();
  connection->sendRequest(
      verb.operation, Value(body),
      [answer, done](const Value& r) {
        {
          std::lock_guard lock(answer->mutex);
          answer->reply = r;
        }
        done->signal();
      },
      [answer, done](const platform::ErrorRef& e) {
        {
          std::lock_guard lock(answer->mutex);
          answer->failure = e;
        }
        done->signal();
      },
      timeout + 2);
  const bool answered = done->wait(platform::Clock::secondsToNanos(timeout + 5));
  connection->invalidate();
  std::optional<Value> reply;
  platform::ErrorRef failure;
  {
    std::lock_guard lock(answer->mutex);
    reply = answer->reply;
    failure = answer->failure;
  }
  if (!answered || !reply) {
    std::fprintf(stderr,
                 "vesk-phone: no answer from the simulated peer at %s (%s); is veskregistryd running with "
                 "--simulated-peer?\n",
                 platform::ipc::socketPathForService(proto::kServiceName).c_str(),
                 failure ? failure->localizedDescription().c_str() : "timed out");
    return 1;
  }
  if (json) std::printf("%s\n", toJSON(*reply).dump().c_str());
  if (const Value* error = reply->get(proto::kErrorKey)) {
    auto e = error->asError();
    std::fprintf(stderr, "vesk-phone: %s: %s\n", name.c_str(), e ? e->localizedDescription().c_str() : "failed");
    return 1;
  }
  if (!json) std::printf("%s\n", verb.words(*reply).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ErrorRef error;
  const auto rest = platform::paths::applyCommandLineOptions(argc, argv, &error);
  if (!rest) {
    std::fprintf(stderr, "vesk-phone: %s\n%s", error ? error->localizedDescription().c_str() : "bad options", kUsage);
    return 2;
  }
  Usage usage;
  const Arguments args = parse(*rest, usage);
  auto command = request(args, usage);
  if (!command) {
    std::fprintf(stderr, "vesk-phone: %s\n%s", usage.problem.c_str(), kUsage);
    return 2;
  }
  return run(args, *command->first, command->second);
}
