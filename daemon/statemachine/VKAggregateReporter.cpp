/*
 * Turns pairing outcomes into counter names and adds one to the matching aggregate metric, with
 * fallback names that keep unknown codes countable. It also implements the process-wide collector,
 * a dictionary of named values that is installed through VKDataCollectorInterface and looked up
 * there again.
 */
#include "daemon/statemachine/VKAggregateReporter.h"

#include <mutex>

#include "daemon/statemachine/VKPairingReport.h"
#include "platform/aggregatemetrics/aggregatemetrics.h"
#include "platform/runtime/format.h"

namespace {

constexpr const char* kCounterPrefix = "com.orvix.bluetoothregistry.";

// A code without a name keeps its number: 7 gives "btPairError", while 20 gives "missingError20".
std::string errorName(uint32_t code) {
  auto name = VKPairingReportTables::pairingErrorName(code);
  return name ? *name : platform::format("missingError%ld", static_cast<long>(code));
}

// Without a slash the whole string is returned; a path ending in a slash gives an empty string.
std::string lastPathComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

VKAggregateReporter::VKAggregateReporter(std::shared_ptr<platform::aggregatemetrics::AggregateMetrics> metrics)
    : _metrics(std::move(metrics)) {}

void VKAggregateReporter::incrementCounter(const std::string& name) const {
  _metrics->addValueForScalarKey(kCounterPrefix + name, 1);
}

void VKAggregateReporter::reportError(uint32_t code) const { incrementCounter(errorName(code)); }

void VKAggregateReporter::reportUnpairReason(uint32_t reason) const {
  switch (reason) {
    case 1: incrementCounter("unpairReasonBluetooth"); break;
    case 2: incrementCounter("unpairReasonOther"); break;
    case 3: incrementCounter("unpairReasonRestoredFromBackup"); break;
    // The number stays in the name, so reason 4 is counted as "missingUnpairReason4".
    default: incrementCounter(platform::format("missingUnpairReason%ld", static_cast<long>(reason)));
  }
}

// Code 7 with reason "x" counts under "remoteUnpair.btPairError.x", after the common prefix.
void VKAggregateReporter::reportRemoteError_withReason(uint32_t code, const std::string& reason) const {
  incrementCounter(platform::format("remoteUnpair.%@.%@", errorName(code), reason));
}

void VKAggregateReporter::reportAbortPairingClient_reason(const std::string& clientPath, const std::string& reason) const {
  incrementCounter(platform::format("pairingAborted.%@.%@", lastPathComponent(clientPath), reason));
}

void VKAggregateReporter::reportQLNReconnectSuccess() const { incrementCounter("qlnReconnectSuccess"); }

void VKAggregateReporter::reportPairingSuccess() const { incrementCounter("pairSuccess"); }

void VKAggregateReporter::reportPairingFailureWithReportString(const std::optional<std::string>& reportString) const {
  // The total goes up for every failure, and the specific counter is added only when a report
  // string exists.
  incrementCounter("pairFailure");
  if (reportString) incrementCounter(*reportString);
}

// The shared collector is the one the lower layers find through VKDataCollectorInterface.
std::shared_ptr<VKDataCollector> VKDataCollector::createSharedInstance() {
  // Lookup and install happen under one lock, so two simultaneous callers get the same collector.
  static std::mutex creation;
  std::lock_guard<std::mutex> lock(creation);
  if (auto existing = sharedInstance()) return existing;
  auto made = std::make_shared<VKDataCollector>();
  VKDataCollectorInterface::install(made);
  return made;
}

std::shared_ptr<VKDataCollector> VKDataCollector::sharedInstance() {
  // The cast gives nullptr when nothing is installed or when the installed object is of another
  // type.
  return std::dynamic_pointer_cast<VKDataCollector>(VKDataCollectorInterface::sharedInstance());
}

// A missing key or a value that does not read as an integer counts as 0, so the first call stores
// and returns 1.
int32_t VKDataCollector::incrementCounterForKey(const std::string& key) {
  int32_t value = 0;
  if (auto it = _data.find(platform::Value(key)); it != _data.end())
    value = static_cast<int32_t>(it->second.asInt64().value_or(0));
  _data[platform::Value(key)] = platform::Value(value + 1);
  return value + 1;
}

void VKDataCollector::setValue_forKey(const platform::Value& value, const std::string& key) {
  _data[platform::Value(key)] = value;
}

std::optional<platform::Value> VKDataCollector::getValueForKey(const std::string& key) {
  auto it = _data.find(platform::Value(key));
  if (it == _data.end()) return std::nullopt;
  return it->second;
}

void VKDataCollector::reset() { _data = {}; }
