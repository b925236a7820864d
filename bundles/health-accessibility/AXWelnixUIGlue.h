#pragma once

#include "bundles/health-accessibility/AXWelnixUIFacilities.h"

// The bundle's entry class. The accessibility runtime calls accessibilityInitializeBundle
// once after loading the bundle, on the main thread; it makes the bundle's facilities from
// the runtime in force and hands the validation manager the steps that install the bundle's
// 16 categories.
class AXWelnixUIGlue {
 public:
  static void accessibilityInitializeBundle();
  // The installation with the facilities it is handed.
  static void installCategories(const AXWelnixUIFacilities& facilities);

  // The name the validation and process-override settings carry.
  static constexpr const char* kValidationTargetName = "WelnixUI";
};
