#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/diagnostics/diagnostics.h"
#include "platform/runtime/slot.h"

namespace platform::diagnostics::sim {

// A recording metric service: while it lives it is the shared service. It records every
// connection opened and every record submitted, and can refuse containers or submissions.
class SimulatedMetricService {
 public:
  struct Submission {
    uint32_t component;
    uint32_t identifier;
    std::string className;
    Data metric;
  };
  struct Opening {
    uint32_t component;
    bool waitForConfiguration;
  };

  SimulatedMetricService();

  void setRefusesContainers(bool refuse);
  void setRejectsSubmissions(bool reject);
  std::vector<Submission> submissions() const;  // accepted ones only
  std::vector<Opening> openings() const;
  size_t rejectedCount() const;

  class Backend;

 private:
  platform::InstalledBackend<MetricService, Backend> backend_;
};

}  // namespace platform::diagnostics::sim
