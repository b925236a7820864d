#include "platform/deviceerase/deviceerase.h"

#include <mutex>

namespace platform::deviceerase {

namespace {

class NoDeviceErase final : public DeviceEraseServices {
 public:
  std::unique_ptr<TelephonyConnection> openTelephonyConnection() override { return nullptr; }
  std::vector<std::string> pathsToKeepAcrossWipe() override { return {}; }
  int32_t obliterate(const Value::Dictionary&) override { return kEraseNotSupported; }
};

std::mutex gMutex;
std::shared_ptr<DeviceEraseServices>& installed() {
  static std::shared_ptr<DeviceEraseServices> services;
  return services;
}

}  // namespace

std::shared_ptr<DeviceEraseServices> DeviceEraseServices::shared() {
  std::lock_guard lock(gMutex);
  if (!installed()) installed() = std::make_shared<NoDeviceErase>();
  return installed();
}

std::shared_ptr<DeviceEraseServices> DeviceEraseServices::install(std::shared_ptr<DeviceEraseServices> services) {
  std::lock_guard lock(gMutex);
  auto previous = std::move(installed());
  installed() = std::move(services);
  return previous;
}

}  // namespace platform::deviceerase
