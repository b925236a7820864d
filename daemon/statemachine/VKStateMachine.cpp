/*
 * Drives a pairing record through named states: an event is looked up in the current state's
 * table, exit and entry actions run, and the new name is stored and the owner notified. While the
 * record has a startup queue, events wait there until resume recovers the recorded state or starts
 * at "unpaired". A puppet delegate, once set, receives events instead. States may arm a local
 * timer and a named global one, which both come back as events. State objects come from a
 * process-wide table shared by all machines, and invalidate stops a machine for good.
 */
#include "daemon/statemachine/VKStateMachine.h"

#include <mutex>

#include "daemon/foundation/VKQueue.h"
#include "daemon/statemachine/VKJoulex.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/runtime/format.h"

namespace {

using StateTable = std::map<std::string, VKStateRef>;

// Guards both the provider and the table built from it. Being function-local, these statics are
// created on first use, so they do not depend on the initialisation order between source files.
std::mutex& providerMutex() {
  static std::mutex m;
  return m;
}

VKStateMachine::StateClassProvider& provider() {
  static VKStateMachine::StateClassProvider p;
  return p;
}

// Built from the provider on first use and again whenever another provider is installed,
// so a process (a test run) that installs its own states sees those, not the first ones.
std::shared_ptr<const StateTable>& table() {
  static std::shared_ptr<const StateTable> t;
  return t;
}

// Raised while an event is being processed by any machine; the engine is not re-entrant.
int transitionDepth = 0;

platform::LogRef smLog() { return vk_daemon_log(); }

}  // namespace

void VKStateMachine::setStateClassProvider(StateClassProvider p) {
  std::lock_guard<std::mutex> lock(providerMutex());
  provider() = std::move(p);
  // Only this reference is dropped; callers still holding the old table keep it alive, and the
  // next lookup builds a new one.
  table().reset();
}

std::shared_ptr<const std::map<std::string, VKStateRef>> VKStateMachine::stateClassTable() {
  std::lock_guard<std::mutex> lock(providerMutex());
  if (!table()) {
    auto t = std::make_shared<StateTable>();
    // The provider only makes state objects; it never calls back into the table.
    if (auto& p = provider())
      for (auto& state : p())
        if (state) t->emplace(state->stateName(), state);
    table() = std::move(t);
  }
  return table();
}

VKStateRef VKStateMachine::lookUpState(const std::string& name) {
  auto states = stateClassTable();
  auto it = states->find(name);
  return it == states->end() ? nullptr : it->second;
}

std::string VKStateMachine::describeStateTable() {
  std::string out = "{";
  for (const auto& [name, state] : *stateClassTable()) {
    // Greater than 1 means that something follows the opening brace, so the first entry gets no
    // comma: states a and b of classes A and B give "{a = A, b = B}".
    if (out.size() > 1) out += ", ";
    out += name + " = " + state->className();
  }
  return out + "}";
}

void VKStateMachine::registerArchivedClass() {
  platform::ClassTable::shared().registerClass(kDescriptor);
  VKStateMachineState::registerArchivedClass();
}

// The sequence is bound to the registry daemon queue, the same queue the timers are created with.
// Building the table here spares the first transition that work.
VKStateMachine::VKStateMachine()
    : _sequence("VKStateMachine", VKQueue::registryDaemonQueue()->queue()),
      _state(std::make_shared<VKStateMachineState>()) {
  stateClassTable();
}

// Invalidates the timers directly, because clearTimeouts would also apply the sequence check.
VKStateMachine::~VKStateMachine() {
  if (_timer) _timer->invalidate();
  for (auto& [name, timer] : _globalTimers) timer->invalidate();
}

std::shared_ptr<VKStateMachine> VKStateMachine::create() {
  return std::shared_ptr<VKStateMachine>(new VKStateMachine());
}

std::shared_ptr<VKStateMachine> VKStateMachine::initWithStateMachineState(VKStateMachineStateRef state) {
  if (!state) return nullptr;
  auto machine = create();
  // Replaces the blank record made by the constructor. _currentState stays null until resume or a
  // puppet state looks it up.
  machine->_state = std::move(state);
  return machine;
}

void VKStateMachine::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // Only the record is archived; the machine's timers are not, which is why _recoverState arms
  // them anew.
  coder.encodeObject_forKey(_state, "stateMachineState");
}

