// Where each published property comes from: the getter table of VKLocalPropertyMonitor
// and the attribute readers it uses.

#include <iterator>
#include <mutex>

#include "daemon/foundation/VKCapabilitySet.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKValueGeometryExtensions.h"
#include "daemon/foundation/VKWXProductVersions.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/device/health_product_versions.h"
#include "platform/device/system_version.h"
#include "platform/locale/locale.h"
#include "platform/secureelement/secure_element.h"

using platform::Value;
namespace attr = platform::deviceattributes::key;

namespace {

using Facilities = VKFoundationFacilities;

// Turns a null answer into nothing, which leaves the readers a single missing case to handle.
std::optional<Value> answer(platform::deviceattributes::DeviceAttributes& attributes,
                            const std::string& attribute) {
  auto v = attributes.copyAnswer(attribute);
  if (v && v->isNull()) return std::nullopt;
  return v;
}

// Guards attributeNames(). Take it for each access, as the map is shared by all monitors in the
// process.
std::mutex& attributeNameMutex() {
  static std::mutex m;
  return m;
}
// Maps a device attribute to the property key it feeds. It starts empty and is filled as the
// watched getters run, not when the table is built.
std::map<std::string, std::string>& attributeNames() {
  static std::map<std::string, std::string> names;
  return names;
}

// The six health product values, read from disk once per process.
struct HealthValues {
  // Guards both fields below; getters and the loading and reset functions take it.
  std::mutex mutex;
  bool loaded = false;
  // An entry holding nothing records a value that could not be read, as opposed to one not loaded
  // yet.
  std::map<std::string, std::optional<std::string>> values;  // property key -> value
};
HealthValues& healthValues() {
  static HealthValues h;
  return h;
}

// The caller must already hold h.mutex. It is not recursive, so locking it again here would
// deadlock.
void loadHealthValuesLocked(HealthValues& h) {
  struct Entry {
    const char* key;
    const char* failure;
  };
  // Order matters: entry i is stored under properties[i] of each product below. For the second
  // product, i = 1 puts the device identifier under VKDevicePropertyElectrocardiogramUDI.
  const Entry entries[] = {
      {platform::device::kHealthProductBundleVersionKey,
       "VKWXProductVersions versionForProductWithName:%@ returned error %@"},
      {platform::device::kHealthProductDeviceIdentifierKey,
       "VKWXProductVersions UDIDeviceIdentifierForProductWithName:%@ returned error %@"},
      {platform::device::kHealthProductDateOfManufactureKey,
       "VKWXProductVersions dateOfManufactureForProductWithName:%@ returned error %@"},
  };
  struct Product {
    const char* name;
    const char* properties[3];  // in the order of `entries`
  };
  const Product products[] = {
      {VKWXProductVersions::kBackgroundAtrialFibrillationDetection,
       {VKDevicePropertyBackgroundAtrialFibrillationVersion, VKDevicePropertyBackgroundAtrialFibrillationUDI,
        VKDevicePropertyBackgroundAtrialFibrillationManufactureDate}},
      {VKWXProductVersions::kElectrocardiogramRecording,
       {VKDevicePropertyElectrocardiogramVersion, VKDevicePropertyElectrocardiogramUDI,
        VKDevicePropertyElectrocardiogramManufactureDate}},
  };
  for (const auto& product : products) {
    // One read per product: its three values come from the same file, and each value
    // that cannot be had still logs its own reader's failure.
    platform::ErrorRef error;
    const auto info = VKWXProductVersions::_infoDictionaryForProductWithName_error(product.name, &error);
    // The error text is built once per product and reused for each of its log lines.
    const std::string failure = !info && error ? error->description() : std::string();
    for (size_t i = 0; i < std::size(entries); ++i) {
      auto& value = h.values[product.properties[i]];
      // The map entry is made even when there is no dictionary, so a failed read leaves three
      // empty values behind.
      value = info ? VKWXProductVersions::stringEntryOfInfoDictionary(*info, entries[i].key) : std::nullopt;
      // An unreadable product with an error set logs three times, once for each property it leaves
      // empty.
      if (!info && error) vk_daemon_log()->logError(entries[i].failure, product.name, failure);
    }
  }
  // Set even after failures, so a product that could not be read is not tried again until the
  // values are reset.
  h.loaded = true;
}

std::optional<Value> healthValue(const char* property) {
  auto& h = healthValues();
  std::lock_guard lock(h.mutex);
  // Normally loaded already when the monitor was made. After a reset, this is where the next read
  // of a health property loads the values again.
  if (!h.loaded) loadHealthValuesLocked(h);
  // The lock has to cover this lookup, since operator[] adds an empty entry for a key it does not
  // find. The result is copied before the lock is released.
  const auto& v = h.values[property];
  if (!v) return std::nullopt;
  return Value(*v);
}

// Shared by the two secure element properties, which both yield nothing when this does.
std::optional<std::string> embeddedSEID(platform::secureelement::SecureElementService& elements) {
  auto element = elements.embeddedSecureElement();
  if (!element) return std::nullopt;
  return element->serialNumber;
}

std::optional<Value> screenSize(platform::deviceattributes::DeviceAttributes& attributes) {
  auto width = answer(attributes, attr::kMainScreenWidth);
  auto height = answer(attributes, attr::kMainScreenHeight);
  // Half a size is no size: both dimensions must be there.
  if (!width || !height) return std::nullopt;
  auto w = width->asInt64();
  auto h = height->asInt64();
  // An answer that is no number gives no size, as a missing one does.
  if (!w || !h) return std::nullopt;
  // The integers are narrowed to float, which is exact up to 16,777,216; an answer of 396 by 484
  // becomes 396.0 by 484.0.
  return VKValueGeometryExtensions::vkValueWithSize(
      VKSize{static_cast<float>(*w), static_cast<float>(*h)});
}

// Builds one table for the whole process. Getters therefore take the facilities as an argument
// instead of capturing them, or each monitor would read those of the first. They run long after
// this function returns, so nothing local may be captured by reference.
std::map<std::string, VKLocalPropertyMonitor::Getter> buildTable() {
  using M = VKLocalPropertyMonitor;
  std::map<std::string, M::Getter> t;

  for (const char* key :
       {VKDevicePropertyBackgroundAtrialFibrillationVersion,
        VKDevicePropertyBackgroundAtrialFibrillationUDI,
        VKDevicePropertyBackgroundAtrialFibrillationManufactureDate,
        VKDevicePropertyElectrocardiogramVersion, VKDevicePropertyElectrocardiogramUDI,
        VKDevicePropertyElectrocardiogramManufactureDate}) {
    // The key is captured by value because the loop variable is gone by the time the getter runs.
    t[key] = [key](const Facilities&) { return healthValue(key); };
  }

  // Watched for bulk change reports.
  const std::pair<const char*, const char*> watched[] = {
      {VKDevicePropertyName, attr::kUserAssignedDeviceName},
      {VKDevicePropertyIMEI, attr::kInternationalMobileEquipmentIdentity},
      {VKDevicePropertyMEID, attr::kMobileEquipmentIdentifier},
      {VKDevicePropertyIMEI2, attr::kInternationalMobileEquipmentIdentity2},
      {VKDevicePropertyCSN, attr::kMobileEquipmentInfoCSN},
  };
  for (const auto& [key, attribute] : watched) {
    // Passing the key as well as the attribute is what makes a property watched: the reader
    // records the pair, and registerForNotifications() subscribes to the recorded attributes. The
    // init-captures copy both pointers, since the array they come from is local.
    t[key] = [key = key, attribute = attribute](const Facilities& f) -> std::optional<Value> {
      return M::_getAttributeStringValue_withName(*f.deviceAttributes, attribute, key);
    };
  }

  const std::pair<const char*, const char*> strings[] = {
      {VKDevicePropertyBluetoothMACAddress, attr::kBluetoothAddress},
      {VKDevicePropertyWIFIMACAddress, attr::kWifiAddress},
      {VKDevicePropertySerialNumber, attr::kSerialNumber},
      {VKDevicePropertyProductType, attr::kProductType},
      {VKDevicePropertyLocalizedModel, attr::kGenericDeviceName},
      {VKDevicePropertyRegionCode, attr::kRegionCode},
      {VKDevicePropertyRegionInfo, attr::kRegionInfo},
      {VKDevicePropertyModelNumber, attr::kModelNumber},
      {VKDevicePropertyHWModelString, attr::kHardwareModelString},
      {VKDevicePropertyUDID, attr::kUniqueDeviceID},
      {VKDevicePropertyClass, attr::kDeviceClass},
      {VKDevicePropertyDeviceNameString, attr::kHardwareDeviceName},
      {VKDevicePropertyRegulatoryModelNumber, attr::kRegulatoryModelNumber},
      {VKDevicePropertyMarketingProductName, attr::kMarketingProductName},
  };
  for (const auto& [key, attribute] : strings) {
    // No key is passed on, so these attributes are not recorded and get no bulk change reports. A
    // new value is noticed only at the next poll.
    t[key] = [attribute = attribute](const Facilities& f) -> std::optional<Value> {
      return M::_getAttributeString(*f.deviceAttributes, attribute);
    };
  }

  const std::pair<const char*, const char*> raw[] = {
      {VKDevicePropertyHomeButtonType, attr::kHomeButtonType},
      {VKDevicePropertyMainScreenWidth, attr::kMainScreenWidth},
      {VKDevicePropertyMainScreenHeight, attr::kMainScreenHeight},
      {VKDevicePropertyScreenScale, attr::kMainScreenScale},
      {VKDevicePropertyBuildType, attr::kReleaseType},
      {VKDevicePropertyEnclosureMaterial, attr::kEnclosureMaterial},
      {VKDevicePropertyKombrDevice, attr::kRegionalVariantDevice},
      {VKDevicePropertySigningFuse, attr::kSigningFuse},
      {VKDevicePropertyDeviceBrand, attr::kDeviceBrand},
      {VKDevicePropertyDeviceSubBrand, attr::kDeviceSubBrand},
      {VKDevicePropertyHasSEP, attr::kHasSecureEnclaveProcessor},
      {VKDevicePropertyHasSecureElement, attr::kHasSecureElement},
      {VKDevicePropertyBasebandRegionSKURadioTechnology, attr::kBasebandRegionSKURadioTechnology},
      {VKDevicePropertyDeviceCoverGlassColor, attr::kCoverGlassColor},
      {VKDevicePropertyDeviceHousingColor, attr::kHousingColor},
      {VKDevicePropertyDeviceBackingColor, attr::kBackingColor},
      {VKDevicePropertyCPUType, attr::kCPUType},
      {VKDevicePropertyCPUSubType, attr::kCPUSubType},
      {VKDevicePropertyMainScreenClass, attr::kMainScreenClass},
      {VKDevicePropertyChipID, attr::kChipID},
  };
  for (const auto& [key, attribute] : raw) {
    // Hands the answer on in whatever type it has. Unlike the string properties, a missing one
    // stays missing instead of turning into "Unknown".
    t[key] = [attribute = attribute](const Facilities& f) {
      return M::_getAttributeNumber(*f.deviceAttributes, attribute);
    };
  }
  t[VKDevicePropertyDmin] = [](const Facilities& f) {
    return M::_getAttributeDmin(*f.deviceAttributes, attr::kDmin);
  };

  t[VKDevicePropertyWifiAntennaSKUVersion] = [](const Facilities& f) -> std::optional<Value> {
    // A missing answer is published as empty data, not as a missing property.
    return M::_getAttributeData(*f.deviceAttributes, attr::kWifiAntennaSKUVersion);
  };
  t[VKDevicePropertyTotalStorage] = [](const Facilities& f) -> std::optional<Value> {
    Value usage = M::_getAttributeDictionary(*f.deviceAttributes, attr::kDiskUsage);
    if (const Value* total = usage.get(attr::kDiskUsageTotalDataCapacity)) return *total;
    return Value(int64_t{0});
  };
  t[VKDevicePropertyScreenSize] = [](const Facilities& f) { return screenSize(*f.deviceAttributes); };

  t[VKDevicePropertySEID] = [](const Facilities& f) -> std::optional<Value> {
    // Read anew each time, so while the element is absent every poll logs the line below.
    auto seid = embeddedSEID(*f.secureElements);
    if (!seid) {
      vk_daemon_log()->logDefault("Embedded secure element is unavailable");
      return std::nullopt;
    }
    return Value(*seid);
  };
  t[VKDevicePropertyAdditionalSEIDs] = [](const Facilities& f) -> std::optional<Value> {
    auto embedded = embeddedSEID(*f.secureElements);
    // Without the embedded serial number the other elements cannot be told apart from it, so
    // nothing is published.
    if (!embedded) return std::nullopt;
    Value::Array others;
    for (const auto& element : f.secureElements->hardwareManagerSecureElements()) {
      // Elements without a serial number are passed over. With "A" embedded and the hardware
      // manager listing "A", "B" and one unnumbered element, the result holds only "B".
      if (element.serialNumber && *element.serialNumber != *embedded) {
        others.push_back(Value(*element.serialNumber));
      }
    }
    // If the embedded element is the only one, the property is missing rather than an empty list.
    if (others.empty()) return std::nullopt;
    return Value(std::move(others));
  };
  t[VKDevicePropertyCurrentUserLocale] = [](const Facilities&) -> std::optional<Value> {
    // Asked of the platform at each read and not kept, so localeDidChange() compares the new
    // identifier with the cached one.
    return Value(platform::locale::currentLocaleIdentifier());
  };
  t[VKDevicePropertyPreferredLanguages] = [](const Facilities&) -> std::optional<Value> {
    Value::Array languages;
    for (auto& l : platform::locale::preferredLanguages()) languages.push_back(Value(std::move(l)));
    // If there are no preferred languages this publishes an empty array, unlike the additional
    // serial numbers, which are then missing.
    return Value(std::move(languages));
  };
  t[VKDevicePropertyMarketingVersion] = [](const Facilities& f) -> std::optional<Value> {
    Value dict = f.systemVersion->dictionary();
    // The value is copied out because it lives inside the local dictionary. Without the entry the
    // property is missing.
    if (const Value* v = dict.get(platform::device::kSystemVersionMarketingVersionKey)) return *v;
    return std::nullopt;
  };
  t[VKDevicePropertyIsInternalInstall] = [](const Facilities&) -> std::optional<Value> {
    return Value(_VKIsInternalInstall());
  };
  t[_VKDevicePropertyMigrationKeyRevision] = [](const Facilities&) -> std::optional<Value> {
    // Goes back to the preferences each time, so the poll in writeMigrationKeyRevision() picks up
    // what was just written.
    return Value(M::readMigrationKeyRevision());
  };
  t[_VKDevicePropertyCapabilities] = [](const Facilities& f) -> std::optional<Value> {
    // Worked out again at each read, so a changed capability shows up at the next poll.
    return VKCopyCapabilities(f);
  };
  return t;
}

}  // namespace

