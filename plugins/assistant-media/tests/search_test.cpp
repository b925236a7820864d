/*
 * Runs the search command against simulated media library, radio and store services and checks the
 * reply it completes with. Each test fills in a command's limit, types and constraints, passes it
 * to the fixture's helper, and compares the class names of the results in order, since that order
 * is part of the behaviour under test. Log lines and the simulators' recorded requests show which
 * route produced a result. Library content is seeded once per test by the fixture, while radio and
 * store state is set only by the tests that need it.
 */
#include "plugins/assistant-media/QDAssistantSearch.h"

#include "platform/medialibrary/sim/simulated_media_library.h"
#include "platform/radioservice/sim/simulated_radio_service.h"
#include "platform/store/sim/simulated_store.h"
#include "plugins/assistant-media/QDAssistantHostCodes.h"
#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"
#include "plugins/assistant-media/tests/fixture.h"

namespace rs = platform::radioservice;

namespace {

// The seed data is built around the word "blue": it occurs in a song title, two album titles, an
// audiobook's album title, an editable playlist and a mix. Changing any of these names, or the
// creation dates 1 and 9, changes the expected lists in the tests below.
class SearchTest : public AssistantTest {
 protected:
  SearchTest() {
    addSong(1, "Blue Train", "Coltrane", 10, "Blue Train LP");
    addSong(2, "Giant Steps", "Coltrane", 11, "Giant Steps LP");
    addSong(3, "So What", "Davis", 12, "Kind of Blue");
    library->addItem({{Value(ml::property::kPersistentID), Value(uint64_t{4})},
                      {Value(ml::property::kMediaType), Value(ml::MediaType::kAudiobook)},
                      {Value(ml::property::kAlbumPersistentID), Value(uint64_t{40})},
                      {Value(ml::property::kAlbumTitle), Value("Blue Book")}});
    library->addPlaylist(50, {{Value(ml::property::kName), Value("Blue mood")}, {Value(ml::property::kIsUserEditable), Value(true)},
                              {Value(ml::property::kDateCreated), Value(platform::Date(1))}}, {1});
    library->addPlaylist(51, {{Value(ml::property::kName), Value("Blues mix")}, {Value(ml::property::kIsMixoraMix), Value(true)}}, {2});
    library->addPlaylist(52, {{Value(ml::property::kName), Value("Later")}, {Value(ml::property::kIsUserEditable), Value(true)},
                              {Value(ml::property::kDateCreated), Value(platform::Date(9))}}, {3});
  }
  // The album identifier is the artist identifier times ten, so artist 10 gets album 100 and
  // artist 11 gets album 110. Two songs added with the same artist identifier would therefore
  // share an album, which is why the two Coltrane songs use different ones.
  void addSong(uint64_t pid, const char* title, const char* artist, uint64_t artistID, const char* album) {
    library->addItem({{Value(ml::property::kPersistentID), Value(pid)},
                      {Value(ml::property::kMediaType), Value(ml::MediaType::kMusic)},
                      {Value(ml::property::kTitle), Value(title)},
                      {Value(ml::property::kArtist), Value(artist)},
                      {Value(ml::property::kArtistPersistentID), Value(artistID)},
                      {Value(ml::property::kAlbumPersistentID), Value(artistID * 10)},
                      {Value(ml::property::kAlbumTitle), Value(album)}});
  }
  // Station searches need all three settings: the streaming capability, a wireless network and
  // loaded radio availability. One test later turns off just the last to see the search give up.
  void radioOnWatch() {
    attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, Value(true));
    network.setNetworkType(platform::networkmonitor::NetworkType::kWirelessLAN);
    radioAvailability.setLoadedRadioAvailability(true);
  }
  // The classes of the reply's results, in order.
  std::vector<std::string> search(QDAssistantSearch& command, Value* replyOut = nullptr) {
    // The completion writes to this local by reference, so the command has to complete before
    // performWithCompletion returns. A failed command and a search without matches both yield an
    // empty list; tests that must tell them apart pass replyOut and look at the reply's class.
    Value reply;
    command.performWithCompletion([&](const Value& r) { reply = r; });
    if (replyOut) *replyOut = reply;
    std::vector<std::string> classes;
    const Value* results = reply.get("properties") ? reply.get("properties")->get(QDAssistantHostClass::kResults) : nullptr;
    if (results && results->asArray()) {
      for (const auto& r : *results->asArray()) classes.push_back(*r.get("class")->asString());
    }
    return classes;
  }
  static QDAssistantSearchConstraint constraint(std::optional<std::string> query, std::set<std::string> properties = {},
                                                std::vector<QDAssistantSearchOrdering> orderings = {}) {
    return {std::move(query), std::move(properties), std::move(orderings)};
  }

