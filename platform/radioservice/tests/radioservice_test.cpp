/*
 * Takes the service through its binding in one test: nothing is bound at first, then a scripted
 * simulator holds the slot, answers an add-station request once the environment runs, and leaves a
 * silenced genre-tree request unanswered.
 */
#include "platform/radioservice/radioservice.h"

#include <gtest/gtest.h>

#include "platform/radioservice/sim/simulated_radio_service.h"
#include "platform/testing/task_environment.h"

namespace rs = platform::radioservice;

TEST(RadioServiceTest, UnboundWithoutAHostAndAnswersLaterOrNeverWhenSimulated) {
  EXPECT_FALSE(rs::RadioService::shared());
  platform::testing::TaskEnvironment env;
  rs::sim::ScopedRadioService radio;
  radio->setFeaturedStations({{"Jazz", 0, "h1", "ra.1"}});
  radio->setAddedStation(rs::RadioStation{"Jazz", 9, "h1", "ra.1"});
  auto service = rs::RadioService::shared();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->stationWithHash("h1")->name, "Jazz");
  std::optional<rs::RadioStation> added;
  service->addStation(service->featuredStations()[0], true, [&](auto s, auto) { added = s; });
  // The environment has not run yet, so an answer here would mean the completion was called in
  // place.
  EXPECT_FALSE(added);
  env.runUntilIdle();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->stationID, 9);
  EXPECT_TRUE(radio->addRequests().at(0).cleanTracksOnly);

  radio->setSilent("genreTree", true);
  bool answered = false;
  service->getGenreTreeChildren(0, [&](auto, auto) { answered = true; });
  env.runUntilIdle();
  EXPECT_FALSE(answered);
  // Silencing suppresses the answer but not the record.
  EXPECT_EQ(radio->genreTreeRequests(), std::vector<uint64_t>{0});
}
