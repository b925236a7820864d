/*
 * Checks how a playback destination is chosen: the watch itself when local playback is allowed and
 * a route exists, otherwise the connected phone, otherwise none. Tests set the routes, the phone's
 * connection and the available origins on the simulated remote, then look at the destination's
 * origin, app and devices. The log lines are checked too, because they tell apart outcomes that
 * return the same null result.
 */
#include "plugins/assistant-media/resolution.h"

#include "plugins/assistant-media/tests/fixture.h"

namespace {
// The smallest queue description that can be made: no context and no remote queue. Only the radio
// answer varies, so a different app can come from nothing else.
class RadioQueue final : public QDAssistantPlaybackQueueDescription {
 public:
  explicit RadioQueue(bool radio) : radio_(radio) {}
  std::optional<std::string> contextID() const override { return std::nullopt; }
  platform::mediaremote::SystemAppPlaybackQueueRef createRemotePlaybackQueue() const override { return nullptr; }
  bool isRadioStationQueue() const override { return radio_; }

 private:
  bool radio_;
};
}  // namespace

class AssistantResolutionTest : public AssistantTest {};

// Each row gives the inputs and the log line of the branch it should take. The third row has every
// route and yet goes to the phone, because local playback is not allowed. The last two both give
// no destination, and only the line shows whether the phone was away or merely had no origin.
TEST_F(AssistantResolutionTest, PicksLocalCompanionOrNothing) {
  struct Case {
    const char* name;
    bool localAllowed;
    platform::mediaremote::RoutesInformation routes;
    bool speaker;
    bool phoneConnected;
    bool phoneOriginPresent;
    const char* expected;  // "local", "phone", "none"
    const char* line;
  } cases[] = {
      {"speaker route", true, {false, false}, true, true, true, "local", "Tickos: Using local origin"},
      {"virtual route", true, {true, false}, false, false, false, "local", "Tickos: Using local origin"},
      {"local not allowed", false, {true, true}, true, true, true, "phone", "Tickos: Found companion origin:"},
      {"no local route", true, {false, false}, false, true, true, "phone", "Tickos: Found companion origin:"},
      {"phone origin missing", false, {}, false, true, false, "none",
       "Tickos: Companion origin not found. Returning no origin."},
      {"phone away", false, {}, false, false, false, "none",
       "Tickos: Companion origin not connected. Returning no origin."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows expect the same line, so one left from an earlier row would let a later row
    // pass wrongly.
    logs.clear();
    remote.setRoutesInformation(c.routes, c.speaker);
    remote.setCompanionConnected(c.phoneConnected);
    // Being connected and having an origin are set separately, since the row "phone origin
    // missing" needs the first without the second.
    remote.setAvailableOrigins(c.phoneOriginPresent ? std::vector{remote.localOrigin(), phoneOrigin()}
                                                    : std::vector{remote.localOrigin()});
    auto destination = QDAssistantCreateResolvedDestination(
        facilitiesInForce(), nullptr, hashed(std::vector<std::string>{"A"}), c.localAllowed, nullptr);
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_TRUE(logs.contains("Tickos: audio routing info = {"));
    // Ends the row here, as the checks below dereference the destination.
    if (std::string(c.expected) == "none") {
      EXPECT_EQ(destination, nullptr);
      EXPECT_TRUE(logs.contains("Unable to resolve destination"));
      continue;
    }
    ASSERT_NE(destination, nullptr);
    EXPECT_EQ(destination->appBundleID(), "com.orvix.Sonvara");
    EXPECT_EQ(destination->outputDeviceUIDs(), std::vector<std::string>{"A"});
    ASSERT_NE(destination->origin(), nullptr);
    EXPECT_EQ(destination->origin()->isLocal(), std::string(c.expected) == "local");
    EXPECT_TRUE(logs.contains("Resolved destination: <QDAssistantMutableRemoteControlDestination"));
  }
}

TEST_F(AssistantResolutionTest, RadioQueuesPlayInTheRadioAppLocally) {
  // The second route flag alone, without a speaker, is also enough for local playback.
  remote.setRoutesInformation({false, true}, false);
  // The two queues differ only in the radio flag, which decides between the radio app and the
  // usual music app.
  RadioQueue radio(true), other(false);
  EXPECT_EQ(QDAssistantCreateResolvedDestination(facilitiesInForce(), &radio, {}, true, nullptr)->appBundleID(),
            "com.orvix.VeskRadio");
  EXPECT_EQ(QDAssistantCreateResolvedDestination(facilitiesInForce(), &other, {}, true, nullptr)->appBundleID(),
            "com.orvix.Sonvara");
}

// Decoding comes first, and its failure returns before any origin is looked at. The missing log
// lines prove that: a null from the resolver would have left "Unable to resolve destination"
// behind.
TEST_F(AssistantResolutionTest, UndecodableIdentifiersGiveNoneWithoutResolving) {
  security.failInput("#A");
  EXPECT_EQ(QDAssistantCreateRemoteControlDestination(facilitiesInForce(), hashed(std::vector<std::string>{"A"})),
            nullptr);
  EXPECT_FALSE(logs.contains("Tickos:"));
  EXPECT_FALSE(logs.contains("Unable to resolve destination"));
  EXPECT_EQ(QDAssistantCreateRemoteControlDestinationForBundleIdentifier(
                facilitiesInForce(), hashed(std::vector<std::string>{"A"}), "com.app"),
            nullptr);
}

// A given bundle identifier replaces the app the resolver would pick, while the origin and device
// list are still resolved as usual. An empty one falls back to the usual music app.
TEST_F(AssistantResolutionTest, BundleIdentifierDestinationKeepsTheBundle) {
  remote.setRoutesInformation({true, false}, false);
  auto d = QDAssistantCreateRemoteControlDestinationForBundleIdentifier(
      facilitiesInForce(), hashed(std::vector<std::string>{"A"}), "com.app");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->appBundleID(), "com.app");
  EXPECT_EQ(d->outputDeviceUIDs(), std::vector<std::string>{"A"});
  auto fallback = QDAssistantCreateRemoteControlDestinationForBundleIdentifier(facilitiesInForce(), {}, std::string());
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->appBundleID(), "com.orvix.Sonvara");
}
