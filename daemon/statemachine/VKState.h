#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

class VKStateMachineState;

using VKStateTransitionTable = std::map<std::string, std::string>;

// One state of the pairing state machine. A state class holds no data: the machine keeps
// one shared instance per class and asks it the class-level questions below.
class VKState {
 public:
  virtual ~VKState() = default;

  virtual std::string className() const = 0;
  virtual std::string stateName() const = 0;
  // Event name to the name of the next state; nullopt when the state has no table.
  virtual std::optional<VKStateTransitionTable> eventStateTransitionTable() const {
    return std::nullopt;
  }
  // Seconds; 0 or less means no timer.
  virtual double timeout() const { return -1; }
  virtual std::optional<std::string> globalTimeoutEvent() const { return std::nullopt; }
  virtual double inAdditionToAGlobalTimeoutHeresALocalTimeout() const { return -1; }
  // The name of a state to pass on to at once, or nullopt to stay.
  virtual std::optional<std::string> entry_event(VKStateMachineState& state,
                                                 const std::string& event) const {
    return std::nullopt;
  }
  virtual void exit_event(VKStateMachineState& state, const std::string& event) const {}
};

using VKStateRef = std::shared_ptr<const VKState>;
