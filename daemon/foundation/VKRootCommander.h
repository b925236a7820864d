#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/foundation/VKLaunchDaemonQLNDaemonDelegate.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

class VKOSTransaction;
class VKVolatilePreferences;

// The client of the privileged helper. Every instance shares one class-level state (a
// queue, the boot-volatile preferences and the connection), so instances are cheap.
// The operations are virtual: other components hold the client as
// std::shared_ptr<VKRootCommander> and their tests substitute a recording subclass.
//
// Reached from any queue: most requests hop onto the class queue (the cleanup runs on the
// caller's), and a request is answered by the helper's connection or by its timeout on the
// class queue, whichever comes first, so its answer keeps a lock.
class VKRootCommander {
 public:
  static constexpr const char* kServiceName = "com.orvix.vesk.veskregistry.veskregistrylaunchd";
  static constexpr const char* kPreferencesDomain =
      "com.orvix.VeskRegistry.VKRootCommander.volatile";
  static constexpr const char* kDaemonsEnabledKey = "daemonsEnabled";
  static constexpr const char* kCleanupIndexKey = "cleanupIndex";
  // The error of the flag requests when the helper cannot be reached.
  static constexpr const char* kErrorDomain = "com.orvix.VeskRegistry";
  static constexpr int64_t kCannotConnectErrorCode = 111;
  // A request the helper has not answered by then is answered as the helper being unreachable.
  static constexpr double kRequestTimeout = 10.0;

  using ErrorCompletion = std::function<void(const platform::ErrorRef&)>;
  using Services = VKLaunchDaemonQLNDaemonDelegate::Services;

  VKRootCommander();
  virtual ~VKRootCommander() = default;

  // Without a queue the completion runs on the client's own queue.
  virtual void enableVeskDaemonsWithBool_withQueue_withCompletion(
      bool enable, platform::DispatchQueueRef queue, ErrorCompletion completion);
  virtual void deletePairedStoreWithUUID_withQueue_withCompletion(
      const platform::UUID& pairingID, platform::DispatchQueueRef queue,
      ErrorCompletion completion);
  // Runs on the caller's thread; without a queue the completion runs on the thread that
  // has the result.
  virtual void cleanupPairedStoreWithUUIDs_withIndex_withQueue_withCompletion(
      const std::vector<platform::UUID>& keep, uint64_t index, platform::DispatchQueueRef queue,
      ErrorCompletion completion);
  virtual void quarantineDataWithStoreUUID_services_queue_completion(
      const platform::UUID& pairingID, const Services& services, platform::DispatchQueueRef queue,
      ErrorCompletion completion);
  virtual void unquarantineDataWithStoreUUID_services_queue_completion(
      const platform::UUID& pairingID, const Services& services, platform::DispatchQueueRef queue,
      ErrorCompletion completion);
  virtual void deleteQuarantinedDataWithStoreUUID_queue_completion(
      const platform::UUID& pairingID, platform::DispatchQueueRef queue,
      std::function<void()> completion);
  // Without a queue these run their completion on the main queue.
  virtual void checkIfFlaggedForRecoveryWithQueue_completion(
      platform::DispatchQueueRef queue,
      std::function<void(bool flagged, const platform::ErrorRef&)> completion);
  virtual void clearRecoveryFlagWithQueue_completion(platform::DispatchQueueRef queue,
                                                     ErrorCompletion completion);
  virtual std::optional<platform::Data> backupHash() { return std::nullopt; }

  // The class-level state.
  static platform::DispatchQueueRef queue();
  static std::shared_ptr<VKVolatilePreferences> prefs();

  std::string className() const { return "VKRootCommander"; }
  std::string description() const;

 private:
  struct Request {
    std::shared_ptr<VKLaunchDaemonQLNDaemonDelegate> proxy;
    // True for the first of reply, failure and timeout only; a reply block that gets
    // false returns without a word, its request having been answered already.
    std::function<bool()> answer;
  };
  // A request through a proxy on the current connection (made when there is none) whose
  // failure, or silence for kRequestTimeout, logs the label and then runs `onFailure`. It
  // holds the keep-alive token until its first answer.
  static Request requestWithErrorHandler(const std::string& label, std::shared_ptr<VKOSTransaction> token,
                                         std::function<void()> onFailure);
  static void enableOnQueue(bool enable, platform::DispatchQueueRef queue,
                            ErrorCompletion completion);
};
