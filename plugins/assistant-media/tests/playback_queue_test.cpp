/*
 * Checks that each kind of playback queue builds the right system app queue record, and that
 * metrics are extracted from JSON only when they have the expected shape. Queues are made through
 * their factories, adjusted by setters and turned into records by createRemotePlaybackQueue; the
 * tests then read single fields or the order in which they were set. A record reflects the queue
 * at the moment of the call, so it must be created again after a setter.
 */
#include "plugins/assistant-media/QDAssistantPlaybackQueue.h"

#include <gtest/gtest.h>

#include "platform/medialibrary/sim/simulated_media_library.h"

namespace ml = platform::medialibrary;
namespace mr = platform::mediaremote;
namespace field = platform::mediaremote::QueueField;
using platform::Value;

namespace {

// A missing field and a field that is not a boolean both read as false, so this cannot tell an
// absent flag from an explicit false.
bool immediate(const mr::SystemAppPlaybackQueueRef& record) {
  const Value* v = record->field(field::kShouldImmediatelyStartPlayback);
  return v && v->asBool().value_or(false);
}

TEST(PlaybackQueueTest, KindsMakeTheirRecordsAndOnlyLibraryAndRadioForceImmediatePlayback) {
  const auto item = std::make_shared<ml::MediaItem>(Value::Dictionary{{Value(ml::property::kPersistentID), Value(uint64_t{4})}});
  auto query = QDAssistantQueryPlaybackQueue::queryQueueWithContextID_query("ctx", ml::MediaQuery::songsQuery());
  auto radio = QDAssistantRadioPlaybackQueue::radioQueueWithContextID_stationStringID("ctx", "ra.9");
  auto store = QDAssistantStoreTracklistPlaybackQueue::storeTracklistQueueWithContextID_storeItemIDs_collectionIdentifierSet(
      "ctx", {Value(int64_t{5})}, nullptr);
  auto mixora = QDAssistantMixoraPlaybackQueue::mixoraQueueWithContextID_seedTrack(
      "ctx", *QDURL::parse("x-tolpmeditem://store/5"));
  auto quick = std::make_shared<QDAssistantQuickPlayPlaybackQueue>();

  // The last column asks only whether the override field exists, not what it holds. The store
  // queue is the mixed case: it has the override field but does not start playback immediately.
  const struct {
    std::shared_ptr<QDAssistantPlaybackQueue> queue;
    int32_t type;
    bool immediate;
    bool hasOverride;
  } cases[] = {
      {query, 1, true, true}, {radio, 2, true, true}, {store, 3, false, true},
      {mixora, 6, false, false}, {quick, 4, false, false},
  };
  for (const auto& c : cases) {
    const auto record = c.queue->createRemotePlaybackQueue();
    ASSERT_TRUE(record) << c.queue->className();
    EXPECT_EQ(record->queueType(), c.type);
    EXPECT_EQ(immediate(record), c.immediate) << c.queue->className();
    EXPECT_EQ(record->field(field::kShouldOverrideManuallyCuratedQueue) != nullptr, c.hasOverride);
  }
  EXPECT_FALSE(quick->contextID());
  // The base class has no record of its own and returns null, so callers must check the result
  // before using it.
  EXPECT_FALSE(QDAssistantPlaybackQueue().createRemotePlaybackQueue());
  EXPECT_TRUE(radio->isRadioStationQueue());
  EXPECT_FALSE(query->isRadioStationQueue());

  // Field order of a library query; the first item only when set.
  EXPECT_FALSE(query->createRemotePlaybackQueue()->field(field::kFirstItemIdentifierData));
  query->setFirstItem(item);
  query->setShuffleType(1);
  query->setNimboAssetInfo("asset");
  const auto record = query->createRemotePlaybackQueue();
  // The immediate playback field is listed twice because setting the first item is followed by
  // setting it again. Recommendation and metrics fields are set even though this test supplies
  // neither.
  EXPECT_EQ(record->setOrder(), (std::vector<std::string>{
                                    field::kLocalQueryData, field::kLocalQueryShuffleMode,
                                    field::kShouldOverrideManuallyCuratedQueue, field::kShouldImmediatelyStartPlayback,
                                    field::kRecommendationIdentifier, field::kAssetInfo, field::kMetricsInfo,
                                    field::kFirstItemIdentifierData, field::kShouldImmediatelyStartPlayback}));
  // The queue's shuffle type is translated, not copied: type 1 becomes mode 3 in the record.
  EXPECT_EQ(*record->field(field::kLocalQueryShuffleMode), Value(int32_t{3}));
  EXPECT_EQ(*record->field(field::kAssetInfo), Value("asset"));
  // Decoding the stored data must lead back to the item's persistent ID, 4, which shows that the
  // field holds a complete identifier.
  EXPECT_EQ(ml::UniversalIdentifier::fromData(*record->field(field::kFirstItemIdentifierData)->asData())->persistentID(), 4u);

  // A store queue without identifier set carries no set data but its store IDs; with one,
  // the set's archive.
  const auto storeRecord = store->createRemotePlaybackQueue();
  EXPECT_FALSE(storeRecord->field(field::kCollectionIdentifierSetData));
  EXPECT_EQ(*storeRecord->field(field::kTracklistStoreIDs), Value(Value::Array{Value(int64_t{5})}));
  // No repeat type was set on this queue, so 1 is what the record carries by default.
  EXPECT_EQ(*storeRecord->field(field::kTracklistRepeatMode), Value(int32_t{1}));
  auto set = std::make_shared<ml::IdentifierSet>();
  set->globalPlaylistID = "pl.x";
  auto withSet = QDAssistantStoreTracklistPlaybackQueue::storeTracklistQueueWithContextID_storeItemIDs_collectionIdentifierSet(
      "ctx", {Value("pl.x")}, set);
  const auto withSetRecord = withSet->createRemotePlaybackQueue();
  const Value* archive = withSetRecord->field(field::kCollectionIdentifierSetData);
  ASSERT_TRUE(archive && archive->asData());
  // Only presence is checked here; the archive's contents are not compared with the set.
  EXPECT_FALSE(archive->asData()->empty());
  EXPECT_EQ(*radio->createRemotePlaybackQueue()->field(field::kStationStringIdentifier), Value("ra.9"));
}

TEST(PlaybackQueueTest, MetricsComeOnlyFromADictionaryUnderRMXMetrics) {
  // The result is the inner dictionary itself, so "a" is found at its top level without going
  // through RMXMetrics again.
  const auto inner = QD_RMXMetricsInfo(std::string(R"({"RMXMetrics": {"a": 1, "b": [true, "x"]}, "z": 2})"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->at(Value("a")), Value(int64_t{1}));
  // In turn: no string, an empty one, a metrics value that is not a dictionary, an array at the
  // top level, malformed JSON, and a dictionary without the key. Each must give an empty result
  // and not an empty dictionary.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(R"({"RMXMetrics": 3})"),
        std::optional<std::string>(R"([{"RMXMetrics": {}}])"), std::optional<std::string>("{not json"),
        std::optional<std::string>(R"({"other": {}})")}) {
    EXPECT_FALSE(QD_RMXMetricsInfo(none)) << none.value_or("(none)");
  }
  // Nesting deeper than any metrics are is refused rather than taken apart.
  std::string deep = R"({"RMXMetrics": )";
  // The opening and closing loops run equally often, so the text is well-formed JSON with the
  // right key and a dictionary under it. Depth alone is then the reason for the refusal.
  for (int i = 0; i < 200; ++i) deep += R"({"a": )";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += "}";
  deep += "}";
  EXPECT_FALSE(QD_RMXMetricsInfo(deep));
}

}  // namespace
