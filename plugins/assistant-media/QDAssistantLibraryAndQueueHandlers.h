#pragma once

#include "platform/assistanthost/assistanthost.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

// Puts the library, search, store, settings, queue and sync-handler classes of the
// plug-in into the host's table.
void QDAssistantRegisterLibraryAndQueueHandlers(platform::assistanthost::HandlerTable& table,
                                                const QDAssistantFacilities& facilities);
