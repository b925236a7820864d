/*
 * Checks how a pairing strategy and style are carried in two forms: a six-byte record of four
 * magic bytes followed by one byte for each number, and a version character inside an advertised
 * name. Records are built, taken apart and sent round again, with unreadable input coming back as
 * 0, unknown. The name goes through the advertising-info parser before a strategy is chosen, so
 * the last test also looks for that parser's log lines.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/VKAdvertisingInfo.h"
#include "daemon/bluetooth/VKExtensiblePair.h"
#include "platform/testing/log_capture.h"

namespace {

platform::Data record(std::initializer_list<uint8_t> bytes) { return platform::Data(bytes); }

TEST(PairingStrategyTest, StrategyNames) {
  EXPECT_STREQ(VKExtensiblePair::stringFromPairingStrategy(0), "VKPairingStrategyUnknown");
  EXPECT_STREQ(VKExtensiblePair::stringFromPairingStrategy(1), "VKPairingStrategySimultaneous");
  EXPECT_STREQ(VKExtensiblePair::stringFromPairingStrategy(2), "VKPairingStrategySequential");
  EXPECT_EQ(VKExtensiblePair::stringFromPairingStrategy(3), nullptr);
}

TEST(PairingStrategyTest, RecordEncodesMagicThenLowBytes) {
  EXPECT_EQ(VKExtensiblePair::dataFromPairingStrategy_andStyle(1, 2), record({0x56, 0x45, 0x53, 0x4B, 0x01, 0x02}));
  // Larger numbers are cut to their low byte, not refused: 0x102 is written as 0x02 and 0xFFFFFF01
  // as 0x01.
  EXPECT_EQ(VKExtensiblePair::dataFromPairingStrategy_andStyle(0x102, 0xFFFFFF01),
            record({0x56, 0x45, 0x53, 0x4B, 0x02, 0x01}));
}

TEST(PairingStrategyTest, RecordDecoding) {
  struct Case {
    platform::Data data;
    VKPairingStrategy strategy;
    VKPairingStyle style;
  };
  // The two numbers are judged separately: strategy 3 becomes 0 while its style 1 survives, and
  // style 7 becomes 0 beside strategy 2. A wrong length, seven bytes as well as five, or a wrong
  // magic byte gives 0 for both; the magic is case-sensitive.
  const Case cases[] = {
      {record({'V', 'E', 'S', 'K', 1, 2}), 1, 2},
      {record({'V', 'E', 'S', 'K', 2, 1}), 2, 1},
      {record({'V', 'E', 'S', 'K', 3, 1}), 0, 1},
      {record({'V', 'E', 'S', 'K', 2, 7}), 2, 0},
      {record({'V', 'E', 'S', 'K', 0, 0}), 0, 0},
      {record({'V', 'E', 'S', 'K', 1, 2, 0}), 0, 0},
      {record({'V', 'E', 'S', 'K', 1}), 0, 0},
      {record({'W', 'E', 'S', 'K', 1, 2}), 0, 0},
      {record({'V', 'E', 'S', 'k', 1, 2}), 0, 0},
      {record({}), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    // 99 is no known style, so a decoder that left the output unwritten for a rejected record
    // would fail here.
    VKPairingStyle style = 99;
    EXPECT_EQ(VKExtensiblePair::pairingStrategyFromData_andStyle(c.data, &style), c.strategy);
    EXPECT_EQ(style, c.style);
    // The style pointer is optional; null must not change the strategy returned.
    EXPECT_EQ(VKExtensiblePair::pairingStrategyFromData_andStyle(c.data, nullptr), c.strategy);
  }
  // Round trip of every known pair.
  for (uint32_t strategy : {1u, 2u})
    for (uint32_t style : {0u, 1u, 2u}) {
      VKPairingStyle decoded = 99;
      EXPECT_EQ(VKExtensiblePair::pairingStrategyFromData_andStyle(
                    VKExtensiblePair::dataFromPairingStrategy_andStyle(strategy, style), &decoded),
                strategy);
      EXPECT_EQ(decoded, style);
    }
}

TEST(PairingStrategyTest, StrategyFromThePairingVersionOfTheAdvertisedName) {
  // Builds a name whose version is given as an index into the alphabet, followed by two more
  // characters: index 1 gives "Watch100", the name looked for in the log below.
  auto named = [](size_t version) {
    std::string name = "Watch";
    name += VKAdvertisingAlphabet[version];
    name += "00";
    return name;
  };
  platform::testing::LogCapture logs;
  EXPECT_EQ(VKExtensiblePair::pairingStrategyFromAdvertisedName(named(0)), VKPairingStrategyUnknown);
  EXPECT_EQ(VKExtensiblePair::pairingStrategyFromAdvertisedName(named(1)), VKPairingStrategySimultaneous);
  EXPECT_EQ(VKExtensiblePair::pairingStrategyFromAdvertisedName(named(2)), VKPairingStrategySequential);
  // Index 61 is far beyond 2 and still means sequential, so a high version does not fall back to
  // unknown.
  EXPECT_EQ(VKExtensiblePair::pairingStrategyFromAdvertisedName(named(61)), VKPairingStrategySequential);
  EXPECT_EQ(VKExtensiblePair::pairingStrategyFromAdvertisedName("Watch1"), VKPairingStrategyUnknown);
  EXPECT_EQ(VKExtensiblePair::pairingStrategyFromAdvertisedName("Watch1?0"), VKPairingStrategyUnknown);
  EXPECT_TRUE(logs.contains("VKAdvertisingInfoFromPayload pulled"));
  EXPECT_TRUE(logs.contains("out of Watch100"));
}

}  // namespace
