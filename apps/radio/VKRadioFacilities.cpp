/*
 * Generates VKRadioFacilities' functions from the same list that declares its members.
 */
#include "apps/radio/VKRadioFacilities.h"

VESK_DEFINE_FACILITIES(VKRadioFacilities, VK_RADIO_FACILITIES)
