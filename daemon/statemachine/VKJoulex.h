#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/sequence_checker.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

namespace platform::powerlog {
class PowerLog;
}

// Records how long each pairing step took, from an entry into "unpaired" to the next
// entry into "paired" or "unpaired", and sends the recording to the power log. One per
// process, since a recording follows the pairing across the machines that run it; the
// process entry makes it. Lives on the registry daemon queue, the machines' queue, which it
// checks.
class VKJoulex {
 public:
  explicit VKJoulex(std::shared_ptr<platform::powerlog::PowerLog> powerLog);

  // The process's one; none stops the process, as nobody wired it.
  static std::shared_ptr<VKJoulex> shared();
  static platform::Slot<VKJoulex>& slot();

  void logState_withEvent(const std::string& state, const std::string& event);

 private:
  platform::SequenceChecker _sequence;
  std::shared_ptr<platform::powerlog::PowerLog> _powerLog;
  std::optional<platform::Value::Dictionary> _steps;
  std::string _previousState;
  int _counter = 0;
  double _previousTime = 0;
};
