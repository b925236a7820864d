/*
 * Checks how a store page, read according to its request type, turns into sections and items. Each
 * case builds a data source from a type and a JSON text, then asks for counts and for items by
 * section and index. Items are made on demand, so an answer can follow a preference changed after
 * the source was built. Other cases hold the source to giving empty sections or null items, not
 * failures, for pages that are incomplete or ill-typed.
 */
#include <gtest/gtest.h>

#include "apps/radio/VKStoreModelRadioDefaultSectionedCollectionDataSource.h"
#include "platform/prefs/preferences.h"
#include "radio_fixture.h"

using namespace radio_test;
using platform::Value;
using platform::mediaplayer::RadioStation;
using DataSource = VKStoreModelRadioDefaultSectionedCollectionDataSource;

class DataSourceTest : public RadioFixture {
 protected:
  DataSource source(uint32_t type, const char* text) { return DataSource(radioRequest(type), page(text)); }
  // Gives a marker text for null or for an item that is not a station, so a wrong item shows up as
  // a failed comparison and not as a crash.
  static std::string nameOf(const platform::mediaplayer::ModelObjectRef& o) {
    auto s = std::dynamic_pointer_cast<RadioStation>(o);
    return s ? s->name() : "<not a station>";
  }
};

TEST_F(DataSourceTest, TopLevelKeepsOrderWithoutUnavailableOrUnknownIDs) {
  auto ds = source(VKStoreModelRadioRequestTypeTopLevel, kTopLevelPage);
  ASSERT_EQ(ds.numberOfSections(), 1u);
  ASSERT_EQ(ds.numberOfItemsInSection(0), 2u);
  EXPECT_EQ(nameOf(ds.itemAtIndexPath({0, 0})), "Night Jazz");
  EXPECT_EQ(nameOf(ds.itemAtIndexPath({0, 1})), "Morning Mix");
  auto station = std::dynamic_pointer_cast<RadioStation>(ds.itemAtIndexPath({0, 1}));
  EXPECT_EQ(station->identifiers().radioStationStringID, "ra.11");
  ASSERT_TRUE(station->artworkCatalog());
  EXPECT_EQ(station->artworkCatalog()->token, "art/s1");
  // One past the last item gives null.
  EXPECT_FALSE(ds.itemAtIndexPath({0, 2}));
  // Each question builds a new object.
  EXPECT_NE(ds.itemAtIndexPath({0, 0}).get(), ds.itemAtIndexPath({0, 0}).get());
}

TEST_F(DataSourceTest, LiveStationWithShowsAndFlagship) {
  auto ds = source(VKStoreModelRadioRequestTypeThrumbo1, kLivePage);
  ASSERT_EQ(ds.numberOfItemsInSection(0), 1u);
  auto live = std::dynamic_pointer_cast<VKModelRadioLiveStation>(ds.itemAtIndexPath({0, 0}));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->name(), "Live One");
  EXPECT_TRUE(live->isFlagshipLiveStation());
  EXPECT_EQ(live->identifiers().radioStationStringID, "ra.1000000001");
  ASSERT_EQ(live->upcomingShows().size(), 2u);
  EXPECT_EQ(live->upcomingShows()[1]->title, "Forever");
  // 946684800 is 2000-01-01T00:00:00Z.
  EXPECT_EQ(live->upcomingShows()[0]->startTime, platform::Date::fromUnixTime(946684800));

  // Changed after the source was made. The next item asked for already follows it: the station is
  // ra.1000000001, no longer the preferred one.
  facilities.preferences->setValue(kVKRadioPreferencesDomain, kVKFlagshipLiveStationIDKey, Value("ra.2"));
  auto other = std::dynamic_pointer_cast<VKModelRadioLiveStation>(ds.itemAtIndexPath({0, 0}));
  EXPECT_FALSE(other->isFlagshipLiveStation());

  // Without live data the section remains, with no items in it.
  auto empty = source(VKStoreModelRadioRequestTypeThrumbo1, R"({"pageData": {}})");
  EXPECT_EQ(empty.numberOfSections(), 1u);
  EXPECT_EQ(empty.numberOfItemsInSection(0), 0u);
}

