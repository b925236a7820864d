#include <gtest/gtest.h>

#include "plugins/assistant-media/QDAssistantLibraryAndQueueHandlers.h"
#include "plugins/assistant-media/tests/facilities.h"

TEST(LibraryAndQueueRegistrationTest, EveryClassIsFoundByItsName) {
  platform::assistanthost::HandlerTable table;
  QDAssistantRegisterLibraryAndQueueHandlers(table, facilitiesInForce());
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

TEST(AssistantFacilitiesTest, AFacilityEveryHostHasStopsTheLoadWithItsNameWhenUnwired) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto wired = facilitiesInForce();
  wired.requireAll();
  struct Case {
    void (*unwire)(QDAssistantFacilities&);
    const char* message;
  };
  const Case cases[] = {
      {[](QDAssistantFacilities& f) { f.mediaRemote.reset(); }, "QDAssistantFacilities: mediaRemote is not wired"},
      {[](QDAssistantFacilities& f) { f.mediaLibrary.reset(); }, "QDAssistantFacilities: mediaLibrary is not wired"},
      {[](QDAssistantFacilities& f) { f.playbackDefaults.reset(); },
       "QDAssistantFacilities: playbackDefaults is not wired"},
      {[](QDAssistantFacilities& f) { f.storeServices.reset(); }, "QDAssistantFacilities: storeServices is not wired"},
      {[](QDAssistantFacilities& f) { f.deviceAttributes.reset(); },
       "QDAssistantFacilities: deviceAttributes is not wired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto unwired = wired;
    c.unwire(unwired);
    EXPECT_DEATH(unwired.requireAll(), c.message);
  }
  // A host without the optional services still loads the bundle.
  auto bare = wired;
  bare.networkObserver.reset();
  bare.companionLinkStatus.reset();
  bare.audioRoutingManager.reset();
  bare.radioService.reset();
  bare.mediaSync.reset();
  bare.requireAll();
}