// Does not convert or check the type, so a caller that needs a number has to test for it, as
// screenSize() does.
std::optional<Value> VKLocalPropertyMonitor::_getAttributeNumber(Attributes& attributes,
                                                              const std::string& attribute) {
  return answer(attributes, attribute);
}

std::optional<Value> VKLocalPropertyMonitor::_getAttributeDmin(Attributes& attributes,
                                                              const std::string& attribute) {
  return answer(attributes, attribute);
}

// Reads an attribute as a string property and, given a property key, also notes which property it
// feeds. The pair is recorded before the attribute is read, so one without an answer at present is
// still watched and can be reported when it appears.
Value VKLocalPropertyMonitor::_getAttributeStringValue_withName(Attributes& attributes,
                                                                const std::string& attribute,
                                                                const char* propertyKey) {
  if (propertyKey) {
    std::lock_guard lock(attributeNameMutex());
    // Repeated reads write the same pair again. The lock ends with this block and is not held
    // while the attribute is queried.
    attributeNames()[attribute] = propertyKey;
  }
  auto v = answer(attributes, attribute);
  // If an answer disappears, observers see the value change to "Unknown" instead of getting a null
  // marker.
  return v ? *v : Value("Unknown");
}

Value VKLocalPropertyMonitor::_getAttributeString(Attributes& attributes, const std::string& attribute) {
  return _getAttributeStringValue_withName(attributes, attribute, nullptr);
}

