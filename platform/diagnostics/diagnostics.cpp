/*
 * Supplies the metric service used while no simulation is installed: its connections hand out a
 * container for whatever identifier is asked and turn a submission into one debug log line,
 * keeping no record.
 */
#include "platform/diagnostics/diagnostics.h"

#include <mutex>

#include "platform/log/log.h"

namespace platform::diagnostics {
namespace {

class LoggingConnection : public MetricConnection {
 public:
  explicit LoggingConnection(uint32_t component) : component_(component) {}
  std::shared_ptr<MetricContainer> newContainer(uint32_t identifier) override {
    return std::make_shared<MetricContainer>(identifier);
  }
  bool submit(const std::shared_ptr<MetricContainer>& container) override {
    // A null container is the one thing refused; it has no identifier or metric to log.
    if (!container) return false;
    Log::create("com.orvix.platform", "diagnostics")
        ->logDebug("metric component %u record 0x%x (%lu bytes)", component_, container->identifier(),
                   static_cast<unsigned long>(container->metric().size()));
    return true;
  }

 private:
  uint32_t component_;
};

class LoggingService : public MetricService {
 public:
  std::shared_ptr<MetricConnection> openConnection(uint32_t component, bool) override {
    return std::make_shared<LoggingConnection>(component);
  }
};
}  // namespace

platform::Slot<MetricService>& MetricService::slot() {
  // Built on the first call and shared by later ones; the language makes this initialisation run
  // once even when threads race.
  static platform::Slot<MetricService> slot("MetricService", [] { return std::make_shared<LoggingService>(); });
  return slot;
}

}  // namespace platform::diagnostics
