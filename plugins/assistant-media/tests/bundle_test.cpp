// The built bundle loaded into this process as the voice assistant loads it, driven only
// through the names it exports and this process's simulated services: bundle and host
// share one platform library, so the bundle's commands reach the host's media-remote
// service.
#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/assistanthost/assistanthost.h"
#include "platform/assistanthost/bundle_loader.h"
#include "platform/files/files.h"
#include "platform/testing/temp_dir.h"
#include "plugins/assistant-media/QDAssistantURL.h"
#include "plugins/assistant-media/tests/fixture.h"

namespace {

// Opens the bundle before each test and has it register its handlers into a table that belongs to
// that test. Opening the same library again yields the handle already loaded, so the bundle's own
// static state lasts across tests while table_ starts out fresh.
class LoadedBundleTest : public AssistantTest {
 protected:
  void SetUp() override {
    // Loaded bundles stay for the life of the process, as on the host.
    bundle_ = dlopen(CANTOREL_BUNDLE_PATH, RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves undefined functions at load, so an unresolved one fails here with
    // dlerror's text and not in the middle of a test. A fatal failure in SetUp also keeps the test
    // body from running.
    ASSERT_NE(bundle_, nullptr) << dlerror();
    using Register = void (*)(platform::assistanthost::HandlerTable*);
    // dlsym knows nothing of types, so this signature has to be kept equal to the bundle's entry
    // by hand; the compiler cannot notice a difference.
    auto registerClasses = reinterpret_cast<Register>(dlsym(bundle_, "CantorelBundleRegisterClasses"));
    ASSERT_NE(registerClasses, nullptr);
    registerClasses(&table_);
  }
  // Reads an exported string constant. dlsym gives the address of the exported pointer, hence the
  // one dereference, and a name that is not exported gives null so that the caller can fail with a
  // message.
  const char* text(const char* name) {
    auto constant = static_cast<const char* const*>(dlsym(bundle_, name));
    return constant ? *constant : nullptr;
  }
  // Runs a command the bundle made, with device A of the phone's endpoint (origin 11)
  // playing; the command must reply once with success and send exactly one command.
  platform::mediaremote::sim::SimulatedMediaRemote::SentCommand runSucceeding(const platform::assistanthost::CommandRef& command) {
    // Device A belongs to the endpoint with origin 11, and that origin also has a playing client.
    // A command routed to the hash of A therefore has a player to reach.
    remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true)}, 11)});
    remote.setNowPlayingClient(11, "com.app");
    ReplyRecorder replies;
    command->performWithCompletion(replies.completion());
    // Lets queued tasks finish before the replies are counted, since a reply need not arrive
    // inside performWithCompletion.
    env.runUntilIdle();
    EXPECT_EQ(replies.count(), 1u);
    EXPECT_EQ(replyClass(replies.last()), "CommandSucceeded");
    auto sent = remote.sentCommands();
    // Fatal assertions need a function that returns void, so this one only records the failure and
    // goes on. The next line must then cope with an empty list, where front() would be undefined.
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? platform::mediaremote::sim::SimulatedMediaRemote::SentCommand{} : sent.front();
  }
  void* bundle_ = nullptr;
  platform::assistanthost::HandlerTable table_;
};

TEST_F(LoadedBundleTest, NextItemReachesTheHostMediaRemoteAndSucceeds) {
  auto command = table_.makeCommand("QDAssistantSkipToNextItem");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->className(), "QDAssistantSkipToNextItem");
  command->setRefId("ref-1");
  // Routes are given in hashed form, so the bundle has to match the hash against the endpoint's
  // devices to find A.
  command->setHashedRouteUIDs({hashed("A")});
  const auto sent = runSucceeding(command);
  EXPECT_EQ(sent.command, 4u);
  ASSERT_TRUE(sent.path.origin);
  // Origin 11 was never named in the command; it can only come from resolving the hashed route to
  // its endpoint.
  EXPECT_EQ(sent.path.origin->uniqueIdentifier(), 11u);
  // The command's refId travels to the player as the ContextID option.
  EXPECT_EQ(*option(sent.options, "ContextID"), platform::Value("ref-1"));
}

