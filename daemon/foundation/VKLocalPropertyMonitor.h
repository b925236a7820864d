#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/foundation/VKFoundationFacilities.h"
#include "framework/veskregistry/VKMiniUUIDSet.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/device/device_management.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/notificationcenter/notification_center.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

class VKLocalPropertyMonitor;

// Told which of this watch's properties changed. Always called asynchronously on the
// registry daemon queue. With thisIsAllOfThem the dictionary holds every published
// property (a snapshot that may replace what the receiver had); otherwise only the ones
// whose value changed. A null value is the marker of a missing property.
class VKLocalPropertyMonitorObserver {
 public:
  virtual ~VKLocalPropertyMonitorObserver() = default;
  virtual void localMonitor_propertiesDidChange_thisIsAllOfThem(
      const std::shared_ptr<VKLocalPropertyMonitor>& monitor,
      const platform::Value::Dictionary& properties, bool thisIsAllOfThem) = 0;
};

// The device properties this watch publishes about itself: a cache of the last value of
// each, re-read when the platform reports a change, with observers told what changed.
// Owned by the registry daemon queue, where its state lives: every public entry checks it.
// Creation and destruction may happen elsewhere (the last holder may go on any queue).
class VKLocalPropertyMonitor : public platform::SecureCoding,
                               public std::enable_shared_from_this<VKLocalPropertyMonitor> {
 public:
  // A getter yields the property's value, or nothing, read from the monitor's facilities.
  using Getter = std::function<std::optional<platform::Value>(const VKFoundationFacilities&)>;

  static constexpr const char* kPreferencesDomain = "com.orvix.VeskRegistry";
  static constexpr const char* kMigrationKeyRevisionKey = "migrationKeyRevision";
  static constexpr const char* kDisableMigrationKey = "disableMigration";
  static constexpr const char* kLogAllPropertyReadsKey = "logAllPropertyReads";
  static constexpr const char* kCellularPlanQueueLabel =
      "com.veskregistry.cellular.plan.manager.temporary";
  // Reads slower than this are reported.
  static constexpr double kSlowReadSeconds = 0.1;

  // init. Reads the device attributes, secure elements, system version, device management,
  // notification center and preferences of `facilities`.
  static std::shared_ptr<VKLocalPropertyMonitor> create(const VKFoundationFacilities& facilities);
  ~VKLocalPropertyMonitor() override;
  VKLocalPropertyMonitor(const VKLocalPropertyMonitor&) = delete;
  VKLocalPropertyMonitor& operator=(const VKLocalPropertyMonitor&) = delete;

  void addPropertyObserver(const std::shared_ptr<VKLocalPropertyMonitorObserver>& observer);
  void removePropertyObserver(const std::shared_ptr<VKLocalPropertyMonitorObserver>& observer);

  // The key's getter alone: no cache, no timing, no change test. Nothing for a key not
  // in the table.
  std::optional<platform::Value> objectForKeyedSubscript(const std::string& key);

  void pollProperties();
  void refreshPropertyCache();
  // Every published key, missing ones as null markers; observers get the whole set too.
  platform::Value::Dictionary properties();

  void registerForNotifications();
  void unregisterFromNotifications();

  // A Value set of UUIDs (its UUID members are kept). Anything else keeps the stored set.
  void setPhoneCapabilities(const platform::Value& capabilities);
  // The compact form, stored as it is.
  void setPhoneCapabilities(const VKMiniUUIDSet& capabilities);
  const std::optional<VKMiniUUIDSet>& phoneCapabilities() const { return phoneCapabilities_; }

  void writeMigrationKeyRevision(int32_t revision);

  static int64_t readMigrationKeyRevision();
  static bool shouldDisableMigration();
  static bool phoneSupportsMigration();
  static bool probablyHasAlnumPasscode(platform::device::DeviceManagementConnection& management);

  // Attribute readers of the property sources.
  using Attributes = platform::deviceattributes::DeviceAttributes;
  static std::optional<platform::Value> _getAttributeNumber(Attributes& attributes,
                                                            const std::string& attribute);
  static std::optional<platform::Value> _getAttributeDmin(Attributes& attributes,
                                                          const std::string& attribute);
  static platform::Value _getAttributeStringValue_withName(Attributes& attributes,
                                                           const std::string& attribute,
                                                           const char* propertyKey);
  static platform::Value _getAttributeString(Attributes& attributes, const std::string& attribute);
  static platform::Value _getAttributeData(Attributes& attributes, const std::string& attribute);
  static platform::Value _getAttributeDictionary(Attributes& attributes, const std::string& attribute);

  // The process-wide getter table (built once, at the first monitor); each getter reads
  // the facilities it is given, a monitor's own.
  static const std::map<std::string, Getter>& getterTable();
  // Snapshot of the attribute-name map: device-attribute key -> property key.
  static std::map<std::string, std::string> attributeNameMap();

  // Seconds the block took on the monotonic clock.
  static double blockTimer(const std::function<void()>& block);

  const platform::Value::Dictionary& propertyCache() const { return propertyCache_; }
  bool hasRegisteredForNotifications() const { return hasRegisteredForNotifications_; }
  platform::deviceattributes::RegistrationToken attributeUpdatesToken() const {
    return attributeUpdatesToken_;
  }

  // Archived form: the cache under "propertyCache".
  std::string className() const override { return "VKLocalPropertyMonitor"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{"VKLocalPropertyMonitor", &decode};
  // Puts the class in the archive class table; a decoder of an old file calls it first.
  // Making a monitor does it too.
  static void registerArchivedClass();
  // The classes allowed around it: the property classes plus dictionary and string.
  static platform::ClassNames allowedClassesForDecoding();

  std::string description() const;

  // Forgets the six health product values read once per process, so that a test can
  // give the next monitor other files.
  static void _resetHealthProductValuesForTesting();

  // Reads the six health product values unless this process already has.
  static void _loadHealthProductValues();

 private:
  void phoneCapabilitiesDidChange();
  // Made at creation and undone at destruction, which need not be on the owning queue.
  void registerDeviceManagementChanged(std::function<void()> handler);
  void unregisterDeviceManagementChanged();
  void dropNotificationRegistrations();
  explicit VKLocalPropertyMonitor(const VKFoundationFacilities& facilities);
  void init();

  std::optional<platform::Value> _readProperty_shouldUpdateCache_isUpdated(
      const std::string& key, bool shouldUpdateCache, bool* isUpdated);
  void _pollPropertiesAllOfThem_dontSendChanges(bool allOfThem, bool dontSendChanges);
  void _notifyObserversPropertiesDidChange_thisIsAllOfThem(
      const platform::Value::Dictionary& properties, bool thisIsAllOfThem);
  // Runs a getter, turning an exception into nothing and the error log.
  std::optional<platform::Value> runGetter(const std::string& key, const Getter& getter) const;

  void attributesDidChange(const std::vector<std::string>& attributes);
  void localeDidChange();

  const VKFoundationFacilities facilities_;
  platform::SequenceChecker sequence_;
  platform::Value::Dictionary propertyCache_;
  std::optional<VKMiniUUIDSet> phoneCapabilities_;
  std::vector<std::weak_ptr<VKLocalPropertyMonitorObserver>> observers_;
  platform::deviceattributes::RegistrationToken attributeUpdatesToken_ =
      platform::deviceattributes::kNoRegistration;
  bool logAllPropertyReads_ = false;
  bool hasRegisteredForNotifications_ = false;
  std::weak_ptr<platform::NotificationCenter::ObserverToken> localeToken_;
  std::weak_ptr<platform::NotificationCenter::ObserverToken> planToken_;
  std::shared_ptr<platform::device::DeviceManagementConnection> managementConnection_;
  platform::NotificationCenter::ObserverTokenRef managementSettingsToken_;
  // Compared and written only on the main queue, read at creation.
  std::atomic<bool> probablyHasAlnumPasscode_{false};
};
