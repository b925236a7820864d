/*
 * Turns registry state, device properties and measured durations into request, migration and
 * switch reports and posts them to the diagnostics metric service. A submit entry builds its
 * report at once on the caller's thread, then queues a block that sends it through submitMetric
 * and submitMetricRecord, so the outcome reaches the log but not the caller. The cached connection
 * and the dropout counter source are shared between threads, and one mutex guards both. Building a
 * migration report also resets a counter in the data collector, so it is not a pure read.
 */
#include "daemon/foundation/MTXMetricSubmission.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKStateMachineServices.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/diagnostics/diagnostics.h"

namespace {

constexpr long kBackgroundQueueIdentifier = 9;

// Guards the cached connection and the dropout source. It is not recursive, so code that holds it
// must not call connection() or setDropoutCounterSource(), which lock it again.
std::mutex& submissionMutex() {
  static std::mutex m;
  return m;
}

// The one connection of the process. It belongs to the service it was opened on: a
// service installed later (a test's) gets its own.
std::shared_ptr<platform::diagnostics::MetricConnection> connection() {
  static std::shared_ptr<platform::diagnostics::MetricService> openedOn;
  static std::shared_ptr<platform::diagnostics::MetricConnection> opened;
  auto service = platform::diagnostics::MetricService::shared();
  // The lock covers the check and the opening together, so two threads posting for the first time
  // cannot each open a connection.
  std::lock_guard lock(submissionMutex());
  // A null result is not kept as final: with no service, or after a failed open, the next post
  // comes through here and tries again.
  if (!opened || openedOn != service) {
    openedOn = service;
    opened = service ? service->openConnection(MTXMetricSubmission::kComponent, true) : nullptr;
  }
  return opened;
}

// Returns a reference to the shared slot without locking; callers take submissionMutex() first and
// hold it while they read or write the function.
std::function<uint64_t()>& dropoutSource() {
  static std::function<uint64_t()> source;
  return source;
}

// A value of another type is treated like an absent one, so the report field is left without a
// value instead of receiving a converted one.
std::optional<std::string> stringProperty(const VKDevice& device, const char* key) {
  const platform::Value* value = device.valueForProperty(key);
  if (!value) return std::nullopt;
  if (const std::string* s = value->asString()) return *s;
  return std::nullopt;
}

// A number property as an integer; absent or not a number reads as 0.
int64_t integerProperty(const VKDevice& device, const char* key) {
  const platform::Value* value = device.valueForProperty(key);
  if (!value) return 0;
  if (auto i = value->asInt64()) return *i;
  // Casting a double outside the int64_t range is undefined, so the value is clamped first. The
  // bound 9.2e18 lies just under 2^63 (about 9.223e18): 1e19 gives the maximum, while 3.9 is
  // truncated to 3. NaN and infinities skip this branch and end as 0.
  if (auto d = value->asDouble(); d && std::isfinite(*d)) {
    if (*d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (*d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*d);
  }
  if (auto b = value->asBool()) return *b ? 1 : 0;
  return 0;
}

// Differs from integerProperty at the edges: a double beyond the range gives 0 instead of a
// clamped limit, and a boolean is not read as 1. A missing collector also gives 0.
int64_t collectorInteger(const std::shared_ptr<VKDataCollectorInterface>& collector, const char* key) {
  if (!collector) return 0;
  auto value = collector->getValueForKey(key);
  if (!value) return 0;
  if (auto i = value->asInt64()) return *i;
  if (auto d = value->asDouble(); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
  return 0;
}

// The block outlives the caller's frame, so it must own what it uses; the submit functions capture
// the report's shared_ptr by value for that reason.
void schedule(std::function<void()> post) {
  VKQueue::globalQueueWithIdentifier(kBackgroundQueueIdentifier)->dispatchAsync(std::move(post));
}

}  // namespace

uint64_t MTXMetricSubmission::nanoseconds(double seconds) {
  const double ns = seconds * 1e9;
  // Written as a negated comparison because NaN fails every comparison; a plain ns <= 0 would let
  // NaN through to the cast.
  if (!(ns > 0)) return 0;
  // This is 2^64 - 2048, the largest double below 2^64. From there on the maximum is returned,
  // which keeps the cast below in range. For example, 0.25 seconds gives 250000000.
  if (ns >= 18446744073709549568.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ns);
}

void MTXMetricSubmission::setDropoutCounterSource(std::function<uint64_t()> source) {
  std::lock_guard lock(submissionMutex());
  dropoutSource() = std::move(source);
}

// Returns true only when the service accepted the container. Without a connection or a container
// nothing is posted and the result is false; there is no retry, and the queued callers ignore the
// result, so the log line is the only trace of a failure.
bool MTXMetricSubmission::submitMetricRecord(uint32_t identifier, const platform::proto::Record& record) {
  auto link = connection();
  auto container = link ? link->newContainer(identifier) : nullptr;
  if (!container) {
    vk_pairing_reporter_log()->logDefault("Could not create report container for metric %{public}@ %@",
                                          record.className(), record.description());
    return false;
  }
  container->setMetric(record.data(), record.className());
  const bool accepted = link->submit(container);
  vk_pairing_reporter_log()->logDefault("Metric %{public}@ submission %@ %@", record.className(),
                                        accepted ? "SUCCESS" : "FAILURE", record.description());
  return accepted;
}

bool MTXMetricSubmission::submitMetric(const MTXVeskRegistryRequestReport& record) {
  return submitMetricRecord(kRequestReportIdentifier, record);
}
bool MTXMetricSubmission::submitMetric(const MTXVeskRegistryMigrationReport& record) {
  return submitMetricRecord(kMigrationReportIdentifier, record);
}
bool MTXMetricSubmission::submitMetric(const MTXVeskRegistrySwitchReport& record) {
  return submitMetricRecord(kSwitchReportIdentifier, record);
}

std::shared_ptr<MTXVeskRegistryRequestReport>
MTXMetricSubmission::requestReportWithDevice_requestType_duration_andResponseCode(
    const std::shared_ptr<const VKDevice>& device, const std::string& requestType, double duration,
    uint32_t responseCode) {
  auto report = std::make_shared<MTXVeskRegistryRequestReport>();
  report->setIsAutomated(_VKIsAutomated());
  // Without a device only the build and hardware fields stay unset; the type, duration and
  // response code are still reported.
  if (device) {
    report->setWobbetBuild(stringProperty(*device, VKDevicePropertySystemBuildVersion));
    report->setWobbetHardware(stringProperty(*device, VKDevicePropertyHWModelString));
  }
  report->setRequestType(requestType);
  report->setRequestDuration(nanoseconds(duration));
  report->setRequestResponseCode(responseCode);
  return report;
}

void MTXMetricSubmission::submitRequestReportWithDevice_requestType_duration_andResponseCode(
    const std::shared_ptr<const VKDevice>& device, const std::string& requestType, double duration,
    uint32_t responseCode) {
  auto report = requestReportWithDevice_requestType_duration_andResponseCode(device, requestType, duration, responseCode);
  // The report is already complete here, so later changes to the device do not affect what is
  // posted.
  schedule([report] { submitMetric(*report); });
}

std::shared_ptr<MTXVeskRegistryMigrationReport> MTXMetricSubmission::migrationReportWithDeviceHistory_error(
    const std::shared_ptr<const VKDeviceCollectionHistory>& history, const platform::ErrorRef& error) {
  auto report = std::make_shared<MTXVeskRegistryMigrationReport>();
  report->setIsAutomated(_VKIsAutomated());
  auto collection = history ? history->deviceCollection() : nullptr;
  auto active = collection ? collection->activeDevice() : nullptr;
  auto collector = VKDataCollectorInterface::sharedInstance();
  // A non-null active device implies a non-null collection, which is why collection is used below
  // without its own check. With no history, collection or active device these fields stay unset
  // and the report is still returned, unlike the switch report.
  if (active) {
    report->setWobbetBuild(stringProperty(*active, VKDevicePropertySystemBuildVersion));
    report->setWobbetHardware(stringProperty(*active, VKDevicePropertyHWModelString));
    report->setPairedDeviceCount(static_cast<uint32_t>(collection->count()));
    report->setWobbetMaxPairingVersion(
        static_cast<uint32_t>(integerProperty(*active, VKDevicePropertyMaxPairingCompatibilityVersion)));
    report->setWobbetBuildtype(stringProperty(*active, VKDevicePropertyBuildType));
    report->setWobbetEnclosureMaterial(static_cast<uint32_t>(integerProperty(*active, VKDevicePropertyEnclosureMaterial)));
  }
  if (history) report->setSwitchCounter(history->switchIndex());
  report->setErrorDomain(error ? std::optional<std::string>(error->domain()) : std::nullopt);
  // The code is stored as 32 unsigned bits, so a negative one wraps: -1 is reported as 4294967295.
  // Zero stands for no error, and the domain is then empty too.
  report->setErrorNumber(error ? static_cast<uint32_t>(error->code()) : 0);
  report->setBtPairingRetryCount(static_cast<uint32_t>(collectorInteger(collector, "btPairingRetryCount")));
  report->setAttemptCounter(static_cast<uint32_t>(collectorInteger(collector, "migrationAttemptCounter")));

  // The source is copied under the lock and called after its release, so a slow source does not
  // hold up posting, and one that calls back into this class does not deadlock.
  std::function<uint64_t()> source;
  {
    std::lock_guard lock(submissionMutex());
    source = dropoutSource();
  }
  const uint32_t dropouts = static_cast<uint32_t>(source ? source() : 0);
  const uint32_t atStart = static_cast<uint32_t>(collectorInteger(collector, "migrationMXRDisconnectCount"));
  // The loss is the growth of the counter since the stored start value: with 7 dropouts now and 5
  // at the start it is 2. Both are unsigned 32-bit values, so the difference stays right even if
  // the counter wrapped in between.
  report->setLossOfMXRConnectivity(dropouts - atStart);
  // Overwrites the start value, so it has to come after the read above. A second report built for
  // the same migration would no longer see the original start value.
  if (collector) collector->setValue_forKey(platform::Value(int64_t(-1)), "migrationMXRDisconnectCount");
  return report;
}

void MTXMetricSubmission::submitMigrationReportWithDeviceHistory_error(
    const std::shared_ptr<const VKDeviceCollectionHistory>& history, const platform::ErrorRef& error) {
  auto report = migrationReportWithDeviceHistory_error(history, error);
  vk_framework_log()->logDefault("Submitting device history for migration");
  schedule([report] { submitMetric(*report); });
}

std::shared_ptr<MTXVeskRegistrySwitchReport> MTXMetricSubmission::
    switchReportWithRegistry_switchToDeviceID_switchType_switchDuration_mxrSwitchDuration_daemonDisableDuration_daemonEnableDuration(
        const std::shared_ptr<const VKDeviceCollectionHistory>& registry, const platform::UUID& switchToDeviceID,
        uint32_t switchType, double switchDuration, double mxrSwitchDuration, double daemonDisableDuration,
        double daemonEnableDuration) {
  auto collection = registry ? registry->deviceCollection() : nullptr;
  auto active = collection ? collection->activeDevice() : nullptr;
  // A switch report needs both ends of the switch. Without an active device here, or without the
  // target below, the builder gives nullptr and a half-filled report is dropped.
  if (!active) {
    vk_pairing_reporter_log()->logDefault(
        "%{public}@ failing to init because no active device- no report will be sent", "MTXVeskRegistrySwitchReport");
    return nullptr;
  }
  auto report = std::make_shared<MTXVeskRegistrySwitchReport>();
  report->setIsAutomated(_VKIsAutomated());
  report->setWobbetBuild(stringProperty(*active, VKDevicePropertySystemBuildVersion));
  report->setWobbetHardware(stringProperty(*active, VKDevicePropertyHWModelString));
  report->setPairedDeviceCount(static_cast<uint32_t>(collection->count()));
  report->setSwitchCounter(registry->switchIndex());
  auto target = collection->objectForKeyedSubscript(switchToDeviceID);
  if (!target) {
    vk_pairing_reporter_log()->logDefault(
        "%{public}@ failing to init because no previous device- no report will be sent", "MTXVeskRegistrySwitchReport");
    return nullptr;
  }
  double dwell = 0;
  const platform::Value* inactive = target->valueForProperty(VKDevicePropertyLastInactiveDate);
  const platform::Value* activeDate = target->valueForProperty(VKDevicePropertyLastActiveDate);
  if (inactive && activeDate && inactive->asDate() && activeDate->asDate()) {
    // Time from the target's last activation to its last deactivation: active at 100 s and
    // inactive at 160 s gives 60 s, reported as 60000000000. If either date is missing or is not a
    // date, dwell stays 0; if the activation is the later one, the negative interval becomes 0 in
    // nanoseconds().
    dwell = inactive->asDate()->timeIntervalSinceDate(*activeDate->asDate());
  }
  report->setPreSwitchDwellTime(nanoseconds(dwell));
  report->setSwitchType(switchType);
  report->setSwitchDuration(nanoseconds(switchDuration));
  report->setMxrSwitchDuration(nanoseconds(mxrSwitchDuration));
  report->setDaemonDisableDuration(nanoseconds(daemonDisableDuration));
  report->setDaemonEnableDuration(nanoseconds(daemonEnableDuration));
  return report;
}

void MTXMetricSubmission::
    submitSwitchReportWithRegistry_switchToDeviceID_switchType_switchDuration_mxrSwitchDuration_daemonDisableDuration_daemonEnableDuration(
        const std::shared_ptr<const VKDeviceCollectionHistory>& registry, const platform::UUID& switchToDeviceID,
        uint32_t switchType, double switchDuration, double mxrSwitchDuration, double daemonDisableDuration,
        double daemonEnableDuration) {
  auto report =
      switchReportWithRegistry_switchToDeviceID_switchType_switchDuration_mxrSwitchDuration_daemonDisableDuration_daemonEnableDuration(
          registry, switchToDeviceID, switchType, switchDuration, mxrSwitchDuration, daemonDisableDuration,
          daemonEnableDuration);
  schedule([report] {
    // The builder may have returned nullptr, and the block is queued either way, so the check must
    // precede the dereference.
    if (report) submitMetric(*report);
  });
}