Value VKLocalPropertyMonitor::_getAttributeData(Attributes& attributes, const std::string& attribute) {
  auto v = answer(attributes, attribute);
  return v ? *v : Value(platform::Data{});
}

Value VKLocalPropertyMonitor::_getAttributeDictionary(Attributes& attributes,
                                                     const std::string& attribute) {
  auto v = answer(attributes, attribute);
  // The placeholder is a dictionary too, so callers can look up entries without testing for a
  // missing answer.
  return v ? *v : Value(Value::Dictionary{{Value("value"), Value("Unknown")}});
}

const std::map<std::string, VKLocalPropertyMonitor::Getter>& VKLocalPropertyMonitor::getterTable() {
  // Built at the first call, and only once even if several threads arrive together. It is const
  // from then on, so references and iterators into it stay valid without a lock.
  static const std::map<std::string, Getter> table = buildTable();
  return table;
}

// Returns a copy made under the lock, so callers can walk it while getters go on recording. It is
// empty until a watched property has been read.
std::map<std::string, std::string> VKLocalPropertyMonitor::attributeNameMap() {
  std::lock_guard lock(attributeNameMutex());
  return attributeNames();
}

void VKLocalPropertyMonitor::_loadHealthProductValues() {
  auto& h = healthValues();
  std::lock_guard lock(h.mutex);
  // Checked under the lock, so of two monitors made at once one loads and the other waits for its
  // result.
  if (!h.loaded) loadHealthValuesLocked(h);
}

// The getter table stays as it is: its health getters find the flag cleared and load again, even
// for a monitor that already exists.
void VKLocalPropertyMonitor::_resetHealthProductValuesForTesting() {
  auto& h = healthValues();
  std::lock_guard lock(h.mutex);
  h.loaded = false;
  h.values.clear();
}
