#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility/runtime.h"

namespace platform::accessibility::sim {

// The health-screen framework's classes, as a host process would have them, defined in
// the current runtime (after accessibility::testing::reset()) with the members they declare and
// host implementations that record each call ("<class> <selector>") in order.
//
// A test scripts the host through instance variables of its objects:
//  - picker cells: "sim.titles" (a list of texts), the rows' titles;
//  - the unit preference controller: "sim.unit", what unitForDisplayType: answers;
//  - the medical-ID screen: "sim.cells" (a list), the cell for each row number;
// and can make any host method throw (setThrowing), as a faulty host would.
class SimulatedHealthHost {
 public:
  // `omit` names "<class> <member>" entries to leave out, for hosts that lack them.
  explicit SimulatedHealthHost(std::set<std::string> omit = {});
  ~SimulatedHealthHost();
  SimulatedHealthHost(const SimulatedHealthHost&) = delete;
  SimulatedHealthHost& operator=(const SimulatedHealthHost&) = delete;

  std::vector<std::string> calls() const;
  void clearCalls();
  void setThrowing(const std::string& selector, bool throws);

  // New objects of host classes with their usual subviews: labels, buttons, text views,
  // switches and pickers in the instance variables the class declares.
  ObjectRef make(const std::string& className) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::accessibility::sim
