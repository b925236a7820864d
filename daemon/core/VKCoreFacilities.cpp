/*
 * Generates the definitions for VKCoreFacilities from its facility list; the includes supply the
 * full types that the header only forward-declares.
 */
#include "daemon/core/VKCoreFacilities.h"

#include "platform/aggregatemetrics/aggregatemetrics.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/deviceidentity/deviceidentity.h"
#include "platform/entitlements/entitlements.h"
#include "platform/http/http.h"
#include "platform/keybag/keybag.h"
#include "platform/prefs/preferences.h"
#include "platform/usernotification/usernotification.h"

VESK_DEFINE_FACILITIES(VKCoreFacilities, VK_CORE_FACILITIES)
