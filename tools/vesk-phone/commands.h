#pragma once

// vesk-phone's command table: the command line as words and options, and one entry per
// verb. Each commands_*.cpp registers its own verbs, so a group of verbs is added as one
// file beside the others.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/data.h"
#include "platform/runtime/value.h"

namespace vesk_phone {

class Session;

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

// One verb. A simple verb is one operation of the control socket: `build` fills its
// request, `words` tells its reply. A verb with `run` drives the session itself (several
// operations, waits between them) from the command line and the common body (timeout,
// phone) and returns the exit status.
struct Verb {
  const char* operation = nullptr;
  // Its own options (besides the global ones), named without dashes: those taking a
  // value, and flags.
  std::set<std::string> valueOptions = {};
  std::set<std::string> flags = {};
  size_t positionals = 0;
  std::function<void(const Arguments&, platform::Value::Dictionary&, Usage&)> build = {};
  std::function<std::string(const platform::Value&)> words = {};
  std::string usage = {};  // its lines of the usage text, each "  verb ...  what it does\n"
  std::function<int(const Arguments&, const platform::Value::Dictionary& body, Session&)> run = {};
};

// Adds verbs to the table; used by a static object of each commands_*.cpp.
struct VerbRegistration {
  explicit VerbRegistration(std::vector<std::pair<std::string, Verb>> verbs);
};
const std::map<std::string, Verb>& verbs();
std::string usageText();

Arguments parse(const std::vector<std::string>& words, Usage& usage);
// The verb of the command line and its request body (timeout and phone included), or
// nothing when the command is refused.
std::optional<std::pair<const Verb*, platform::Value::Dictionary>> request(const Arguments& args, Usage& usage);

// Reading the command line.
double number(const Arguments& args, const std::string& name, Usage& usage);
int64_t integer(const std::string& text, const std::string& what, Usage& usage);
platform::Data hexData(const std::string& text, const std::string& what, Usage& usage);
std::string uuidArgument(const std::string& text, const std::string& what, Usage& usage);
void put(platform::Value::Dictionary& body, const char* key, platform::Value value);
// The option's value read as JSON (null when the option is not given).
nlohmann::json jsonOption(const Arguments& args, const std::string& name, Usage& usage);
// The timeout of a request body built by request().
double timeoutOf(const platform::Value::Dictionary& body);

}  // namespace vesk_phone
