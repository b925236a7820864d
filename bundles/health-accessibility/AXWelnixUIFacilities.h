#pragma once

#include <memory>

#include "platform/accessibility/runtime.h"
#include "platform/runtime/facilities.h"

// What the bundle's entry hands the steps that install its categories. The entry makes it
// once from the runtime in force (inForce()) and checks it whole; a test fills it itself.
#define AX_WELNIX_UI_FACILITIES(required, optional)                                         \
  required(platform::accessibility::ValidationManager, validationManager)                   \
  /* The runtime keeps one table for the life of the process; held without owning it. It */ \
  /* must be the runtime's own, as the manager installs what that table holds. */           \
  required(platform::accessibility::SafeCategoryTable, categoryTable)

struct AXWelnixUIFacilities {
  // A member a line; inForce() reads each from the facility in force, requireAll() stops
  // the process naming the first required one missing.
  VESK_FACILITIES(AXWelnixUIFacilities, AX_WELNIX_UI_FACILITIES)
};
