/*
 * Gathers the registration functions of the plug-in's library, queue, search, store and sync
 * handlers behind one call. Each group gets the same host table and the same facilities, and the
 * calls run in a fixed order that ends with the two sync groups. No result is collected from them.
 * A further group joins this set by having its registration function called here with the same two
 * arguments.
 */
#include "plugins/assistant-media/QDAssistantLibraryAndQueueHandlers.h"

#include "plugins/assistant-media/QDAssistantLibraryEdits.h"
#include "plugins/assistant-media/QDAssistantMixUpNextStation.h"
#include "plugins/assistant-media/QDAssistantMusicInfluence.h"
#include "plugins/assistant-media/QDAssistantPredefinedQueue.h"
#include "plugins/assistant-media/QDAssistantSearch.h"
#include "plugins/assistant-media/QDAssistantSetQueue.h"
#include "plugins/assistant-media/QDAssistantStoreActions.h"
#include "plugins/assistant-media/QDAssistantSubscriptionStatusSyncHandler.h"
#include "plugins/assistant-media/QDAssistantSyncHandler.h"

void QDAssistantRegisterLibraryAndQueueHandlers(platform::assistanthost::HandlerTable& table,
                                                const QDAssistantFacilities& facilities) {
  QDAssistantRegisterSetQueueHandlers(table, facilities);
  QDAssistantRegisterPredefinedQueueHandlers(table, facilities);
  QDAssistantRegisterMixUpNextStationHandlers(table, facilities);
  QDAssistantRegisterSearchHandlers(table, facilities);
  QDAssistantRegisterLibraryEditHandlers(table, facilities);
  QDAssistantRegisterStoreActionHandlers(table, facilities);
  QDAssistantRegisterMusicInfluenceHandlers(table, facilities);
  QDAssistantRegisterSyncHandlers(table, facilities);
  QDAssistantRegisterSubscriptionSyncHandlers(table, facilities);
}
