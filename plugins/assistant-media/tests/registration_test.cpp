/*
 * Checks that the bundle's commands and sync handlers can be made by name from a handler table,
 * and that loading insists on the facilities it cannot do without while accepting a host that
 * lacks the optional ones.
 */
#include <gtest/gtest.h>

#include "platform/testing/unwired.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/tests/facilities.h"

TEST(LibraryAndQueueRegistrationTest, EveryClassIsFoundByItsName) {
  platform::assistanthost::HandlerTable table;
  QDAssistantRegisterHandlerClasses(table, facilitiesInForce());
  for (const char* name : {"QDAssistantSetQueue", "QDAssistantLoadPredefinedQueue", "QDAssistantLoadQuickPlay",
                           "QDAssistantMixoraSummon", "QDAssistantAddMediaItemsToUpNextQueue",
                           "QDAssistantCreateRadioStation", "QDAssistantSearch", "QDAssistantAddMediaItemsToPlaylist",
                           "QDAssistantAddMediaItemsToLibrary", "QDAssistantAddMediaEntityToWishList",
                           "QDAssistantAddMediaEntityToAcousticIDHistory", "QDAssistantGetKabloClientState",
                           "QDAssistantGetMusicInfluence", "QDAssistantSetMusicInfluence"}) {
    auto command = table.makeCommand(name);
    ASSERT_TRUE(command) << name;
    // Finding something under a name is not enough: this also catches a name registered for the
    // wrong class.
    EXPECT_EQ(command->className(), name);
  }
  for (const char* name : {"QDAssistantSyncHandler", "QDAssistantSubscriptionStatusSyncHandler"}) {
    auto handler = table.makeSyncHandler(name);
    ASSERT_TRUE(handler) << name;
    EXPECT_EQ(handler->className(), name);
  }
  // An unknown name gives an empty result, not a default command.
  EXPECT_FALSE(table.makeCommand("QDAssistantNoSuchCommand"));
}

TEST(AssistantFacilitiesTest, AFacilityEveryHostHasStopsTheLoadWithItsNameWhenUnwired) {
  // In this style the death test starts the test program anew for the child process instead of
  // going on in a plain fork, which matters once other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto wired = facilitiesInForce();
  // The member pointers let the helper leave out one facility at a time from an otherwise complete
  // set and look for its name.
  platform::testing::expectEachLeftOutNamed(wired, "QDAssistantFacilities", {
      {"mediaRemote", &QDAssistantFacilities::mediaRemote},
      {"mediaLibrary", &QDAssistantFacilities::mediaLibrary},
      {"playbackDefaults", &QDAssistantFacilities::playbackDefaults},
      {"storeServices", &QDAssistantFacilities::storeServices},
      {"deviceAttributes", &QDAssistantFacilities::deviceAttributes},
  });
  // A host without the optional services still loads the bundle.
  auto bare = wired;
  bare.networkObserver.reset();
  bare.companionLinkStatus.reset();
  bare.audioRoutingManager.reset();
  bare.radioService.reset();
  bare.mediaSync.reset();
  // There is nothing to compare: the test passes if this call returns.
  bare.requireAll();
}
