/*
 * Turns the words of a command line into a checked Invocation, guided by a table that says what
 * each command accepts. Parsing takes two passes: the first sorts words from options, and the
 * second, once the command is known, decides which words are option values. Then come the
 * subcommand, the argument count, the required options and last the checks on values. The first
 * failure writes its reason to *problem and yields nullopt. The unpair options are built from an
 * Invocation that has passed these checks.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "tools/vesk-client/client_tool.h"

namespace vesk_client {

namespace {

// The table fills these fields by position, so a new or moved field means changing every row.
struct CommandShape {
  const char* name;
  std::vector<std::string> subcommands;  // empty: none
  size_t arguments;                      // positional arguments after the (sub)command
  std::set<std::string> flags;           // options without a value
  std::set<std::string> valued;          // options with a value
  // A name listed here must also be in flags or valued. Otherwise the parser refuses the option as
  // unknown when given and as missing when left out, and the command can never run.
  std::set<std::string> required;
};

// Built on the first call and kept until exit, so a pointer to a row stays valid. --json and
// --timeout have no place in the rows because the parser takes them out first.
const std::vector<CommandShape>& shapes() {
  static const std::vector<CommandShape> table{
      {"status", {}, 0, {}, {}, {}},
      {"devices", {}, 0, {}, {}, {}},
      {"watch", {}, 0, {}, {"--interval"}, {}},
      {"pair", {}, 0, {"--oob", "--passcode"}, {"--name", "--oob-key-file"}, {"--name"}},
      {"abort", {}, 0, {}, {"--reason"}, {}},
      {"passcode", {}, 1, {}, {"--device"}, {"--device"}},
      {"unpair", {}, 0, {"--obliterate", "--no-obliterate", "--brick", "--keep-esim", "--store"}, {"--device"}, {}},
      {"switch", {}, 0, {"--magic", "--assertion", "--no-device"}, {"--device"}, {}},
      {"assertions", {}, 0, {}, {}, {}},
      {"release", {}, 1, {}, {}, {}},
      {"ping", {}, 0, {}, {"--priority", "--size"}, {}},
      {"terms", {"add", "check"}, 0, {}, {"--serial", "--name", "--text", "--device"}, {"--serial"}},
      {"recovery-flag", {"check", "clear"}, 0, {}, {}, {}},
      {"crash-monitoring", {"suspend", "resume"}, 0, {}, {}, {}},
  };
  return table;
}

bool isUUID(const std::string& text) { return platform::UUID::fromString(text).has_value(); }

// Judges the form of the text, not its numeric range. The limit of 19 characters counts a minus
// sign too, and a leading plus is refused.
bool isInteger(const std::string& text, bool allowSign) {
  if (text.empty() || text.size() > 19) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // With signs allowed, "-5" skips its minus and goes on to the digit. A lone "-" and the second
    // character of "5-" fall through to the digit test and fail.
    if (c == '-' && i == 0 && allowSign && text.size() > 1) continue;
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<double> positiveSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  // Each test catches something different: errno catches "1e999", the end pointer catches "5s" and
  // "abc", and isfinite catches "inf" and "nan", which strtod accepts. The upper bound is 31536000
  // seconds, itself allowed.
  if (errno != 0 || !end || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400 * 365) {
    return std::nullopt;
  }
  return seconds;
}

// Checks of option values that the command's own code then relies on.
bool checkValues(const Invocation& invocation, std::string* problem) {
  for (const char* option : {"--device"}) {
    if (invocation.has(option) && !isUUID(invocation.option(option))) {
      *problem = std::string(option) + " needs a pairing ID (a UUID), not \"" + invocation.option(option) + "\"";
      return false;
    }
  }
  // Signs are allowed, and "--priority -1" does reach this check, because the parser treats only
  // words starting with two dashes as options.
  for (const char* option : {"--priority", "--size"}) {
    if (invocation.has(option) && !isInteger(invocation.option(option), true)) {
      *problem = std::string(option) + " needs a whole number";
      return false;
    }
  }
  if (invocation.has("--interval") && !positiveSeconds(invocation.option("--interval"))) {
    *problem = "--interval needs a number of seconds above 0";
    return false;
  }
  // The two sides are equal when both options are given or neither is, so one test refuses both
  // cases.
  if (invocation.command == "pair" && invocation.has("--oob") == invocation.has("--passcode")) {
    *problem = "pair needs exactly one of --oob and --passcode";
    return false;
  }
  if (invocation.command == "pair" && invocation.has("--oob-key-file") && invocation.has("--passcode")) {
    *problem = "--oob-key-file goes with --oob";
    return false;
  }
  // Giving neither is allowed here, unlike the pair check: the key then stays out of the unpair
  // request.
  if (invocation.command == "unpair" && invocation.has("--obliterate") && invocation.has("--no-obliterate")) {
    *problem = "unpair takes one of --obliterate and --no-obliterate";
    return false;
  }
  // Indexing the first argument relies on the parser having matched the count already. The digits
  // stay text, so leading zeros survive.
  if (invocation.command == "passcode" && !isInteger(invocation.arguments[0], false)) {
    *problem = "passcode needs the digits the watch shows";
    return false;
  }
  if (invocation.command == "switch" && invocation.has("--device") == invocation.has("--no-device")) {
    *problem = "switch needs exactly one of --device and --no-device";
    return false;
  }
  // An empty quoted word still counts as one argument, so the count check lets it through and it
  // has to be refused here.
  if (invocation.command == "release" && invocation.arguments[0].empty()) {
    *problem = "release needs an assertion identifier";
    return false;
  }
  return true;
}

}  // namespace

// A flag is stored with empty text, so for a flag that was given this returns "" and not the
// fallback. Use has() to ask whether an option is present.
std::string Invocation::option(const std::string& name, const std::string& fallback) const {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

std::optional<Invocation> parseInvocation(const std::vector<std::string>& arguments, std::string* problem) {
  Invocation invocation;
  // Words that are no option, by their place; an option's value candidate is the word
  // after it, and only the command knows which options take one.
  std::map<size_t, std::string> words;
  // Each option in the order given, with the index of the word that might be its value, or nullopt
  // when no such word follows.
  std::vector<std::pair<std::string, std::optional<size_t>>> given;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--json") {
      invocation.json = true;
    } else if (word == "--timeout") {
      // The bounds test must come first, since it guards the read of the next word. The assignment
      // inside the condition stores the parsed value, so a repeated --timeout keeps the last one.
      if (i + 1 >= arguments.size() || !(invocation.timeout = positiveSeconds(arguments[i + 1]))) {
        *problem = "--timeout needs a number of seconds above 0";
        return std::nullopt;
      }
      // Skips the number, which would otherwise be recorded as a word and could be taken for the
      // command.
      ++i;
    } else if (word.rfind("--", 0) == 0 && word.size() > 2) {
      given.emplace_back(word, std::nullopt);
      // The index does not advance, so the candidate is also recorded as a word on the next turn.
      // A following word that starts with two dashes is never a candidate: in "--name --oob",
      // --name has no value.
      if (i + 1 < arguments.size() && arguments[i + 1].rfind("--", 0) != 0) given.back().second = i + 1;
    } else {
      words[i] = word;
    }
  }
  if (words.empty()) {
    *problem = "no command given";
    return std::nullopt;
  }
  // The first plain word is the command, so a valued option has to come after it: in "--device ID
  // switch", ID would be looked up as the command. A flag may come before.
  const size_t commandAt = words.begin()->first;
  const std::string first = words.begin()->second;
  const CommandShape* shape = nullptr;
  for (const auto& candidate : shapes()) {
    if (first == candidate.name) shape = &candidate;
  }
  if (!shape) {
    *problem = "unknown command \"" + first + "\"";
    return std::nullopt;
  }
  invocation.command = shape->name;
  for (const auto& [name, valueAt] : given) {
    if (shape->flags.count(name)) {
      // The candidate word is left in place, because a flag takes no value. In "switch --magic
      // foo", foo remains as an argument and the count check refuses it.
      invocation.options[name] = "";
      continue;
    }
    if (!shape->valued.count(name)) {
      *problem = invocation.command + " takes no option " + name;
      return std::nullopt;
    }
    // The command's own word cannot serve as a value, so "--name pair" reports a missing value.
    // This also keeps the command in the map for the steps below.
    if (!valueAt || *valueAt == commandAt || !words.count(*valueAt)) {
      *problem = name + " needs a value";
      return std::nullopt;
    }
    invocation.options[name] = words[*valueAt];
    // A used value must leave the map or it would count as an argument. For "pair --oob --name N"
    // the words are {0: pair, 3: N}; erasing 3 leaves just the command. When an option repeats,
    // the last value wins and every value is erased.
    words.erase(*valueAt);
  }
  std::vector<std::string> positional;
  for (const auto& [index, word] : words) positional.push_back(word);
  // The map is ordered by index and the command is never erased, so the first entry exists and is
  // the command.
  positional.erase(positional.begin());
  if (!shape->subcommands.empty()) {
    // Option values are already gone, so "terms --serial S add" leaves add in front and is
    // accepted.
    if (positional.empty() ||
        std::find(shape->subcommands.begin(), shape->subcommands.end(), positional.front()) == shape->subcommands.end()) {
      *problem = invocation.command + " needs one of:";
      for (const auto& sub : shape->subcommands) *problem += " " + sub;
      return std::nullopt;
    }
    invocation.subcommand = positional.front();
    positional.erase(positional.begin());
  }
  if (positional.size() != shape->arguments) {
    *problem = invocation.command + (shape->arguments ? " takes " + std::to_string(shape->arguments) + " argument"
                                                      : std::string(" takes no argument"));
    return std::nullopt;
  }
  invocation.arguments = positional;
  for (const auto& name : shape->required) {
    if (!invocation.has(name)) {
      *problem = invocation.command + " needs " + name;
      return std::nullopt;
    }
  }
  // Must follow the count check, since it reads the first argument of passcode and release.
  if (!checkValues(invocation, problem)) return std::nullopt;
  return invocation;
}

platform::Value::Dictionary unpairOptions(const Invocation& invocation) {
  using platform::Value;
  Value::Dictionary options;
  // What is not given stays absent, so the daemon's own defaults apply.
  if (invocation.has("--obliterate")) options[Value(VKUnpairOptionObliterate)] = Value(true);
  // An explicit false is sent, which is not the same as leaving the key out. The parser refuses
  // both options together, so at most one of these two lines sets the key.
  if (invocation.has("--no-obliterate")) options[Value(VKUnpairOptionObliterate)] = Value(false);
  if (invocation.has("--brick")) options[Value(VKUnpairOptionBrick)] = Value(true);
  if (invocation.has("--store")) options[Value(VKUnpairOptionStore)] = Value(true);
  if (invocation.has("--keep-esim")) options[Value(kUnpairOptionKeepESim)] = Value(true);
  return options;
}

// Written by hand and not built from the table, so a change to a command's options or arguments
// has to be made here as well.
const char* usageText() {
  return "usage: vesk-client [--json] [--timeout S] [--run-dir DIR] COMMAND\n"
         "  status                         collection, change token, status code and compatibility state\n"
         "  devices                        the paired devices\n"
         "  watch [--interval S]           changes as they come (for --timeout S seconds, or until stopped)\n"
         "  pair --oob|--passcode --name N [--oob-key-file F]\n"
         "                                 advertise and pair; notices print as events until it ends\n"
         "  abort [--reason R]             abort the running pairing\n"
         "  passcode N --device ID         the passcode for a pairing\n"
         "  unpair [--device ID] [--obliterate|--no-obliterate] [--brick] [--keep-esim] [--store]\n"
         "                                 unpair a device (the active one when none is named); with a\n"
         "                                 device the watch is erased at the end unless --no-obliterate,\n"
         "                                 without one only with --obliterate or --brick\n"
         "  switch --device ID|--no-device [--magic] [--assertion]\n"
         "  assertions                     the active device's assertions\n"
         "  release ID                     release a switch assertion\n"
         "  ping [--priority P] [--size N] ping the active phone\n"
         "  terms add|check --serial S [--name N] [--text T] [--device ID]\n"
         "  recovery-flag check|clear\n"
         "  crash-monitoring suspend|resume  whether a pairing client that quits aborts the pairing\n"
         "Exit status: 0 on success, 1 when the operation failed, 2 on bad usage.\n";
}

}  // namespace vesk_client
