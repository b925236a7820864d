/*
 * Checks where streaming and radio playback are said to be possible, and how long background
 * discovery runs. Each test first puts answers into the fixture's simulated services, then asks
 * the availability functions through facilitiesInForce() and compares the code they give. Radio
 * builds on the streaming decision: it is queried only when streaming could run on the watch
 * itself. The discovery test moves the simulated clock by hand, so the order and size of its
 * advances matter.
 */
#include "plugins/assistant-media/availability.h"
#include "plugins/assistant-media/routes.h"

#include "plugins/assistant-media/tests/fixture.h"

namespace availability = QDAssistantAvailability;
namespace network = platform::networkmonitor::NetworkType;

// Adds nothing to the shared fixture; TEST_F needs a class of this name to group the tests under
// it.
class AssistantAvailabilityTest : public AssistantTest {};

TEST_F(AssistantAvailabilityTest, StreamingAvailability) {
  // The watch itself is chosen when it is capable and has a usable network. Otherwise a connected
  // phone is used, and without one the result is kCompanionNotConnected. Network type 3 counts as
  // usable only while cellular streaming is allowed, so {true, 3, false, true} falls through to
  // the companion.
  struct Case {
    bool capable;
    int32_t network;
    bool cellularAllowed;
    bool phone;
    int64_t expected;
  } cases[] = {
      {true, network::kWirelessLAN, false, false, availability::kPlayOnWatch},
      {true, 3, true, false, availability::kPlayOnWatch},
      {true, 3, false, true, availability::kPlayThroughCompanion},
      {true, network::kNone, true, false, availability::kCompanionNotConnected},
      {false, network::kWirelessLAN, true, true, availability::kPlayThroughCompanion},
      {false, network::kWirelessLAN, true, false, availability::kCompanionNotConnected},
  };
  for (const auto& c : cases) {
    // All four inputs are set for every row, so nothing carries over from the row before.
    attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, platform::Value(c.capable));
    // The fixture member and the namespace alias share the name network. Before :: the compiler
    // looks only for namespaces and types, so network::kNone still means the alias while
    // network.setNetworkType reaches the member.
    network.setNetworkType(c.network);
    network.setCellularStreamingAllowed(c.cellularAllowed);
    remote.setCompanionConnected(c.phone);
    EXPECT_EQ(QDAssistantStreamingGetAvailability(facilitiesInForce()), c.expected)
        << c.capable << " " << c.network << " " << c.cellularAllowed << " " << c.phone;
  }
}

// What a handler is handed decides, not what is in force: a host without the companion
// link or the network observer reads as neither there, whatever the process has.
TEST_F(AssistantAvailabilityTest, AHostWithoutTheOptionalServicesReadsThemAsAbsent) {
  attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, platform::Value(true));
  network.setNetworkType(network::kWirelessLAN);
  remote.setCompanionConnected(true);
  // This is a copy, so resetting its members leaves later calls of facilitiesInForce() with the
  // full set.
  auto bare = facilitiesInForce();
  bare.networkObserver.reset();
  EXPECT_EQ(QDAssistantStreamingGetAvailability(facilitiesInForce()), availability::kPlayOnWatch);
  EXPECT_FALSE(QDAssistantIsWiFiOrCellularDataAvailable(bare));
  // Without the observer the watch counts as offline, and the companion, still linked at this
  // point, takes over.
  EXPECT_EQ(QDAssistantStreamingGetAvailability(bare), availability::kPlayThroughCompanion);
  bare.companionLinkStatus.reset();
  EXPECT_FALSE(QDAssistantWatchIsConnectedToCompanion(bare));
  EXPECT_EQ(QDAssistantStreamingGetAvailability(bare), availability::kCompanionNotConnected);
  // Radio follows the streaming answer when the watch cannot play, hence the same code.
  EXPECT_EQ(QDAssistantRadioGetAvailability(bare), availability::kCompanionNotConnected);
}

