/*
 * Defines what ZUQFacilities declares, expanded from the same ZUQ_FACILITIES list.
 */
#include "plugins/store-accounts/zuq_facilities.h"


VESK_DEFINE_FACILITIES(ZUQFacilities, ZUQ_FACILITIES)
