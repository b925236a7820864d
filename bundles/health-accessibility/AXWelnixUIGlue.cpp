/*
 * Builds the bundle's category objects once and puts them into the accessibility runtime. The
 * entry point collects the facilities, stops if a required one is missing, then registers every
 * category in the table and gives the validation manager the handlers that install them.
 * Registration comes first, because the install handler passes on class names alone and the
 * objects are then looked up by name.
 */
#include "bundles/health-accessibility/AXWelnixUIGlue.h"

#include "bundles/health-accessibility/WelnixUICategories.h"

namespace welnixui {

// Built on the first call and never freed, so registration and installation walk the same objects
// in the same order. A category left out of this list is neither registered nor installed.
const std::vector<std::shared_ptr<const platform::accessibility::SafeCategory>>& allCategories() {
  static const auto* categories = new std::vector<std::shared_ptr<const platform::accessibility::SafeCategory>>{
      std::make_shared<_WXMedicalIDMultilineStringCellAccessibility>(),
      std::make_shared<WXMedicalIDEditorNameAndPhotoCellAccessibility>(),
      std::make_shared<WXMedicalIDEditorMultilineStringCellAccessibility>(),
      std::make_shared<WXSwitchTableViewCellAccessibility>(),
      std::make_shared<WXMedicalIDEditorPickerCellAccessibility>(),
      std::make_shared<WXMedicalIDViewControllerAccessibility>(),
      std::make_shared<UITextFieldAccessibility__Welnix__Panelo>(),
      std::make_shared<WXMedicalIDEditorWeightCellAccessibility>(),
      std::make_shared<WXMedicalIDEditorHeightCellAccessibility>(),
      std::make_shared<WXUnitPreferenceControllerAccessibility>(),
      std::make_shared<WXProfileBarButtonItemAccessibility>(),
      std::make_shared<WXDisplayTypeContextTableViewCellAccessibility>(),
      std::make_shared<WXDisplayTypeContextCollectionViewCellAccessibility>(),
      std::make_shared<WXMedicalIDNoValueTableViewCellAccessibility>(),
      std::make_shared<WXMedicalIDEditorCellAccessibility>(),
      std::make_shared<WXGraphViewAccessibility>(),
  };
  return *categories;
}

}  // namespace welnixui

void AXWelnixUIGlue::accessibilityInitializeBundle() {
  auto facilities = AXWelnixUIFacilities::inForce();
  facilities.requireAll();
  installCategories(facilities);
}

void AXWelnixUIGlue::installCategories(const AXWelnixUIFacilities& facilities) {
  using platform::accessibility::ValidationManager;
  // The bundle offers its categories to the runtime; installation resolves them by name.
  for (const auto& category : welnixui::allCategories()) facilities.categoryTable->registerCategory(category);
  // The handlers capture nothing, so they stay valid even if the manager keeps them after
  // facilities is gone.
  facilities.validationManager
      ->performValidations_withPreValidationHandler_postValidationHandler_safeCategoryInstallationHandler(
          [] { return true; },
          [](ValidationManager& manager) {
            // These settings are in place before the handler answers whether the checks should
            // run.
            manager.setValidationTargetName(kValidationTargetName);
            manager.setOverrideProcessName(kValidationTargetName);
            manager.setDebugBuild(false);
            return ValidationManager::shouldPerformValidationChecks();
          },
          [] {},
          [](ValidationManager& manager) {
            for (const auto& category : welnixui::allCategories()) {
              manager.installSafeCategory_canInteractWithTargetClass(category->className(), true);
            }
          });
}
