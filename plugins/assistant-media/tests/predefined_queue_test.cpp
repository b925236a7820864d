/*
 * Checks, on simulated library, radio and store services, which reply and which queue record come
 * out of loading songs, audiobooks, radio or quick play. A test first sets what the services
 * answer, then performs a command, lets virtual time pass until its completion has stored a reply,
 * and reads that reply and the last record sent to the remote. Services keep their settings for
 * the length of one test, so later steps build on earlier ones and their order matters. A second
 * fixture adds helpers for two lookups in the store's URL bag, which it calls directly instead of
 * through a reply.
 */
#include "plugins/assistant-media/QDAssistantPredefinedQueue.h"

#include "platform/medialibrary/sim/simulated_media_library.h"
#include "platform/radioservice/sim/simulated_radio_service.h"
#include "platform/store/sim/simulated_store.h"
#include "plugins/assistant-media/QDAssistantHostCodes.h"
#include "plugins/assistant-media/tests/fixture.h"

namespace {

// GoogleTest makes a new fixture object for each test, so songs, stations and store answers put
// into these members never reach another test. Within one test they add up: a song added at the
// start is still there for the last command.
class PredefinedQueueTest : public AssistantTest {
 protected:
  // Not part of the set-up: a test calls it when playback should be possible. QuickPlay depends on
  // that, since its first command runs before this call and must fail for want of a playback
  // device.
  void onWatch() {
    attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, Value(true));
    network.setNetworkType(platform::networkmonitor::NetworkType::kWirelessLAN);
    radioAvailability.setLoadedRadioAvailability(true);
    // The route flags stay at their defaults, but the second argument is true, and that alone is
    // enough for the destination to resolve to the watch itself.
    remote.setRoutesInformation({}, true);
  }
  // The local flag matters once streaming is switched off: then a song counts only if it is stored
  // on the watch.
  void song(uint64_t pid, bool local) {
    library->addItem({{Value(ml::property::kPersistentID), Value(pid)},
                      {Value(ml::property::kMediaType), Value(ml::MediaType::kMusic)},
                      {Value(ml::property::kIsLocal), Value(local)}});
  }
  // Performs a new command for the given type and returns its single reply. A dry run takes the
  // same path with the flag set. If no reply came, the expectation below records the failure and
  // the caller gets an empty value.
  Value run(int64_t type, bool dryRun = false) {
    auto command = std::make_shared<QDAssistantLoadPredefinedQueue>(facilitiesInForce());
    command->mediaItemType = type;
    command->dryRun = dryRun;
    command->setRefId("ref");
    ReplyRecorder recorder;
    command->performWithCompletion(recorder.completion());
    env.runUntilIdle();
    // Bounded waits (the install-state question) end only as virtual time passes.
    if (recorder.replies->empty()) env.advance(5);
    // Exactly one: a command that completes twice fails here just as one that never completes
    // does. As this does not end the function, the next line must still guard against reading the
    // front of an empty list.
    EXPECT_EQ(recorder.replies->size(), 1u);
    return recorder.replies->empty() ? Value() : recorder.replies->front();
  }

  ml::sim::ScopedMediaLibrary library;
  platform::radioservice::sim::ScopedRadioService radio;
  platform::store::sim::SimulatedStore services;
};

// Nothing runs the environment between performing the command and reading the reply. A rejection
// that first went through a queue or a wait would leave the list empty and stop at the assertion,
// which is why this test does not use run().
TEST_F(PredefinedQueueTest, UnsupportedTypesFailAtOnce) {
  auto command = std::make_shared<QDAssistantLoadPredefinedQueue>(facilitiesInForce());
  command->mediaItemType = 5;
  ReplyRecorder recorder;
  command->performWithCompletion(recorder.completion());
  ASSERT_EQ(recorder.replies->size(), 1u);  // without waiting for the command group
  EXPECT_EQ(*recorder.replies->front().get("properties")->get("reason"), Value("Unsupported media item type"));
}

