#pragma once

// The diagnostics metric service: a component opens a connection, asks it for a container
// per record (by a 32-bit record identifier: the component in the upper 16 bits) and
// submits the container with the encoded record in it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/data.h"
#include "platform/runtime/slot.h"

namespace platform::diagnostics {

class MetricContainer {
 public:
  explicit MetricContainer(uint32_t identifier) : identifier_(identifier) {}
  uint32_t identifier() const { return identifier_; }
  // The encoded record and the name of its class.
  void setMetric(Data encoded, std::string className) {
    metric_ = std::move(encoded);
    className_ = std::move(className);
  }
  const Data& metric() const { return metric_; }
  const std::string& className() const { return className_; }

 private:
  uint32_t identifier_;
  Data metric_;
  std::string className_;
};

class MetricConnection {
 public:
  virtual ~MetricConnection() = default;
  // nullptr when the service will not take a record of that identifier.
  virtual std::shared_ptr<MetricContainer> newContainer(uint32_t identifier) = 0;
  // Whether the service accepted it. May be called from any thread.
  virtual bool submit(const std::shared_ptr<MetricContainer>& container) = 0;
};

class MetricService : public SlotAccessors<MetricService> {
 public:
  virtual ~MetricService() = default;
  // The service in force: the installed simulation, else the default backend, which
  // accepts every record and logs its identifier and size at debug level.
  static platform::Slot<MetricService>& slot();

  // With waitForConfiguration, a submission waits until the service knows its configuration.
  virtual std::shared_ptr<MetricConnection> openConnection(uint32_t component, bool waitForConfiguration) = 0;
};

}  // namespace platform::diagnostics
