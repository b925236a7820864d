// The registry proxy's gates, through the registry listener and a typed client connection.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/core/VKRegistryProxy.h"
#include "framework/veskregistry/VKClientAccess.h"
#include "framework/veskregistry/VKClientConnections.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "platform/entitlements/entitlements.h"
#include "platform/ipc/sim/local_service.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::ErrorRef;
using platform::UUID;
using platform::Value;
namespace ipc = platform::ipc;

// Fixed instead of random, because the expected text of the consent call spells this identifier
// out.
const UUID kWatch = *UUID::fromString("11111111-2222-3333-4444-555555555555");
// Names the single secure value that the recording registry hands out. It differs from kWatch so
// that a mix-up of device and value identifiers would show.
const UUID kSerialID = *UUID::fromString("99999999-2222-3333-4444-555555555555");
constexpr const char* kClientPath = "/usr/libexec/settings";

// Answers every request with fixed values and records what it was asked.
class RecordingRegistry : public VKQLNRegistryDelegate {
 public:
  // One entry for each request that got past the proxy, in order of arrival and with the arguments
  // that matter. An empty list therefore proves that the proxy answered by itself.
  std::vector<std::string> calls;

  // Replies with one device, one secure value and token 17. The store is passed on every call, so
  // a client that receives none shows that the proxy took it out.
  void qlnGetDeviceCollectionWithBlock(std::function<void(const Collection&, const Store&, uint64_t)> r) override {
    calls.push_back("collection");
    auto collection = std::make_shared<VKMutableDeviceCollection>();
    collection->applyDiff(VKDeviceCollectionDiff(
        {{kWatch, VKDeviceDiffType::update({{"VKDevicePropertyName", VKDevicePropertyDiffType::set(Value("W"))}})}}));
    r(collection, std::make_shared<VKSecureDevicePropertyStore>(std::map<UUID, Value>{{kSerialID, Value("S1")}}), 17);
  }
  void qlnGetDiffSinceTokenValue_getSecureProperties_withBlock(
      uint64_t token, bool secure,
      std::function<void(const std::optional<VKDeviceCollectionDiff>&, const SecureValues&, bool, uint64_t)> r) override {
    // Records the secure flag as it arrives here, which can differ from what the client asked for.
    // The reply token is the request's plus one, so 5 comes back as 6.
    calls.push_back("diff " + std::to_string(token) + (secure ? " secure" : " plain"));
    r(VKDeviceCollectionDiff(), secure ? SecureValues{{Value(kSerialID.string()), Value("S1")}} : SecureValues{}, false,
      token + 1);
  }
  void qlnRetrieveSecureProperties_block(const std::set<VKSecureDevicePropertyID>& ids,
                                         std::function<void(const SecureValues&)> r) override {
    // Only the number of requested identifiers is recorded, and the reply is the same single value
    // for whatever was asked.
    calls.push_back("secure " + std::to_string(ids.size()));
    r({{Value(kSerialID.string()), Value("S1")}});
  }
  void qlnGetChangeHistoryWithBlock(std::function<void(const History&)> r) override {
    calls.push_back("history");
    r(std::make_shared<VKDeviceCollectionHistory>());
  }
  void qlnSwitchIndex(std::function<void(uint32_t)> r) override {
    calls.push_back("switchIndex");
    // A fixed index that tests can tell apart from their starting value of 0.
    r(3);
  }
  void qlnDeviceIDAtSwitchIndex_withBlock(
      uint32_t index, std::function<void(const std::optional<UUID>&, const std::optional<platform::Date>&)> r) override {
    calls.push_back("deviceAt " + std::to_string(index));
    r(kWatch, platform::Date::fromUnixTime(1e9));
  }
  void qlnClientInfo(std::function<void(const std::vector<VKClientInfo>&)> r) override {
    calls.push_back("clients");
    r({{"svc", "/bin/x", 9, platform::Date::fromUnixTime(1e9)}});
  }
  void qlnApplyDiff_withSecureProperties_block(const VKDeviceCollectionDiff& diff, const SecureValues& values,
                                               std::function<void(const ErrorRef&)> r) override {
    // Notes how many devices change and how many secure values come along: a diff for one device
    // without values reads "apply 1 0".
    calls.push_back("apply " + std::to_string(diff.diffs().size()) + " " + std::to_string(values.size()));
    r(nullptr);
  }
  void qlnSetMigrationConsented_forDeviceID_withBlock(bool consented, const UUID& id, std::function<void()> r) override {
    calls.push_back(std::string("consent ") + (consented ? "YES " : "NO ") + id.string());
    r();
  }
};

