#pragma once

#include <memory>

#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

// The system-version dictionary of the installed system.
namespace platform::device {

inline constexpr const char* kSystemVersionMarketingVersionKey = "MarketingVersion";
inline constexpr const char* kSystemVersionBuildVersionKey = "BuildVersion";

class SystemVersion : public SlotAccessors<SystemVersion> {
 public:
  virtual ~SystemVersion() = default;
  // The installed one (a simulation), else the default backend, which reads VERSION_ID
  // of /etc/os-release as the marketing version.
  static platform::Slot<SystemVersion>& slot();

  // A dictionary; empty when nothing is known.
  virtual Value dictionary() = 0;
};

namespace sim {
// While it lives, SystemVersion::shared() answers the dictionary given here (empty at
// first).
class SimulatedSystemVersion {
 public:
  SimulatedSystemVersion();

  void setDictionary(Value::Dictionary dictionary);

  class Backend;

 private:
  platform::InstalledBackend<SystemVersion, Backend> backend_;
};
}  // namespace sim

}  // namespace platform::device
