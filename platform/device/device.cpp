/*
 * Supplies the default and simulated backends behind the system-version and device-management
 * slots, along with the cellular-plan singleton and the health-product directory. A slot gets its
 * default from the factory given here, and a simulated object holds a backend that stands in for
 * it. Setting and plan changes reach observers through the shared NotificationCenter, posted with
 * the mutexes of this code released. The plan manager must have been created by shared() before
 * its notification can go out.
 */
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/device/cellular_plan.h"
#include "platform/device/device_management.h"
#include "platform/device/health_product_versions.h"
#include "platform/device/system_version.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/notificationcenter/notification_center.h"

namespace platform::device {

namespace {

class OsReleaseVersion final : public SystemVersion {
 public:
  Value dictionary() override {
    Value::Dictionary dict;
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
      // The prefix is 11 characters long, hence substr(11); VERSION_ID="22.04" is stored as 22.04
      // once the quotes are off. emplace keeps the first entry if the line occurs twice, and a
      // file that can't be opened leaves the dictionary empty.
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

}  // namespace

// --- System version ---------------------------------------------------------------

platform::Slot<SystemVersion>& SystemVersion::slot() {
  static platform::Slot<SystemVersion> slot("SystemVersion", [] { return std::make_shared<OsReleaseVersion>(); });
  return slot;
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

SimulatedSystemVersion::SimulatedSystemVersion() : backend_(std::make_shared<Backend>()) {}
void SimulatedSystemVersion::setDictionary(Value::Dictionary dictionary) {
  backend_.set(&Backend::dict, std::move(dictionary));
}
}  // namespace sim

// --- Device management ------------------------------------------------------------

platform::Slot<DeviceManagementConnection>& DeviceManagementConnection::slot() {
  static platform::Slot<DeviceManagementConnection> slot("DeviceManagementConnection",
                                                         [] { return std::make_shared<NoPolicies>(); });
  return slot;
}
std::shared_ptr<DeviceManagementConnection> DeviceManagementConnection::shared() { return slot().get(); }
std::shared_ptr<DeviceManagementConnection> DeviceManagementConnection::install(
    std::shared_ptr<DeviceManagementConnection> connection) {
  return slot().install(std::move(connection));
}

namespace sim {
class SimulatedDeviceManagement::Backend final : public DeviceManagementConnection {
 public:
  EffectiveBool effectiveBoolValueForSetting(const std::string& setting) override {
    std::lock_guard lock(mutex);
    auto it = values.find(setting);
    // A setting that was never given a value answers Unset, which differs from an explicit No;
    // find also avoids adding an entry, as operator[] would.
    return it == values.end() ? EffectiveBool::Unset : it->second;
  }
  std::mutex mutex;
  std::map<std::string, EffectiveBool> values;
};

SimulatedDeviceManagement::SimulatedDeviceManagement() : backend_(std::make_shared<Backend>()) {}
void SimulatedDeviceManagement::setEffectiveBool(const std::string& setting, EffectiveBool value) {
  {
    // The lock ends with this block, before the post: an observer that reads a setting while being
    // notified takes the same non-recursive mutex and would otherwise deadlock.
    std::lock_guard lock(backend_->mutex);
    backend_->values[setting] = value;
  }
  postSettingsChanged();
}
void SimulatedDeviceManagement::postSettingsChanged() {
  NotificationCenter::shared()->postNotificationName_userInfo(
      kEffectiveSettingsChangedNotification);
}
}  // namespace sim

// --- Cellular plans ---------------------------------------------------------------

namespace {
std::mutex gPlanMutex;
// Callers hold gPlanMutex while they use the result, since it is a reference to the stored pointer
// itself and not a copy.
std::shared_ptr<CellularPlanManager>& planManager() {
  static std::shared_ptr<CellularPlanManager> manager;
  return manager;
}
}  // namespace

std::shared_ptr<CellularPlanManager> CellularPlanManager::shared() {
  std::lock_guard lock(gPlanMutex);
  if (!planManager()) planManager() = std::make_shared<CellularPlanManager>();
  return planManager();
}

bool CellularPlanManager::sharedManagerExists() {
  std::lock_guard lock(gPlanMutex);
  return planManager() != nullptr;
}

bool CellularPlanManager::postPlanInfoDidChange() {
  // The check takes gPlanMutex and gives it back, so an observer may call shared() during the
  // post. The answer can't go stale in between, because nothing resets the manager once it is
  // made.
  if (!sharedManagerExists()) return false;
  NotificationCenter::shared()->postNotificationName_userInfo(
      kCellularPlanInfoDidChangeNotification);
  return true;
}

// --- Health product files -----------------------------------------------------------

std::string healthProductVersionsDirectory() {
  return files::joinPath(paths::systemRootDirectory(), kHealthProductVersionsSubdirectory);
}

}  // namespace platform::device