// Turns an error into one comparable string, or "ok" for null. A refusal by the proxy reads as
// domain, colon, code, space and description.
std::string text(const ErrorRef& e) {
  return e ? e->domain() + ":" + std::to_string(e->code()) + " " + e->localizedDescription() : "ok";
}

// The proxy's listener in front of a registry, published where clients look, and one client.
class ProxyListenerTest : public ::testing::Test {
 protected:
  // The server must exist before the service is published, since the service runs on its queue and
  // hands it each new connection. The client comes last, when there is something to connect to.
  // The registry is a parameter, so the same set-up serves the recording fake and a real one.
  void listenInFrontOf(const std::shared_ptr<VKQLNRegistryDelegate>& registry) {
    server_ = VKRegistryProxyMakeServer(registry, platform::DispatchQueue::create("test.registry.listener"),
                                        platform::entitlements::EntitlementService::shared());
    local_ = ipc::sim::LocalService::publish(VKRegistryProxy::machServiceName(), ipc::PeerCredentials{1, 0, 0},
                                             server_->queue(),
                                             [this](const ipc::ServerConnectionRef& c) { server_->handleNewConnection(c); });
    client_ = VKRegistryClientConnection::create({.requestTimeout = 0});
  }
  // The client is closed before its service goes away, and the final drain lets both endings be
  // handled while the server and the registry are still alive.
  void TearDown() override {
    client_->invalidate();
    local_.reset();
    env_.runUntilIdle();
  }

  // As the first member it is destroyed last, after the client, service and server that use its
  // queues.
  platform::testing::TaskEnvironment env_;
  platform::entitlements::sim::SimulatedEntitlements entitlements_;
  std::shared_ptr<VKQLNServer> server_;
  std::shared_ptr<ipc::sim::LocalService> local_;
  std::shared_ptr<VKRegistryClientConnection> client_;
};

class RegistryProxyTest : public ProxyListenerTest {
 protected:
  // Each test starts with a known client process that holds no entitlements. registry_ is set by
  // its member initialiser, so it is ready before this runs.
  void SetUp() override {
    listenInFrontOf(registry_);
    entitle({});
  }
  // Replaces the whole set of entitlements and does not add to it. Client and proxy share this
  // test process, so the rights are registered under its own process ID. A test may call this
  // between requests on the same client, and the following requests are judged by the new set.
  void entitle(std::vector<const char*> held) {
    Value::Dictionary entitlements;
    for (const char* e : held) entitlements[Value(e)] = Value(true);
    entitlements_.setProcess(::getpid(), kClientPath, entitlements);
  }
  // Returns the recorded calls and clears them, so each check covers just the requests made since
  // the last one.
  std::vector<std::string> takeCalls() {
    auto calls = registry_->calls;
    registry_->calls.clear();
    return calls;
  }

  platform::system::sim::SimulatedSystem system_;
  std::shared_ptr<RecordingRegistry> registry_ = std::make_shared<RecordingRegistry>();
};