TEST_F(LoadedBundleTest, HostFillsTheFieldsOfItsKindByName) {
  auto command = table_.makeCommand("QDAssistantSkipTimeInterval");
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->setValue_forField("refId", platform::Value("ref-2")));
  EXPECT_TRUE(command->setValue_forField("hashedRouteUIDs", platform::Value(platform::Value::Array{platform::Value(hashed("A"))})));
  // The interval is in milliseconds and its sign gives the direction. Here -1500 becomes command
  // 18 with a SkipInterval of 1.5 seconds, so the option holds the size alone and the command
  // number carries the direction.
  EXPECT_TRUE(command->setValue_forField("timeInterval", platform::Value(int64_t{-1500})));
  // An unknown field is refused by the return value only; the command still runs below with the
  // fields it took.
  EXPECT_FALSE(command->setValue_forField("noSuchField", platform::Value(1)));
  const auto sent = runSucceeding(command);
  EXPECT_EQ(sent.command, 18u);
  ASSERT_TRUE(option(sent.options, "SkipInterval"));
  EXPECT_EQ(*option(sent.options, "SkipInterval"), platform::Value(1.5));
  EXPECT_EQ(*option(sent.options, "ContextID"), platform::Value("ref-2"));
}

TEST_F(LoadedBundleTest, ExportsItsConstantsAndIdentifierFunctions) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"QDAssistantErrorDomain", "QDAssistantErrorDomain"},
      {"QDAssistantCastrelSendCommandErrorCodeUserInfoKey", "CastrelSendCommandErrorCode"},
      {"QDAssistantRemoteControlInterfaceIdentifier", "com.orvix.Cantorel"},
      {"QDAssistantWatchRadioApplicationIdentifier", "com.orvix.VeskRadio"},
      {"QDAssistantProtocolItemURLScheme", "x-tolpmeditem"},
      {"QDAssistantProtocolRadioStationURLScheme", "x-tolpradio"},
      {"QDAssistantProtocolUniversalURLHost", "pluvera"},
      {"QDAssistantProtocolZuvioStoreHost", "store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(text(c.name), nullptr);
    // Compares the characters, because the bundle's literal and the one in this table are
    // different objects with different addresses.
    EXPECT_STREQ(text(c.name), c.value);
  }
  // This constant is a number and not a pointer, so the looked-up address is read directly,
  // without the extra step that text() needs.
  auto unknown = static_cast<const int64_t*>(dlsym(bundle_, "QDUnknownErrorCode"));
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(*unknown, -1);

  // These functions pass C++ objects such as QDURL and std::string across the library boundary.
  // That works only while bundle and test are built with the same headers and the same standard
  // library, and the casts must repeat the exported signatures exactly.
  auto station = reinterpret_cast<QDURL (*)(int64_t)>(dlsym(bundle_, "QDAssistantProtocolCreateRadioStationIdentifier"));
  auto origin = reinterpret_cast<int64_t (*)(const QDURL&)>(
      dlsym(bundle_, "QDAssistantProtocolContentOriginFromEntityIdentifier"));
  auto encode = reinterpret_cast<std::string (*)(const platform::Data&)>(dlsym(bundle_, "QDAssistantEncodeURLData"));
  auto decode = reinterpret_cast<std::optional<platform::Data> (*)(const std::string&)>(
      dlsym(bundle_, "QDAssistantDecodeURLData"));
  // All four are checked before the first call, since calling through a null pointer would bring
  // down the whole test process.
  ASSERT_TRUE(station && origin && encode && decode);
  EXPECT_EQ(station(7).absoluteString(), "x-tolpradiotrack://device/7");
  // An identifier with the host "device" has content origin 1.
  EXPECT_EQ(origin(station(7)), 1);
  // The bytes FB FF are "+/8=" in Base64. Only the slash is then escaped, to %2F, while the plus
  // and the padding stay as they are; decoding has to reverse exactly this.
  EXPECT_EQ(encode(platform::Data{0xFB, 0xFF}), "+%2F8=");
  EXPECT_EQ(decode("+%2F8="), (platform::Data{0xFB, 0xFF}));
}

