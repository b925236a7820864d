#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/device/cellular_plan.h"
#include "platform/device/device_management.h"
#include "platform/device/health_product_versions.h"
#include "platform/device/system_version.h"
#include "platform/files/files.h"
#include "platform/notificationcenter/notification_center.h"

namespace platform::device {

namespace {

template <typename T>
struct Slot {
  std::mutex mutex;
  std::shared_ptr<T> service;

  template <typename Default>
  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex);
    if (!service) service = std::make_shared<Default>();
    return service;
  }
  std::shared_ptr<T> swap(std::shared_ptr<T> s) {
    std::lock_guard lock(mutex);
    auto previous = std::move(service);
    service = std::move(s);
    return previous;
  }
};

class OsReleaseVersion final : public SystemVersion {
 public:
  Value dictionary() override {
    Value::Dictionary dict;
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VERSION_ID=", 0) != 0) continue;
      std::string v = line.substr(11);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      dict.emplace(Value(kSystemVersionMarketingVersionKey), Value(v));
    }
    return Value(std::move(dict));
  }
};

class NoPolicies final : public DeviceManagementConnection {
 public:
  EffectiveBool effectiveBoolValueForSetting(const std::string&) override {
    return EffectiveBool::Unset;
  }
};

Slot<SystemVersion>& versionSlot() {
  static Slot<SystemVersion> slot;
  return slot;
}
Slot<DeviceManagementConnection>& managementSlot() {
  static Slot<DeviceManagementConnection> slot;
  return slot;
}

std::mutex gRootMutex;
std::string& rootSetting() {
  static std::string root;
  return root;
}

}  // namespace

// --- System version ---------------------------------------------------------------

std::shared_ptr<SystemVersion> SystemVersion::shared() { return versionSlot().get<OsReleaseVersion>(); }
std::shared_ptr<SystemVersion> SystemVersion::install(std::shared_ptr<SystemVersion> v) {
  return versionSlot().swap(std::move(v));
}

namespace sim {
class SimulatedSystemVersion::Backend final : public SystemVersion {
 public:
  Value dictionary() override {
    std::lock_guard lock(mutex);
    return Value(dict);
  }
  std::mutex mutex;
  Value::Dictionary dict;
};

SimulatedSystemVersion::SimulatedSystemVersion()
    : backend_(std::make_shared<Backend>()), previous_(SystemVersion::install(backend_)) {}
SimulatedSystemVersion::~SimulatedSystemVersion() { SystemVersion::install(std::move(previous_)); }
void SimulatedSystemVersion::setDictionary(Value::Dictionary dictionary) {
  std::lock_guard lock(backend_->mutex);
  backend_->dict = std::move(dictionary);
}
}  // namespace sim

// --- Device management ------------------------------------------------------------

std::shared_ptr<DeviceManagementConnection> DeviceManagementConnection::sharedConnection() {
  return managementSlot().get<NoPolicies>();
}
std::shared_ptr<DeviceManagementConnection> DeviceManagementConnection::install(
    std::shared_ptr<DeviceManagementConnection> connection) {
  return managementSlot().swap(std::move(connection));
}

namespace sim {
class SimulatedDeviceManagement::Backend final : public DeviceManagementConnection {
 public:
  EffectiveBool effectiveBoolValueForSetting(const std::string& setting) override {
    std::lock_guard lock(mutex);
    auto it = values.find(setting);
    return it == values.end() ? EffectiveBool::Unset : it->second;
  }
  std::mutex mutex;
  std::map<std::string, EffectiveBool> values;
};

SimulatedDeviceManagement::SimulatedDeviceManagement()
    : backend_(std::make_shared<Backend>()),
      previous_(DeviceManagementConnection::install(backend_)) {}
SimulatedDeviceManagement::~SimulatedDeviceManagement() {
  DeviceManagementConnection::install(std::move(previous_));
}
void SimulatedDeviceManagement::setEffectiveBool(const std::string& setting, EffectiveBool value) {
  {
    std::lock_guard lock(backend_->mutex);
    backend_->values[setting] = value;
  }
  postSettingsChanged();
}
void SimulatedDeviceManagement::postSettingsChanged() {
  NotificationCenter::defaultCenter()->postNotificationName_userInfo(
      kEffectiveSettingsChangedNotification);
}
}  // namespace sim

// --- Cellular plans ---------------------------------------------------------------

namespace {
std::mutex gPlanMutex;
std::shared_ptr<CellularPlanManager>& planManager() {
  static std::shared_ptr<CellularPlanManager> manager;
  return manager;
}
}  // namespace

std::shared_ptr<CellularPlanManager> CellularPlanManager::sharedManager() {
  std::lock_guard lock(gPlanMutex);
  if (!planManager()) planManager() = std::make_shared<CellularPlanManager>();
  return planManager();
}

bool CellularPlanManager::sharedManagerExists() {
  std::lock_guard lock(gPlanMutex);
  return planManager() != nullptr;
}

bool CellularPlanManager::postPlanInfoDidChange() {
  if (!sharedManagerExists()) return false;
  NotificationCenter::defaultCenter()->postNotificationName_userInfo(
      kCellularPlanInfoDidChangeNotification);
  return true;
}

// --- Health product files -----------------------------------------------------------

std::string systemRootDirectory() {
  {
    std::lock_guard lock(gRootMutex);
    if (!rootSetting().empty()) return rootSetting();
  }
  const char* env = std::getenv(kSystemRootVariable);
  if (env && *env) return env;
  return "/";
}

std::string setSystemRootDirectory(std::string directory) {
  std::lock_guard lock(gRootMutex);
  auto previous = std::move(rootSetting());
  rootSetting() = std::move(directory);
  return previous;
}

std::string healthProductVersionsDirectory() {
  return files::joinPath(systemRootDirectory(), kHealthProductVersionsSubdirectory);
}

}  // namespace platform::device
