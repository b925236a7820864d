/*
 * Turns the legacy data files and their device records into keyed archives and back, and renders
 * the files as text for the log. Both file classes store their device maps through the same two
 * helpers, and each device in turn stores its properties as one dictionary.
 * VKRegisterLegacyDataFileClasses has to run before an archive is read, because it supplies the
 * decode functions for the class names found there. Type errors are reported on the coder, which
 * each file's decode asks once, after its last key.
 */
#include "daemon/foundation/VKDataFile.h"

#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/runtime/format.h"

namespace {

// The classes a device map may contain when decoded: the dictionary itself, its UUID keys and its
// device values.
const platform::ClassNames& deviceDictionaryClasses() {
  static const platform::ClassNames names{platform::ValueClass::kDictionary, platform::ValueClass::kUUID,
                                          VKDaemonDevice::kClassName};
  return names;
}

void encodeDevices(platform::KeyedArchiver& coder, const VKDaemonDevices& devices, const std::string& key) {
  coder.encodeDictionaryOfObjects_forKey(devices, key);
}

VKDaemonDevices decodeDevices(platform::KeyedUnarchiver& coder, const std::string& key) {
  auto devices = coder.decodeDictionaryWithUUIDKeysOfObjectsOfClasses_forKey<VKDaemonDevice>(deviceDictionaryClasses(), key);
  // No result becomes an empty map, so a missing key and a failed decode look alike here; the
  // caller's hasFailed() check tells them apart.
  return devices ? std::move(*devices) : VKDaemonDevices{};
}

std::string describeDevices(const VKDaemonDevices& devices) {
  std::string out = "{";
  for (const auto& [id, device] : devices) {
    // The opening brace alone gives size 1, so the separator starts with the second device: "{",
    // then "{A = x", then "{A = x, B = y".
    if (out.size() > 1) out += ", ";
    out += id.string() + " = " + (device ? device->VKDevice::description() : std::string("(null)"));
  }
  return out + "}";
}

std::string describeDate(const std::optional<platform::Date>& date) { return date ? date->description() : "(null)"; }

}  // namespace

void VKDaemonDevice::encodeWithCoder(platform::KeyedArchiver& coder) const {
  platform::Value::Dictionary dictionary;
  for (const auto& [key, value] : properties()) dictionary.emplace(platform::Value(key), value);
  coder.encodeValue_forKey(platform::Value(std::move(dictionary)), "properties");
}

// Without a "properties" key the result is a device with no properties. A value that is not a
// dictionary, or a key in it that is not a string, fails the coder as ill-typed.
std::shared_ptr<platform::SecureCoding> VKDaemonDevice::decode(platform::KeyedUnarchiver& coder) {
  Properties properties;
  if (auto value = coder.decodeValueForKey("properties")) {
    const auto* dictionary = value->asDictionary();
    if (!dictionary) {
      coder.failWithError(platform::Error::make(platform::ArchiveError::kDomain, platform::ArchiveError::kIllTyped));
      return nullptr;
    }
    for (const auto& [key, value] : *dictionary) {
      const std::string* name = key.asString();
      if (!name) {
        coder.failWithError(platform::Error::make(platform::ArchiveError::kDomain, platform::ArchiveError::kIllTyped));
        return nullptr;
      }
      properties.emplace(*name, value);
    }
  }
  // Stays default-constructed when the property is missing or is not a UUID value, which is not an
  // error. The migration looks the property up again itself and also accepts it as text.
  platform::UUID pairingID;
  if (auto it = properties.find(VKDevicePropertyPairingID); it != properties.end()) {
    if (auto uuid = it->second.asUUID()) pairingID = *uuid;
  }
  return std::make_shared<VKDaemonDevice>(pairingID, std::move(properties));
}

// An unset date or build version leaves its key out, and decode then gives back an empty optional.
void VKDataFile::encodeWithCoder(platform::KeyedArchiver& coder) const {
  if (bornOn) coder.encodeDate_forKey(*bornOn, "bornOn");
  coder.encodeObject_forKey(stateMachine, "stateMachine");
  encodeDevices(coder, pairedDevices, "pairedDevices");
  encodeDevices(coder, discoveredDevices, "discoveredDevices");
  if (systemBuildVersion) coder.encodeString_forKey(*systemBuildVersion, "systemBuildVersion");
  coder.encodeObject_forKey(localPropertyMonitor, "localPropertyMonitor");
}

std::shared_ptr<platform::SecureCoding> VKDataFile::decode(platform::KeyedUnarchiver& coder) {
  auto file = std::make_shared<VKDataFile>();
  file->bornOn = coder.decodeDateForKey("bornOn");
  file->stateMachine =
      coder.decodeObjectOfClasses_forKey<VKStateMachineInterface>(platform::ClassNames{VKStateMachineInterface::kClassName}, "stateMachine");
  file->pairedDevices = decodeDevices(coder, "pairedDevices");
  file->discoveredDevices = decodeDevices(coder, "discoveredDevices");
  file->systemBuildVersion = coder.decodeStringForKey("systemBuildVersion");
  file->localPropertyMonitor = coder.decodeObjectOfClasses_forKey<VKLocalPropertyMonitor>(
      platform::ClassNames{"VKLocalPropertyMonitor"}, "localPropertyMonitor");
  // One check covers every key above, so a partly filled file is dropped. The helper that reads
  // legacy files takes the null as corrupt and leaves the file on disk.
  if (coder.hasFailed()) return nullptr;
  return file;
}

// The state machine appears only as present or "(null)"; the build version and property monitor
// are left out.
std::string VKDataFile::description() const {
  return platform::format("bornOn=%@ stateMachine=%@ pairedDevices=%@ discoveredDevices=%@", describeDate(bornOn),
                          std::string(stateMachine ? "<VKStateMachine>" : "(null)"), describeDevices(pairedDevices),
                          describeDevices(discoveredDevices));
}

// Uses the same key names as VKDataFile for the date and both device maps, but has no state
// machine, build version or monitor.
void VKSecureDataFile::encodeWithCoder(platform::KeyedArchiver& coder) const {
  if (bornOn) coder.encodeDate_forKey(*bornOn, "bornOn");
  encodeDevices(coder, pairedDevices, "pairedDevices");
  encodeDevices(coder, discoveredDevices, "discoveredDevices");
}

std::shared_ptr<platform::SecureCoding> VKSecureDataFile::decode(platform::KeyedUnarchiver& coder) {
  auto file = std::make_shared<VKSecureDataFile>();
  file->bornOn = coder.decodeDateForKey("bornOn");
  file->pairedDevices = decodeDevices(coder, "pairedDevices");
  file->discoveredDevices = decodeDevices(coder, "discoveredDevices");
  if (coder.hasFailed()) return nullptr;
  return file;
}

std::string VKSecureDataFile::description() const {
  return platform::format("bornOn=%@ pairedDevices=%@ discoveredDevices=%@", describeDate(bornOn),
                          describeDevices(pairedDevices), describeDevices(discoveredDevices));
}

// Runs before each legacy file is decoded, so one process may register the same descriptors more
// than once.
void VKRegisterLegacyDataFileClasses() {
  auto& table = platform::ClassTable::shared();
  table.registerClass(VKDaemonDevice::kDescriptor);
  table.registerClass(VKDataFile::kDescriptor);
  table.registerClass(VKSecureDataFile::kDescriptor);
  VKLocalPropertyMonitor::registerArchivedClass();
}