// Reading needs no entitlement. Without the secure-values one, the client gets the same collection
// and tokens with the secrets left out, and no error tells it so.
TEST_F(RegistryProxyTest, AClientWithoutEntitlementsReadsTheCollectionWithoutSecureValues) {
  struct Case {
    const char* why;
    std::vector<const char*> held;
    // Decides which set of expectations applies. The second case shows that holding some other
    // entitlement does not help.
    bool seesSecure;
  };
  for (const Case& c : {Case{"no entitlements", {}, false},
                        Case{"another of the set", {"com.orvix.vesk.veskregistry.mxr.plugin"}, false},
                        Case{"the secure-values entitlement", {kVKEntitlementSecureValues}, true}}) {
    SCOPED_TRACE(c.why);
    entitle(c.held);
    std::string got;
    client_->getDeviceCollection([&](const auto& collection, const auto& store, uint64_t token, const ErrorRef& t) {
      // 99 marks a missing collection, so it cannot be confused with an empty one.
      got = std::to_string(collection ? collection->count() : 99) + " " + (store ? "store" : "no store") + " " +
            std::to_string(token) + " " + text(t);
    });
    // Secure values are asked for in all three cases. For a client without the right, the proxy
    // passes the request on as a plain one instead of refusing it.
    client_->getDiffSinceToken(5, true, [&](const auto&, const auto& values, bool, uint64_t token, const ErrorRef&) {
      // Appends to what the collection reply assigned, so the expected text also depends on the
      // replies arriving in the order of the requests.
      got += " | " + std::to_string(values.size()) + " " + std::to_string(token);
    });
    std::vector<std::string> secure;
    client_->retrieveSecureProperties({VKSecureDevicePropertyID(kSerialID)},
                                      [&](const auto& values, const ErrorRef& t) {
                                        secure.push_back(std::to_string(values.size()) + " " + text(t));
                                      });
    // The callbacks write to variables of this loop pass, so the replies have to arrive before it
    // ends.
    env_.runUntilIdle();
    if (c.seesSecure) {
      EXPECT_EQ(got, "1 store 17 ok | 1 6");
      EXPECT_EQ(takeCalls(), (std::vector<std::string>{"collection", "diff 5 secure", "secure 1"}));
      EXPECT_EQ(secure, std::vector<std::string>{"1 ok"});
    } else {
      // Same device count and tokens as above, but no store and zero values: 17 comes from the
      // collection, and 6 is the requested 5 plus one.
      EXPECT_EQ(got, "1 no store 17 ok | 0 6");
      EXPECT_EQ(takeCalls(), (std::vector<std::string>{"collection", "diff 5 plain"})) << "no secure request reaches it";
      // The third request is answered by the proxy with an empty result and no error.
      EXPECT_EQ(secure, std::vector<std::string>{"0 ok"});
    }
  }
}

// Unlike a read, a refused change is reported to the client as an error. Each case is run first
// without and then with the entitlement it needs.
TEST_F(RegistryProxyTest, ChangesNeedTheirEntitlementAndAreRefusedWithTheProxyError) {
  platform::testing::LogCapture log;
  const VKDeviceCollectionDiff diff(
      {{kWatch, VKDeviceDiffType::update({{"VKDevicePropertyName", VKDevicePropertyDiffType::set(Value("X"))}})}});
  struct Case {
    const char* why;
    const char* entitlement;
    // The callback takes two errors: first the answer to the request itself, then any failure of
    // the connection that carried it.
    std::function<void(VKRegistryClientConnection&, std::function<void(const ErrorRef&, const ErrorRef&)>)> call;
    const char* forwarded;
  };
  const std::vector<Case> cases = {
      {"apply diff", kVKEntitlementApplyDiff,
       [&](VKRegistryClientConnection& c, auto done) { c.applyDiff(diff, {}, done); }, "apply 1 0"},
      {"consent", kVKEntitlementPairUnpairObliterate,
       [](VKRegistryClientConnection& c, auto done) { c.setMigrationConsented(true, kWatch, done); },
       "consent YES 11111111-2222-3333-4444-555555555555"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The client holds two other entitlements here, which shows that neither can stand in for the
    // one that is checked.
    entitle({kVKEntitlementRegistry, kVKEntitlementInternal});
    std::vector<std::string> answers;
    auto record = [&](const ErrorRef& e, const ErrorRef& t) { answers.push_back(text(e) + " / " + text(t)); };
    c.call(*client_, record);
    env_.runUntilIdle();
    // The refusal arrives in the first position with code 0, while the transport reports "ok": the
    // request was delivered and then turned down.
    EXPECT_EQ(answers, std::vector<std::string>{"com.orvix.veskregistry.registry:0 entitlement required / ok"});
    EXPECT_TRUE(takeCalls().empty()) << "nothing is changed";
    EXPECT_TRUE(log.contains(std::string("client ") + kClientPath + " is missing the " + c.entitlement +
                             " entitlement"));

    // The required entitlement is sufficient by itself, since this call removes the two from
    // before.
    entitle({c.entitlement});
    c.call(*client_, record);
    env_.runUntilIdle();
    // The earlier refusal is still the first entry in answers, so the new reply is read from the
    // end.
    EXPECT_EQ(answers.back(), "ok / ok");
    EXPECT_EQ(takeCalls(), std::vector<std::string>{c.forwarded});
  }
}

// Two conditions must both hold, an internal install and the internal entitlement. Each is left
// out once before both are met.
TEST_F(RegistryProxyTest, HistoryAndClientInfoAreInternalOnly) {
  platform::testing::LogCapture log;
  // Sends both requests and waits for the replies, so out is filled in request order when the call
  // returns.
  auto ask = [&](std::vector<std::string>& out) {
    client_->getChangeHistory([&](const auto& history, const ErrorRef& t) {
      out.push_back(std::string(history ? "history" : "none") + " " + text(t));
    });
    client_->clientInfo([&](const auto& clients, const ErrorRef& t) {
      out.push_back(std::to_string(clients.size()) + " clients " + text(t));
    });
    env_.runUntilIdle();
  };
  std::vector<std::string> customer;
  system_.setInternalInstall(false);
  // The entitlement is present, so the kind of install is the only reason for the empty replies
  // that follow.
  entitle({kVKEntitlementInternal, kVKEntitlementRegistry});
  ask(customer);
  // A refusal looks like an empty result: no history, zero clients and no error. Only the log says
  // why.
  EXPECT_EQ(customer, (std::vector<std::string>{"none ok", "0 clients ok"}));
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_TRUE(log.contains("Internal functionality not available in customer builds"));

  std::vector<std::string> unentitled;
  system_.setInternalInstall(true);
  entitle({kVKEntitlementRegistry});
  ask(unentitled);
  // The client cannot tell which condition failed, because both give identical replies. The log
  // line below is what separates them.
  EXPECT_EQ(unentitled, customer);
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_TRUE(log.contains(std::string("is missing the ") + kVKEntitlementInternal + " entitlement"));

  std::vector<std::string> internal;
  entitle({kVKEntitlementInternal});
  ask(internal);
  EXPECT_EQ(internal, (std::vector<std::string>{"history ok", "1 clients ok"}));
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"history", "clients"}));
}

