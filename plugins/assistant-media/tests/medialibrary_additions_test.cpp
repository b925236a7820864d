/*
 * Checks the conversion between library entries and assistant objects in both directions. Items
 * and playlists are put in a simulated library, then turned into assistant objects whose class,
 * properties and identifier are compared. The other way round, an assistant object's URL is used
 * to find an item, a collection or a query, with the object's own item list as a fallback.
 * Conversions and lookups that fail give an empty result, and for some of them the log is checked
 * as well.
 */
#include <gtest/gtest.h>

#include "platform/medialibrary/sim/simulated_media_library.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/tests/facilities.h"

namespace ml = platform::medialibrary;
using platform::Value;
namespace prop = QDAssistantMediaProperty;

namespace {

class MediaLibraryAdditionsTest : public ::testing::Test {
 protected:
  // Returns the library's own reference, so a test can compare a later lookup with the very item
  // it added.
  ml::MediaItemRef add(Value::Dictionary properties) { return library->addItem(std::move(properties)); }
  // Holds just an ID, a media type and a title made from the ID; tests add the properties they are
  // about before calling `add`.
  static Value::Dictionary props(uint64_t pid, uint64_t mediaType) {
    return {{Value(ml::property::kPersistentID), Value(pid)}, {Value(ml::property::kMediaType), Value(mediaType)},
            {Value(ml::property::kTitle), Value("T" + std::to_string(pid))}};
  }
  // Class and URL are set independently, so a test can pair a class with a scheme or host that
  // does not suit it.
  static QDHostObject assistantObject(const char* className, const std::string& url) {
    QDHostObject object = QDAssistantMakeMediaObject(className);
    object.setProperty(prop::kIdentifier, Value(url));
    return object;
  }
  // Playback values sit two levels down, in the properties of the nested playback object. The
  // result is null when either level or the value is absent, so callers that dereference it rely
  // on the value being there.
  static const Value* playback(const QDHostObject& object, const char* name) {
    const Value* info = object.property(prop::kPlaybackInfo);
    if (!info) return nullptr;
    const Value* properties = info->get(platform::assistanthost::DictionaryKey::kProperties);
    return properties ? properties->get(name) : nullptr;
  }

  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  ml::sim::ScopedMediaLibrary library;
};

TEST_F(MediaLibraryAdditionsTest, ItemKindsFollowTheMediaTypeBits) {
  // Audiobook wins when the music bit is set too. No bits at all and radio both give a song
  // without playback information, and only songs carry a genre.
  const struct {
    uint64_t bits;
    const char* className;
    bool hasGenre;
    bool hasPlayback;
  } cases[] = {
      {ml::MediaType::kMusicVideo, QDAssistantMediaClass::kSong, true, true},
      {0, QDAssistantMediaClass::kSong, true, false},
      {ml::MediaType::kVideoPodcast, QDAssistantMediaClass::kPodcast, false, true},
      {ml::MediaType::kAudiobook | ml::MediaType::kMusic, QDAssistantMediaClass::kAudiobook, false, true},
      {ml::MediaType::kTVShow, QDAssistantMediaClass::kEpisode, false, true},
      {ml::MediaType::kMovie, QDAssistantMediaClass::kMusicMovie, false, true},
      {ml::MediaType::kRadio, QDAssistantMediaClass::kSong, true, false},
  };
  uint64_t pid = 1;
  for (const auto& c : cases) {
    // Every item gets a genre and a date whatever its kind, so a property missing from the object
    // was left out by the conversion. The rising ID keeps the items apart.
    auto p = props(pid++, c.bits);
    p[Value(ml::property::kGenre)] = Value("Jazz");
    p[Value(ml::property::kDateAdded)] = Value(platform::Date(100));
    const auto object = TOLPMediaItemRepresentationUsingIdentifierType(add(p), QDAssistantIdentifierTypeLocal);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->className(), c.className) << c.bits;
    EXPECT_EQ(object->property(prop::kGenre) != nullptr, c.hasGenre) << c.bits;
    EXPECT_EQ(object->property(prop::kPlaybackInfo) != nullptr, c.hasPlayback) << c.bits;
    // The date added is expected exactly where playback information is, hence the shared flag.
    EXPECT_EQ(object->property(prop::kDateAdded) != nullptr, c.hasPlayback) << c.bits;
  }
}

