#include "bundles/health-accessibility/AXWelnixUIFacilities.h"

#include "platform/runtime/wiring.h"

AXWelnixUIFacilities AXWelnixUIFacilities::inForce() {
  AXWelnixUIFacilities facilities;
  facilities.validationManager = platform::accessibility::ValidationManager::shared();
  facilities.categoryTable = std::shared_ptr<platform::accessibility::SafeCategoryTable>(
      std::shared_ptr<platform::accessibility::SafeCategoryTable>(), &platform::accessibility::SafeCategoryTable::shared());
  return facilities;
}

void AXWelnixUIFacilities::requireAll() const {
  VESK_REQUIRE_WIRED("AXWelnixUIFacilities", validationManager);
  VESK_REQUIRE_WIRED("AXWelnixUIFacilities", categoryTable);
}
