#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/deviceattributes/deviceattributes.h"

namespace platform::deviceattributes::sim {

// A simulated device-attribute service for tests: while it lives, DeviceAttributes::shared()
// is this. It starts with no answers. Reports go to registrations asynchronously, on their
// queues, never inside the call that caused them.
class SimulatedDeviceAttributes {
 public:
  SimulatedDeviceAttributes();

  // Silent changes: no report.
  void setAnswer(const std::string& key, Value value);
  void removeAnswer(const std::string& key);
  // A change the service reports to the registrations that watch the key.
  void changeAnswer(const std::string& key, std::optional<Value> value);
  // Reports the keys as changed without changing an answer.
  void reportChange(const std::vector<std::string>& keys);

  // Each query of the key takes this long, waited out on the platform clock (so on
  // virtual time under a TaskEnvironment).
  void setAnswerLatency(const std::string& key, double seconds);
  // Queries of the key raise std::runtime_error, as a faulty service would.
  void setAnswerThrows(const std::string& key, bool throws);

  // Every key asked since the last clear, in order.
  std::vector<std::string> queriedKeys() const;
  size_t queryCount(const std::string& key) const;
  void clearQueries();
  // The keys of each live bulk registration.
  std::vector<std::vector<std::string>> registrations() const;

  class Backend;

 private:
  platform::InstalledBackend<DeviceAttributes, Backend> backend_;
};

}  // namespace platform::deviceattributes::sim