std::shared_ptr<platform::SecureCoding> VKStateMachine::decode(platform::KeyedUnarchiver& coder) {
  auto state = coder.decodeObjectOfClasses_forKey<VKStateMachineState>({VKStateMachineState::kClassName},
                                                                      "stateMachineState");
  if (!state) {
    // An error the unarchiver already has is kept, as it tells more than a missing record.
    if (!coder.hasFailed())
      coder.failWithError(platform::Error::withDescription(platform::ArchiveError::kDomain,
                                                           platform::ArchiveError::kNotFound,
                                                           "no state machine record"));
    return nullptr;
  }
  return initWithStateMachineState(std::move(state));
}

void VKStateMachine::setDelegate(const std::shared_ptr<VKStateMachineDelegate>& delegate) {
  _state->setDelegate(delegate);
}

std::shared_ptr<VKStateMachineDelegate> VKStateMachine::delegate() const { return _state->delegate(); }

std::string VKStateMachine::currentStateName() const {
  return _state->currentStateName().value_or("(null)");
}

void VKStateMachine::notifyStateChanged() {
  if (auto owner = delegate()) owner->notifyStateChangedWithCompletion(nullptr);
}

// The order of the checks matters: an invalidated machine drops everything, a puppet delegate gets
// events even during startup, and the startup queue is tried before the re-entrancy check.
void VKStateMachine::processEvent(const std::string& event) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_invalidated) return;
  if (auto puppet = puppetDelegate()) {
    smLog()->logDefault("Routing event %@ to puppet delegate", event);
    puppet->stateMachine_didReceiveEvent(shared_from_this(), event);
    return;
  }
  if (auto& queue = _state->startupEventQueue()) {
    smLog()->logDefault("State machine starting up: Enqueuing event %@", event);
    queue->push_back(event);
    return;
  }
  if (transitionDepth != 0) {
    // Follow-up events are posted by the owner; one arriving here would interleave two
    // transitions, so it is dropped where it can be seen.
    smLog()->logError("Dropping event %@ delivered during another transition (in state %{public}@)", event,
                      currentStateName());
    return;
  }
  ++transitionDepth;
  // A null _currentState is treated like a state without a table: the event is logged and ignored.
  auto table = _currentState ? _currentState->eventStateTransitionTable() : std::nullopt;
  if (!table) {
    smLog()->logError("Ignoring event %@: state %{public}@ has no transition table", event, currentStateName());
  } else if (auto it = table->find(event); it != table->end()) {
    _switchState_event(it->second, event);
  } else {
    smLog()->logDefault("Ignoring unmatched event %@ (in state %{public}@)", event,
                        _currentState->className());
  }
  --transitionDepth;
}

// A name that the table lacks cannot be entered, so recovery is requested and the machine shut
// down. The owner must be asked first, because invalidate clears the delegate.
void VKStateMachine::failMissingState(const std::string& name) {
  smLog()->logError("Missing state %@ in state table %{public}@", name, describeStateTable());
  if (auto owner = delegate())
    if (auto recovery = owner->sharedRecoveryManager()) recovery->setRecoveryRequested(true);
  invalidate();
}

// Follows a transition to the state where it settles. If A leads to B and B's entry returns C, the
// order is exit A, enter B, exit B, enter C, all with the same event; this loop stores only C as
// the current state. target is taken by value because each jump overwrites it.
void VKStateMachine::_switchState_event(std::string target, const std::string& event) {
  if (_invalidated || puppetDelegate()) return;
  smLog()->logDefault("Switching from state %@ to state %@ because of event %@", currentStateName(), target,
                      event);
  // The old state's local timer goes first, so that its timeout cannot hit the new state. Global
  // timers run on across states.
  if (_timer) _timer->invalidate();
  _timer = nullptr;
  VKStateRef old = _currentState;
  // Keeps this machine alive through actions that make its owner drop it.
  auto self = shared_from_this();
  while (true) {
    if (old) old->exit_event(*_state, event);
    VKStateRef next = lookUpState(target);
    if (!next) {
      failMissingState(target);
      return;
    }
    VKJoulex::shared()->logState_withEvent(target, event);
    notifyStateChanged();
    std::optional<std::string> jump = next->entry_event(*_state, event);
    // An entry action may invalidate the machine. Going on would overwrite the state name that
    // invalidate has just recorded.
    if (_invalidated) return;
    // Runs before the jump is considered, so even a state that is merely passed through starts its
    // global timeout.
    _timerHelper_setGlobalTimer(next, true);
    if (!jump) {
      _currentState = next;
      _state->setCurrentStateName(next->stateName());
      notifyStateChanged();
      // Starts the local timer afresh now that the state is settled; false leaves the global
      // timers alone.
      _timerHelper_setGlobalTimer(next, false);
      return;
    }
    smLog()->logDefault("state entry() returned state %@. Proceeding with stale event %@.", *jump, event);
    target = *jump;
    old = next;
  }
}