  // Being members, the simulators exist before the constructor body runs, and that body already
  // adds items to the library.
  ml::sim::ScopedMediaLibrary library;
  rs::sim::ScopedRadioService radio;
  platform::store::sim::SimulatedStore storeServices;
};

TEST_F(SearchTest, LibraryQueriesByTypeAndPropertyUpToTheLimit) {
  QDAssistantSearch command(facilitiesInForce());
  command.resultLimit = 10;
  command.searchTypes = {"Song", "Playlist", "MixoraMix", "Audiobook"};
  // The album matches are "Blue Train LP" and "Kind of Blue", so a query matches anywhere in the
  // text and ignores case. With the song, playlist, mix and audiobook that makes six results,
  // below the limit of ten.
  command.constraints = {constraint("blue", {QDAssistantSearchProperty::kTitle, QDAssistantSearchProperty::kArtist,
                                             QDAssistantSearchProperty::kAlbum})};
  // artist (none match "blue"), album (two), title (one), playlist, mix, audiobook.
  EXPECT_EQ(search(command), (std::vector<std::string>{"AlbumCollection", "AlbumCollection", "Song", "Playlist",
                                                       "MixoraMix", "AudiobookCollection"}));
  // Checked before the next search, so the single entry belongs to one run of the command.
  EXPECT_EQ(library->cloudFilteringTypesSet(), std::vector<int64_t>{0});
  EXPECT_TRUE(ml::MediaQuery::filteringDisabled());

  // The limit covers the whole reply, not each type: six matches are cut to two.
  command.resultLimit = 2;
  EXPECT_EQ(search(command).size(), 2u);

  // Without songs the search properties are ignored.
  QDAssistantSearch playlists(facilitiesInForce());
  playlists.resultLimit = 10;
  playlists.searchTypes = {"Playlist"};
  playlists.constraints = {constraint("blue", {QDAssistantSearchProperty::kTitle})};
  // "Blues mix" also contains the query, but it is a mix and stays out when only "Playlist" is
  // asked for.
  EXPECT_EQ(search(playlists), std::vector<std::string>{"Playlist"});
}

TEST_F(SearchTest, DateOrderingReplacesTheNameSearch) {
  QDAssistantSearch command(facilitiesInForce());
  command.resultLimit = 10;
  command.searchTypes = {"Playlist", "MixoraMix"};
  // No playlist is called "zzz", so whatever comes back must be due to the ordering. Descending
  // puts "Later" (date 9) ahead of "Blue mood" (date 1).
  command.constraints = {constraint("zzz", {}, {{QDAssistantSearchOrderingDateCreated, "Descending"}})};
  Value reply;
  const auto classes = search(command, &reply);
  // Both editable playlists, newest first, then the (empty) mix search.
  ASSERT_EQ(classes, (std::vector<std::string>{"Playlist", "Playlist"}));
  const auto& results = *reply.get("properties")->get(QDAssistantHostClass::kResults)->asArray();
  EXPECT_EQ(*results[0].get("properties")->get("title"), Value("Later"));
  // The name search still runs for mixes, but is skipped for ordinary playlists, where the date
  // ordering takes its place.
  EXPECT_EQ(logs.count("Searching for playlist (mixora mix: YES) named: zzz"), 1u);
  EXPECT_EQ(logs.count("Searching for playlist (mixora mix: NO)"), 0u);
}

