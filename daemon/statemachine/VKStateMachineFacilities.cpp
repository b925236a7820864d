/*
 * Expands the facility list into the struct's member definitions; the includes supply the types
 * that the header only forward-declares.
 */
#include "daemon/statemachine/VKStateMachineFacilities.h"

#include "platform/accounts/account_store.h"
#include "platform/aggregatemetrics/aggregatemetrics.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/deviceerase/deviceerase.h"
#include "platform/powerlog/powerlog.h"
#include "platform/prefs/preferences.h"
#include "platform/secureelement/secure_element.h"

VESK_DEFINE_FACILITIES(VKStateMachineFacilities, VK_STATE_MACHINE_FACILITIES)
