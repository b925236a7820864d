#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform {

// A bundle of resources: a directory whose localized resources live in
// "<path>/<localization>.lproj/". A strings table "<table>.strings" is an XML property list
// whose root is a dictionary of string keys to string values. Thread-safe.
class Bundle {
 public:
  // Where bundles are found by identifier: $VESK_BUNDLE_DIR, else
  // "usr/share/vesk/bundles" under the system root. A bundle there is "<identifier>.bundle".
  static constexpr const char* kBundleDirectoryVariable = "VESK_BUNDLE_DIR";
  static std::string bundlesDirectory();

  static std::shared_ptr<Bundle> bundleWithPath(std::string path, std::string identifier = {});
  // A registered bundle of that identifier, else one in bundlesDirectory(); nullptr when
  // there is none (or the identifier could name something outside that directory).
  static std::shared_ptr<Bundle> bundleWithIdentifier(const std::string& identifier);
  // The bundle whose code holds the class, as the loader that loaded it recorded;
  // nullptr when none is recorded.
  static std::shared_ptr<Bundle> bundleForClass(const std::string& className);

  // Records (or, with nullptr, forgets) which bundle holds a class / has an identifier.
  static void registerBundleForClass(const std::string& className, std::shared_ptr<Bundle> bundle);
  static void registerBundle(const std::string& identifier, std::shared_ptr<Bundle> bundle);

  const std::string& bundlePath() const { return path_; }
  const std::string& bundleIdentifier() const { return identifier_; }
  // The language of the texts every bundle is written in first.
  static constexpr const char* kDevelopmentLocalization = "en";

  // The names of the "*.lproj" folders, sorted.
  std::vector<std::string> localizations() const;
  // "<path>[/<subdirectory>][/<localization>.lproj]/<name>.<type>" when that file exists.
  std::optional<std::string> pathForResource_ofType_inDirectory_forLocalization(
      std::string_view name, std::string_view type, std::string_view subdirectory,
      std::string_view localization) const;

  // The value of the key in the table (e.g. "Localizable"), in the best localization for
  // the user's preferred languages, then in the development localization; `value` when
  // neither has it.
  std::string localizedStringForKey_value_table(const std::string& key, const std::string& value,
                                                const std::string& table) const;

  // The loaded strings table; nullopt (logged) when missing or damaged. Cached per path.
  std::optional<Value::Dictionary> stringsTable(const std::string& table,
                                                const std::string& localization) const;

  // Of the available localizations, those that best match the preferences: for the first
  // preferred language that any available one matches, the exact match (case and '-'/'_'
  // aside) first, then the others of the same language. With no match, the development
  // localization when available, else the first available. Empty only when nothing is available.
  static std::vector<std::string> preferredLocalizationsFromArray_forPreferences(
      const std::vector<std::string>& available, const std::vector<std::string>& preferences);

  // Decodes a strings table file: a dictionary whose string values are kept and whose
  // other entries are dropped. nullopt and *error for anything that is not a dictionary.
  static std::optional<Value::Dictionary> stringsTableFromData(std::string_view data,
                                                               ErrorRef* error = nullptr);

  Bundle(std::string path, std::string identifier);

 private:
  std::string path_;
  std::string identifier_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::optional<Value::Dictionary>>> tables_;
};

using BundleRef = std::shared_ptr<Bundle>;

namespace bundle::testing {
// Forgets every registration (of classes and identifiers).
void reset();
}  // namespace bundle::testing

}  // namespace platform