// Relies on SetUp having left the client with no entitlements, so both lookups pass without any
// right.
TEST_F(RegistryProxyTest, SwitchLookupsAreOpenToAnyClient) {
  std::vector<std::string> answers;
  // Index and status are joined without a space, hence the expected "3ok".
  client_->switchIndex([&](uint32_t index, const ErrorRef& t) { answers.push_back(std::to_string(index) + text(t)); });
  client_->deviceIDAtSwitchIndex(3, [&](const auto& id, const auto& date, const ErrorRef& t) {
    answers.push_back((id ? id->string() : "none") + (date ? " dated " : " ") + text(t));
  });
  env_.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<std::string>{"3ok", kWatch.string() + " dated ok"}));
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"switchIndex", "deviceAt 3"}));
}

// Two connections are open to the same listener: a raw one that sends a bad body and the typed
// client, which must keep working.
TEST_F(RegistryProxyTest, AnUnreadableRequestClosesThatClientWhileAnotherGoesOn) {
  platform::testing::LogCapture log;
  // The typed client would build a well-formed body, so this test needs a connection that sends
  // whatever dictionary it is given.
  auto raw = VKQLNClientConnection::create(VKRegistryProxy::machServiceName(), {.requestTimeout = 0});
  std::vector<std::string> outcomes;
  // The token is a negative number where an unsigned one is expected, so the body cannot be
  // decoded although both keys are there.
  raw->sendRequest("qlnGetDiffSinceTokenValue:getSecureProperties:withBlock:",
                   Value(Value::Dictionary{{Value("token"), Value(int32_t{-1})}, {Value("getSecureProperties"), Value(true)}}),
                   [&](const Value&, const ErrorRef& e) { outcomes.push_back(text(e)); });
  env_.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 1u);
  // rfind with position 0 tests for a prefix, so only the domain and code are compared and the
  // description may be anything. The sender sees an interrupted connection, not a reply with a
  // refusal in it.
  EXPECT_EQ(outcomes[0].rfind("platform.ipc:" + std::to_string(ipc::kErrorConnectionInterrupted), 0), 0u);
  EXPECT_TRUE(log.contains(std::string("client ") + kClientPath +
                           " sent an unreadable body for qlnGetDiffSinceTokenValue:getSecureProperties:withBlock:"));
  // Starts at 0 so that the 3 checked below can only have come from a reply.
  uint32_t index = 0;
  client_->switchIndex([&](uint32_t i, const ErrorRef&) { index = i; });
  env_.runUntilIdle();
  EXPECT_EQ(index, 3u);
  // The unreadable request left no entry, so it was stopped before it reached the registry.
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"switchIndex"});
}

}  // namespace


namespace {

// The proxy in front of a real registry: what a reader writes comes back to it through
// the wire in the registry's own forms.
class RegistryProxyOverRegistryTest : public ProxyListenerTest {
 protected:
  // The directories are redirected before the registry is created, so that it does not work on
  // real ones. The drain lets its start-up work finish before a test sends requests.
  void SetUp() override {
    temp_.usePlatformDirectories();
    registry_ = VKRegistryServer::create(platform::keybag::KeyBag::shared());
    listenInFrontOf(registry_);
    env_.runUntilIdle();
  }

