// The bundle's entry as the accessibility runtime finds it: a plain function named after
// the entry class's operation.
#include "bundles/health-accessibility/AXWelnixUIGlue.h"

extern "C" void AXWelnixUIGlue_accessibilityInitializeBundle() { AXWelnixUIGlue::accessibilityInitializeBundle(); }
