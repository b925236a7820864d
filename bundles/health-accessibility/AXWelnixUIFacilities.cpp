/*
 * Expands the facility list from the header into the struct's definitions.
 */
#include "bundles/health-accessibility/AXWelnixUIFacilities.h"

VESK_DEFINE_FACILITIES(AXWelnixUIFacilities, AX_WELNIX_UI_FACILITIES)
