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

void QDAssistantRegisterLibraryAndQueueHandlers(platform::assistanthost::HandlerTable& table) {
  QDAssistantRegisterSetQueueHandlers(table);
  QDAssistantRegisterPredefinedQueueHandlers(table);
  QDAssistantRegisterMixUpNextStationHandlers(table);
  QDAssistantRegisterSearchHandlers(table);
  QDAssistantRegisterLibraryEditHandlers(table);
  QDAssistantRegisterStoreActionHandlers(table);
  QDAssistantRegisterMusicInfluenceHandlers(table);
  QDAssistantRegisterSyncHandlers(table);
  QDAssistantRegisterSubscriptionSyncHandlers(table);
}