  platform::testing::TempDir temp_;
  platform::keybag::sim::SimulatedKeyBag keyBag_{true};
  std::shared_ptr<VKRegistryServer> registry_;
};

// Writes a device whose serial number is a secure value, then reads the change back with and
// without the right to see it.
TEST_F(RegistryProxyOverRegistryTest, AWriterStoresASecureValueAndAReaderSeesItOnlyWithTheRight) {
  entitlements_.setProcess(::getpid(), kClientPath,
                           {{Value(kVKEntitlementApplyDiff), Value(true)}, {Value(kVKEntitlementSecureValues), Value(true)}});
  uint64_t start = 0;
  // Takes the token from before the write, so that a later request for changes since start covers
  // exactly that write.
  client_->getDeviceCollection([&](const auto&, const auto&, uint64_t token, const ErrorRef&) { start = token; });
  env_.runUntilIdle();

  // The writer chooses the identifier itself. The diff carries it in place of the serial number,
  // and the separate values map holds "SERIAL-7" under the same identifier, which is how the two
  // are joined again on reading.
  const UUID mine = UUID::random();
  const VKDeviceCollectionDiff diff(
      {{kWatch, VKDeviceDiffType::update({{"VKDevicePropertyName", VKDevicePropertyDiffType::set(Value("W"))},
                                          {"VKDevicePropertySerialNumber",
                                           VKDevicePropertyDiffType::set(VKSecureDevicePropertyID(mine).value())}})}});
  // Stays "none" if no reply comes, so a lost callback cannot pass for success.
  std::string applied = "none";
  client_->applyDiff(diff, {{Value(mine.string()), Value("SERIAL-7")}},
                     [&](const ErrorRef& e, const ErrorRef& t) { applied = text(e) + " / " + text(t); });
  env_.runUntilIdle();
  EXPECT_EQ(applied, "ok / ok");

  struct Seen {
    std::string name;
    std::string serial;
    // Starts as true so that the later check for false proves that the reply set it.
    bool full = true;
    uint64_t token = 0;
  };
  // Asks for secure values each time. What comes back then depends only on the token given and on
  // the client's entitlements at that moment.
  auto read = [&](uint64_t since) {
    Seen seen;
    client_->getDiffSinceToken(since, true, [&](const auto& got, const auto& values, bool full, uint64_t token,
                                                const ErrorRef&) {
      seen.full = full;
      seen.token = token;
      if (!got) return;
      VKMutableDeviceCollection copy;
      // The diff is applied to an empty collection so that the device can be looked up in the
      // usual way. If it holds no such device, name and serial stay empty.
      copy.applyDiff(*got);
      auto device = copy.objectForKeyedSubscript(kWatch);
      if (!device) return;
      seen.name = device->valueForProperty("VKDevicePropertyName")->description();
      auto placeholder = VKSecureDevicePropertyID::fromValue(*device->valueForProperty("VKDevicePropertySerialNumber"));
      // Looks the secret up by the identifier found in the record. The text "hidden" covers both a
      // property that is no identifier and an identifier with no value in the reply.
      auto value = placeholder ? values.find(Value(placeholder->identifier().string())) : values.end();
      seen.serial = value == values.end() ? "hidden" : value->second.description();
    });
    env_.runUntilIdle();
    return seen;
  };
  auto withRight = read(start);
  EXPECT_EQ(withRight.name, "W");
  EXPECT_EQ(withRight.serial, "SERIAL-7");
  EXPECT_FALSE(withRight.full);
  // One applied diff moves the registry's token on by one.
  EXPECT_EQ(withRight.token, start + 1);

  entitlements_.setProcess(::getpid(), kClientPath, {});
  auto withoutRight = read(start);
  // The change itself is still visible without the right. The serial number's identifier is there
  // too, but its value is not sent.
  EXPECT_EQ(withoutRight.name, "W");
  EXPECT_EQ(withoutRight.serial, "hidden");
  // The registry stands at start + 1, so a token of start + 50 is one it has not reached. It
  // cannot work out a difference from there and sends the full collection, marked as such, which
  // still contains the device.
  auto tooNew = read(start + 50);
  EXPECT_TRUE(tooNew.full);
  EXPECT_EQ(tooNew.name, "W");
}

}  // namespace
