#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/foundation/VKStateMachineServices.h"
#include "platform/runtime/value.h"

namespace platform::aggregatemetrics {
class AggregateMetrics;
}

// Adds to the pairing counters of the aggregate metrics, each under
// "com.orvix.bluetoothregistry." and a counter name. Holds no state of its own.
class VKAggregateReporter {
 public:
  explicit VKAggregateReporter(std::shared_ptr<platform::aggregatemetrics::AggregateMetrics> metrics);

  void incrementCounter(const std::string& name) const;
  void reportError(uint32_t code) const;
  void reportUnpairReason(uint32_t reason) const;
  void reportRemoteError_withReason(uint32_t code, const std::string& reason) const;
  void reportAbortPairingClient_reason(const std::string& clientPath, const std::string& reason) const;
  void reportQLNReconnectSuccess() const;
  void reportPairingSuccess() const;
  void reportPairingFailureWithReportString(const std::optional<std::string>& reportString) const;

 private:
  std::shared_ptr<platform::aggregatemetrics::AggregateMetrics> _metrics;
};

// Named values that metric records read when they are built. The process entry makes the
// shared collector; sharedInstance() answers nullptr where nobody made one.
class VKDataCollector : public VKDataCollectorInterface {
 public:
  static constexpr const char* kBTPairingRetryCount = "btPairingRetryCount";
  static constexpr const char* kMigrationAttemptCounter = "migrationAttemptCounter";
  static constexpr const char* kMigrationMXRDisconnectCount = "migrationMXRDisconnectCount";

  static std::shared_ptr<VKDataCollector> createSharedInstance();
  static std::shared_ptr<VKDataCollector> sharedInstance();

  int32_t incrementCounterForKey(const std::string& key);
  void setValue_forKey(const platform::Value& value, const std::string& key) override;
  std::optional<platform::Value> getValueForKey(const std::string& key) override;
  void reset();

  const platform::Value::Dictionary& data() const { return _data; }
  void setData(platform::Value::Dictionary data) { _data = std::move(data); }

 private:
  platform::Value::Dictionary _data;
};
