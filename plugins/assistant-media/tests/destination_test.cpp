/*
 * Checks the object that says where a command should go: an app, a player, an origin and a set of
 * output devices. The tests build destinations directly or through the named factories, then look
 * at the player path made from them, at their copies and at their printed form. Copying is the
 * delicate part, since a copy keeps the addressing fields but not the resolved output group.
 */
#include "plugins/assistant-media/destination.h"

#include <gtest/gtest.h>

#include "platform/mediaremote/sim/simulated_media_remote.h"
#include "platform/testing/task_environment.h"
#include "plugins/assistant-media/tests/facilities.h"

using platform::mediaremote::sim::SimulatedMediaRemote;

// Unset fields must stay empty in the path and not turn into empty strings, so that an origin
// alone can be addressed without naming an app.
TEST(AssistantDestinationTest, PlayerPathHoldsOnlyWhatIsSet) {
  auto origin = SimulatedMediaRemote::makeOrigin(7, "Phone");
  QDAssistantRemoteControlDestination bare;
  auto path = bare.createPlayerPath();
  EXPECT_EQ(path->origin, nullptr);
  EXPECT_FALSE(path->clientBundleIdentifier);
  EXPECT_FALSE(path->playerIdentifier);

  QDAssistantRemoteControlDestination originOnly(std::nullopt, std::nullopt, origin);
  EXPECT_EQ(originOnly.createPlayerPath()->origin, origin);
  EXPECT_FALSE(originOnly.createPlayerPath()->clientBundleIdentifier);

  QDAssistantRemoteControlDestination full("com.app", "player", origin);
  auto fullPath = full.createPlayerPath();
  EXPECT_EQ(fullPath->clientBundleIdentifier, "com.app");
  EXPECT_EQ(fullPath->playerIdentifier, "player");
}

TEST(AssistantDestinationTest, CopiesDropTheOutputGroupAndKeepTheirClass) {
  platform::testing::TaskEnvironment env;
  // Created before facilitiesInForce() is called, because that function collects the simulations
  // in force at that moment.
  SimulatedMediaRemote remote;
  auto destination = QDAssistantMutableRemoteControlDestination::systemMediaApplicationDestination(facilitiesInForce());
  EXPECT_EQ(destination->className(), "QDAssistantMutableRemoteControlDestination");
  EXPECT_EQ(destination->appBundleID(), "com.orvix.Sonvara");
  auto origin = SimulatedMediaRemote::makeOrigin(7, "Phone");
  destination->setOrigin(origin);
  destination->setPlayerID("p");
  destination->setOutputDeviceUIDs({"A", "B"});
  destination->setOutputGroup(std::make_shared<platform::mediaremote::Endpoint>());
  destination->setOutputGroupID("G");

  // The cast gives both copies one pointer type, which the braced list requires. A mutable
  // destination stays mutable through copy() as well as through mutableCopy().
  for (auto copy : {destination->copy(), std::static_pointer_cast<QDAssistantRemoteControlDestination>(
                                             destination->mutableCopy())}) {
    EXPECT_EQ(copy->className(), "QDAssistantMutableRemoteControlDestination");
    EXPECT_EQ(copy->appBundleID(), destination->appBundleID());
    EXPECT_EQ(copy->playerID(), "p");
    EXPECT_EQ(copy->origin(), origin);
    EXPECT_EQ(copy->outputDeviceUIDs(), (std::vector<std::string>{"A", "B"}));
    // The group and its identifier are dropped together, so a copy has to have its group resolved
    // again from the device UIDs it kept.
    EXPECT_EQ(copy->outputGroup(), nullptr);
    EXPECT_FALSE(copy->outputGroupID());
  }
  auto immutable = QDAssistantRemoteControlDestination::watchRadioApplicationDestination();
  EXPECT_EQ(immutable->appBundleID(), "com.orvix.VeskRadio");
  EXPECT_EQ(immutable->copy()->className(), "QDAssistantRemoteControlDestination");
  // mutableCopy() changes the class of an immutable destination, while copy() keeps it.
  EXPECT_EQ(immutable->mutableCopy()->className(), "QDAssistantMutableRemoteControlDestination");

  // The system media app is looked up when the factory runs, so a new destination follows the
  // switch.
  remote.setLegacyMusicAppIsSystemMediaApp(true);
  EXPECT_EQ(QDAssistantRemoteControlDestination::systemMediaApplicationDestination(facilitiesInForce())->appBundleID(),
            "com.orvix.Olvane");
}

TEST(AssistantDestinationTest, SettingTheSameOriginKeepsOneReference) {
  auto origin = SimulatedMediaRemote::makeOrigin(7, "Phone");
  QDAssistantMutableRemoteControlDestination destination;
  destination.setOrigin(origin);
  // Taken as a baseline because the simulation may hold references too; only the differences below
  // count.
  const long held = origin.use_count();
  destination.setOrigin(origin);
  EXPECT_EQ(origin.use_count(), held);
  destination.setOrigin(nullptr);
  EXPECT_EQ(origin.use_count(), held - 1);
}

TEST(AssistantDestinationTest, DescriptionNamesEveryField) {
  QDAssistantMutableRemoteControlDestination destination("com.app");
  destination.setOutputDeviceUIDs({"A"});
  const std::string text = destination.description();
  // The object's address follows the class name and differs between runs, so the text is matched
  // in pieces.
  EXPECT_NE(text.find("<QDAssistantMutableRemoteControlDestination 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("bundleID = \"com.app\", playerID = \"(null)\", origin = \"(null)\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("outputGroupLeaderUID = (null)>"), std::string::npos) << text;

  QDAssistantExternalDestinationResult result({0, 3}, {}, nullptr);
  EXPECT_EQ(result.returnStatuses(), (platform::mediaremote::ReturnStatuses{0, 3}));
  EXPECT_EQ(result.error(), nullptr);
}