TEST_F(AssistantAvailabilityTest, RadioAvailability) {
  attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, platform::Value(true));
  remote.setCompanionConnected(true);
  // No network has been set yet, so the streaming decision already points to the companion and is
  // returned as it is.
  EXPECT_EQ(QDAssistantRadioGetAvailability(facilitiesInForce()), availability::kPlayThroughCompanion);
  EXPECT_EQ(radioAvailability.controllersMade(), 0u);  // no radio query without a network

  network.setNetworkType(network::kWirelessLAN);
  // A loaded answer, even a negative one, is used without a fetch. Clearing it to nullopt below is
  // what makes the following calls fetch.
  radioAvailability.setLoadedRadioAvailability(false);
  EXPECT_EQ(QDAssistantRadioGetAvailability(facilitiesInForce()), availability::kRadioNotAvailable);
  EXPECT_TRUE(logs.contains("Using cached availability: NO"));
  EXPECT_EQ(radioAvailability.fetchCount(), 0u);

  radioAvailability.setLoadedRadioAvailability(std::nullopt);
  // A fetch that ends in an error counts as no radio.
  radioAvailability.setFetchAnswer({false, platform::Error::make("store", 1), 1.0});
  EXPECT_EQ(QDAssistantRadioGetAvailability(facilitiesInForce()), availability::kRadioNotAvailable);
  EXPECT_TRUE(logs.contains("Error fetching radio availability:"));

  // The value -1 produces the time-out. The result is then kPlayOnWatch although the answer's
  // first field is false: a time-out lets playback go ahead, where an error stops it.
  radioAvailability.setFetchAnswer({false, nullptr, -1});
  EXPECT_EQ(QDAssistantRadioGetAvailability(facilitiesInForce()), availability::kPlayOnWatch);
  EXPECT_TRUE(logs.contains("Timed out waiting for radio availability after 5.000000 seconds."));

  // The fetch is still set to time out, which alone would give kPlayOnWatch, so this result shows
  // that the absent service is decisive.
  radioAvailability.setRadioServicePresent(false);
  EXPECT_EQ(QDAssistantRadioGetAvailability(facilitiesInForce()), availability::kRadioNotAvailable);
  EXPECT_TRUE(QDAssistantBrasqSubscriptionEligible(7));
  EXPECT_FALSE(QDAssistantBrasqSubscriptionEligible(2));
}

TEST_F(AssistantAvailabilityTest, BackgroundDiscoveryRunsTenSecondsFromTheLastStart) {
  // Stopping takes no arguments, so it works on state kept between calls. With nothing started it
  // must be silent.
  QDAssistantStopBackgroundDiscovery();
  env.runUntilIdle();
  EXPECT_FALSE(logs.contains("Background discovery"));

  QDAssistantStartBackgroundDiscovery(facilitiesInForce());
  env.runUntilIdle();
  // Two sessions are switched together: both stand at 3 while discovery runs and both return to 0
  // when it ends.
  EXPECT_EQ(remote.discoverySessionModes(), (std::vector<int32_t>{3, 3}));
  env.advance(6);
  QDAssistantStartBackgroundDiscovery(facilitiesInForce());
  // The clock is now at 15 s, past ten seconds from the first start but only nine from the second,
  // so a time-out here would mean that the first timer survived the restart.
  env.advance(9);
  EXPECT_FALSE(logs.contains("Background discovery: TIMED OUT"));
  // Now 10.5 s from the second start. A count of one also shows that the two starts share a single
  // time-out.
  env.advance(1.5);
  EXPECT_EQ(logs.count("Background discovery: TIMED OUT"), 1u);
  EXPECT_EQ(remote.discoverySessionModes(), (std::vector<int32_t>{0, 0}));
  // Once discovery has been started, a stop is logged even if the time-out came first, unlike the
  // stop at the top of the test.
  QDAssistantStopBackgroundDiscovery();
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("Background discovery: STOPPED"));

  // Clears the earlier STOPPED and TIMED OUT lines, which would otherwise decide the checks below.
  logs.clear();
  QDAssistantStartBackgroundDiscovery(facilitiesInForce());
  env.advance(2);
  QDAssistantStopBackgroundDiscovery();
  // Runs well beyond ten seconds to show that stopping at 2 s also cancelled the pending time-out.
  env.advance(20);
  EXPECT_TRUE(logs.contains("Background discovery: STOPPED"));
  EXPECT_FALSE(logs.contains("Background discovery: TIMED OUT"));
  EXPECT_NE(QDAssistantGetCommandGroup(), nullptr);
  // Callers must share one group, so repeated calls have to give the same object.
  EXPECT_EQ(QDAssistantGetCommandGroup(), QDAssistantGetCommandGroup());
}
