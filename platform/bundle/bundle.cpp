/*
 * Finds bundles, locates resource files inside them and looks up translated strings. A string
 * lookup ranks the bundle's .lproj folders against the user's languages, then asks for the table
 * of the best one and of the development localization, and each table file is parsed once and kept
 * by the Bundle. Two process-wide maps, guarded by one mutex, record bundles by class and by
 * identifier. Each Bundle has a separate mutex for its table cache, and no code here holds both
 * locks at once.
 */
#include "platform/bundle/bundle.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "platform/device/health_product_versions.h"
#include "platform/device/property_list.h"
#include "platform/files/files.h"
#include "platform/locale/locale.h"
#include "platform/log/log.h"
#include "platform/files/paths.h"

namespace platform {
namespace {

constexpr const char* kLprojSuffix = ".lproj";

LogRef bundleLog() { return Log::create("com.orvix.platform", "bundle"); }

// The maps own a share of each bundle, so a registered one lives at least until it is replaced,
// erased or reset.
struct Registry {
  std::mutex mutex;
  std::map<std::string, BundleRef> byClass;
  std::map<std::string, BundleRef> byIdentifier;
};

Registry& registry() {
  // Allocated once and never deleted, so code that runs during static destruction can still use
  // the registry.
  static Registry* r = new Registry;
  return *r;
}

// "de_CH" and "DE-ch" compare equal.
std::string normalized(std::string_view language) {
  std::string out;
  for (char c : language) {
    // std::tolower is undefined for negative values, hence the cast to unsigned char first.
    out.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// "de_CH" becomes "de-ch" and yields "de"; "fr" has no dash and comes back whole.
std::string languageOf(std::string_view language) {
  auto n = normalized(language);
  auto dash = n.find('-');
  return dash == std::string::npos ? n : n.substr(0, dash);
}

// A name that stays one path component.
bool isPlainName(std::string_view name) {
  // NUL is refused because C path functions stop at it, so the name opened would differ from the
  // name checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Bundle::Bundle(std::string path, std::string identifier)
    : path_(std::move(path)), identifier_(std::move(identifier)) {}

std::string Bundle::bundlesDirectory() {
  const char* env = std::getenv(kBundleDirectoryVariable);
  // A variable that is set but empty counts as unset. It is read on each call, so a change applies
  // to the next lookup.
  if (env && *env) return env;
  return files::joinPath(paths::systemRootDirectory(), "usr/share/vesk/bundles");
}

BundleRef Bundle::bundleWithPath(std::string path, std::string identifier) {
  return std::make_shared<Bundle>(std::move(path), std::move(identifier));
}

BundleRef Bundle::bundleWithIdentifier(const std::string& identifier) {
  {
    // The inner block ends the lock before the file system is touched.
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.byIdentifier.find(identifier);
    if (it != r.byIdentifier.end()) return it->second;
  }
  // Checked after the registry, so a registered identifier may be any string; only one that
  // becomes part of a path is restricted.
  if (!isPlainName(identifier)) return nullptr;
  auto path = files::joinPath(bundlesDirectory(), identifier + ".bundle");
  if (!files::isDirectory(path)) return nullptr;
  // The new bundle is not registered: each call that gets here returns a separate object with an
  // empty table cache. Keep the pointer to reuse its tables.
  return bundleWithPath(path, identifier);
}

BundleRef Bundle::bundleForClass(const std::string& className) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.byClass.find(className);
  return it == r.byClass.end() ? nullptr : it->second;
}

void Bundle::registerBundleForClass(const std::string& className, BundleRef bundle) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Null erases the entry, and erasing an unknown class does nothing. A replaced bundle stays
  // alive for whoever still holds it.
  if (bundle) {
    r.byClass[className] = std::move(bundle);
  } else {
    r.byClass.erase(className);
  }
}

void Bundle::registerBundle(const std::string& identifier, BundleRef bundle) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (bundle) {
    r.byIdentifier[identifier] = std::move(bundle);
  } else {
    r.byIdentifier.erase(identifier);
  }
}

std::vector<std::string> Bundle::localizations() const {
  std::vector<std::string> out;
  // A directory that can't be listed gives no localizations, not an error. The order is the one
  // listDirectory returns.
  auto names = files::listDirectory(path_);
  if (!names) return out;
  const std::string_view suffix(kLprojSuffix);
  for (const auto& name : *names) {
    // The strict comparison skips a folder named just ".lproj". It would yield an empty
    // localization, which the resource lookup takes to mean "no .lproj folder".
    if (name.size() > suffix.size() && name.ends_with(suffix) &&
        files::isDirectory(files::joinPath(path_, name))) {
      out.push_back(name.substr(0, name.size() - suffix.size()));
    }
  }
  return out;
}

std::optional<std::string> Bundle::pathForResource_ofType_inDirectory_forLocalization(
    std::string_view name, std::string_view type, std::string_view subdirectory,
    std::string_view localization) const {
  std::string file(name);
  if (!type.empty()) file += "." + std::string(type);
  // Checked after the type is appended, so a slash in either part is caught.
  if (!isPlainName(file)) return std::nullopt;
  std::string dir = path_;
  if (!subdirectory.empty()) {
    // The subdirectory is a single component: "a/b" is refused, not descended into.
    if (!isPlainName(subdirectory)) return std::nullopt;
    dir = files::joinPath(dir, subdirectory);
  }
  if (!localization.empty()) {
    auto lproj = std::string(localization) + kLprojSuffix;
    if (!isPlainName(lproj)) return std::nullopt;
    dir = files::joinPath(dir, lproj);
  }
  auto path = files::joinPath(dir, file);
  if (!files::fileExists(path) || files::isDirectory(path)) return std::nullopt;
  return path;
}

std::optional<Value::Dictionary> Bundle::stringsTableFromData(std::string_view data, ErrorRef* error) {
  auto root = device::propertyListFromXML(data, error);
  if (!root) return std::nullopt;
  const auto* dict = root->asDictionary();
  if (!dict) {
    if (error) {
      *error = Error::withDescription(device::PropertyListError::kDomain,
                                      device::PropertyListError::kMalformed,
                                      "a strings table is a dictionary");
    }
    return std::nullopt;
  }
  Value::Dictionary out;
  for (const auto& [key, value] : *dict) {
    // Dropping the other values is what lets localizedStringForKey_value_table dereference
    // asString() without a check.
    if (key.isString() && value.isString()) out.emplace(key, value);
  }
  return out;
}

std::optional<Value::Dictionary> Bundle::stringsTable(const std::string& table,
                                                      const std::string& localization) const {
  // A missing file returns before the cache is consulted, so a table that appears later is still
  // found.
  auto path = pathForResource_ofType_inDirectory_forLocalization(table, "strings", "", localization);
  if (!path) return std::nullopt;
  // Held through reading and parsing, so two threads asking for the same table load it once;
  // lookups of other tables in this bundle wait too.
  std::lock_guard lock(mutex_);
  for (const auto& [cachedPath, cached] : tables_) {
    if (cachedPath == *path) return cached;
  }
  std::optional<Value::Dictionary> loaded;
  if (auto data = files::readFileOrTreatAsAbsent(*path, bundleLog())) {
    ErrorRef error;
    loaded = stringsTableFromData(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), &error);
    if (!loaded) {
      files::logFileTreatedAsAbsent(bundleLog(), *path, error ? error->description() : "unreadable",
                                    LogLevel::Error);
    }
  }
  // A failed load is cached as nullopt as well, so a damaged file is read and logged once per
  // Bundle. Later edits to a cached file are not seen.
  tables_.emplace_back(*path, loaded);
  return loaded;
}

std::string Bundle::localizedStringForKey_value_table(const std::string& key, const std::string& value,
                                                      const std::string& table) const {
  // Folders and preferred languages are read afresh on each call, so a language change takes
  // effect at once; only tables are cached.
  auto chosen = preferredLocalizationsFromArray_forPreferences(localizations(), locale::preferredLanguages());
  std::vector<std::string> order;
  // Only the best match is used. With "de", "de_CH" and "en" available and "de-CH" preferred, the
  // order is "de_CH", "en", and "de" is not consulted.
  if (!chosen.empty()) order.push_back(chosen.front());
  if (order.empty() || order.front() != kDevelopmentLocalization) order.push_back(kDevelopmentLocalization);
  for (const auto& localization : order) {
    auto strings = stringsTable(table, localization);
    if (!strings) continue;
    auto it = strings->find(Value(key));
    if (it != strings->end()) return *it->second.asString();
  }
  return value;
}

std::vector<std::string> Bundle::preferredLocalizationsFromArray_forPreferences(
    const std::vector<std::string>& available, const std::vector<std::string>& preferences) {
  for (const auto& preferred : preferences) {
    std::vector<std::string> exact, sameLanguage;
    for (const auto& candidate : available) {
      // For "de-CH", "de_CH" is exact since both normalize to "de-ch", while "de" only shares the
      // language.
      if (normalized(candidate) == normalized(preferred)) {
        exact.push_back(candidate);
      } else if (languageOf(candidate) == languageOf(preferred)) {
        sameLanguage.push_back(candidate);
      }
    }
    if (!exact.empty() || !sameLanguage.empty()) {
      exact.insert(exact.end(), sameLanguage.begin(), sameLanguage.end());
      // The names keep the spelling of the available list, because callers build the folder name
      // from them. Later preferences are ignored once one matches.
      return exact;
    }
  }
  // This comparison is literal, unlike the ones above: "EN" or "en_US" does not count as the
  // development localization here.
  if (std::find(available.begin(), available.end(), kDevelopmentLocalization) != available.end()) {
    return {kDevelopmentLocalization};
  }
  if (!available.empty()) return {available.front()};
  return {};
}

namespace bundle::testing {
void reset() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.byClass.clear();
  r.byIdentifier.clear();
}
}  // namespace bundle::testing

}  // namespace platform
