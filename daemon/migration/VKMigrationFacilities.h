#pragma once

// The platform facilities daemon/migration uses, handed to its classes' constructors. The process entry
// makes it once from the facilities in force (inForce()); a test fills it with simulations.
struct VKMigrationFacilities {
  static VKMigrationFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
