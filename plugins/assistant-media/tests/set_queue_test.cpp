/*
 * Checks how the set-queue command turns a media collection's identifier into a playback queue.
 * The scheme and host of the identifier choose between radio, library and store handling, and the
 * place where streaming is possible then decides whether to play, redirect or fall back to items
 * on the watch. Each test selects that place, runs the command through a helper that waits for its
 * single reply, and inspects the reply's error code and the last queue record sent. Simulated
 * library and sync services supply the local content, which starts out empty.
 */
#include "plugins/assistant-media/QDAssistantSetQueue.h"

#include "platform/medialibrary/sim/simulated_media_library.h"
#include "platform/mediasync/sim/simulated_media_sync.h"
#include "platform/notify/notify.h"
#include "plugins/assistant-media/QDAssistantHostCodes.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/tests/fixture.h"

namespace {

// The library and sync simulators are new for each test, so persistent identifiers can be reused
// between tests without clashing.
class SetQueueTest : public AssistantTest {
 protected:
  enum class Where { Watch, Companion, Nowhere };
  // Watch means capability, wireless network and a usable route; Companion means no streaming on
  // the watch but a connected phone; Nowhere means neither. Radio is marked available in all
  // three, so a test of unavailable radio has to set that itself. Settings are only added: calling
  // this again doesn't disconnect a phone.
  void streamingOn(Where where) {
    attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, Value(where == Where::Watch));
    network.setNetworkType(where == Where::Watch ? platform::networkmonitor::NetworkType::kWirelessLAN
                                               : platform::networkmonitor::NetworkType::kNone);
    radioAvailability.setLoadedRadioAvailability(true);
    if (where == Where::Companion) connectPhone();
    if (where == Where::Watch) remote.setRoutesInformation({}, true);
  }
  ml::MediaItemRef song(uint64_t pid, uint64_t album, Value::Dictionary extra = {}) {
    Value::Dictionary p{{Value(ml::property::kPersistentID), Value(pid)},
                        {Value(ml::property::kMediaType), Value(ml::MediaType::kMusic)},
                        {Value(ml::property::kTitle), Value("T")},
                        {Value(ml::property::kIsPlayable), Value(true)},
                        {Value(ml::property::kArtistPersistentID), Value(uint64_t{77})},
                        {Value(ml::property::kAlbumPersistentID), Value(album)}};
    // Extras are applied after the defaults and replace them, so a song given artist 88 no longer
    // belongs to the default artist 77.
    for (auto& [k, v] : extra) p[k] = v;
    return library->addItem(p);
  }
  // The object is a playlist whatever the identifier says, which lets the tests show that the
  // identifier, not the class, picks the path.
  static platform::assistanthost::HostObject items(const std::string& url, std::vector<std::string> itemURLs = {}) {
    return mediaCollection(QDAssistantMediaClass::kPlaylist, url, itemURLs);
  }
  // Runs the environment until idle before reading the reply and expects exactly one. If none
  // came, an empty value is returned so that the test fails on its checks instead of reading past
  // the end.
  Value run(std::optional<platform::assistanthost::HostObject> mediaItems, bool dryRun = false, bool shuffle = false) {
    auto command = std::make_shared<QDAssistantSetQueue>(facilitiesInForce());
    command->mediaItems = std::move(mediaItems);
    command->dryRun = dryRun;
    command->shuffle = shuffle;
    command->setRefId("ref-1");
    ReplyRecorder recorder;
    command->performWithCompletion(recorder.completion());
    env.runUntilIdle();
    EXPECT_EQ(recorder.replies->size(), 1u);
    return recorder.replies->empty() ? Value() : recorder.replies->front();
  }
  // Counts only command 122, so pauses and other side commands don't disturb the dry-run checks.
  int queueSends() {
    int n = 0;
    for (const auto& sent : remote.sentCommands()) n += sent.command == 122 ? 1 : 0;
    return n;
  }

  ml::sim::ScopedMediaLibrary library;
  platform::mediasync::sim::ScopedMediaSync mediaSync;
};

