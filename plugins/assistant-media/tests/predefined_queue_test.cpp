#include "plugins/assistant-media/QDAssistantPredefinedQueue.h"

#include "platform/medialibrary/sim/simulated_media_library.h"
#include "platform/radioservice/sim/simulated_radio_service.h"
#include "platform/storeservices/sim/simulated_store_services.h"
#include "plugins/assistant-media/QDAssistantHostCodes.h"
#include "plugins/assistant-media/tests/fixture.h"

namespace ml = platform::medialibrary;
namespace mr = platform::mediaremote;
namespace field = platform::mediaremote::QueueField;
namespace code = platform::assistanthost::ErrorCode;
using platform::Value;

namespace {

class PredefinedQueueTest : public AssistantTest {
 protected:
  void onWatch() {
    attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, Value(true));
    store.setNetworkType(platform::storenetwork::NetworkType::kWirelessLAN);
    store.setLoadedRadioAvailability(true);
    remote.setRoutesInformation({}, true);
  }
  void song(uint64_t pid, bool local) {
    library->addItem({{Value(ml::property::kPersistentID), Value(pid)},
                      {Value(ml::property::kMediaType), Value(ml::MediaType::kMusic)},
                      {Value(ml::property::kIsLocal), Value(local)}});
  }
  Value run(int64_t type, bool dryRun = false) {
    auto command = std::make_shared<QDAssistantLoadPredefinedQueue>();
    command->mediaItemType = type;
    command->dryRun = dryRun;
    command->setRefId("ref");
    ReplyRecorder recorder;
    command->performWithCompletion(recorder.completion());
    env.runUntilIdle();
    // Bounded waits (the install-state question) end only as virtual time passes.
    if (recorder.replies->empty()) env.advance(5);
    EXPECT_EQ(recorder.replies->size(), 1u);
    return recorder.replies->empty() ? Value() : recorder.replies->front();
  }
  static std::optional<int64_t> errorCode(const Value& reply) {
    const Value* c = reply.get("properties") ? reply.get("properties")->get("errorCode") : nullptr;
    return c ? c->asInt64() : std::nullopt;
  }
  std::shared_ptr<mr::SystemAppPlaybackQueue> lastRecord() {
    std::shared_ptr<mr::SystemAppPlaybackQueue> last;
    for (const auto& sent : remote.sentCommands()) {
      const Value* data = option(sent.options, mr::OptionKey::kSystemAppPlaybackQueueData);
      if (sent.command == 122 && data && data->asData()) last = mr::SystemAppPlaybackQueue::fromExternalRepresentation(*data->asData());
    }
    return last;
  }

  ml::sim::ScopedMediaLibrary library;
  platform::radioservice::sim::ScopedRadioService radio;
  platform::storeservices::sim::ScopedStoreServices services;
};

TEST_F(PredefinedQueueTest, UnsupportedTypesFailAtOnce) {
  auto command = std::make_shared<QDAssistantLoadPredefinedQueue>();
  command->mediaItemType = 5;
  ReplyRecorder recorder;
  command->performWithCompletion(recorder.completion());
  ASSERT_EQ(recorder.replies->size(), 1u);  // without waiting for the command group
  EXPECT_EQ(*recorder.replies->front().get("properties")->get("reason"), Value("Unsupported media item type"));
}

