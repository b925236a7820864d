#pragma once

// The watch's own facilities a migration calls, played from the control socket: the
// paired-sync session, the passcode prompt (the user at it) and paired unlock. Made with
// the bridge, so the simulations exist only when veskregistryd runs with --simulated-peer;
// while it lives they are the installed backends. Each operation ends at once. Passcodes
// are kept only until delivered and are reported and logged by length alone.
//
// Its simulations lock for themselves; the bridge calls it from its own queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/pairedsync/sim/simulated_pairedsync.h"
#include "platform/pairedunlock/sim/simulated_pairedunlock.h"
#include "platform/passcodeprompt/sim/simulated_passcodeprompt.h"
#include "platform/runtime/value.h"

class VKSimulatedPeerScripting {
 public:
  VKSimulatedPeerScripting();
  ~VKSimulatedPeerScripting();
  VKSimulatedPeerScripting(const VKSimulatedPeerScripting&) = delete;
  VKSimulatedPeerScripting& operator=(const VKSimulatedPeerScripting&) = delete;

  struct Outcome {
    platform::Value::Dictionary result;
    int64_t errorCode = 0;  // of the protocol's ErrorCode; 0: the operation succeeded
    std::string error;
  };
  // Runs one of its operations; nothing when the operation is not one of them.
  std::optional<Outcome> perform(const std::string& operation, const platform::Value::Dictionary& body);

 private:
  Outcome setPairedSync(const platform::Value::Dictionary& body);
  Outcome setPasscodeAnswer(const platform::Value::Dictionary& body);
  Outcome setPairedUnlock(const platform::Value::Dictionary& body);
  Outcome report() const;

  // Declared in install order: destroyed in the reverse, as the slots require.
  platform::pairedsync::sim::SimulatedPairedSync pairedSync_;
  platform::passcodeprompt::sim::SimulatedPasscodePrompts prompts_;
  std::shared_ptr<platform::pairedunlock::sim::SimulatedPairedUnlock> pairedUnlock_;
  // Its own override rather than the simulation's process-wide install(), so that a bridge
  // made inside another's life puts the outer one's back when it goes.
  platform::Slot<platform::pairedunlock::PairedUnlockManager>::Override pairedUnlockOverride_;
  bool enableFails_ = false;
  bool unlockHeld_ = false;
};