void VKStateMachine::_timerHelper_setGlobalTimer(const VKStateRef& state, bool setGlobal) {
  if (_invalidated || !state) return;
  const std::string name = state->stateName();
  const auto globalEvent = state->globalTimeoutEvent();
  // With a global event, timeout() is the length of the global timer and the local one has its own
  // value. For example, timeout() 300 and a local value of 20 give "timeout" after 20 seconds and
  // the global event after 300. Without a global event, timeout() itself is the local length.
  const double local = globalEvent ? state->inAdditionToAGlobalTimeoutHeresALocalTimeout() : state->timeout();
  if (_timer) _timer->invalidate();
  _timer = nullptr;
  if (local > 0) {
    _timer = VKStateTimer::initWithDuration_withName_withQueue(local, name, VKQueue::registryDaemonQueue());
    // The block holds the machine weakly, since the machine owns the timer and a strong capture
    // would form a cycle.
    std::weak_ptr<VKStateMachine> weak = weak_from_this();
    _timer->setBlock([weak] {
      if (auto machine = weak.lock()) machine->processEvent("timeout");
    });
    _timer->resume();
  }
  if (globalEvent && setGlobal) {
    // A global timeout spans several states, so a later state naming the same event must not
    // extend the time already running.
    if (_globalTimers.count(*globalEvent)) {
      smLog()->logDefault("NOT restarting %1.0f second global timeout %@ on state %@", state->timeout(),
                          *globalEvent, name);
    } else {
      createTimeout_withDuration(*globalEvent, state->timeout());
    }
  }
  for (const auto& [timerName, timer] : _globalTimers) smLog()->logDefault("%{public}@", timer->description());
}

// Puts the recorded state back without running its entry_event, because it was entered before the
// restart. Its timers begin again at full length.
void VKStateMachine::_recoverState(const std::string& name) {
  if (_invalidated || puppetDelegate()) return;
  VKStateRef state = lookUpState(name);
  if (!state) {
    failMissingState(name);
    return;
  }
  _currentState = state;
  _state->setCurrentStateName(name);
  VKJoulex::shared()->logState_withEvent(name, "restarted");
  notifyStateChanged();
  _timerHelper_setGlobalTimer(state, false);
  _timerHelper_setGlobalTimer(state, true);
}

void VKStateMachine::resume() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_invalidated || !_state->startupEventQueue()) return;
  std::deque<std::string> queued = std::move(*_state->startupEventQueue());
  // Must be gone before any event is processed, or processEvent would put the events back into the
  // queue.
  _state->startupEventQueue().reset();
  smLog()->logDefault("State machine started up: Processing queued events into state %@.", currentStateName());
  auto self = shared_from_this();
  if (auto name = _state->currentStateName()) {
    _recoverState(*name);
    // Lets the recovered state react to the restart through its table; a state without an entry
    // for it stays where it is.
    processEvent("restarted");
  } else {
    // This path bypasses processEvent, so the depth is raised by hand to have events sent from
    // entry actions dropped as in any other transition.
    ++transitionDepth;
    _switchState_event("unpaired", "freshStart");
    --transitionDepth;
  }
  // Queued events follow in order of arrival, once there is a current state to receive them.
  for (const auto& event : queued) processEvent(event);
  std::weak_ptr<VKStateMachineDelegate> owner = delegate();
  // Posted to the queue rather than called, so the owner hears of it after resume has returned;
  // the weak pointer does not keep the owner alive.
  VKQueue::registryDaemonQueue()->dispatchAsync([owner] {
    if (auto o = owner.lock()) o->notifyStateChangedWithCompletion(nullptr);
  });
  smLog()->logDefault("State machine started up: Queued events processed, now at state %@.", currentStateName());
}

void VKStateMachine::invalidate() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_invalidated) return;
  smLog()->logDefault("Invalidating the state machine");
  // Set first, so that events arriving during the remaining steps are ignored. The recorded name
  // then makes the record itself show that recovery is due.
  _invalidated = true;
  _state->setCurrentStateName(std::string("triggerRecoveryManager"));
  _state->setDelegate(nullptr);
  clearTimeouts();
}

