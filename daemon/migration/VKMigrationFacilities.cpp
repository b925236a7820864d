/*
 * Expands the header's facility list into the out-of-line part of VKMigrationFacilities, where the
 * includes complete the types the header just forward-declares.
 */
#include "daemon/migration/VKMigrationFacilities.h"

#include "platform/deviceattributes/deviceattributes.h"
#include "platform/homescreen/homescreen.h"
#include "platform/keybag/keybag.h"
#include "platform/keychain/keychain.h"
#include "platform/keychainsync/keychainsync.h"
#include "platform/pairedsync/pairedsync.h"
#include "platform/pairedunlock/pairedunlock.h"
#include "platform/watchapps/watchapps.h"

VESK_DEFINE_FACILITIES(VKMigrationFacilities, VK_MIGRATION_FACILITIES)