TEST_F(MediaLibraryAdditionsTest, PlaybackInformationStoreIDAndShowFields) {
  // Counts keep their first two digits and the rest become zeros: 999 gives 990 and 123456 gives
  // 120000. Counts below 100 stay exact.
  const int64_t counts[][2] = {{0, 0}, {99, 99}, {100, 100}, {999, 990}, {1000, 1000}, {123456, 120000}};
  for (const auto& c : counts) EXPECT_EQ(QDAssistantCoarsenedPlayCount(c[0]), c[1]);

  auto p = props(5, ml::MediaType::kTVShow);
  p[Value(ml::property::kBookmarkTime)] = Value(1.2345);
  p[Value(ml::property::kPlayCount)] = Value(int64_t{1234});
  p[Value(ml::property::kSubscriptionStoreItemID)] = Value(int64_t{777});
  // An episode has no show fields of its own here: the album title becomes the show's name and the
  // album's track count the number of episodes.
  p[Value(ml::property::kAlbumTitle)] = Value("Show");
  p[Value(ml::property::kAlbumTrackCount)] = Value(int64_t{10});
  p[Value(ml::property::kReleaseDate)] = Value(platform::Date(5));
  p[Value(ml::property::kReleaseYear)] = Value(int64_t{2001});
  const auto object = TOLPMediaItemRepresentationUsingIdentifierType(add(p), QDAssistantIdentifierTypeLocal);
  ASSERT_TRUE(object);
  // The bookmark is in seconds and the position in whole milliseconds, so 1.2345 gives 1234. The
  // play count of 1234 is coarsened to 1200.
  EXPECT_EQ(*playback(*object, prop::kPlaybackPosition), Value(int32_t{1234}));
  EXPECT_EQ(*playback(*object, prop::kPlayCount), Value(int64_t{1200}));
  // The store ID is a string in the object although the library holds it as a number.
  EXPECT_EQ(*object->property(prop::kStoreId), Value("777"));
  EXPECT_EQ(*object->property(prop::kShowName), Value("Show"));
  EXPECT_EQ(*object->property(prop::kEpisodeCount), Value(int64_t{10}));
  EXPECT_TRUE(object->property(prop::kReleaseInfo));
  EXPECT_EQ(*object->property(prop::kIdentifier), Value("x-tolpmeditem://device/5"));

  // Identifier type 0 or 2 of an item is universal; of a collection, 0 gives none.
  for (int64_t type : {0, 2}) {
    const auto o = TOLPMediaItemRepresentationUsingIdentifierType(library->item(5), type);
    EXPECT_EQ(QDAssistantIdentifierOf(*o)->host(), "pluvera");
  }
  library->addPlaylist(60, {{Value(ml::property::kName), Value("P")}}, {5});
  const auto playlist = TOLPCollectionRepresentationUsingIdentifierType(library->playlist(60), 0);
  ASSERT_TRUE(playlist);
  EXPECT_EQ(playlist->className(), QDAssistantMediaClass::kPlaylist);
  EXPECT_FALSE(playlist->property(prop::kIdentifier));
}

