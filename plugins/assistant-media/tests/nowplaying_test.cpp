/*
 * Checks how now-playing information and radio stations are turned into assistant media objects,
 * and when a cloud library counts as enabled but absent. The conversions are plain calls whose
 * result is examined through class name, properties and identifier. The cloud library check
 * instead reads the account and database revision from a simulated store that the test alters
 * between calls.
 */
#include "plugins/assistant-media/nowplaying.h"

#include "platform/medialibrary/sim/simulated_media_library.h"
#include "platform/store/sim/simulated_store.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/QDAssistantProtocol.h"
#include "plugins/assistant-media/tests/fixture.h"

class AssistantNowPlayingTest : public AssistantTest {
 protected:
  static Value::Dictionary info(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value::Dictionary d;
    for (const auto& [k, v] : entries) d[Value(k)] = v;
    return d;
  }
};

TEST_F(AssistantNowPlayingTest, MediaItemsByType) {
  platform::medialibrary::sim::ScopedMediaLibrary library;
  // Genre is present in the input but must not reach a podcast, while the title does.
  auto podcast = QDAssistantCreateMediaItemFromNowPlayingInfo(
      facilitiesInForce(), info({{"MediaType", Value("Podcast")}, {"Genre", Value("Talk")}, {"Title", Value("Ep 1")}}));
  EXPECT_EQ(podcast.className(), "Podcast");
  EXPECT_EQ(podcast.property("genre"), nullptr);
  EXPECT_EQ(*podcast.property("title"), Value("Ep 1"));

  // With no MediaType the item falls back to a song, which does keep its genre. Keys missing from
  // the input leave the property unset instead of empty.
  auto song = QDAssistantCreateMediaItemFromNowPlayingInfo(facilitiesInForce(),
                                                           info({{"Genre", Value("Jazz")}, {"Artist", Value("X")}}));
  EXPECT_EQ(song.className(), "Song");
  EXPECT_EQ(*song.property("genre"), Value("Jazz"));
  EXPECT_EQ(song.property("album"), nullptr);

  auto radio =
      QDAssistantCreateMediaItemFromNowPlayingInfo(facilitiesInForce(), info({{"MediaType", Value("StoreRadio")}}));
  auto radioID = QDAssistantIdentifierOf(radio);
  ASSERT_TRUE(radioID);
  // The input gives no identifier, so the radio track is identified with 0 instead of having no
  // identifier.
  EXPECT_EQ(radioID->description(), QDAssistantProtocolCreateRadioTrackIdentifier(0).description());

  // The persistent ID is stored unsigned but arrives signed in the now-playing information; both
  // are 42 and must match, so that the result takes the identity of the library item.
  auto item = library->addItem({{Value(platform::medialibrary::property::kPersistentID), Value(uint64_t(42))}});
  auto fromLibrary = QDAssistantCreateMediaItemFromNowPlayingInfo(
      facilitiesInForce(), info({{"MediaType", Value("Audiobook")}, {"UniqueIdentifier", Value(int64_t(42))}}));
  EXPECT_EQ(fromLibrary.className(), "Audiobook");
  auto expected = QDAssistantProtocolCreateUniversalEntityIdentifier(item);
  auto identifier = QDAssistantIdentifierOf(fromLibrary);
  // Presence is compared before content, so the two optionals are dereferenced only when both hold
  // a value.
  EXPECT_EQ(identifier.has_value(), expected.has_value());
  if (identifier && expected) {
    EXPECT_EQ(identifier->description(), expected->description());
  }
}

TEST_F(AssistantNowPlayingTest, RadioStationEntities) {
  platform::radioservice::RadioStation station;
  station.name = "Jazz Radio";
  station.stationID = 77;
  auto entity = QDAssistantCreateMediaEntityForRadioStation(station);
  EXPECT_EQ(entity.className(), "RadioStation");
  EXPECT_EQ(*entity.property("title"), Value("Jazz Radio"));
  // A station has just one name, which serves as both title and sort title.
  EXPECT_EQ(*entity.property("sortTitle"), Value("Jazz Radio"));
  EXPECT_EQ(QDAssistantIdentifierOf(entity)->description(),
            QDAssistantProtocolCreateRadioStationIdentifier(77).description());
  auto calendar = QDAssistantCalendarFromDate(platform::Date(100.0));
  EXPECT_EQ(calendar.className(), "Calendar");
  EXPECT_NE(calendar.property("timeZoneId"), nullptr);
}

TEST_F(AssistantNowPlayingTest, CloudLibraryEnabledButMissing) {
  // Has to run before the simulated store below is constructed, since it covers the case where
  // there are no store services.
  EXPECT_FALSE(QDAssistantSagaEnabledButNotPresent(facilitiesInForce()));  // no store services at all
  platform::store::sim::SimulatedStore services;
  struct Case {
    std::optional<uint64_t> dsid;
    int64_t revision;
    bool expected;
  } cases[] = {{std::nullopt, 0, false}, {0, 0, false}, {12, 0, true}, {12, 3, false}};
  for (const auto& c : cases) {
    if (c.dsid) {
      services.setActiveAccountProperties(platform::store::AccountProperties{*c.dsid});
    } else {
      services.setActiveAccountProperties(std::nullopt);
    }
    services.setOnDiskDatabaseRevision(c.revision);
    EXPECT_EQ(QDAssistantSagaEnabledButNotPresent(facilitiesInForce()), c.expected);
  }
}
