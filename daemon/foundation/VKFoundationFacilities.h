#pragma once

// The platform facilities daemon/foundation uses, handed to its classes' constructors. The process entry
// makes it once from the facilities in force (inForce()); a test fills it with simulations.
struct VKFoundationFacilities {
  static VKFoundationFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
