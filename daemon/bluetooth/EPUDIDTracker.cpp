/*
 * Remembers a SHA-256 digest of the device's unique ID and tells whether the device still has that
 * ID. The tracker loads the remembered digest at construction, from a test preference if one is
 * set, otherwise from an archive file. UDIDChanged() compares it with a digest of the live ID, and
 * writeUDID() takes the live ID as the new reference and saves it. Whatever can't be read or
 * compared counts as changed.
 */
#include "daemon/bluetooth/EPUDIDTracker.h"

#include "daemon/foundation/VKPreferences.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/files/files.h"

namespace {

constexpr const char* kPreferencesDomain = "com.orvix.veskregistry";
constexpr const char* kTestDeviceUDIDKey = "testDeviceUDID";

platform::Data digestOf(const std::string& text) { return VKSHA256(platform::Data(text.begin(), text.end())); }

std::string errorText(const platform::ErrorRef& error) {
  return error ? error->description() : std::string("(null)");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// EPUDIDData

std::shared_ptr<EPUDIDData> EPUDIDData::initWithTestUDID(const std::string& udid) {
  auto data = std::make_shared<EPUDIDData>();
  data->_UDIDSHA256 = digestOf(udid);
  return data;
}

// Empty when there is no attribute source, no answer, or an answer that isn't a string.
std::optional<platform::Data> EPUDIDData::UDIDSHA256(const DeviceAttributesRef& deviceAttributes) {
  if (!deviceAttributes) return std::nullopt;
  auto answer = deviceAttributes->copyAnswer(platform::deviceattributes::key::kUniqueDeviceID);
  const std::string* udid = answer ? answer->asString() : nullptr;
  if (!udid) return std::nullopt;
  return digestOf(*udid);
}

bool EPUDIDData::UDIDChanged(const DeviceAttributesRef& deviceAttributes) const {
  auto live = UDIDSHA256(deviceAttributes);
  // Unchanged needs both digests present and equal. Two absent digests don't count as a match:
  // with no live ID and nothing remembered, the result is true.
  return !live || !_UDIDSHA256 || *live != *_UDIDSHA256;
}

void EPUDIDData::resetUDID(const DeviceAttributesRef& deviceAttributes) {
  // The source is kept as well as the digest because encodeWithCoder reads the ID through it
  // again.
  _deviceAttributes = deviceAttributes;
  _UDIDSHA256 = UDIDSHA256(deviceAttributes);
}

void EPUDIDData::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // Encodes the live digest, not the stored one, so resetUDID must have supplied a source first.
  // Without a readable ID the key is left out.
  if (auto live = UDIDSHA256(_deviceAttributes)) coder.encodeData_forKey(*live, kUDIDSHA256Key);
}

std::shared_ptr<platform::SecureCoding> EPUDIDData::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto data = std::make_shared<EPUDIDData>();
  data->_UDIDSHA256 = coder.decodeDataForKey(kUDIDSHA256Key);
  return data;
}

void EPUDIDData::registerArchivedClass() {
  // The static makes registration run once per process, however many trackers are built.
  static const bool registered = platform::ClassTable::shared().registerClass(kDescriptor);
  (void)registered;
}

// ---------------------------------------------------------------------------------------
// EPUDIDTracker

EPUDIDTracker::EPUDIDTracker(EPUDIDData::DeviceAttributesRef deviceAttributes)
    : _deviceAttributes(std::move(deviceAttributes)) {
  // Must precede the unarchiving below, which asks for the class by its registered name.
  EPUDIDData::registerArchivedClass();
  auto test = VKPreferences::initWithDomain(kPreferencesDomain)->objectForKeyedSubscript(kTestDeviceUDIDKey);
  // A string here takes the place of the file, which is then not read; a value of another type is
  // ignored.
  if (const std::string* udid = test ? test->asString() : nullptr) {
    _data = EPUDIDData::initWithTestUDID(*udid);
    return;
  }
  const std::string path = VKDataFilePaths::pathToVeskRegistryUDIDFile();
  // What a writer killed mid-write left beside the file is gone once the file is opened.
  platform::files::removeLeftoverTemporaries(path);
  platform::ErrorRef error;
  auto bytes = platform::files::readFile(path, &error);
  // On this and the later load failure _data stays null, so UDIDChanged() returns true until
  // writeUDID() fills it.
  if (!bytes) {
    vk_daemon_log()->logError("Failure loading UDID file %{public}@: Unarchiver returned nil.", path);
    return;
  }
  _data = platform::KeyedUnarchiver::unarchivedObjectOfClass<EPUDIDData>(EPUDIDData::kDescriptor.name, *bytes, &error);
  if (!_data) {
    if (error) {
      vk_daemon_log()->logError("Failure loading UDID file %{public}@: Unarchiver threw exception %{public}@.", path,
                                errorText(error));
    } else {
      vk_daemon_log()->logError("Failure loading UDID file %{public}@: Unarchiver returned nil.", path);
    }
  }
}

void EPUDIDTracker::writeUDID() {
  if (!_data) _data = std::make_shared<EPUDIDData>();
  // Also replaces a digest that came from the test preference.
  _data->resetUDID(_deviceAttributes);
  const std::string path = VKDataFilePaths::pathToVeskRegistryUDIDFile();
  platform::ErrorRef error;
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(_data, &error);
  // Archiving is finished before the disk is touched, so a failure here leaves the earlier file as
  // it was.
  if (!archive) {
    if (error) {
      vk_daemon_log()->logError("Failure saving UDID file %{public}@: Archiver threw exception %{public}@.", path,
                                errorText(error));
    } else {
      vk_daemon_log()->logError("Failure saving UDID file %{public}@: Archiver returned \"nil\"", path);
    }
    return;
  }
  // Readable before the first unlock after boot: no protection beyond the directory's.
  platform::files::createDirectories(VKDataFilePaths::pathToVeskRegistryStateDirectory(), nullptr);
  // The atomic write replaces the file as a whole, so a reader finds the old archive or the new
  // one; mode 0600 limits it to its owning user.
  if (!platform::files::writeFileAtomically(path, *archive, 0600, &error)) {
    vk_daemon_log()->logError("Failure saving UDID file %{public}@: writeToFile returned \"NO\" %{public}@", path,
                              errorText(error));
  }
}

bool EPUDIDTracker::UDIDChanged() const { return !_data || _data->UDIDChanged(_deviceAttributes); }
