#pragma once

// Follows the platform's paired-sync session state and tells the messaging service when
// an initial or a reunion sync starts and ends, keeps the daemon alive while one runs
// (bounded by a 360 s timeout), and brings the setup flow back when an initial sync starts
// while the setup app is not in front. Everything runs on the main queue.

#include <memory>
#include <string>

#include "daemon/foundation/VKOSTransaction.h"
#include "platform/dispatch/timer.h"
#include "platform/pairedsync/pairedsync.h"

class VKDovraSyncNotifier : public platform::pairedsync::SessionStateObserverDelegate,
                            public std::enable_shared_from_this<VKDovraSyncNotifier> {
 public:
  static constexpr const char* kSetupBundleIdentifier = "com.orvix.veskbuddy";
  static constexpr const char* kKeepAliveName = "DovraNotifier.KeepAlive";
  static constexpr double kKeepAliveTimeoutSeconds = 360;

  // The one notifier of the process, made at the first call.
  static std::shared_ptr<VKDovraSyncNotifier> sharedInstance();
  // init: observes the shared session-state observer and reads its state. The process uses
  // sharedInstance(); tests make their own.
  static std::shared_ptr<VKDovraSyncNotifier> init();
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

  VKDovraSyncNotifier();  // use init()

 private:
  void bootBackIntoSetup();

  std::shared_ptr<platform::pairedsync::SessionStateObserver> syncClientStateObserver_;
  platform::DispatchTimerRef keepAliveTimeout_;
  bool setupWasRunning_ = false;
  bool initialized_ = false;
  bool syncIsActive_ = false;
  bool reunionSync_ = false;
};
