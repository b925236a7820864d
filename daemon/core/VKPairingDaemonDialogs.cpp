// The run-companion-app dialog: at most one up, its keep-alive held while it is, its
// answer taken on the registry daemon queue; and its redisplay timer.

#include <optional>

#include "daemon/core/VKPairingDaemon.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRepeatingAlertEngineItem.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/bundle/bundle.h"
#include "platform/locale/locale.h"
#include "platform/runtime/format.h"

namespace un = platform::usernotification;

namespace {

// Holds keys into the strings table, not the text to show; displayRunVarloDialog translates them.
// The pointers refer to string literals, so copies can be kept freely.
struct DialogKeys {
  const char* header;
  const char* message;
  const char* defaultButton;
  const char* alternateButton;  // nullptr: a single button
};

// By dialog number; 5 repeats 1.
std::optional<DialogKeys> dialogKeys(uint32_t number) {
  switch (number) {
    case 0:
      return DialogKeys{"PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_HEADER", "PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_MESSAGE",
                        "PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_RUN_VARLO_BUTTON",
                        "PAIRED_WATCH_IS_INCOMPATIBLE_ALERT_DISMISS_BUTTON"};
    case 1:
    case 5:
      return DialogKeys{"UNPAIRED_ALERT_HEADER", "UNPAIRED_ALERT_MESSAGE", "UNPAIRED_ALERT_RUN_VARLO_BUTTON",
                        "UNPAIRED_ALERT_CANCEL_BUTTON"};
    case 2:
      return DialogKeys{"DZUNPAIRED_ALERT_HEADER", "DZUNPAIRED_ALERT_MESSAGE", "DZUNPAIRED_ALERT_OK_BUTTON", nullptr};
    case 3:
      return DialogKeys{"VARLO_UNPAIRED_ALERT_HEADER", "VARLO_UNPAIRED_ALERT_MESSAGE", "VARLO_UNPAIRED_ALERT_BUTTON",
                        nullptr};
    default:
      // Number 4 also ends here: displayRunVarloDialog builds its text itself before it would ask
      // for keys. For other unknown numbers the empty result means that no dialog is shown.
      return std::nullopt;
  }
}

}  // namespace

// A key without a translation comes back as itself, so a missing string shows up as its key in the
// dialog and does not trip the empty-text check in displayRunVarloDialog.
std::string VKPairingDaemon::localizedString(const std::string& key) {
  auto bundle = platform::Bundle::bundleWithIdentifier(kStringsBundleIdentifier);
  return localizedStringForPreferredLanguages(key, kStringsTable, bundle, platform::locale::preferredLanguages())
      .value_or(key);
}

