/*
 * Checks how assistant commands add songs to playlists and to the library. The fixture stocks four
 * songs that differ in the IDs they carry, and two playlists of which one is editable. Playlist
 * edits are checked in the simulated library first and then, once a database revision is set, as
 * calls recorded by the simulated store. Additions to the library go to the store when the cloud
 * library is on, and to the phone when it is off and the phone is connected.
 */
#include "plugins/assistant-media/QDAssistantLibraryEdits.h"

#include "platform/medialibrary/sim/simulated_media_library.h"
#include "platform/store/sim/simulated_store.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/QDAssistantStoreActions.h"
#include "plugins/assistant-media/tests/fixture.h"

namespace ss = platform::store;

namespace {

class LibraryEditsTest : public AssistantTest {
 protected:
  // Song 1 has a cloud ID, song 2 a subscription store ID, song 4 a store ID and song 3 none of
  // them. Playlist 50 is editable and starts with song 3; playlist 51 has no editable flag. The
  // expected lists and calls below depend on these numbers.
  LibraryEditsTest() {
    song(1, {{Value(ml::property::kCloudLibraryID), Value(uint64_t{901})}});
    song(2, {{Value(ml::property::kSubscriptionStoreItemID), Value(int64_t{802})}});
    song(3, {});
    song(4, {{Value(ml::property::kStoreID), Value(int64_t{700})}});
    library->addPlaylist(50, {{Value(ml::property::kName), Value("Mine")}, {Value(ml::property::kIsUserEditable), Value(true)}}, {3});
    library->addPlaylist(51, {{Value(ml::property::kName), Value("Theirs")}}, {});
  }
  // The album ID is the song's ID times 100, so each song is alone in its album and `device/200`
  // stands for song 2. Entries in `extra` replace the defaults.
  void song(uint64_t pid, Value::Dictionary extra) {
    Value::Dictionary p{{Value(ml::property::kPersistentID), Value(pid)},
                        {Value(ml::property::kMediaType), Value(ml::MediaType::kMusic)},
                        {Value(ml::property::kAlbumPersistentID), Value(pid * 100)}};
    for (auto& [k, v] : extra) p[k] = v;
    library->addItem(p);
  }
  // The class is an album's even where the URL names a playlist, so it is the URL that tells
  // targets apart.
  static HostObject collection(const std::string& url, std::vector<std::string> itemURLs = {}) {
    return mediaCollection(QDAssistantMediaClass::kAlbumCollection, url, itemURLs);
  }
  QDAssistantAddMediaItemsToPlaylist toPlaylist(uint64_t pid, std::vector<HostObject> items, const char* location) {
    QDAssistantAddMediaItemsToPlaylist command(facilitiesInForce());
    command.targetPlaylist = collection("x-tolpplaylist://device/" + std::to_string(pid));
    command.itemsToAdd = std::move(items);
    command.insertLocation = location;
    return command;
  }

