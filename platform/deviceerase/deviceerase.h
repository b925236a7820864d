#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/value.h"
#include "platform/runtime/slot.h"

// What erasing the watch takes of the platform: the telephony server (eSIM profiles and
// baseband settings), the device finder's list of paths to keep across a wipe, and the
// device-erase call itself.
//
// The default backend never touches the host: it has no telephony, keeps no paths and
// refuses to erase. A sim::SimulatedDeviceErase replaces it while it lives.
namespace platform::deviceerase {

// The baseband erase option for its file-system (EFS) settings.
inline constexpr uint32_t kBasebandEraseEFS = 1;
// What the default backend's erase answers: erasing is not supported here.
inline constexpr int32_t kEraseNotSupported = 45;

// An open connection to the telephony server; closing it releases the connection.
class TelephonyConnection {
 public:
  virtual ~TelephonyConnection() = default;
  virtual void eraseAllESimUserProfiles() = 0;
  virtual void eraseBasebandSettings(uint32_t option) = 0;
  virtual void resetModem(uint32_t option) = 0;
};

class DeviceEraseServices : public SlotAccessors<DeviceEraseServices> {
 public:
  virtual ~DeviceEraseServices() = default;

  // The services in force: the installed one, else the default backend.
  static platform::Slot<DeviceEraseServices>& slot();

  // None when the server cannot be reached.
  virtual std::unique_ptr<TelephonyConnection> openTelephonyConnection() = 0;
  virtual std::vector<std::string> pathsToKeepAcrossWipe() = 0;
  // Erases the device as the options say; 0 on success. Synchronous.
  virtual int32_t obliterate(const Value::Dictionary& options) = 0;
};

namespace sim {

// While it lives, DeviceEraseServices::shared() is this recording simulation: nothing is
// erased, everything asked is recorded.
class SimulatedDeviceErase {
 public:
  SimulatedDeviceErase();

  void setTelephonyAvailable(bool available);
  // Seconds of (virtual) time the eSIM profile erase takes.
  void setESimEraseSeconds(double seconds);
  void setPathsToKeep(std::vector<std::string> paths);
  void setObliterateStatus(int32_t status);

  // "openTelephony", "eraseESim", "eraseBaseband <option>", "resetModem <option>",
  // "closeTelephony", "obliterate".
  std::vector<std::string> requests() const;
  // The options of every erase call, in order.
  std::vector<Value::Dictionary> obliterations() const;

  class Backend;

 private:
  platform::InstalledBackend<DeviceEraseServices, Backend> backend_;
};

}  // namespace sim
}  // namespace platform::deviceerase