TEST_F(SetQueueTest, PathChoiceByIdentifier) {
  streamingOn(Where::Watch);
  EXPECT_EQ(errorCode(run(std::nullopt)), code::kInvalidContentOrigin);
  // The host "library" is neither "device" nor "store", so it is refused just like a command
  // without media items.
  EXPECT_EQ(errorCode(run(items("x-tolpplaylist://library/1"))), code::kInvalidContentOrigin);
  // The radio-station scheme decides before the host.
  EXPECT_EQ(replyClass(run(items("x-tolpradio://store/ra.123"), true)), platform::assistanthost::ClassName::kCommandSucceeded);
  EXPECT_TRUE(logs.contains("Set Queue (radio): station ra.123"));
  EXPECT_TRUE(logs.contains(" ⚠️ DRY RUN"));
  EXPECT_EQ(queueSends(), 0);
  // Nothing in the library for a device identifier.
  EXPECT_EQ(errorCode(run(items("x-tolpplaylist://device/1"))), code::kItemDoesNotExistInLibrary);
}

TEST_F(SetQueueTest, RadioAvailabilityAndDryRunsDecideTheReply) {
  // The watch could stream here, which leaves the missing radio as the sole reason for the
  // failure.
  radioAvailability.setLoadedRadioAvailability(false);
  attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, Value(true));
  network.setNetworkType(platform::networkmonitor::NetworkType::kWirelessLAN);
  EXPECT_EQ(errorCode(run(items("x-tolpradio://device/ra.1"))), QDAssistantHostErrorCode::kRadioUnsupported);

  attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, Value(false));
  network.setNetworkType(platform::networkmonitor::NetworkType::kNone);
  const Value nowhere = run(items("x-tolpradio://device/ra.1"));
  EXPECT_EQ(replyClass(nowhere), platform::assistanthost::ClassName::kCommandFailed);
  // With nowhere to stream, the command fails without a specific error code, unlike the case
  // above.
  EXPECT_FALSE(errorCode(nowhere));

  streamingOn(Where::Companion);
  // Even a dry run fails when the phone would do the playing, and the reply says so, while nothing
  // is sent.
  EXPECT_EQ(errorCode(run(items("x-tolpradio://device/ra.1"), true)), code::kPlaybackDestinedForCompanion);
  EXPECT_EQ(queueSends(), 0);

  // A radio send that fails posts no data-changed notice.
  platform::notify::testing::reset();
  // Both the default and the phone's own answer are set to fail, so the send fails whichever
  // destination is chosen.
  remote.setDefaultSendAnswer({4, {}, 0});
  remote.setSendAnswerForOrigin(0x434D504E, {4, {}, 0});
  EXPECT_EQ(replyClass(run(items("x-tolpradio://device/ra.1"))), platform::assistanthost::ClassName::kCommandFailed);
  EXPECT_TRUE(platform::notify::testing::postedNames().empty());
}

TEST_F(SetQueueTest, LibraryQueuesAlbumsAndTheDataChangedNotice) {
  streamingOn(Where::Watch);
  // Songs 1 and 2 share album 10 and its title, and song 3 is on album 20. All three have the
  // default artist 77, who therefore has two albums.
  song(1, 10, {{Value(ml::property::kAlbumTitle), Value("Only Title")}});
  song(2, 10, {{Value(ml::property::kAlbumTitle), Value("Only Title")}});
  song(3, 20);

  // One item of an album known by title: that album, starting at the item; shuffle kept.
  EXPECT_EQ(replyClass(run(items("x-tolpmeditem://device/1"), false, true)),
            platform::assistanthost::ClassName::kCommandSucceeded);
  auto record = lastRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->queueType(), 1);
  EXPECT_TRUE(record->field(field::kFirstItemIdentifierData));
  // Shuffle mode 3 is what a shuffled request produces; 1, further down, is shuffle off.
  EXPECT_EQ(*record->field(field::kLocalQueryShuffleMode), Value(int32_t{3}));
  EXPECT_TRUE(logs.contains("Set Queue (local): found album title Only Title"));

  // An artist with exactly one album... here two albums, so the artist's items as they are.
  run(items("x-tolpcollection-artist://device/77"), false, true);
  EXPECT_EQ(*lastRecord()->field(field::kLocalQueryShuffleMode), Value(int32_t{3}));
  // ...and with one album, that album with shuffle off.
  song(4, 30, {{Value(ml::property::kArtistPersistentID), Value(uint64_t{88})}});
  run(items("x-tolpcollection-artist://device/88"), false, true);
  EXPECT_EQ(*lastRecord()->field(field::kLocalQueryShuffleMode), Value(int32_t{1}));

  // A failed library send posts the notice once.
  platform::notify::testing::reset();
  // Unlike a failed radio send, a failed library send announces that media data has changed.
  remote.setDefaultSendAnswer({4, {}, 0});
  EXPECT_EQ(replyClass(run(items("x-tolpcollection-artist://device/88"))), platform::assistanthost::ClassName::kCommandFailed);
  EXPECT_EQ(platform::notify::testing::postedNames(),
            std::vector<std::string>{QDAssistantMediaEntitiesDataChangedNotification});
}