TEST_F(MediaLibraryAdditionsTest, CollectionTypesSchemesAndObjects) {
  // The item is an audiobook inside an album, so the collection is grouped as an album and yet
  // typed as an audiobook. The class and URL scheme follow the type.
  auto p = props(1, ml::MediaType::kAudiobook);
  p[Value(ml::property::kAlbumPersistentID)] = Value(uint64_t{10});
  p[Value(ml::property::kAlbumTitle)] = Value("Book");
  p[Value(ml::property::kPodcastPersistentID)] = Value(uint64_t{20});
  add(p);
  // A collection taken from a query's results can be recognised as an album, unlike the one built
  // by hand further down.
  auto album = ml::MediaQuery::create({}, ml::Grouping::kAlbum)->collections().at(0);
  EXPECT_EQ(groupingType(album), ml::Grouping::kAlbum);
  EXPECT_EQ(_assistantCollectionType(album), QDAssistantCollectionType::kAudiobook);
  const auto book = TOLPCollectionRepresentationWithItemsUsingIdentifierType(album, QDAssistantIdentifierTypeLocal);
  ASSERT_TRUE(book);
  EXPECT_EQ(book->className(), QDAssistantMediaClass::kAudiobookCollection);
  EXPECT_EQ(*book->property(prop::kTitle), Value("Book"));
  EXPECT_EQ(QDAssistantIdentifierOf(*book)->scheme(), QDAssistantProtocolAudiobookURLScheme);
  ASSERT_TRUE(book->property(prop::kItems));
  EXPECT_EQ(book->property(prop::kItems)->asArray()->size(), 1u);

  // A podcast grouping has its type and scheme but no assistant object.
  auto podcast = std::make_shared<const ml::MediaItemCollection>(
      album->items(), ml::MediaQuery::create({}, ml::Grouping::kPodcast));
  // The podcast grouping given to the query itself does not count, and without a predicate to go
  // by the answer is title.
  EXPECT_EQ(groupingType(podcast), ml::Grouping::kTitle);  // no grouping predicate in its query
  auto episode = props(2, ml::MediaType::kPodcast);
  // Item 1 has the same podcast ID, so both items fall into one group, which is the one taken by
  // index 0.
  episode[Value(ml::property::kPodcastPersistentID)] = Value(uint64_t{20});
  add(episode);
  auto grouped = ml::MediaQuery::create({}, ml::Grouping::kPodcast)->collections().at(0);
  // Podcast groups have no scheme of their own and use the title scheme.
  EXPECT_EQ(identifierURLScheme(grouped), QDAssistantProtocolTitleURLScheme);

  // Grouping comes from the first grouping predicate of the items query.
  const struct {
    // In the last case the media type is passed over because it is no grouping property, and genre
    // wins over artist by coming first.
    std::vector<ml::MediaPredicate> predicates;
    int64_t grouping;
  } cases[] = {
      {{ml::MediaPredicate::equalTo(ml::property::kAlbumPersistentID, 1)}, ml::Grouping::kAlbum},
      {{ml::MediaPredicate::equalTo(ml::property::kTitle, "x")}, ml::Grouping::kTitle},
      {{ml::MediaPredicate::equalTo(ml::property::kMediaType, 1),
        ml::MediaPredicate::equalTo(ml::property::kGenrePersistentID, 1),
        ml::MediaPredicate::equalTo(ml::property::kArtistPersistentID, 1)},
       ml::Grouping::kGenre},
  };
  for (const auto& c : cases) {
    auto collection = std::make_shared<const ml::MediaItemCollection>(album->items(), ml::MediaQuery::create(c.predicates));
    EXPECT_EQ(groupingType(collection), c.grouping);
  }
  // A collection built without a query gets no assistant object.
  EXPECT_FALSE(TOLPCollectionRepresentationUsingIdentifierType(
      std::make_shared<const ml::MediaItemCollection>(album->items()), 1));

  EXPECT_EQ(TOLPSearchPropertyForProperty(ml::property::kAlbumTitle), QDAssistantSearchProperty::kAlbum);
  EXPECT_EQ(propertyForTOLPSearchProperty(QDAssistantSearchProperty::kComposer), ml::property::kComposer);
  // The mapping covers only searchable properties, so others, such as the play count, give an
  // empty result.
  EXPECT_FALSE(TOLPSearchPropertyForProperty(ml::property::kPlayCount));
}

TEST_F(MediaLibraryAdditionsTest, AssistantItemsFindLibraryItems) {
  auto p = props(8, ml::MediaType::kMusic);
  // The sync ID differs from the persistent ID, so the `device/88` lookup below can succeed only
  // through the sync ID.
  p[Value(ml::property::kSyncID)] = Value(int64_t{88});
  // The item is marked as outside the user's library, so the lookups below also show that such
  // items are found.
  p[Value(ml::property::kIsInUsersLibrary)] = Value(false);
  const auto item = add(p);

  EXPECT_EQ(QDMediaItemRepresentation(facilitiesInForce(), assistantObject("Song", "x-tolpmeditem://device/8")), item);
  EXPECT_EQ(QDMediaItemRepresentation(facilitiesInForce(), assistantObject("Song", "x-tolpmeditem://device/88")), item);
  const auto universal = QDAssistantProtocolCreateUniversalEntityIdentifier(item);
  EXPECT_EQ(QDMediaItemRepresentation(facilitiesInForce(), assistantObject("Song", universal->absoluteString())), item);

  // The log is compared as a whole below, so lines from the earlier lookups have to go first.
  logs.clear();
  // An unknown scheme ends the lookup with that one line. An unsupported host, checked next, also
  // logs that the item was not found.
  EXPECT_FALSE(QDMediaItemRepresentation(facilitiesInForce(), assistantObject("Song", "x-tolpplaylist://device/8")));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"Unknown identifier URL scheme: x-tolpplaylist"});

  logs.clear();
  EXPECT_FALSE(QDMediaItemRepresentation(facilitiesInForce(), assistantObject("Song", "x-tolpmeditem://store/8")));
  EXPECT_TRUE(logs.contains("Unsupported identifier URL host: store"));
  EXPECT_TRUE(logs.contains("Could not find item with identifier x-tolpmeditem://store/8"));
}

