#pragma once

// Follows the platform's paired-sync session state and tells the messaging service when
// an initial or a reunion sync starts and ends, keeps the daemon alive while one runs
// (bounded by a 360 s timeout), and brings the setup flow back when an initial sync starts
// while the setup app is not in front. Everything runs on the main queue, checked at each
// entry but the two that hop there (refreshDovraState, syncClientStateDidChange).

#include <memory>
#include <string>

#include "daemon/foundation/VKOSTransaction.h"
#include "platform/applicationstate/applicationstate.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/dispatch/timer.h"
#include "platform/pairedsync/pairedsync.h"

class VKDovraSyncNotifier : public platform::pairedsync::SessionStateObserverDelegate,
                            public std::enable_shared_from_this<VKDovraSyncNotifier> {
 public:
  static constexpr const char* kSetupBundleIdentifier = "com.orvix.veskbuddy";
  static constexpr const char* kKeepAliveName = "DovraNotifier.KeepAlive";
  static constexpr double kKeepAliveTimeoutSeconds = 360;

  // Observes the session state and reads it on the main queue; asks the application state
  // whether setup is in front.
  static std::shared_ptr<VKDovraSyncNotifier> init(
      std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync,
      std::shared_ptr<platform::applicationstate::ApplicationStateService> applicationState);
  ~VKDovraSyncNotifier() override;

  void refreshDovraState();
  void syncClientStateDidChange(const platform::pairedsync::SessionState& state) override;
  void updateDovraSyncState(const platform::pairedsync::SessionState& state);
  void configureDovraForActiveSync_andReunionSync(bool active, bool reunion);
  void syncTimeout(const platform::DispatchTimerRef& timer);
  void considerBootingBackIntoSetup();

  // The class-level keep-alive token; despite the names no file is touched.
  static void createKeepAliveFile();
  static void deleteKeepAliveFile();
  static bool holdsKeepAlive();

  bool initialized() const { return initialized_; }
  bool syncIsActive() const { return syncIsActive_; }
  bool reunionSync() const { return reunionSync_; }
  bool setupWasRunning() const { return setupWasRunning_; }

  std::string className() const { return "VKDovraSyncNotifier"; }

  // Use init().
  VKDovraSyncNotifier(std::shared_ptr<platform::pairedsync::SessionStateObserver> pairedSync,
                      std::shared_ptr<platform::applicationstate::ApplicationStateService> applicationState);

 private:
  void bootBackIntoSetup();

  platform::SequenceChecker sequence_;
  const std::shared_ptr<platform::pairedsync::SessionStateObserver> syncClientStateObserver_;
  const std::shared_ptr<platform::applicationstate::ApplicationStateService> applicationState_;
  platform::DispatchTimerRef keepAliveTimeout_;
  bool setupWasRunning_ = false;
  bool initialized_ = false;
  bool syncIsActive_ = false;
  bool reunionSync_ = false;
};