TEST_F(SetQueueTest, StoreIdentifiersBecomeATrackList) {
  streamingOn(Where::Watch);
  // Of the three items only 5 is usable: store identifier 0 is dropped, and so is the one with a
  // device host. The list sent is therefore just 5, as a number.
  EXPECT_EQ(replyClass(run(items("x-tolpplaylist://store/pl.q", {"x-tolpmeditem://store/0", "x-tolpmeditem://store/5",
                                                                  "x-tolpmeditem://device/9"}))),
            platform::assistanthost::ClassName::kCommandSucceeded);
  auto record = lastRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->queueType(), 3);
  EXPECT_EQ(*record->field(field::kTracklistStoreIDs), Value(Value::Array{Value(int64_t{5})}));
  EXPECT_TRUE(record->field(field::kCollectionIdentifierSetData));
  EXPECT_EQ(logs.count("Set Queue (store): content origin"), 1u);

  // No usable item: the collection's own identifier, as text, without an identifier set.
  run(items("x-tolpplaylist://store/pl.x", {"x-tolpmeditem://store/0"}));
  record = lastRecord();
  EXPECT_EQ(*record->field(field::kTracklistStoreIDs), Value(Value::Array{Value("pl.x")}));
  EXPECT_FALSE(record->field(field::kCollectionIdentifierSetData));

  // With no items at all there's no fallback to the collection's identifier; the command fails
  // instead.
  EXPECT_EQ(errorCode(run(items("x-tolpplaylist://store/pl.x"))), QDAssistantHostErrorCode::kItemNotInStore);
}

TEST_F(SetQueueTest, WithoutStreamingStoreContentFallsBackToTheWatch) {
  streamingOn(Where::Nowhere);
  // An album with no local item.
  EXPECT_EQ(errorCode(run(items("x-tolpcollection-album://store/555", {"x-tolpmeditem://store/1"}))),
            code::kItemDoesNotExistInLibrary);
  // An item whose one local item belongs to no album: the cached items; none cached.
  song(7, 0, {{Value(ml::property::kStoreID), Value(int64_t{42})}, {Value(ml::property::kIsLocal), Value(true)}});
  const Value none = run(items("x-tolpmeditem://store/pl.c", {"x-tolpmeditem://store/42"}));
  EXPECT_EQ(replyClass(none), platform::assistanthost::ClassName::kCommandFailed);
  EXPECT_FALSE(errorCode(none));
  EXPECT_TRUE(logs.contains("Set Queue (store): no cached for-you items"));
  ASSERT_FALSE(mediaSync->questions().empty());
  // The cache is asked for the collection's identifier "pl.c", not for the item's 42.
  EXPECT_EQ(mediaSync->questions().back(), std::make_pair(int32_t{2}, std::string("pl.c")));

  // With cached items, they play on the watch.
  song(8, 0, {{Value(ml::property::kIsLocal), Value(true)}});
  // The cache now names song 8, which is in the library and local, so the same request that failed
  // above can be played.
  mediaSync->setSyncedItems(2, "pl.c", {8});
  // Selecting Nowhere left the routes unset, so the watch is given a usable one before it has to
  // play.
  remote.setRoutesInformation({}, true);
  EXPECT_EQ(replyClass(run(items("x-tolpmeditem://store/pl.c", {"x-tolpmeditem://store/42"}))),
            platform::assistanthost::ClassName::kCommandSucceeded);
  EXPECT_TRUE(logs.contains("Set Queue (store): for-you cache with pids:"));
}

}  // namespace
