#pragma once

#include <memory>

#include "platform/accessibility/runtime.h"

// What the bundle's entry hands the steps that install its categories. The entry makes it
// once from the runtime in force (inForce()) and checks it whole; a test fills it itself.
struct AXWelnixUIFacilities {
  std::shared_ptr<platform::accessibility::ValidationManager> validationManager;
  // The runtime keeps one table for the life of the process; held without owning it. It
  // must be the runtime's own, as the manager installs what that table holds.
  std::shared_ptr<platform::accessibility::SafeCategoryTable> categoryTable;

  static AXWelnixUIFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
