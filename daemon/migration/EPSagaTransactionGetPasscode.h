#pragma once

// Obtains the watch passcode, from the client's request (already in the passcode stash)
// or from a prompt on the watch (at most 30 s), and records whether paired unlock was on,
// as "shouldReenablePairedUnlock". It finishes once both are in. The passcode is never
// logged, archived or put into an operand.
// Reached from two queues: its state is its entry's queue's, where each entry checks it; the
// prompt's callbacks may come from any queue and only hop there; the limit's timer lives on
// the main queue, the only one that touches it.

#include <memory>

#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPTransaction.h"
#include "platform/dispatch/timer.h"
#include "platform/passcodeprompt/passcodeprompt.h"

class EPSagaTransactionGetPasscodePasscode;

class EPSagaTransactionGetPasscode : public EPTransaction, public platform::passcodeprompt::PasscodePromptDelegate {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionGetPasscode";
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.EPSaga.getpasscode";
  static constexpr double kPromptSeconds = 30.0;
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionGetPasscode>};

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }

  void timeout();
  void passcodePrompt_didProvidePasscode(const std::shared_ptr<platform::passcodeprompt::PasscodePrompt>& prompt,
                                         const std::string& passcode) override;
  void passcodePromptWasDismissed(const std::shared_ptr<platform::passcodeprompt::PasscodePrompt>& prompt) override;
  void passcodePromptDidBailForUserHasAlphanumericPasscode(
      const std::shared_ptr<platform::passcodeprompt::PasscodePrompt>& prompt) override;

 private:
  std::weak_ptr<EPSagaTransactionGetPasscode> weakSelf();
  void onEntryQueue(std::function<void(EPSagaTransactionGetPasscode&)> work);
  void stopTimer();
  void failPrompt(const std::string& description);
  // Reports at most once: the prompt's failure and the limit may both come.
  void finish();

  std::weak_ptr<EPSagaTransactionGetPasscodePasscode> _passcodeStorage;
  EPRoutingSlipEntryRef _routingSlipEntry;
  std::shared_ptr<platform::passcodeprompt::PasscodePrompt> _passcodePrompt;
  // Touched on the main queue only.
  std::shared_ptr<platform::DispatchTimer> _timer;
  bool _didHearBackFromPairedUnlock = false;
  bool _userDidEnterPasscode = false;
  bool _timeout = false;
  bool _reported = false;
};