TEST_F(DataSourceTest, MainPageSectionsByKind) {
  auto ds = source(VKStoreModelRadioRequestTypeStationsMain, kMainPage);
  ASSERT_EQ(ds.numberOfSections(), 3u);  // 388, 391 and the unknown kind; "316" is dropped
  ASSERT_EQ(ds.numberOfItemsInSection(0), 2u);
  EXPECT_EQ(nameOf(ds.itemAtIndexPath({0, 0})), "Feature One");
  EXPECT_EQ(nameOf(ds.itemAtIndexPath({0, 1})), "Feature Three");
  ASSERT_EQ(ds.numberOfItemsInSection(1), 2u);
  auto g = std::dynamic_pointer_cast<VKModelRadioGenre>(ds.itemAtIndexPath({1, 1}));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name(), "Hip-Hop/R&B");
  // The identifier is the same as the last part of the genre's address.
  EXPECT_EQ(g->identifiers().contentItemID, "1234");
  EXPECT_EQ(g->URL(), "https://store.test/radio/genre/1234");
  EXPECT_EQ(ds.numberOfItemsInSection(2), 0u);
  EXPECT_FALSE(ds.itemAtIndexPath({2, 0}));
}

TEST_F(DataSourceTest, OnlyTheTextKind316HidesASection) {
  auto ds = source(VKStoreModelRadioRequestTypeStationsMain, R"({"pageData": {"fcStructure": {"model": {"children": [
      {"fcKind": "316"}, {"fcKind": 316}, {"fcKind": 316.0}, {"fcKind": "0316"}, {"fcKind": 391, "links": [{}]}]}}}})");
  // The number 316, in either width, and other texts are kinds of their own, shown empty.
  ASSERT_EQ(ds.numberOfSections(), 4u);
  // Five children go in and only the text "316" is dropped. Sections 0 to 2 are therefore 316,
  // 316.0 and "0316", and section 3 is kind 391, whose single link counts even though it is an
  // empty object.
  EXPECT_EQ(ds.numberOfItemsInSection(0), 0u);
  EXPECT_EQ(ds.numberOfItemsInSection(1), 0u);
  EXPECT_EQ(ds.numberOfItemsInSection(2), 0u);
  EXPECT_EQ(ds.numberOfItemsInSection(3), 1u);
}

// Unlike the top-level list, which leaves out unknown identifiers, a featured entry keeps its
// place and yields a station with an empty name.
TEST_F(DataSourceTest, FeaturedIDWithoutResultGivesAnEmptyStation) {
  auto ds = source(VKStoreModelRadioRequestTypeStationsMain, R"({"pageData": {"fcStructure": {"model": {"children": [
      {"fcKind": 388, "content": [{"contentId": "nowhere"}]}]}}}})");
  ASSERT_EQ(ds.numberOfItemsInSection(0), 1u);
  auto s = std::dynamic_pointer_cast<RadioStation>(ds.itemAtIndexPath({0, 0}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name(), "");
}

TEST_F(DataSourceTest, GenrePageAndOtherKinds) {
  auto ds = source(VKStoreModelRadioRequestTypeGenre, kGenrePage);
  ASSERT_EQ(ds.numberOfItemsInSection(0), 2u);
  EXPECT_EQ(nameOf(ds.itemAtIndexPath({0, 1})), "Genre Two");
  // The URL type reads the same list as the top-level type, so this page gives two items again.
  auto url = source(VKStoreModelRadioRequestTypeURL, kTopLevelPage);
  EXPECT_EQ(url.numberOfItemsInSection(0), 2u);
  // A type with no layout of its own has no sections, and asking it for an item gives null.
  auto other = source(7, kTopLevelPage);
  EXPECT_EQ(other.numberOfSections(), 0u);
  EXPECT_FALSE(other.itemAtIndexPath({0, 0}));
}

TEST_F(DataSourceTest, IllTypedPagesGiveNothingRatherThanFail) {
  for (const char* text : {R"({"contentIds": 5})", R"({"contentIds": [{"id": {}}], "storePlatformData": []})",
                           R"({"pageData": {"fcStructure": {"model": {"children": [{"fcKind": 391, "links": 3}]}}}})"}) {
    SCOPED_TRACE(text);
    // Each text is tried with every type from 0 to 4, so pages are also read under types they were
    // not written for. The number of sections may differ; the items in them must be none.
    for (uint32_t type = 0; type < 5; ++type) {
      auto ds = source(type, text);
      for (uint64_t s = 0; s < ds.numberOfSections(); ++s) {
        EXPECT_EQ(ds.numberOfItemsInSection(s), 0u);
      }
    }
  }
}

TEST_F(DataSourceTest, ShowTimesThatAreNotISO8601AreAbsent) {
  auto show = DataSource::_createRadioLiveShowWithDictionary(
      page(R"({"title": "T", "showHost": "H", "startTime": "2020-02-03T04:05:06+01:00", "endTime": "tomorrow"})"));
  EXPECT_EQ(show->host, "H");
  // The offset is applied: 04:05:06 at +01:00 is 03:05:06 UTC on 3 February 2020, which is
  // 1580699106. An unreadable time leaves only its own field empty.
  EXPECT_EQ(show->startTime, platform::Date::fromUnixTime(1580699106));
  EXPECT_FALSE(show->endTime);
}
