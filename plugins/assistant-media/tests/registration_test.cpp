#include "plugins/assistant-media/QDAssistantLibraryAndQueueHandlers.h"

#include <gtest/gtest.h>

TEST(LibraryAndQueueRegistrationTest, EveryClassIsFoundByItsName) {
  platform::assistanthost::HandlerTable table;
  QDAssistantRegisterLibraryAndQueueHandlers(table);
  for (const char* name : {"QDAssistantSetQueue", "QDAssistantLoadPredefinedQueue", "QDAssistantLoadQuickPlay",
                           "QDAssistantMixoraSummon", "QDAssistantAddMediaItemsToUpNextQueue",
                           "QDAssistantCreateRadioStation", "QDAssistantSearch", "QDAssistantAddMediaItemsToPlaylist",
                           "QDAssistantAddMediaItemsToLibrary", "QDAssistantAddMediaEntityToWishList",
                           "QDAssistantAddMediaEntityToAcousticIDHistory", "QDAssistantGetKabloClientState",
                           "QDAssistantGetMusicInfluence", "QDAssistantSetMusicInfluence"}) {
    auto command = table.makeCommand(name);
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(command->className(), name);
  }
  for (const char* name : {"QDAssistantSyncHandler", "QDAssistantSubscriptionStatusSyncHandler"}) {
    auto handler = table.makeSyncHandler(name);
    ASSERT_TRUE(handler) << name;
    EXPECT_EQ(handler->className(), name);
  }
  EXPECT_FALSE(table.makeCommand("QDAssistantNoSuchCommand"));
}
