/*
 * Feeds the change list of a simulated media library through the sync handler and checks which
 * changes come out, in what order, and when a reset is requested. A sync begins with an anchor and
 * a validity, is drained by repeated change requests until one leaves its information untouched,
 * and then ends. The fixture fixes the library at validity "V1" and revision 100, and the tests
 * choose their anchors around those. A reset stays in force from begin to end, so a missing end
 * call affects the next begin on the same handler.
 */
#include <gtest/gtest.h>

#include "platform/medialibrary/sim/simulated_media_library.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/QDAssistantSyncHandler.h"
#include "plugins/assistant-media/tests/facilities.h"
#include "plugins/assistant-media/tests/sync_infos.h"

namespace ml = platform::medialibrary;
using platform::Value;

namespace {

// One reported change, flattened so that whole drains can be compared. The class name is empty
// when the change has no object or its object has no class.
struct Reported {
  std::string anchor;
  bool isDelete;
  std::string className;
  bool operator==(const Reported&) const = default;
  // GoogleTest finds this through argument-dependent lookup and uses it to print readable entries
  // when two lists differ.
  friend void PrintTo(const Reported& r, std::ostream* os) {
    *os << r.anchor << (r.isDelete ? " deleted " : " ") << r.className;
  }
};

class SyncHandlerTest : public ::testing::Test {
 protected:
  SyncHandlerTest() {
    library->setSyncValidity("V1");
    library->setCurrentEntityRevision(100);
  }
  // A null title leaves the property out altogether instead of storing an empty one. The album ID
  // is ten times the item's, so items with different IDs never share an album.
  ml::MediaItemRef item(uint64_t pid, uint64_t mediaType, bool playable = true, const char* title = "Song") {
    Value::Dictionary p{{Value(ml::property::kPersistentID), Value(pid)},
                        {Value(ml::property::kMediaType), Value(mediaType)},
                        {Value(ml::property::kIsPlayable), Value(playable)},
                        {Value(ml::property::kAlbumPersistentID), Value(pid * 10)},
                        {Value(ml::property::kAlbumTitle), Value("Album")}};
    if (title) p[Value(ml::property::kTitle)] = Value(title);
    return library->addItem(p);
  }
  // Drains a sync: every reported change, in order.
  std::vector<Reported> drain(QDAssistantSyncHandler& handler) {
    std::vector<Reported> out;
    // The bound turns a handler that never finishes into a test failure instead of an endless
    // loop.
    for (int guard = 0; guard < 100; ++guard) {
      RecordingSyncChangeInfo info;
      // The same meaningless anchor is passed each time: the handler must advance by its own
      // position and not by what the caller sends.
      handler.getChangeAfterAnchor_changeInfo("ignored", info);
      if (!info.touched()) return out;
      std::string className;
      if (info.object && info.object->count(Value("class"))) className = *info.object->at(Value("class")).asString();
      // Both fields are read unconditionally, so a touched change has to carry an anchor and a
      // delete flag.
      out.push_back({*info.anchor, *info.isDelete, className});
    }
    ADD_FAILURE() << "sync never ended";
    return out;
  }

  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  ml::sim::ScopedMediaLibrary library;
};

TEST_F(SyncHandlerTest, ReportsIndexableChangesInOrderAndSkipsTheRest) {
  const auto song = item(1, ml::MediaType::kMusic);
  const auto unplayable = item(2, ml::MediaType::kMusic, false);
  const auto podcast = item(3, ml::MediaType::kPodcast);
  const auto movie = item(4, ml::MediaType::kMovie);
  const auto untitled = item(5, ml::MediaType::kMusic, true, nullptr);
  library->addPlaylist(60, {{Value(ml::property::kName), Value("Hidden")}, {Value(ml::property::kIsHidden), Value(true)}}, {1});
  library->addPlaylist(61, {{Value(ml::property::kName), Value("Folder")}, {Value(ml::property::kIsFolder), Value(true)}}, {1});
  library->addPlaylist(62, {{Value(ml::property::kName), Value("Mix")}, {Value(ml::property::kIsMixoraMix), Value(true)}}, {1});
  library->addPlaylist(63, {{Value(ml::property::kName), Value("Mine")}}, {3, 1});
  // A real album from a grouped query, to contrast with the hand-built collection below, which is
  // not reported.
  const auto album = ml::MediaQuery::create({ml::MediaPredicate::equalTo(ml::property::kPersistentID, 1)},
                                            ml::Grouping::kAlbum)->collections().at(0);
  const auto titled = std::make_shared<const ml::MediaItemCollection>(std::vector<ml::MediaItemRef>{song},
                                                                      ml::MediaQuery::create());
  // Revisions count up from 10 in list order, so the song is 10, the unplayable song 11, playlist
  // 63 is 18, the album 19 and the hand-built collection 20.
  int64_t revision = 10;
  for (const ml::MediaEntityRef& e : {ml::MediaEntityRef(song), ml::MediaEntityRef(unplayable), ml::MediaEntityRef(podcast),
                                      ml::MediaEntityRef(movie), ml::MediaEntityRef(untitled),
                                      ml::MediaEntityRef(library->playlist(60)), ml::MediaEntityRef(library->playlist(61)),
                                      ml::MediaEntityRef(library->playlist(62)), ml::MediaEntityRef(library->playlist(63)),
                                      ml::MediaEntityRef(album), ml::MediaEntityRef(titled)}) {
    library->addChange(e, revision++);
  }
  library->addChange(podcast, revision++, 1);  // a deleted podcast is still reported
  library->addChange(library->playlist(60), revision++, 1);

  QDAssistantSyncHandler handler(facilitiesInForce());
  RecordingSyncBeginInfo begin;
  handler.beginSyncWithAnchor_validity_forKey_beginInfo("5", "V1", "key", begin);
  EXPECT_TRUE(begin.resets.empty());
  // Revision 11 arrives as a deletion although the library only changed it, because the song
  // cannot be played. Revisions 12 to 17, 20 and 22 are skipped; the podcast appears at 21 but not
  // at 12, since only its deletion is passed on.
  const std::vector<Reported> expected{
      {"10", false, QDAssistantMediaClass::kSong},
      {"11", true, QDAssistantMediaClass::kSong},
      {"18", false, QDAssistantMediaClass::kPlaylist},
      {"19", false, QDAssistantMediaClass::kAlbumCollection},
      {"21", true, QDAssistantMediaClass::kPodcast},
  };
  EXPECT_EQ(drain(handler), expected);
  EXPECT_EQ(logs.count("because it has no title"), 1u);
  // Anchor 5 is behind revision 100 and the validity matches, so it reaches the library unchanged.
  EXPECT_EQ(library->enumerations().at(0).anchor, "5");
  handler.syncDidEnd();

  // Nothing after the anchor: the first request leaves the change information untouched.
  QDAssistantSyncHandler later(facilitiesInForce());
  later.beginSyncWithAnchor_validity_forKey_beginInfo("500", "V1", "key", begin);
  // anchor ahead of revision 100: reset from "0", without deletions.
  ASSERT_EQ(begin.resets, std::vector<std::string>{"V1"});
  // Of the five changes above only the library's own deletion at 21 disappears, leaving 10, 11, 18
  // and 19.
  const auto resetReport = drain(later);
  for (const auto& r : resetReport) EXPECT_FALSE(r.isDelete && r.anchor == "21");
  EXPECT_EQ(resetReport.size(), 4u);  // the forced deletion of the unplayable song stays
  later.syncDidEnd();
}

TEST_F(SyncHandlerTest, ResetDecisions) {
  // An anchor beyond revision 100 resets, but one equal to it does not. "abc" is no number, causes
  // no reset and is handed on as it stands. A different validity or the force property resets
  // whatever the anchor is.
  const struct {
    const char* anchor;
    const char* validity;
    bool force;
    bool reset;
  } cases[] = {
      {"120", "V1", false, true}, {"100", "V1", false, false}, {"abc", "V1", false, false},
      {"1", "V0", false, true},   {"1", "V1", true, true},
  };
  for (const auto& c : cases) {
    if (c.force) library->setValueForDatabaseProperty(QDAssistantForceResetSyncProperty, Value(true));
    QDAssistantSyncHandler handler(facilitiesInForce());
    RecordingSyncBeginInfo begin;
    handler.beginSyncWithAnchor_validity_forKey_beginInfo(c.anchor, c.validity, "k", begin);
    EXPECT_EQ(!begin.resets.empty(), c.reset) << c.anchor << " " << c.validity;
    // The library has no changes, so both outcomes drain empty; the anchor given to the
    // enumeration tells them apart.
    EXPECT_TRUE(drain(handler).empty());
    EXPECT_EQ(library->enumerations().back().anchor, c.reset ? "0" : c.anchor);
    // Begin must use up the force property, or each following sync would reset again.
    EXPECT_FALSE(library->valueForDatabaseProperty(QDAssistantForceResetSyncProperty));
    handler.syncDidEnd();
  }
}

TEST_F(SyncHandlerTest, ABeginDuringAnUnfinishedResetKeepsDeletionsOutAndClearsTheForceAgain) {
  const auto song = item(1, ml::MediaType::kMusic);
  library->addChange(song, 50, 1);
  QDAssistantSyncHandler handler(facilitiesInForce());
  RecordingSyncBeginInfo begin;
  // Validity "old" starts a reset that is deliberately not ended before the next begin.
  handler.beginSyncWithAnchor_validity_forKey_beginInfo("0", "old", "k", begin);
  ASSERT_EQ(begin.resets.size(), 1u);
  // The host begins again before ending; its anchor needs no reset of its own.
  library->setValueForDatabaseProperty(QDAssistantForceResetSyncProperty, Value(false));
  handler.beginSyncWithAnchor_validity_forKey_beginInfo("0", "V1", "k", begin);
  EXPECT_EQ(begin.resets.size(), 1u);
  EXPECT_FALSE(library->valueForDatabaseProperty(QDAssistantForceResetSyncProperty));
  // The deletion at revision 50 stays out because the first reset is still in force, even though
  // the second begin asked for none.
  EXPECT_TRUE(drain(handler).empty());
  // This ends the reset; without it the deletion would stay hidden in the next sync on this
  // handler.
  handler.syncDidEnd();

  // Once ended, a deletion is reported again.
  handler.beginSyncWithAnchor_validity_forKey_beginInfo("0", "V1", "k", begin);
  EXPECT_EQ(drain(handler), (std::vector<Reported>{{"50", true, QDAssistantMediaClass::kSong}}));
  handler.syncDidEnd();
}

TEST_F(SyncHandlerTest, AnAbandonedSyncFreesItsPlaceInTheSharedQueue) {
  for (uint64_t pid = 1; pid <= 3; ++pid) library->addChange(item(pid, ml::MediaType::kMusic), int64_t(pid));
  RecordingSyncBeginInfo begin;
  // Each round takes one of three changes and then destroys the handler without ending the sync.
  // If abandoned enumerations kept their places in the shared queue, the last handler could not
  // get its turn.
  for (int round = 0; round < 7; ++round) {
    QDAssistantSyncHandler handler(facilitiesInForce());
    handler.beginSyncWithAnchor_validity_forKey_beginInfo("0", "V1", "k", begin);
    RecordingSyncChangeInfo info;
    handler.getChangeAfterAnchor_changeInfo("0", info);
    EXPECT_TRUE(info.touched());
  }  // each handler goes away mid-sync
  env.runUntilIdle();
  QDAssistantSyncHandler last(facilitiesInForce());
  last.beginSyncWithAnchor_validity_forKey_beginInfo("0", "V1", "k", begin);
  EXPECT_EQ(drain(last).size(), 3u);
  last.syncDidEnd();
  // The queue is shared by the handlers and is not owned by the fixture, so its work has to finish
  // before the simulated library goes away.
  QDAssistantSyncHandler::_widthLimitedOperationQueue()->waitUntilAllOperationsAreFinished();
}

}  // namespace
