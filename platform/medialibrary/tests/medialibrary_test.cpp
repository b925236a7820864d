/*
 * Runs the media library API against an in-memory library that each test fills itself, then checks
 * what queries, playlist edits, identifiers and change enumeration return. Songs enter through one
 * fixture helper, and queries made with MediaQuery::create see them without being handed the
 * library, because the fixture installs it as the default. Playlist edits finish only when the
 * task environment is run, so those tests edit first, drain second and check last. The playback
 * defaults test at the end needs neither fixture member and works on a temporary directory
 * instead.
 */
#include "platform/medialibrary/medialibrary.h"

#include <gtest/gtest.h>

#include "platform/medialibrary/playback_defaults.h"
#include "platform/medialibrary/sim/simulated_media_library.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace ml = platform::medialibrary;
using platform::Value;

namespace {

class MediaLibraryTest : public ::testing::Test {
 protected:
  // The second argument is the album's persistent ID: songs sharing it fall into one album
  // collection, whatever their album titles say.
  ml::MediaItemRef song(uint64_t pid, uint64_t album, const char* title, const char* albumTitle) {
    return library->addItem({{Value(ml::property::kPersistentID), Value(pid)},
                             {Value(ml::property::kMediaType), Value(ml::MediaType::kMusic)},
                             {Value(ml::property::kAlbumPersistentID), Value(album)},
                             {Value(ml::property::kTitle), Value(title)},
                             {Value(ml::property::kAlbumTitle), Value(albumTitle)}});
  }
  // Declared before library, so it is constructed first and destroyed last.
  platform::testing::TaskEnvironment env;
  ml::sim::ScopedMediaLibrary library;
};

TEST_F(MediaLibraryTest, GroupsItemsIntoCollectionsWithTheGroupingPredicateFirst) {
  song(1, 10, "One", "Blue");
  song(2, 20, "Two", "Red");
  song(3, 10, "Three", "Blue");
  // The literal 1 has to equal the kMusic type that song() stores, or the query would match
  // nothing.
  auto query = ml::MediaQuery::create({ml::MediaPredicate::equalTo(ml::property::kMediaType, 1)},
                                      ml::Grouping::kAlbum);
  const auto collections = query->collections();
  ASSERT_EQ(collections.size(), 2u);
  // Albums 10, 20 and 10 give two groups; album 10 comes first and holds songs 1 and 3.
  EXPECT_EQ(collections[0]->persistentID(), 10u);
  EXPECT_EQ(collections[0]->count(), 2u);
  EXPECT_EQ(collections[0]->stringValue(ml::property::kAlbumTitle), "Blue");
  ASSERT_TRUE(collections[0]->itemsQuery());
  EXPECT_EQ(collections[0]->itemsQuery()->filterPredicates().front().property, ml::property::kAlbumPersistentID);
  EXPECT_EQ(collections[0]->itemsQuery()->items().size(), 2u);

  // Search text ignores case and diacritics; a compound matches any of its parts.
  EXPECT_EQ(ml::MediaQuery::create({ml::MediaPredicate::containsText(ml::property::kTitle, "THR")})->items().size(), 1u);
  // C3 A9 is the UTF-8 encoding of an accented e, so this covers a multi-byte letter and the
  // capital B in one match.
  EXPECT_TRUE(ml::containsIgnoringCaseAndDiacritics("Beyonc\xC3\xA9 live", "beyonce"));
  auto either = ml::MediaQuery::create({ml::MediaPredicate::either(
      {ml::MediaPredicate::equalTo(ml::property::kPersistentID, 2),
       ml::MediaPredicate::equalTo(ml::property::kPersistentID, 3)})});
  EXPECT_EQ(either->items().size(), 2u);
  // No predicate lets all three songs through, and their distinct titles make three groups.
  EXPECT_EQ(ml::MediaQuery::create({}, ml::Grouping::kTitle)->collections().size(), 3u);
}

TEST_F(MediaLibraryTest, PlaylistsMembershipAndEditsReportLater) {
  song(1, 10, "One", "Blue");
  song(2, 10, "Two", "Blue");
  // Only song 2 is a member at first, so song 1 is free to be appended later.
  library->addPlaylist(50, {{Value(ml::property::kName), Value("Mine")},
                            {Value(ml::property::kIsUserEditable), Value(true)}}, {2});
  auto byID = ml::MediaQuery::create({ml::MediaPredicate::equalTo(ml::property::kPlaylistPersistentID, 50)},
                                     ml::Grouping::kPlaylist);
  auto playlists = byID->collections();
  ASSERT_EQ(playlists.size(), 1u);
  ASSERT_TRUE(playlists[0]->isPlaylist());
  // The static cast checks nothing at run time; the isPlaylist() assertion above is what makes it
  // valid.
  auto playlist = std::static_pointer_cast<const ml::MediaPlaylist>(playlists[0]);
  EXPECT_EQ(playlist->name(), "Mine");
  ASSERT_EQ(playlist->items().size(), 1u);

  // Items queries over a playlist see its members.
  EXPECT_EQ(ml::MediaQuery::create({ml::MediaPredicate::equalTo(ml::property::kPlaylistPersistentID, 50)})
                ->items().size(), 1u);

  bool done = false, result = false;
  // The completion writes to locals by reference, so the queue must be drained before this test
  // returns.
  library->appendItems(playlist, {library->item(1)}, [&](bool ok) { done = true; result = ok; });
  // Still false here, which shows that the completion is not called from inside appendItems.
  EXPECT_FALSE(done);
  env.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(result);
  EXPECT_EQ(library->playlistItemIDs(50), (std::vector<ml::PersistentID>{2, 1}));

  library->setEditsSucceed(false);
  // result is still true from the append, so reading false afterwards proves that this completion
  // ran and reported failure. Success would have emptied the playlist; the size staying 2 shows
  // that a failed edit changes nothing.
  library->setItems(playlist, {}, [&](bool ok) { result = ok; });
  env.runUntilIdle();
  EXPECT_FALSE(result);
  EXPECT_EQ(library->playlistItemIDs(50).size(), 2u);
}

TEST_F(MediaLibraryTest, UniversalIdentifiersRoundTripAndRejectDamage) {
  auto item = song(7, 10, "Seven", "Blue");
  const auto id = item->universalIdentifier();
  ASSERT_TRUE(id);
  const auto back = ml::UniversalIdentifier::fromData(id->data());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *id);
  EXPECT_EQ(library->itemWithUniversalIdentifier(*back), item);
  // Album 10 was never added as an entity of its own; only song 7's album ID mentions it.
  auto album = library->entityWithUniversalIdentifier(ml::UniversalIdentifier(
      ml::UniversalIdentifier::Kind::Collection, 10, ml::Grouping::kAlbum));
  ASSERT_TRUE(album);
  EXPECT_TRUE(album->isCollection());