TEST_F(PredefinedQueueTest, SongsAndAudiobooks) {
  onWatch();
  // One song on the watch and one that is not. The first keeps the last step of this test
  // successful after streaming is turned off.
  song(1, true);
  song(2, false);
  EXPECT_EQ(replyClass(run(QDAssistantMediaItemType::kSongs)), platform::assistanthost::ClassName::kCommandSucceeded);
  auto record = lastRecord();
  // The record is dereferenced next, so a missing one has to end the test here.
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->field(field::kShouldOverrideManuallyCuratedQueue), Value(true));

  // The book app missing, or its install state late: failed without code.
  const Value missing = run(QDAssistantMediaItemType::kAudiobooks);
  EXPECT_EQ(replyClass(missing), platform::assistanthost::ClassName::kCommandFailed);
  EXPECT_FALSE(errorCode(missing));
  // The app is installed, but the answer takes 3 s against a limit of 2 s, so the command gives up
  // first and fails as if the app were missing. The extra 5 s that run() can advance cover this
  // wait.
  services.setApplicationInstalled(QDAssistantPageloApplicationIdentifier, true, 3.0);
  EXPECT_FALSE(errorCode(run(QDAssistantMediaItemType::kAudiobooks)));
  EXPECT_TRUE(logs.contains("took longer than 2 s"));
  // Installed, but no audiobooks: the empty-library code.
  services.setApplicationInstalled(QDAssistantPageloApplicationIdentifier, true, 0);
  // The library holds just the two songs added above, both of the music type. The code separates
  // this case from the two before it, which fail with no code.
  EXPECT_EQ(errorCode(run(QDAssistantMediaItemType::kAudiobooks)), QDAssistantHostErrorCode::kEmptyLibrary);

  // Without streaming and without the phone: only the songs stored on the watch, here.
  attributes.setAnswer(kQDAssistantStreamingCapabilityAttribute, Value(false));
  EXPECT_EQ(replyClass(run(QDAssistantMediaItemType::kSongs, true)), platform::assistanthost::ClassName::kCommandSucceeded);
  EXPECT_TRUE(logs.contains("Load Predefined Queue (query): companion not available"));
}

// Follows the order in which the radio command looks for something to play: a station already
// loaded in the player, then the recent station groups, then the plain station list. Each step
// takes away the source used before it.
TEST_F(PredefinedQueueTest, RadioResumesOrPlaysARecentStation) {
  onWatch();
  const uint32_t local = remote.localOrigin()->uniqueIdentifier();
  // A station identifier in the local origin's now playing info is what makes the command resume
  // instead of loading a new queue.
  remote.setNowPlayingInfo(local, {{Value(mr::InfoKey::kRadioStationIdentifier), Value("hash")}});
  EXPECT_EQ(replyClass(run(QDAssistantMediaItemType::kRadio)), platform::assistanthost::ClassName::kCommandSucceeded);
  EXPECT_TRUE(logs.contains("Resuming playback..."));
  bool played = false;
  // The result is gathered over the whole list, so the wanted command may stand anywhere among
  // those sent.
  for (const auto& sent : remote.sentCommands()) played = played || sent.command == 0;
  EXPECT_TRUE(played);

  // With the info empty there is nothing to resume, and the command has to look for a station.
  remote.setNowPlayingInfo(local, {});
  // An account is active but no station has been set yet, so the command answers with the
  // still-loading code instead of a success.
  services.setActiveAccountProperties(platform::store::AccountProperties{5});
  EXPECT_EQ(errorCode(run(QDAssistantMediaItemType::kRadio)), QDAssistantHostErrorCode::kCloudLibraryStillLoading);

  // Two groups of one station each. The first station of the first group wins, so the record
  // carries "ra.a" and not "ra.b".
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
  // The identifier differs from the "ra.a" of the step before, so a record left over from that
  // step could not pass here.
  EXPECT_EQ(*lastRecord()->field(field::kStationStringIdentifier), Value("ra.c"));
}