  ml::sim::ScopedMediaLibrary library;
  ss::sim::SimulatedStore services;
};

TEST_F(LibraryEditsTest, TargetsMustBeEditablePlaylists) {
  auto album = toPlaylist(50, {}, "Tail");
  // Only the target's URL changes, and there are no items, so the refusal can come from the target
  // alone.
  album.targetPlaylist = collection("x-tolpcollection-album://device/100");
  EXPECT_EQ(prop(run(album), "reason"),
            Value("Collection object was not a playlist. Unable to add tracks to something that is not a playlist."));
  auto theirs = toPlaylist(51, {}, "Tail");
  EXPECT_EQ(prop(run(theirs), "errorCode"), Value(code::kContentNotUserEditable));
}

TEST_F(LibraryEditsTest, LocalPlaylistEditsAtHeadOrTail) {
  // The first collection lists no items, so album 100 is looked up and gives song 1. In the
  // second, store ID 700 matches song 4. Both go in front of song 3, in the order given.
  auto head = toPlaylist(50, {collection("x-tolpcollection-album://device/100"),
                              collection("x-tolpcollection-album://store/1", {"x-tolpmeditem://store/700"})},
                         "Head");
  EXPECT_EQ(replyClass(run(head)), platform::assistanthost::ClassName::kCommandSucceeded);
  EXPECT_EQ(library->playlistItemIDs(50), (std::vector<ml::PersistentID>{1, 4, 3}));
  auto tail = toPlaylist(50, {collection("x-tolpcollection-album://device/200")}, "Tail");
  run(tail);
  EXPECT_EQ(library->playlistItemIDs(50), (std::vector<ml::PersistentID>{1, 4, 3, 2}));
  auto later = toPlaylist(50, {collection("x-tolpcollection-album://device/200")}, "Later");
  EXPECT_EQ(prop(run(later), "reason"), Value("Uexpected insertion order requested."));
  // The command that succeeded above is run again, so the changed result comes from the library
  // refusing the edit.
  library->setEditsSucceed(false);
  EXPECT_EQ(prop(run(tail), "reason"), Value("Unable to add item to playlist"));
}

TEST_F(LibraryEditsTest, CloudPlaylistEditsByCloudOrStoreID) {
  // The revision is also the base for the update at the end of a head insert: 5 here becomes 6
  // there.
  services.setOnDiskDatabaseRevision(5);
  // Single items at the tail: by cloud ID, by subscription store ID, by store identifier.
  const struct {
    std::vector<HostObject> items;
    // The expected call names the item's ID and then the playlist. Song 1 goes by cloud ID 901,
    // song 2 by subscription store ID 802, and store item 33, which is not in the library, by the
    // number in its URL.
    const char* call;
  } singles[] = {
      {{collection("x-tolpcollection-album://device/100", {"x-tolpmeditem://device/1"})}, "addItemToPlaylist 901 50"},
      {{collection("x-tolpcollection-album://device/200", {"x-tolpmeditem://device/2"})}, "addStoreItemToPlaylist 802 50"},
      {{collection("x-tolpcollection-album://store/1", {"x-tolpmeditem://store/33"})}, "addStoreItemToPlaylist 33 50"},
  };
  for (const auto& c : singles) {
    auto command = toPlaylist(50, c.items, "Tail");
    EXPECT_EQ(replyClass(run(command)), platform::assistanthost::ClassName::kCommandSucceeded);
    EXPECT_EQ(services.calls().back(), c.call);
  }
  // Song 3 has neither a cloud nor a store ID, so a lone item like this fails the command instead
  // of being skipped.
  auto unknown = toPlaylist(50, {collection("x-tolpcollection-album://device/300", {"x-tolpmeditem://device/3"})}, "Tail");
  EXPECT_EQ(prop(run(unknown), "reason"), Value("Unknown item type"));

  // Several at the head keep their order before the current list; an item without IDs is left out.
  services.setPlaylistItemIDs(50, {{5, 0}});
  auto head = toPlaylist(50, {collection("x-tolpcollection-album://device/100"), collection("x-tolpcollection-album://device/300"),
                              collection("x-tolpcollection-album://store/1", {"x-tolpmeditem://store/33"})},
                         "Head");
  EXPECT_EQ(replyClass(run(head)), platform::assistanthost::ClassName::kCommandSucceeded);
  const auto calls = services.calls();
  ASSERT_GE(calls.size(), 2u);
  // The number after each colon tells the kind of ID: 0 for cloud ID 901, 1 for store ID 33. The
  // existing entry 5:0 keeps its kind and moves to the end.
  EXPECT_EQ(calls[calls.size() - 2], "setPlaylistTrackList 50 [901:0,33:1,5:0]");
  EXPECT_EQ(calls.back(), "updateCloudLibrary 6");
  EXPECT_TRUE(logs.contains("Unable to add item:"));

  // The error is set on the update alone, so a track list that was written does not make the
  // command succeed if the update after it fails.
  services.setCloudError("updateCloudLibrary", platform::Error::make("cloud", 9));
  auto failing = toPlaylist(50, {collection("x-tolpcollection-album://device/100")}, "Head");
  EXPECT_EQ(replyClass(run(failing)), platform::assistanthost::ClassName::kCommandFailed);
}

TEST_F(LibraryEditsTest, AddingToTheLibraryHereOrThroughThePhone) {
  QDAssistantAddMediaItemsToLibrary command(facilitiesInForce());
  // Both items have store IDs, but only the first, 44, is added; the second leads to a log line.
  command.itemsToAdd = collection("x-tolpcollection-album://device/1", {"x-tolpmeditem://store/44", "x-tolpmeditem://store/45"});
  // No cloud library and no phone.
  EXPECT_EQ(prop(run(command), "errorCode"), Value(code::kCloudLibraryOff));

  services.setCloudLibraryEnabled(true);
  EXPECT_EQ(replyClass(run(command)), platform::assistanthost::ClassName::kCommandSucceeded);
  EXPECT_EQ(services.calls().back(), "addStoreItemToLibrary 44");
  EXPECT_TRUE(logs.contains("Assistant wants to add more than one tamo ID to the library."));

  services.setCloudLibraryEnabled(false);
  connectPhone();
  // The answer is tied to the phone's origin, the same ID that `phoneOrigin` uses. The command
  // does reach the phone, and the reply reports the phone's refusal.
  remote.setSendAnswerForOrigin(0x434D504E, {0, {1}, 0});
  EXPECT_EQ(prop(run(command), "reason"),
            Value("The system media app reported that adding the track to library was unsuccessful. (trackID = 44)"));
  const auto sent = remote.sentCommands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().command, 128u);
  EXPECT_EQ(*option(sent.back().options, QDAssistantTrackIDOptionKey), Value(int64_t{44}));

  // An item named by a device URL is refused on the way to the phone, even though song 4 has a
  // store ID in the library.
  command.itemsToAdd = collection("x-tolpcollection-album://device/1", {"x-tolpmeditem://device/4"});
  EXPECT_EQ(prop(run(command), "errorCode"), Value(code::kInvalidContentOrigin));
}

}  // namespace