TEST_F(PredefinedQueueTest, SongsAndAudiobooks) {
  onWatch();
  song(1, true);
  song(2, false);
  EXPECT_EQ(replyClass(run(QDAssistantMediaItemType::kSongs)), platform::assistanthost::ClassName::kCommandSucceeded);
  auto record = lastRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->field(field::kShouldOverrideManuallyCuratedQueue), Value(true));

  // The book app missing, or its install state late: failed without code.
  const Value missing = run(QDAssistantMediaItemType::kAudiobooks);
  EXPECT_EQ(replyClass(missing), platform::assistanthost::ClassName::kCommandFailed);
  EXPECT_FALSE(errorCode(missing));
  services->setApplicationInstalled(QDAssistantPageloApplicationIdentifier, true, 3.0);
  EXPECT_FALSE(errorCode(run(QDAssistantMediaItemType::kAudiobooks)));
  EXPECT_TRUE(logs.contains("took longer than 2 s"));
  // Installed, but no audiobooks: the empty-library code.
  services->setApplicationInstalled(QDAssistantPageloApplicationIdentifier, true, 0);
  EXPECT_EQ(errorCode(run(QDAssistantMediaItemType::kAudiobooks)), QDAssistantHostErrorCode::kEmptyLibrary);

  // Without streaming and without the phone: only the songs stored on the watch, here.
  attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, Value(false));
  EXPECT_EQ(replyClass(run(QDAssistantMediaItemType::kSongs, true)), platform::assistanthost::ClassName::kCommandSucceeded);
  EXPECT_TRUE(logs.contains("Load Predefined Queue (query): companion not available"));
}

TEST_F(PredefinedQueueTest, RadioResumesOrPlaysARecentStation) {
  onWatch();
  const uint32_t local = remote.localOrigin()->uniqueIdentifier();
  remote.setNowPlayingInfo(local, {{Value(mr::InfoKey::kRadioStationIdentifier), Value("hash")}});
  EXPECT_EQ(replyClass(run(QDAssistantMediaItemType::kRadio)), platform::assistanthost::ClassName::kCommandSucceeded);
  EXPECT_TRUE(logs.contains("Resuming playback..."));
  bool played = false;
  for (const auto& sent : remote.sentCommands()) played = played || sent.command == 0;
  EXPECT_TRUE(played);

  remote.setNowPlayingInfo(local, {});
  services->setActiveAccountProperties(platform::storeservices::AccountProperties{5});
  EXPECT_EQ(errorCode(run(QDAssistantMediaItemType::kRadio)), QDAssistantHostErrorCode::kCloudLibraryStillLoading);

  radio->setRecentStationGroups({{{"A", 1, "ha", "ra.a"}}, {{"B", 2, "hb", "ra.b"}}});
  EXPECT_EQ(replyClass(run(QDAssistantMediaItemType::kRadio)), platform::assistanthost::ClassName::kCommandSucceeded);
  auto record = lastRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->field(field::kStationStringIdentifier), Value("ra.a"));
  EXPECT_EQ(*record->field(field::kShouldOverrideManuallyCuratedQueue), Value(true));

  // A station library that answers with an error gives its plain list.
  radio->setRecentStationGroups({}, platform::Error::make("radio", 1));
  radio->setLibraryStations({{"C", 3, "hc", "ra.c"}});
  run(QDAssistantMediaItemType::kRadio);
  EXPECT_EQ(*lastRecord()->field(field::kStationStringIdentifier), Value("ra.c"));
}

TEST_F(PredefinedQueueTest, QuickPlay) {
  QDAssistantLoadQuickPlay nowhere;
  ReplyRecorder first;
  nowhere.performWithCompletion(first.completion());
  env.runUntilIdle();
  ASSERT_EQ(first.replies->size(), 1u);
  EXPECT_EQ(errorCode(first.replies->front()), code::kAudioPlaybackDeviceNotFound);

  onWatch();
  ReplyRecorder ok;
  QDAssistantLoadQuickPlay quick;
  quick.performWithCompletion(ok.completion());
  env.runUntilIdle();
  ASSERT_EQ(ok.replies->size(), 1u);
  EXPECT_EQ(replyClass(ok.replies->front()), QDAssistantQuickPlayCompletedClass);
  EXPECT_EQ(lastRecord()->queueType(), 4);

  remote.setDefaultSendAnswer({0, {1, 2}, 0});
  ReplyRecorder rejected;
  quick.performWithCompletion(rejected.completion());
  env.runUntilIdle();
  ASSERT_EQ(rejected.replies->size(), 1u);
  EXPECT_EQ(replyClass(rejected.replies->front()), platform::assistanthost::ClassName::kCommandFailed);
}

}  // namespace
