/*
 * Decides where the program's directories lie: a value set in the process wins over an environment
 * variable, which wins over a built-in default. Nothing is cached, so a setter or a changed
 * variable counts from the next call on. The command-line parser applies its options through the
 * same setters.
 */
#include "platform/files/paths.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/files/files.h"

namespace platform::paths {
namespace {

struct Setting {
  const char* variable;
  const char* fallback;
  std::string value;  // empty: not set
};

struct Settings {
  std::mutex mutex;
  Setting state{kStateDirectoryVariable, kDefaultStateDirectory, {}};
  Setting prefs{kPreferencesDirectoryVariable, kDefaultPreferencesDirectory, {}};
  Setting run{kRunDirectoryVariable, kDefaultRunDirectory, {}};
  Setting library{kLibraryDirectoryVariable, kDefaultLibraryDirectory, {}};
  Setting root{kSystemRootVariable, "/", {}};
};

Settings& settings() {
  // Never destroyed, so code that runs during exit can still ask for a directory.
  static Settings* s = new Settings;
  return *s;
}

std::string resolve(Setting& setting) {
  std::lock_guard lock(settings().mutex);
  if (!setting.value.empty()) return setting.value;
  const char* env = std::getenv(setting.variable);
  // A variable that is set but empty counts as not set, and the fallback applies.
  if (env && *env) return env;
  return setting.fallback;
}

std::string replace(Setting& setting, std::string directory) {
  std::lock_guard lock(settings().mutex);
  // Returns the earlier explicit value, not the directory in effect. It is empty if none was set,
  // and handing that back clears the setting again.
  return std::exchange(setting.value, std::move(directory));
}

}  // namespace

std::string stateDirectory() { return resolve(settings().state); }
std::string preferencesDirectory() { return resolve(settings().prefs); }
std::string runDirectory() { return resolve(settings().run); }
std::string libraryDirectory() { return resolve(settings().library); }
std::string systemRootDirectory() { return resolve(settings().root); }
std::string setSystemRootDirectory(std::string directory) { return replace(settings().root, std::move(directory)); }

bool anyDirectoryExplicitlySet() {
  Settings& s = settings();
  std::lock_guard lock(s.mutex);
  // The system root is not in this list, so setting it alone still gives false. resolve() cannot
  // be used here: it locks the mutex already held.
  for (const Setting* setting : {&s.state, &s.prefs, &s.run, &s.library}) {
    const char* env = std::getenv(setting->variable);
    if (!setting->value.empty() || (env && *env)) return true;
  }
  return false;
}

std::string setStateDirectory(std::string directory) {
  return replace(settings().state, std::move(directory));
}
std::string setPreferencesDirectory(std::string directory) {
  return replace(settings().prefs, std::move(directory));
}
std::string setRunDirectory(std::string directory) {
  return replace(settings().run, std::move(directory));
}
std::string setLibraryDirectory(std::string directory) {
  return replace(settings().library, std::move(directory));
}

std::optional<std::vector<std::string>> applyCommandLineOptions(int argc, const char* const* argv,
                                                                ErrorRef* error) {
  struct Option {
    std::string_view flag;
    std::string (*apply)(std::string);
    std::optional<std::string> value;
  };
  Option options[] = {{"--state-dir", setStateDirectory, {}},
                      {"--prefs-dir", setPreferencesDirectory, {}},
                      {"--run-dir", setRunDirectory, {}},
                     {"--library-dir", setLibraryDirectory, {}}};
  // Collects the arguments that match no option, in order and without the program name.
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    Option* matched = nullptr;
    std::optional<std::string> value;
    for (Option& o : options) {
      if (arg == o.flag) {
        matched = &o;
        // "--state-dir --run-dir x" lacks a directory; it does not name one "--run-dir".
        if (i + 1 < argc && argv[i + 1] && std::string_view(argv[i + 1]).substr(0, 2) != "--") {
          value = argv[++i];
        }
      } else if (arg.size() > o.flag.size() && arg.substr(0, o.flag.size()) == o.flag &&
                 arg[o.flag.size()] == '=') {
        // The text after "=" is taken as it stands, so "--run-dir=--x" can name a directory that
        // starts with dashes.
        matched = &o;
        value = std::string(arg.substr(o.flag.size() + 1));
      }
      if (matched) break;
    }
    if (!matched) {
      rest.emplace_back(arg);
      continue;
    }
    // Catches both a flag with nothing usable after it and "--run-dir=".
    if (!value || value->empty()) {
      if (error) {
        *error = Error::withDescription(GeneralError::kDomain, GeneralError::kInvalidArgument,
                                        std::string(matched->flag) + " needs a directory");
      }
      return std::nullopt;
    }
    // A repeated flag overwrites its earlier value, so the last one counts.
    matched->value = std::move(value);
  }
  // Applied only once the whole command line has parsed, so a faulty option leaves all the
  // settings as they were.
  for (Option& o : options) {
    if (o.value) o.apply(std::move(*o.value));
  }
  return rest;
}

}  // namespace platform::paths
