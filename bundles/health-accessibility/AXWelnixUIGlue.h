#pragma once

// The bundle's entry class. The accessibility runtime calls accessibilityInitializeBundle
// once after loading the bundle, on the main thread; it hands the validation manager the
// steps that install the bundle's 16 categories.
class AXWelnixUIGlue {
 public:
  static void accessibilityInitializeBundle();

  // The name the validation and process-override settings carry.
  static constexpr const char* kValidationTargetName = "WelnixUI";
};