void VKPairingDaemon::displayRunVarloDialog(uint32_t number) {
  vk_daemon_log()->logDefault("Displaying run varlo dialog #%lu", static_cast<unsigned long>(number));
  // The new keep-alive is taken before the old dialog is removed, and the assignment lets go of
  // the old one only once the new one exists, so there is no gap between them during a
  // replacement.
  _runVarloDialogTransaction =
      VKOSTransaction::transactionWithName(platform::format("runVarloDialog.%lu", static_cast<unsigned long>(number)));
  // Not dismissRunVarloDialog, which would also drop the transaction taken just above.
  forgetRunVarloDialog();

  un::AlertContents contents;
  if (number == 4) {
    contents = {"Pairing Failed (internal alert)",
                "Please file a Plumet Pairing kliq with logs from the phone and watch. Velcrum now with "
                "Home-VolumeDown & Crown-Power.",
                "Got It!",
                std::nullopt};
  } else if (auto keys = dialogKeys(number)) {
    contents.header = localizedString(keys->header);
    contents.message = localizedString(keys->message);
    contents.defaultButtonTitle = localizedString(keys->defaultButton);
    if (keys->alternateButton) contents.alternateButtonTitle = localizedString(keys->alternateButton);
  }
  // An unknown number leaves all three texts empty. The previous dialog has already been taken
  // down by now, so the keep-alive goes too and nothing stays up.
  if (contents.header.empty() || contents.message.empty() || contents.defaultButtonTitle.empty()) {
    _runVarloDialogTransaction = nullptr;
    return;
  }
  // True for the dialogs with two buttons (0, 1 and 5), false for those with one (2, 3 and 4).
  _runVarloDialogRunsVarlo = contents.alternateButtonTitle.has_value();

  auto center = _facilities.core.userNotifications;
  int32_t errorCode = 0;
  _runVarloDialog = center->createAlert(0, un::AlertLevel::Caution, contents, &errorCode);
  // A handle can come back together with an error code. Such an alert is cancelled here, since no
  // response source would be listening to it.
  if (!_runVarloDialog || errorCode != 0) {
    vk_daemon_log()->logDefault("Failed to create run varlo dialog error #%lu", static_cast<unsigned long>(errorCode));
    if (_runVarloDialog) center->cancel(_runVarloDialog);
    _runVarloDialog = nullptr;
    _runVarloDialogTransaction = nullptr;
    return;
  }
  std::weak_ptr<VKPairingDaemon> weak = self();
  _runVarloDialogRunLoopSource = center->createResponseSource(
      _runVarloDialog, VKQueue::mainQueue()->queue(), [weak](const un::UserNotificationRef& alert, uint64_t flags) {
        // The dialog's fields belong to the registry daemon queue.
        VKQueue::registryDaemonQueue()->dispatchAsync([weak, alert, flags] {
          if (auto self = weak.lock()) self->runVarloNotificationCallbackWithNotification_withResponseFlags(alert, flags);
        });
      });
}

// The response source is invalidated before its alert is cancelled, so the source is no longer
// live when the alert goes. Both may be null, which makes this harmless to call with no dialog up.
// The keep-alive is left to the caller.
void VKPairingDaemon::forgetRunVarloDialog() {
  if (_runVarloDialogRunLoopSource) _runVarloDialogRunLoopSource->invalidate();
  _runVarloDialogRunLoopSource = nullptr;
  if (_runVarloDialog) _facilities.core.userNotifications->cancel(_runVarloDialog);
  _runVarloDialog = nullptr;
}

void VKPairingDaemon::dismissRunVarloDialog() {
  forgetRunVarloDialog();
  _runVarloDialogTransaction = nullptr;
}

// The answer passes through the main queue and then the daemon queue, so it may arrive late. After
// a dismissal _runVarloDialog is null and the late answer no longer matches.
void VKPairingDaemon::runVarloNotificationCallbackWithNotification_withResponseFlags(
    const un::UserNotificationRef& notification, uint64_t) {
  // An answer to a dialog that has been replaced meanwhile must not take the new one down.
  if (notification != _runVarloDialog) return;
  // Which button was pressed does not matter, and the last-unpair alert is never kept here.
  dismissRunVarloDialog();
}

void VKPairingDaemon::setRedisplayRunVarloDialogTimer() {
  // Clearing first keeps a single timer pending, so setting it again restarts the wait and does
  // not add a second redisplay.
  clearRedisplayRunVarloAlertTimer();
  std::weak_ptr<VKPairingDaemon> weak = self();
  _redisplayRunVarloAlertTimer = platform::PersistentTimer::create(
      kRedisplayRunVarloAlertSeconds, kRedisplayRunVarloAlertTimerIdentifier, VKQueue::registryDaemonQueue()->queue(),
      [weak](platform::PersistentTimer&) {
        if (auto self = weak.lock()) self->_redisplayRunVarloDialog(self->_redisplayRunVarloAlertTimer);
      });
  _redisplayRunVarloAlertTimer->setMinimumEarlyFireProportion(1.0);
  _redisplayRunVarloAlertTimer->schedule();
}

// The timer argument is not used, which is why deviceUnlocked can pass nullptr. Whether a dialog
// comes up is decided by the handling of the event, not here.
void VKPairingDaemon::_redisplayRunVarloDialog(const platform::PersistentTimerRef&) {
  processEvent("redisplayRunVarloDialog");
}
