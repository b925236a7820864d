/*
 * Turns the command line into a checked request for one verb. Registrations fill a shared table of
 * verbs, which parse needs in order to tell flags from options with a value; request then looks up
 * the verb, checks the options and arguments against it and lets its build callback fill the body.
 * Problems are noted in the Usage passed along instead of being thrown, so a converter's result
 * counts only while usage.ok() holds.
 */
#include "tools/vesk-phone/commands.h"

#include <cstdlib>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "platform/runtime/uuid.h"
#include "tools/vesk-phone/output.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Data;
using platform::Value;

namespace vesk_phone {

namespace {

// Being local to the function, the map is constructed on the first call. Registrations are static
// objects in other source files, whose order of construction is not fixed, so a plain global might
// not exist yet.
std::map<std::string, Verb>& table() {
  static std::map<std::string, Verb> verbs;
  return verbs;
}

const std::set<std::string> kGlobalValueOptions = {"timeout", "phone"};
const std::set<std::string> kGlobalFlags = {"json"};

// Searches every verb, because an option may stand before the verb and parse does not yet know
// which one is meant.
bool takesValue(const std::string& name) {
  if (kGlobalValueOptions.count(name)) return true;
  for (const auto& [_, verb] : table())
    if (verb.valueOptions.count(name)) return true;
  return false;
}
bool isFlag(const std::string& name) {
  if (kGlobalFlags.count(name)) return true;
  for (const auto& [_, verb] : table())
    if (verb.flags.count(name)) return true;
  return false;
}

}  // namespace

VerbRegistration::VerbRegistration(std::vector<std::pair<std::string, Verb>> verbs) {
  // A name registered twice keeps the later entry.
  for (auto& [name, verb] : verbs) table()[name] = std::move(verb);
}

const std::map<std::string, Verb>& verbs() { return table(); }

std::string usageText() {
  std::string out =
      "usage: vesk-phone [--run-dir DIR] [--json] [--timeout SECONDS] [--phone UUID] VERB [ARGUMENTS]\n"
      "verbs:\n";
  for (const auto& [_, verb] : table()) out += verb.usage;
  return out;
}

Arguments parse(const std::vector<std::string>& words, Usage& usage) {
  Arguments out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only a double dash starts an option: "-5" and a bare "--" are positional.
    if (word.rfind("--", 0) != 0 || word.size() == 2) {
      out.positional.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=' only, so "--name=a=b" gives name the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (isFlag(name)) {
      if (value) usage.fail("--" + name + " takes no value");
      out.options[name] = "";
    } else if (takesValue(name)) {
      if (!value) {
        if (i + 1 >= words.size()) {
          usage.fail("--" + name + " needs a value");
          return out;
        }
        // The next word is taken whatever it looks like, so "--rssi -60" works.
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
  // The option must be present: get returns null otherwise.
  const std::string& text = *args.get(name);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // A NaN differs from itself, so "nan" is refused although strtod reads it.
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
  auto data = dataFromHex(text);
  if (!data) usage.fail(what + " must be hexadecimal bytes");
  return data.value_or(Data{});
}

std::string uuidArgument(const std::string& text, const std::string& what, Usage& usage) {
  auto uuid = platform::UUID::fromString(text);
  if (!uuid) usage.fail(what + " must be a UUID");
  return uuid ? uuid->string() : std::string();
}

void put(Value::Dictionary& body, const char* key, Value value) { body[Value(key)] = std::move(value); }

nlohmann::json jsonOption(const Arguments& args, const std::string& name, Usage& usage) {
  const std::string* text = args.get(name);
  if (!text) return nullptr;
  // The false turns exceptions off; bad text gives a discarded value instead.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) {
    usage.fail("--" + name + " must be JSON");
    return nullptr;
  }
  return json;
}

double timeoutOf(const Value::Dictionary& body) {
  auto it = body.find(Value(proto::kTimeout));
  return it == body.end() ? proto::kDefaultTimeout : it->second.asDouble().value_or(proto::kDefaultTimeout);
}

std::optional<std::pair<const Verb*, Value::Dictionary>> request(const Arguments& args, Usage& usage) {
  if (!usage.ok()) return std::nullopt;
  if (args.positional.empty()) {
    usage.fail("no verb");
    return std::nullopt;
  }
  const std::string& name = args.positional[0];
  auto found = table().find(name);
  if (found == table().end()) {
    usage.fail("unknown verb " + name);
    return std::nullopt;
  }
  const Verb& verb = found->second;
  for (const auto& [option, value] : args.options) {
    // parse accepts the options of every verb; here "scan --rssi -60" is refused, since rssi
    // belongs to others.
    if (!kGlobalValueOptions.count(option) && !kGlobalFlags.count(option) && !verb.valueOptions.count(option) &&
        !verb.flags.count(option))
      usage.fail(name + " takes no --" + option);
  }
  // The verb is positional[0], so "write C HEX" has three words for two arguments. Build callbacks
  // index positional relying on this check and the return below.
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
  // The pointer stays good because map entries do not move when others are added.
  return std::make_pair(&verb, std::move(body));
}

}  // namespace vesk_phone