// Takes quick play through three outcomes: no place to play, success, and a send that the player
// does not accept.
TEST_F(PredefinedQueueTest, QuickPlay) {
  // Runs before onWatch(), while no route has been set, hence the device-not-found code.
  QDAssistantLoadQuickPlay nowhere(facilitiesInForce());
  ReplyRecorder first;
  nowhere.performWithCompletion(first.completion());
  env.runUntilIdle();
  ASSERT_EQ(first.replies->size(), 1u);
  EXPECT_EQ(errorCode(first.replies->front()), code::kAudioPlaybackDeviceNotFound);

  onWatch();
  ReplyRecorder ok;
  // This one object is performed twice, each time with its own recorder, so the replies of the two
  // runs cannot mix.
  QDAssistantLoadQuickPlay quick(facilitiesInForce());
  quick.performWithCompletion(ok.completion());
  env.runUntilIdle();
  ASSERT_EQ(ok.replies->size(), 1u);
  EXPECT_EQ(replyClass(ok.replies->front()), QDAssistantQuickPlayCompletedClass);
  EXPECT_EQ(lastRecord()->queueType(), 4);

  // Only the remote's answer to a send changes here. The same command that has just completed now
  // ends in a failed reply, so its outcome follows what the remote reports and not merely that
  // something was sent.
  remote.setDefaultSendAnswer({0, {1, 2}, 0});
  ReplyRecorder rejected;
  quick.performWithCompletion(rejected.completion());
  env.runUntilIdle();
  ASSERT_EQ(rejected.replies->size(), 1u);
  EXPECT_EQ(replyClass(rejected.replies->front()), platform::assistanthost::ClassName::kCommandFailed);
}

}  // namespace