// The names are what the host looks handlers up by; each class is registered under its own
// name, so renaming a class would change them without a word.
TEST_F(LoadedBundleTest, EveryHandlerIsRegisteredUnderTheNameTheHostLooksUp) {
  // Kept in byte order, because it is compared whole with a sorted list. A new handler must be
  // inserted at its sorted place, and a handler that is added or dropped without a change here
  // fails the test.
  const std::vector<std::string> commands = {
      "QDAssistantAddMediaEntityToAcousticIDHistory", "QDAssistantAddMediaEntityToWishList",
      "QDAssistantAddMediaItemsToLibrary", "QDAssistantAddMediaItemsToPlaylist",
      "QDAssistantAddMediaItemsToUpNextQueue", "QDAssistantAddOutputDevicesToGroup",
      "QDAssistantCreateRadioStation", "QDAssistantDislikesMediaEntity", "QDAssistantGetKabloClientState",
      "QDAssistantGetMusicInfluence", "QDAssistantGetNowPlayingQueueDetails",
      "QDAssistantGetNowPlayingQueueDetailsRemote", "QDAssistantGetState", "QDAssistantGetStateResponseRemote",
      "QDAssistantGetVolumeLevel", "QDAssistantLikesMediaEntity", "QDAssistantLoadPredefinedQueue",
      "QDAssistantLoadQuickPlay", "QDAssistantMixoraSummon", "QDAssistantMoveOutputGroupToDevices",
      "QDAssistantMusicPlaybackImminent", "QDAssistantPausePlayback", "QDAssistantRateMediaEntity",
      "QDAssistantRemoveOutputDevicesFromGroup", "QDAssistantSearch", "QDAssistantSeekToPlaybackPosition",
      "QDAssistantSetMusicInfluence", "QDAssistantSetOutputSource", "QDAssistantSetPlaybackSpeed",
      "QDAssistantSetQueue", "QDAssistantSetRepeatMode", "QDAssistantSetShuffleMode", "QDAssistantSetState",
      "QDAssistantSetVolumeLevel", "QDAssistantSkipTimeInterval", "QDAssistantSkipToNextItem",
      "QDAssistantSkipToPreviousItem", "QDAssistantStartPlayback", "QDAssistantStopPlayback",
  };
  const std::vector<std::string> syncHandlers = {"QDAssistantSubscriptionStatusSyncHandler",
                                                 "QDAssistantSyncHandler"};
  // Takes the list by value so that it can sort its own copy, which makes the order of
  // registration irrelevant.
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(sorted(table_.commandClassNames()), commands);
  EXPECT_EQ(sorted(table_.syncHandlerClassNames()), syncHandlers);
  // The comparison above covers only the keys. Making each command and asking for its class name
  // also catches a key that leads to a different class.
  for (const auto& name : commands) {
    SCOPED_TRACE(name);
    auto command = table_.makeCommand(name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->className(), name);
  }
  for (const auto& name : syncHandlers) {
    SCOPED_TRACE(name);
    auto handler = table_.makeSyncHandler(name);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->className(), name);
  }
}

TEST_F(LoadedBundleTest, HandlersAreMadeByClassName) {
  for (const char* name : {"QDAssistantPausePlayback", "QDAssistantGetState", "QDAssistantSetVolumeLevel"}) {
    SCOPED_TRACE(name);
    auto command = table_.makeCommand(name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->className(), name);
  }
  EXPECT_NE(table_.makeSyncHandler("QDAssistantSyncHandler"), nullptr);
  // A name nobody registered gives null and no substitute command, so a caller has to check before
  // use.
  EXPECT_EQ(table_.makeCommand("QDAssistantNoSuchCommand"), nullptr);
}

TEST_F(LoadedBundleTest, HostLoaderFillsItsTableThroughTheBundleEntry) {
  // A table of its own, because table_ was already filled in SetUp and would hide a loader that
  // registers nothing.
  platform::assistanthost::HandlerTable table;
  platform::ErrorRef error;
  ASSERT_TRUE(platform::assistanthost::loadBundle(CANTOREL_BUNDLE_PATH, table, &error));
  EXPECT_FALSE(error);
  EXPECT_NE(table.makeCommand("QDAssistantSkipToNextItem"), nullptr);

  // The same error variable is used again; it was empty until here, so its content now comes from
  // this failed load.
  EXPECT_FALSE(platform::assistanthost::loadBundle("/nonexistent/CantorelBundle.so", table, &error));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::assistanthost::kBundleErrorDomain, platform::assistanthost::kErrorBundleNotLoadable));
  // The entry is looked up by the bundle's own name: the same library under another
  // name has none.
  platform::testing::TempDir dir;
  // The bundle's entry is called CantorelBundleRegisterClasses, so a file named OtherBundle.so
  // does not lead the loader to it even though the bytes are identical.
  const auto renamed = dir.file("OtherBundle.so");
  auto bytes = platform::files::readFile(CANTOREL_BUNDLE_PATH);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(platform::files::writeFileAtomically(renamed, *bytes));
  EXPECT_FALSE(platform::assistanthost::loadBundle(renamed, table, &error));
  ASSERT_TRUE(error);
  // Getting this code and not kErrorBundleNotLoadable shows that the copy itself loaded and that
  // only the search for the entry failed.
  EXPECT_TRUE(error->is(platform::assistanthost::kBundleErrorDomain, platform::assistanthost::kErrorBundleEntryMissing));
}

}  // namespace