TEST_F(MediaLibraryAdditionsTest, CollectionQueriesAndTheirFallbacks) {
  for (uint64_t pid : {1, 2, 3}) {
    auto p = props(pid, ml::MediaType::kMusic);
    // Song 1 is playable and unrestricted, song 2 is unplayable, and song 3 is playable but
    // restricted. The counts below follow from this.
    p[Value(ml::property::kIsPlayable)] = Value(pid != 2);
    p[Value(ml::property::kIsRestricted)] = Value(pid == 3);
    p[Value(ml::property::kArtistPersistentID)] = Value(uint64_t{30});
    add(p);
  }
  library->addPlaylist(50, {{Value(ml::property::kName), Value("Mine")}}, {1, 2});

  // A playlist by its persistent ID; with only playable items through the scheme table.
  auto all = QDMediaItemQueryOnlyPlayableItems(facilitiesInForce(),
                                               assistantObject("Playlist", "x-tolpplaylist://device/50"), false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->filterPredicates().size(), 1u);
  EXPECT_EQ(all->items().size(), 2u);
  auto playable = QDMediaItemQueryOnlyPlayableItems(facilitiesInForce(),
                                                    assistantObject("Playlist", "x-tolpplaylist://device/50"), true);
  ASSERT_TRUE(playable);
  EXPECT_EQ(playable->groupingType(), ml::Grouping::kPlaylist);
  // Playlist 50 holds songs 1 and 2, and asking for playable items leaves only song 1.
  EXPECT_EQ(playable->items().size(), 1u);
  EXPECT_TRUE(playable->includesNonLibraryEntities());
  ASSERT_TRUE(QDMediaItemCollectionRepresentation(facilitiesInForce(),
                                                  assistantObject("Playlist", "x-tolpplaylist://device/50")));

  // No library collection: the assistant's own items, without the missing, restricted
  // and (when asked) unplayable ones.
  auto missing = assistantObject("Playlist", "x-tolpplaylist://device/404");
  Value::Array items;
  // Song 1 is usable, song 2 unplayable, song 3 restricted, and item 9 is not in the library. That
  // leaves one item when only playable ones are wanted and two otherwise.
  for (const char* url : {"x-tolpmeditem://device/1", "x-tolpmeditem://device/2", "x-tolpmeditem://device/3",
                          "x-tolpmeditem://device/9"}) {
    items.push_back(Value(assistantObject("Song", url).dictionary()));
  }
  missing.setProperty(prop::kItems, Value(items));
  logs.clear();
  auto fallback = QDMediaItemQueryOnlyPlayableItems(facilitiesInForce(), missing, true);
  ASSERT_TRUE(fallback);
  ASSERT_TRUE(fallback->explicitItems());
  EXPECT_EQ(fallback->items().size(), 1u);
  // Only item 9 is logged, as songs 2 and 3 are found and then filtered out silently.
  EXPECT_EQ(logs.count("Warning, could not find local item for"), 1u);
  EXPECT_EQ(QDMediaItemQueryOnlyPlayableItems(facilitiesInForce(), missing, false)->items().size(), 2u);
  // With no playlist in the library and no items in the object there is nothing to fall back on,
  // so the result is null instead of an empty query.
  EXPECT_FALSE(QDMediaItemQueryOnlyPlayableItems(facilitiesInForce(),
                                                 assistantObject("Playlist", "x-tolpplaylist://device/404"), true));
  EXPECT_FALSE(QDMediaItemQueryOnlyPlayableItems(facilitiesInForce(),
                                                 assistantObject("Playlist", "x-tolpplaylist://store/1"), true));

  // Album queries by grouping.
  auto artist = assistantObject("ArtistCollection", "x-tolpcollection-artist://device/30");
  // The result is grouped by album although the object names an artist; the artist only narrows
  // the filter.
  auto byArtist = albumQueryByGroupingForScheme(facilitiesInForce(), artist);
  ASSERT_TRUE(byArtist);
  EXPECT_EQ(byArtist->groupingType(), ml::Grouping::kAlbum);
  EXPECT_EQ(byArtist->filterPredicates().size(), 2u);
  // A title collection has no matching album query, so the result is null.
  EXPECT_FALSE(albumQueryByGroupingForScheme(facilitiesInForce(),
                                             assistantObject("TitleCollection", "x-tolpcollection-title://device/1")));
  EXPECT_EQ(albumQueryForArtist(artist)->filterPredicates()[0].property, ml::property::kArtistPersistentID);
  // The grouping comes from the URL's scheme, so a mix counts as a playlist. The object on the
  // next line has no identifier and falls back to title despite its album class.
  EXPECT_EQ(QDMediaGroupingForScheme(assistantObject("MixoraMix", "x-tolpmixoramix://device/1")), ml::Grouping::kPlaylist);
  EXPECT_EQ(QDMediaGroupingForScheme(QDAssistantMakeMediaObject("AlbumCollection")), ml::Grouping::kTitle);
}

}  // namespace
