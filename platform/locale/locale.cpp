/*
 * Derives the locale and the language list from environment variables, read afresh on each call,
 * and makes this the default backend of the locale slot. POSIX names are cut down to language and
 * region first; languages then get hyphens for underscores.
 */
#include "platform/locale/locale.h"

#include <cstdlib>
#include <mutex>

namespace platform::locale {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "en_US.UTF-8@euro" -> "en_US"; "C" and "POSIX" name no language.
std::string localeFromPosix(std::string s) {
  if (auto p = s.find_first_of(".@"); p != std::string::npos) s.resize(p);
  if (s == "C" || s == "POSIX") return {};
  return s;
}

class EnvironmentLocale final : public LocaleService {
 public:
  std::string currentLocaleIdentifier() override {
    // The first variable that yields a name wins; one that is unset, empty, "C" or "POSIX" is
    // passed over.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      std::string id = localeFromPosix(envValue(name));
      if (!id.empty()) return id;
    }
    return "en_US";
  }
  std::vector<std::string> preferredLanguages() override {
    std::vector<std::string> out;
    const std::string list = envValue("LANGUAGE");
    size_t start = 0;
    // For "de_CH:fr", of length 8, the entries start at 0 and 6; start then becomes 9 and the loop
    // ends. Empty entries, as in "de::fr", are dropped below.
    while (start <= list.size() && !list.empty()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string lang = localeFromPosix(list.substr(start, end - start));
      for (auto& c : lang) if (c == '_') c = '-';
      if (!lang.empty()) out.push_back(lang);
      start = end + 1;
    }
    if (out.empty()) {
      std::string lang = currentLocaleIdentifier();
      for (auto& c : lang) if (c == '_') c = '-';
      out.push_back(lang);
    }
    return out;
  }
};
}  // namespace

platform::Slot<LocaleService>& LocaleService::slot() {
  static platform::Slot<LocaleService> slot("LocaleService", [] { return std::make_shared<EnvironmentLocale>(); });
  return slot;
}

}  // namespace platform::locale
