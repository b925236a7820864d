#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/foundation/VKStateMachineServices.h"
#include "daemon/statemachine/VKState.h"
#include "daemon/statemachine/VKStateMachineDelegate.h"
#include "daemon/statemachine/VKStateMachineState.h"
#include "daemon/statemachine/VKStateTimer.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/runtime/archive.h"

// The table-driven pairing state machine. Events are strings; each state answers its
// transition table, entry and exit actions and timeouts. Lives on the registry daemon queue,
// which its event and timer entries check. Events delivered before resume() wait and are
// processed then.
class VKStateMachine : public VKStateMachineInterface, public std::enable_shared_from_this<VKStateMachine> {
 public:
  using StateClassProvider = std::function<std::vector<VKStateRef>()>;

  static std::shared_ptr<VKStateMachine> create();
  // nullptr without a record.
  static std::shared_ptr<VKStateMachine> initWithStateMachineState(VKStateMachineStateRef state);
  ~VKStateMachine() override;

  // The state classes of the process-wide lookup table, asked once, by the first machine
  // made; later calls have no effect on a table already built.
  static void setStateClassProvider(StateClassProvider provider);
  static void registerArchivedClass();

  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  void setDelegate(const std::shared_ptr<VKStateMachineDelegate>& delegate);
  std::shared_ptr<VKStateMachineDelegate> delegate() const;

  void resume();
  void processEvent(const std::string& event);
  void invalidate();
  bool invalidated() const { return _invalidated; }

  void setPuppetState_withDelegate(const std::string& stateName,
                                   const std::shared_ptr<VKStateMachinePuppetDelegate>& delegate) override;
  void exitPuppetModeWithEvent(const std::string& event) override;
  std::shared_ptr<VKStateMachinePuppetDelegate> puppetDelegate() const { return _puppetDelegate.lock(); }

  // Named global timers; nullopt addresses the current state's local timer where noted.
  void createTimeout_withDuration(const std::string& name, double seconds);
  void suspendTimeout(const std::optional<std::string>& name);
  void resumeTimeout(const std::optional<std::string>& name);
  void clearTimeout(const std::optional<std::string>& name);
  void restartTimeout(const std::string& name);
  void logTimeout_withReason(const std::optional<std::string>& name, const std::string& reason);
  void clearTimeouts();

  bool isBusy() const;
  bool isAlmostPaired() const;

  const VKStateMachineStateRef& state() const { return _state; }
  std::shared_ptr<VKStateMachineStateInterface> machineState() const override { return _state; }
  const VKStateRef& currentState() const { return _currentState; }
  const VKStateTimerRef& timer() const { return _timer; }
  const std::map<std::string, VKStateTimerRef>& globalTimers() const { return _globalTimers; }
  std::string description() const { return _state->description(); }

 private:
  VKStateMachine();
  static std::shared_ptr<const std::map<std::string, VKStateRef>> stateClassTable();
  static VKStateRef lookUpState(const std::string& name);
  static std::string describeStateTable();

  void _switchState_event(std::string target, const std::string& event);
  void _recoverState(const std::string& name);
  void _timerHelper_setGlobalTimer(const VKStateRef& state, bool setGlobal);
  void failMissingState(const std::string& name);
  void notifyStateChanged();
  std::string currentStateName() const;

  platform::SequenceChecker _sequence;
  bool _invalidated = false;
  VKStateMachineStateRef _state;
  VKStateRef _currentState;
  VKStateTimerRef _timer;
  std::map<std::string, VKStateTimerRef> _globalTimers;
  std::weak_ptr<VKStateMachinePuppetDelegate> _puppetDelegate;
};

using VKStateMachineRef = std::shared_ptr<VKStateMachine>;
