#pragma once

// The platform facilities daemon/statemachine uses, handed to its classes' constructors. The process entry
// makes it once from the facilities in force (inForce()); a test fills it with simulations.
struct VKStateMachineFacilities {
  static VKStateMachineFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
