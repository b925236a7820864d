/*
 * Supplies the backend used while no other is installed: it answers with a null connection, an
 * empty list or kEraseNotSupported, so asking it for an erase has no effect on the host.
 */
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
}  // namespace

platform::Slot<DeviceEraseServices>& DeviceEraseServices::slot() {
  static platform::Slot<DeviceEraseServices> slot("DeviceEraseServices", [] { return std::make_shared<NoDeviceErase>(); });
  return slot;
}

}  // namespace platform::deviceerase