  // Each damaged input, from no bytes at all to a short run, must give an empty result rather than
  // a partly filled identifier.
  for (const platform::Data& bad : {platform::Data{}, platform::Data{0x08}, platform::Data{0x08, 0x09, 0x10, 0x01},
                                    platform::Data{0xFF, 0xFF}}) {
    EXPECT_FALSE(ml::UniversalIdentifier::fromData(bad));
  }
  // An unknown item is still an object, carrying only its ID.
  EXPECT_EQ(library->itemWithPersistentID(999)->persistentID(), 999u);
  EXPECT_TRUE(library->itemWithPersistentID(999)->stringValue(ml::property::kTitle).empty());
}

TEST_F(MediaLibraryTest, ChangesAfterAnAnchorInRevisionOrder) {
  auto a = song(1, 10, "One", "Blue");
  auto b = song(2, 10, "Two", "Blue");
  library->addChange(a, 5);
  // The third argument is the deletion type, which comes back as the part after the slash in
  // "9/1".
  library->addChange(b, 9, 1);
  std::vector<std::string> seen;
  library->enumerateEntityChangesAfterAnchor("5", true, 0, [&](const ml::EntityChange& c, bool&) {
    seen.push_back(c.anchor + "/" + std::to_string(c.deletionType));
  });
  // The anchor is exclusive: starting after "5" skips the change at revision 5 and reports only
  // the one at 9.
  EXPECT_EQ(seen, std::vector<std::string>{"9/1"});
  ASSERT_EQ(library->enumerations().size(), 1u);
  EXPECT_TRUE(library->enumerations()[0].inUsersLibrary);

  library->setValueForDatabaseProperty("Force", Value(true));
  EXPECT_EQ(library->valueForDatabaseProperty("Force"), Value(true));
  // Writing a null Value removes the property, so the next read yields an empty optional.
  library->setValueForDatabaseProperty("Force", Value());
  EXPECT_FALSE(library->valueForDatabaseProperty("Force"));
}

TEST(PlaybackDefaultsTest, PrivateListeningIsAbsentUntilWritten) {
  platform::testing::TempDir dir;
  // Comes before shared(), so that the first read below finds nothing written.
  dir.usePlatformDirectories();
  auto defaults = ml::PlaybackDefaults::shared();
  EXPECT_FALSE(defaults->privateListeningEnabled());
  defaults->setPrivateListeningEnabled(true);
  EXPECT_EQ(defaults->privateListeningEnabled(), true);
}

}  // namespace