namespace {

// The two store lookups no command path calls, against the simulated store services.
class StoreLookupTest : public PredefinedQueueTest {
 protected:
  static constexpr const char* kURL = "https://store.test/prominent";
  // Builds the two nested levels the lookup walks, "radio" and then the URL key. It takes a Value
  // and not a string so that a test can put a number where the URL belongs.
  static Value bagWithURL(Value url) {
    return Value(Value::Dictionary{
        {Value("radio"), Value(Value::Dictionary{{Value("prominent-station-info-url"), std::move(url)}})}});
  }
  // The lookup blocks its thread, as on the host, so it runs on a global queue.
  std::optional<std::string> prominent() {
    // The outer optional tells whether the lookup finished, the inner one what it found. The block
    // shares ownership, so it never writes to a local variable of a function that has already
    // returned.
    auto result = std::make_shared<std::optional<std::optional<std::string>>>();
    platform::DispatchQueue::global(0)->async([result, facilities = facilitiesInForce()] {
      *result = QDAssistantLoadPredefinedQueue(facilities)._prominentRadioStationStringID();
    });
    env.runUntilIdle();
    EXPECT_TRUE(result->has_value());
    // An unfinished lookup and one that found nothing both come out as no value. The expectation
    // above is what keeps tests for an absent station from passing when the lookup never ran.
    return result->value_or(std::nullopt);
  }
};

// The check is for the presence of the "radio" key in the bag of type 0; its value does not
// matter. A bag of type 1 with a full radio entry changes nothing, while type 0 with "radio" set
// to false counts as available.
TEST_F(StoreLookupTest, RadioIsAvailableWhenBagTypeZeroHasRadio) {
  QDAssistantLoadPredefinedQueue command(facilitiesInForce());
  EXPECT_FALSE(command._radioIsAvailable());
  services.setURLBag(1, bagWithURL(Value(kURL)));
  EXPECT_FALSE(command._radioIsAvailable());
  services.setURLBag(0, Value(Value::Dictionary{{Value("other"), Value(1)}}));
  EXPECT_FALSE(command._radioIsAvailable());
  services.setURLBag(0, Value(Value::Dictionary{{Value("radio"), Value(false)}}));
  EXPECT_TRUE(command._radioIsAvailable());
}

TEST_F(StoreLookupTest, ProminentStationComesFromASignedRequestForTheBagURL) {
  services.setBag(bagWithURL(Value(kURL)));
  const Value station(Value::Dictionary{{Value("id"), Value("ra.5")}});
  // Here the results are a dictionary keyed by "5", while the next test passes them as an array.
  // The lookup reads the station's id from either form.
  const Value results(Value::Dictionary{{Value("results"), Value(Value::Dictionary{{Value("5"), station}})}});
  services.setSignedResponse(kURL, Value(Value::Dictionary{{Value("content"), Value(Value::Array{results})}}));
  EXPECT_EQ(prominent(), "ra.5");
  const auto requests = services.signedRequests();
  // Stops the test before the indexing below if the lookup sent no request, and also catches a
  // second, needless one.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, kURL);
  ASSERT_TRUE(requests[0].bag);
  // The request carries the whole bag, not just the URL taken from it.
  EXPECT_EQ(requests[0].bag->dictionaryValue(), bagWithURL(Value(kURL)));
  EXPECT_TRUE(requests[0].isStoreRequest);
  EXPECT_EQ(requests[0].machineDataStyle, 2);
  EXPECT_TRUE(requests[0].usesDefaultSigningSession);
  EXPECT_EQ(requests[0].signingPolicyType, 1);
  EXPECT_TRUE(logs.contains("Loaded URL bag..."));
  EXPECT_TRUE(logs.contains("Loaded content information..."));
}

// Breaks one link at a time on the way from bag to URL to response to id. The first three cases
// keep the good response, so only the bag can be the cause; the others keep the good bag.
TEST_F(StoreLookupTest, ProminentStationIsAbsentWhereAnyLinkIsMissing) {
  const auto wrap = [](const char* key, Value inner) { return Value(Value::Dictionary{{Value(key), std::move(inner)}}); };
  struct Case {
    const char* name;
    std::optional<Value> bag;
    std::optional<Value> response;  // nullopt: the request fails
  };
  const Value good = wrap("content", Value(Value::Array{wrap("results", Value(Value::Array{wrap("id", Value("ra.1"))}))}));
  // The "no results" case does contain an id, but directly in the content entry. It must be
  // ignored there, since an id counts only below "results".
  const Case cases[] = {
      {"no bag", std::nullopt, good},
      {"no radio", Value(Value::Dictionary{}), good},
      {"URL not text", bagWithURL(Value(7)), good},
      {"request fails", bagWithURL(Value(kURL)), std::nullopt},
      {"no content", bagWithURL(Value(kURL)), wrap("other", Value(1))},
      {"empty content", bagWithURL(Value(kURL)), wrap("content", Value(Value::Array{}))},
      {"no results", bagWithURL(Value(kURL)), wrap("content", Value(Value::Array{wrap("id", Value("ra.1"))}))},
      {"id not text", bagWithURL(Value(kURL)),
       wrap("content", Value(Value::Array{wrap("results", Value(Value::Array{wrap("id", Value(1))}))}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulated store remembers its answers, so each pass sets both bag and response.
    // Otherwise a case could inherit the broken part of the one before it.
    services.setBag(c.bag);
    if (c.response) {
      services.setSignedResponse(kURL, c.response);
    } else {
      services.setSignedResponse(kURL, std::nullopt, platform::Error::make("com.orvix.test", 1));
    }
    EXPECT_EQ(prominent(), std::nullopt);
  }
  // With every link present the same lookup answers.
  services.setBag(bagWithURL(Value(kURL)));
  services.setSignedResponse(kURL, good);
  EXPECT_EQ(prominent(), "ra.1");
}

}  // namespace
