/*
 * Loads a product's property list from disk and picks single string entries out of it. The three
 * readers of named entries go through stringEntry, which loads the dictionary and hands it to
 * stringEntryOfInfoDictionary. Nothing is cached, so fetching all three entries this way reads the
 * file three times.
 */
#include "daemon/foundation/VKWXProductVersions.h"

#include "platform/device/health_product_versions.h"
#include "platform/device/property_list.h"
#include "platform/files/files.h"

using platform::Value;

namespace {

std::optional<std::string> stringEntry(const std::string& name, const char* entry,
                                       platform::ErrorRef* error) {
  // Only this step can report an error; a result of nothing without a new error means the file was
  // read but the entry is missing or no string.
  auto info = VKWXProductVersions::_infoDictionaryForProductWithName_error(name, error);
  if (!info) return std::nullopt;
  return VKWXProductVersions::stringEntryOfInfoDictionary(*info, entry);
}

}  // namespace

std::optional<Value> VKWXProductVersions::_infoDictionaryForProductWithName_error(
    const std::string& name, platform::ErrorRef* error) {
  // For example, "ElectrocardiogramRecording" leads to "ElectrocardiogramRecording.plist".
  const std::string path =
      platform::files::joinPath(platform::device::healthProductVersionsDirectory(), name + ".plist");
  platform::ErrorRef readError;
  auto plist = platform::device::readPropertyListFile(path, &readError);
  // A readable list whose root is, say, an array becomes a failure here, so callers can count on a
  // dictionary.
  if (plist && !plist->isDictionary()) {
    plist.reset();
    readError = platform::Error::withDescription(platform::device::PropertyListError::kDomain,
                                                 platform::device::PropertyListError::kMalformed,
                                                 "the root is not a dictionary");
  }
  // On success *error keeps what it held before, so callers must judge by the result.
  if (!plist && error) *error = readError;
  return plist;
}

std::optional<std::string> VKWXProductVersions::stringEntryOfInfoDictionary(const Value& info,
                                                                              const char* key) {
  const Value* v = info.get(key);
  if (!v || !v->asString()) return std::nullopt;
  return *v->asString();
}

std::optional<std::string> VKWXProductVersions::versionForProductWithName_error(
    const std::string& name, platform::ErrorRef* error) {
  return stringEntry(name, platform::device::kHealthProductBundleVersionKey, error);
}

std::optional<std::string> VKWXProductVersions::UDIDeviceIdentifierForProductWithName_error(
    const std::string& name, platform::ErrorRef* error) {
  return stringEntry(name, platform::device::kHealthProductDeviceIdentifierKey, error);
}

std::optional<std::string> VKWXProductVersions::dateOfManufactureForProductWithName_error(
    const std::string& name, platform::ErrorRef* error) {
  return stringEntry(name, platform::device::kHealthProductDateOfManufactureKey, error);
}
