/*
 * Exercises both backends of the erase services through DeviceEraseServices::shared(): first the
 * default one, then the recording simulation, whose request log is compared in full.
 */
#include "platform/deviceerase/deviceerase.h"

#include <gtest/gtest.h>

namespace platform::deviceerase {
namespace {

TEST(DeviceEraseTest, DefaultBackendNeverErasesTheHost) {
  auto services = DeviceEraseServices::shared();
  EXPECT_EQ(services->openTelephonyConnection(), nullptr);
  EXPECT_TRUE(services->pathsToKeepAcrossWipe().empty());
  EXPECT_EQ(services->obliterate({{Value("ObliterationType"), Value("ObliterateDataPartition")}}), kEraseNotSupported);
}

TEST(DeviceEraseTest, SimulationRecordsEveryRequest) {
  sim::SimulatedDeviceErase sim;
  sim.setPathsToKeep({"/keep"});
  sim.setObliterateStatus(3);
  auto services = DeviceEraseServices::shared();
  {
    // The inner block destroys the connection before the next open, which puts "closeTelephony"
    // ahead of the second "openTelephony".
    auto connection = services->openTelephonyConnection();
    ASSERT_NE(connection, nullptr);
    connection->eraseBasebandSettings(kBasebandEraseEFS);
    connection->resetModem(kBasebandEraseEFS);
  }
  sim.setTelephonyAvailable(false);
  EXPECT_EQ(services->openTelephonyConnection(), nullptr);
  EXPECT_EQ(services->pathsToKeepAcrossWipe(), std::vector<std::string>{"/keep"});
  EXPECT_EQ(services->obliterate({{Value("k"), Value(true)}}), 3);
  // The refused second open is logged but has no close to match, and asking for the paths to keep
  // leaves no entry.
  EXPECT_EQ(sim.requests(), (std::vector<std::string>{"openTelephony", "eraseBaseband 1", "resetModem 1",
                                                      "closeTelephony", "openTelephony", "obliterate"}));
  ASSERT_EQ(sim.obliterations().size(), 1u);
}

}  // namespace
}  // namespace platform::deviceerase