TEST_F(SearchTest, StationsByNameGenreAndHyphenatedGenre) {
  radioOnWatch();
  radio->setUserStations({{"My Jazz", 7, "hj", "ra.7"}});
  radio->setFeaturedStations({{"Classic Rock", 0, "hr", "ra.r"}});
  radio->setAddedStation(rs::RadioStation{"Added", 99, "hx", "ra.99"});
  // The top level holds only "Urban" with identifier 5 and a child without a station. The "Hip
  // Hop" entry sits in tree 5, so the command has to make a second genre request to reach it.
  radio->setGenreTree(0, {{Value("children"), Value(Value::Array{
      Value(Value::Dictionary{{Value("name"), Value("Urban")}, {Value("id"), Value(uint64_t{5})},
                              {Value("children"), Value(Value::Array{Value(Value::Dictionary{{Value("name"), Value("x")}})})}})})}});
  radio->setGenreTree(5, {{Value("children"), Value(Value::Array{Value(Value::Dictionary{
      {Value("name"), Value("Hip Hop")},
      {Value("station-dict"), Value(Value::Dictionary{{Value("station-hash"), Value("hh")}})}})})}});

  QDAssistantSearch command(facilitiesInForce());
  command.resultLimit = 0;  // no library results, stations still come
  command.searchTypes = {"RadioStation", "Song"};
  // Each constraint exercises one route: "jazz" finds the user's station, "rock" the featured one,
  // "hip-hop" the genre entry, and "polka" nothing. Four constraints therefore give three
  // stations.
  command.constraints = {constraint("jazz"), constraint("rock"), constraint("hip-hop"), constraint("polka")};
  EXPECT_EQ(search(command), (std::vector<std::string>{"RadioStation", "RadioStation", "RadioStation"}));
  // The user's station needs no request; the featured one and the genre's are added.
  const auto adds = radio->addRequests();
  ASSERT_EQ(adds.size(), 2u);
  // A featured station is added as a station object, while a genre match is added from its
  // dictionary, hence the different fields checked.
  EXPECT_EQ(adds[0].station->stationHash, "hr");
  EXPECT_EQ(adds[1].dictionary->at(Value("station-hash")), Value("hh"));
  EXPECT_TRUE(logs.contains("Found existing station: My Jazz id: 7 hash: hj"));
  EXPECT_TRUE(logs.contains("Normalized genre name: hip hop"));
  EXPECT_TRUE(logs.contains("Adding station hash: hh"));
}

TEST_F(SearchTest, SilentRadioRequestsTimeOutAndUnavailableRadioOnlyLogs) {
  radioOnWatch();
  radio->setFeaturedStations({{"Rock", 0, "hr", "ra.r"}});
  // The add request for the matching featured station never gets an answer, so only the command's
  // own time limit can end the search.
  radio->setSilent("addStation", true);
  QDAssistantSearch command(facilitiesInForce());
  command.resultLimit = 5;
  command.searchTypes = {"RadioStation"};
  command.constraints = {constraint("rock")};
  const int64_t before = env.elapsedMonotonicNanos();
  EXPECT_TRUE(search(command).empty());
  // The clock belongs to the test environment and counts nanoseconds: the command gives up after
  // at least 30 seconds and still completes, with no results.
  EXPECT_GE(env.elapsedMonotonicNanos() - before, int64_t{30'000'000'000});

  radioAvailability.setLoadedRadioAvailability(false);
  // The copy keeps the same limit, type and constraint, leaving radio availability as the only
  // difference from the search above.
  QDAssistantSearch unavailable = command;
  EXPECT_TRUE(search(unavailable).empty());
  EXPECT_TRUE(logs.contains("Search: radio not available"));
}

TEST_F(SearchTest, NothingFoundWhileTheCloudLibraryLoadsFails) {
  storeServices.setActiveAccountProperties(platform::store::AccountProperties{12});
  // An active account together with database revision 0 makes an empty result count as "still
  // loading", so the command fails instead of reporting that nothing was found.
  storeServices.setOnDiskDatabaseRevision(0);
  QDAssistantSearch command(facilitiesInForce());
  command.resultLimit = 5;
  command.searchTypes = {"Song"};
  command.constraints = {constraint("nothing", {QDAssistantSearchProperty::kTitle})};
  Value reply;
  search(command, &reply);
  EXPECT_EQ(replyClass(reply), platform::assistanthost::ClassName::kCommandFailed);
  EXPECT_EQ(*reply.get("properties")->get(platform::assistanthost::Property::kErrorCode),
            Value(QDAssistantHostErrorCode::kCloudLibraryStillLoading));

  // With a non-zero revision the same fruitless search is a normal, completed one.
  storeServices.setOnDiskDatabaseRevision(3);
  search(command, &reply);
  EXPECT_EQ(replyClass(reply), QDAssistantHostClass::kSearchCompleted);
}

}  // namespace
