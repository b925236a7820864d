/*
 * Applies the defining macro to the facility list that the struct was declared with, and includes
 * the full platform types here because the header only forward-declares them.
 */
#include "daemon/foundation/VKFoundationFacilities.h"

#include "platform/applicationstate/applicationstate.h"
#include "platform/device/device_management.h"
#include "platform/device/system_version.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/keybag/keybag.h"
#include "platform/notificationcenter/notification_center.h"
#include "platform/pairedsync/pairedsync.h"
#include "platform/power/power.h"
#include "platform/prefs/preferences.h"
#include "platform/secureelement/secure_element.h"
#include "platform/usernotification/usernotification.h"

VESK_DEFINE_FACILITIES(VKFoundationFacilities, VK_FOUNDATION_FACILITIES)
