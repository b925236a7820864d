#pragma once

// Builds the metric records from the registry's state and a caller's measurements and
// posts them to the diagnostics metric service. Builders run on the caller's queue;
// posting runs on the background global queue (identifier 9). Its static entries read the
// metric service and the data collector through their slots: they are called deep inside
// migration and pairing code that holds neither, and tests install both.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/records/MTXVeskRegistryMigrationReport.h"
#include "daemon/records/MTXVeskRegistryRequestReport.h"
#include "daemon/records/MTXVeskRegistrySwitchReport.h"
#include "framework/veskregistry/VKDeviceCollection.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

class MTXMetricSubmission {
 public:
  static constexpr uint32_t kComponent = 54;
  static constexpr uint32_t kSwitchReportIdentifier = 0x360001;
  static constexpr uint32_t kRequestReportIdentifier = 0x360002;
  static constexpr uint32_t kMigrationReportIdentifier = 0x360003;

  // Posts one encoded record on the process's one connection for the component, opened
  // at the first post.
  static bool submitMetricRecord(uint32_t identifier, const platform::proto::Record& record);

  // submitMetric of each submitted record class.
  static bool submitMetric(const MTXVeskRegistryRequestReport& record);
  static bool submitMetric(const MTXVeskRegistryMigrationReport& record);
  static bool submitMetric(const MTXVeskRegistrySwitchReport& record);

  // MTXVeskRegistryRequestReport initWithDevice:requestType:duration:andResponseCode: and
  // submitWithDevice:...: the device may be absent; the duration is in seconds.
  static std::shared_ptr<MTXVeskRegistryRequestReport> requestReportWithDevice_requestType_duration_andResponseCode(
      const std::shared_ptr<const VKDevice>& device, const std::string& requestType, double duration,
      uint32_t responseCode);
  static void submitRequestReportWithDevice_requestType_duration_andResponseCode(
      const std::shared_ptr<const VKDevice>& device, const std::string& requestType, double duration,
      uint32_t responseCode);

  // MTXVeskRegistryMigrationReport initWithDeviceHistory:error: and submitWithDeviceHistory:error:.
  static std::shared_ptr<MTXVeskRegistryMigrationReport> migrationReportWithDeviceHistory_error(
      const std::shared_ptr<const VKDeviceCollectionHistory>& history, const platform::ErrorRef& error);
  static void submitMigrationReportWithDeviceHistory_error(
      const std::shared_ptr<const VKDeviceCollectionHistory>& history, const platform::ErrorRef& error);

  // MTXVeskRegistrySwitchReport initWithRegistry:switchToDeviceID:...: the registry is its
  // history (collection and switch index). nullptr without an active or a target device.
  static std::shared_ptr<MTXVeskRegistrySwitchReport>
  switchReportWithRegistry_switchToDeviceID_switchType_switchDuration_mxrSwitchDuration_daemonDisableDuration_daemonEnableDuration(
      const std::shared_ptr<const VKDeviceCollectionHistory>& registry, const platform::UUID& switchToDeviceID,
      uint32_t switchType, double switchDuration, double mxrSwitchDuration, double daemonDisableDuration,
      double daemonEnableDuration);
  static void
  submitSwitchReportWithRegistry_switchToDeviceID_switchType_switchDuration_mxrSwitchDuration_daemonDisableDuration_daemonEnableDuration(
      const std::shared_ptr<const VKDeviceCollectionHistory>& registry, const platform::UUID& switchToDeviceID,
      uint32_t switchType, double switchDuration, double mxrSwitchDuration, double daemonDisableDuration,
      double daemonEnableDuration);

  // The messaging link's dropout count (the connectivity publisher's), which the migration
  // report reads. The daemon sets it when it makes the publisher; unset reads as 0.
  static void setDropoutCounterSource(std::function<uint64_t()> source);

  // Seconds as whole nanoseconds; negative and NaN give 0, too large gives the maximum.
  static uint64_t nanoseconds(double seconds);
};