// Moves to the given state without exit or entry actions and without touching timers. The owner is
// notified only if the name changes; a repeated call just replaces the delegate.
void VKStateMachine::setPuppetState_withDelegate(const std::string& stateName,
                                                 const std::shared_ptr<VKStateMachinePuppetDelegate>& delegate) {
  VESK_CHECK_SEQUENCE(_sequence);
  smLog()->logDefault("Setting puppet state to %@ with delegate %{public}@", stateName,
                      delegate ? delegate->className() : std::string("(null)"));
  _puppetDelegate = delegate;
  if (_state->currentStateName() != stateName) {
    _state->setCurrentStateName(stateName);
    _currentState = lookUpState(stateName);
    notifyStateChanged();
  }
}

void VKStateMachine::exitPuppetModeWithEvent(const std::string& event) {
  VESK_CHECK_SEQUENCE(_sequence);
  smLog()->logDefault("Exiting puppet state %@ with event %@", currentStateName(), event);
  // Cleared before the event is handed on, as processEvent would otherwise route it back to the
  // puppet.
  _puppetDelegate.reset();
  if (auto owner = delegate()) owner->processEvent(event);
}

void VKStateMachine::createTimeout_withDuration(const std::string& name, double seconds) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (auto it = _globalTimers.find(name); it != _globalTimers.end()) {
    // An existing timer is resumed with its own duration; the seconds passed in are not used.
    it->second->resume();
    return;
  }
  auto timer = VKStateTimer::initWithDuration_withName_withQueue(seconds, name, VKQueue::registryDaemonQueue());
  std::weak_ptr<VKStateMachine> weak = weak_from_this();
  timer->setBlock([weak, name] {
    if (auto machine = weak.lock()) {
      // The entry is removed before the event runs, so a state entered by it can create a timeout
      // of the same name instead of finding the spent one.
      machine->_globalTimers.erase(name);
      machine->processEvent(name);
    }
  });
  _globalTimers[name] = timer;
  timer->resume();
}

// In this and the next methods a missing name means the current state's local timer, and an
// unknown name is ignored.
void VKStateMachine::suspendTimeout(const std::optional<std::string>& name) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!name) {
    if (_timer) _timer->suspend();
  } else if (auto it = _globalTimers.find(*name); it != _globalTimers.end()) {
    it->second->suspend();
  }
}

void VKStateMachine::resumeTimeout(const std::optional<std::string>& name) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!name) {
    if (_timer) _timer->resume();
  } else if (auto it = _globalTimers.find(*name); it != _globalTimers.end()) {
    it->second->resume();
  }
}

void VKStateMachine::clearTimeout(const std::optional<std::string>& name) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!name) {
    if (_timer) _timer->invalidate();
    _timer = nullptr;
  } else if (auto it = _globalTimers.find(*name); it != _globalTimers.end()) {
    it->second->invalidate();
    _globalTimers.erase(it);
  }
}

void VKStateMachine::restartTimeout(const std::string& name) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto it = _globalTimers.find(name);
  // Only a running timer starts over; a suspended, fired or unknown one is left as it is. A
  // 60-second timeout with 20 seconds left gets the full 60 again.
  if (it == _globalTimers.end() || !it->second->isRunning() || it->second->fired()) return;
  const double duration = it->second->duration();
  clearTimeout(name);
  createTimeout_withDuration(name, duration);
}

void VKStateMachine::logTimeout_withReason(const std::optional<std::string>& name, const std::string& reason) {
  VESK_CHECK_SEQUENCE(_sequence);
  VKStateTimerRef timer;
  if (!name) {
    timer = _timer;
  } else if (auto it = _globalTimers.find(*name); it != _globalTimers.end()) {
    timer = it->second;
  }
  smLog()->logDefault("%{public}@ %{public}@", reason, timer ? timer->description() : std::string("(null)"));
}

void VKStateMachine::clearTimeouts() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_timer) _timer->invalidate();
  _timer = nullptr;
  for (auto& [name, timer] : _globalTimers) timer->invalidate();
  _globalTimers.clear();
}

// An invalidated machine counts as busy, whatever its record says.
bool VKStateMachine::isBusy() const { return _invalidated || _state->isBusy(); }

bool VKStateMachine::isAlmostPaired() const {
  if (_invalidated) return false;
  auto name = _state->currentStateName();
  return name && (*name == "enablingDaemons" || *name == "finalizePairing");
}
