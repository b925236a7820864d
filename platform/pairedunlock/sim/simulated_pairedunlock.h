#pragma once

// A scriptable paired-unlock service: while it lives it is the shared manager. It records
// every request (the passcode too, for assertions; it logs nothing) and answers each on
// the caller's queue, at once or, while answers are held, when the test releases them.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pairedunlock/pairedunlock.h"

namespace platform::pairedunlock::sim {

class SimulatedPairedUnlock : public PairedUnlockManager, public std::enable_shared_from_this<SimulatedPairedUnlock> {
 public:
  struct Request {
    std::string kind;  // "isEnabled" or "enable"
    std::optional<Data> key;
    std::string passcode;
  };

  // Makes one and installs it; the destructor of the returned handle's last copy does not
  // uninstall, so call uninstall() in tear-down.
  static std::shared_ptr<SimulatedPairedUnlock> install();
  static void uninstall();

  void setEnabled(bool enabled, ErrorRef error = nullptr);
  void setEnableError(ErrorRef error);
  void holdAnswers(bool hold);
  // Sends every held answer.
  void releaseAnswers();
  std::vector<Request> requests() const;

  void isPairedUnlockEnabledWithDefaultPairedDevice(DispatchQueueRef queue, EnabledCompletion completion) override;
  void enablePairedUnlockWithDefaultPairedDevice_key_passcode(const std::optional<Data>& key, const std::string& passcode,
                                                              DispatchQueueRef queue, Completion completion) override;

 private:
  void answer(DispatchQueueRef queue, std::function<void()> block);

  mutable std::mutex mutex_;
  bool enabled_ = false;
  ErrorRef enabledError_, enableError_;
  bool hold_ = false;
  std::vector<std::pair<DispatchQueueRef, std::function<void()>>> held_;
  std::vector<Request> requests_;
};

}  // namespace platform::pairedunlock::sim
