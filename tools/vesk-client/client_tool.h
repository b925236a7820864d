#pragma once

// vesk-client: a pairing and registry client of veskregistryd for people and scripts.
// The pieces that need no daemon (the command line, what is printed, the key file) are
// here so that they can be tested alone; commands.cpp runs a command over the sockets.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

namespace vesk_client {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// One command line, checked: `command` (and `subcommand` for terms and recovery-flag),
// the positional arguments it takes, and the options given to it.
struct Invocation {
  std::string command;
  std::string subcommand;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> options;  // "--name" -> value; flags map to ""
  bool json = false;
  std::optional<double> timeout;  // --timeout: seconds, > 0

  bool has(const std::string& option) const { return options.count(option) != 0; }
  std::string option(const std::string& option, const std::string& fallback = {}) const;
};

// The invocation, or nullopt with a one-line reason in *problem.
std::optional<Invocation> parseInvocation(const std::vector<std::string>& arguments, std::string* problem);
const char* usageText();

// The unpair request's option key for keeping the eSIM profiles on erase.
inline constexpr const char* kUnpairOptionKeepESim = "BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2";
// The unpair options the command line asks for; options not given stay absent.
platform::Value::Dictionary unpairOptions(const Invocation& invocation);

// A value as plain JSON: dictionaries become objects (keys as text), UUIDs their string,
// dates seconds since 2001-01-01, data lower-case hex, errors their domain and code.
nlohmann::json jsonFromValue(const platform::Value& value);
nlohmann::json jsonFromError(const platform::ErrorRef& error);
// "<description> (domain <domain>, code <code>)".
std::string errorInWords(const platform::ErrorRef& error);

// Writes a secret to `path` as a new file of mode 0600: through a temporary file in the
// same directory (created exclusively, never through a symlink), renamed over `path`
// (a symlink there is replaced, never followed). False with *problem on failure; no
// partial file is left.
bool writeSecretFile(const std::string& path, const platform::Data& secret, std::string* problem);
// Whether anything (a file, a symlink, a directory) is at `path`.
bool somethingAt(const std::string& path);

// Where the output goes; a test can collect it.
struct Output {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool json = false;
  // A result or an event: JSON on one line, or the text.
  void print(const nlohmann::json& value, const std::string& text) const;
  // A failure, always in words on the error stream; with --json also as an object.
  void fail(const std::string& what, const platform::ErrorRef& error) const;
  void fail(const std::string& what, const std::string& problem) const;
};

// Runs one command against the daemon; the process's exit status.
int run(const Invocation& invocation, const Output& output);

}  // namespace vesk_client
