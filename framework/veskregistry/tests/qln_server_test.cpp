/*
 * Runs a VKQLNServer behind a simulated local service, with the test process acting as its own
 * client, and checks who is admitted, how requests end and which delegate events follow. The
 * fixture publishes the server on its own queue and passes each new connection to it; EchoProxy
 * then answers requests while RecordingDelegate logs events in order. Entitlements and process
 * states come from tables the tests fill in beforehand. Work is queued first and carried out when
 * env_ runs until idle or advances its clock, so results are read after that.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/veskregistry/VKQLNClientConnection.h"
#include "framework/veskregistry/VKQLNServer.h"
#include "platform/entitlements/entitlements.h"
#include "platform/ipc/sim/local_service.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;

constexpr const char* kService = "test.qln";
constexpr const char* kEntitlement = "com.orvix.test.qln";

// Echoes "echo", answers "notice" with a message first, knows nothing else.
class EchoProxy : public VKQLNProxy {
 public:
  // Returning false without calling reply marks the operation as unknown, and the server answers
  // that by closing the client's connection. "notice" passes through to the shared reply, so its
  // sender gets both a message and a reply with the same body.
  bool handleRequest(const std::string& operation, const Value& body, Reply reply) override {
    if (operation == "notice") {
      sendMessage("notice", body);
    } else if (operation != "echo") {
      return false;
    }
    reply(body);
    return true;
  }
  std::string className() const override { return "EchoProxy"; }
};

// Puts all four kinds of event into one list as "<verb> <path>", so a single comparison checks
// their order and their number together.
class RecordingDelegate : public VKQLNServerDelegate {
 public:
  void qlnServer_proxyWillConnect(const std::shared_ptr<VKQLNServer>&, const VKQLNProxyRef& proxy) override {
    events.push_back("connect " + proxy->appPath());
    // Nothing is taken out on disconnect, so index 0 stays the first client admitted, even after
    // it has gone.
    proxies.push_back(proxy);
  }
  void qlnServer_proxyDidDisconnect(const std::shared_ptr<VKQLNServer>&, const VKQLNProxyRef& proxy) override {
    events.push_back("disconnect " + proxy->appPath());
  }
  void qlnServer_proxyDidSuspend(const std::shared_ptr<VKQLNServer>&, const VKQLNProxyRef& proxy) override {
    events.push_back("suspend " + proxy->appPath());
  }
  void qlnServer_proxyDidResume(const std::shared_ptr<VKQLNServer>&, const VKQLNProxyRef& proxy) override {
    events.push_back("resume " + proxy->appPath());
  }
  std::vector<std::string> events;
  std::vector<VKQLNProxyRef> proxies;
};

class QLNServerTest : public ::testing::Test {
 protected:
  void SetUp() override { serve(platform::entitlements::EntitlementService::shared()); }
  // Can be called again within a test to replace the server that SetUp made, for instance to hand
  // it another entitlement service.
  void serve(std::shared_ptr<platform::entitlements::EntitlementService> entitlementService) {
    // The old publication has to go first, since the same service name is published again below.
    local_.reset();
    VKQLNServer::Service service;
    service.machServiceName = kService;
    service.entitlements = {kEntitlement};
    service.requireAnEntitlement = true;
    server_ = VKQLNServer::create(service, [] { return std::make_shared<EchoProxy>(); },
                                  platform::DispatchQueue::create("test.qln.server"), std::move(entitlementService));
    server_->setDelegate(delegate_);
    // A pid with no entry reads as 'S', so clients count as not stopped until a test says
    // otherwise. Checking count first keeps the lookup from adding empty entries.
    server_->setProcessStateReader([this](pid_t pid) { return states_.count(pid) ? states_[pid] : 'S'; });
    // Connections are delivered on the server's own queue because handleNewConnection stops the
    // process when called anywhere else.
    local_ = ipc::sim::LocalService::publish(kService, ipc::PeerCredentials{1, 0, 0}, server_->queue(),
                                             [this](const ipc::ServerConnectionRef& c) { server_->handleNewConnection(c); });
  }
  void TearDown() override {
    // Unpublish, then drain: work still queued may use the fixture's members, which are alive here
    // but not once the destructor has run.
    local_.reset();
    env_.runUntilIdle();
  }
  // Client and server share this process, so the grant is recorded under the test's own pid.
  // Passing false stores the key with a false value, which is a different case from having no key.
  void entitle(bool granted) {
    entitlements_.setProcess(::getpid(), "/usr/libexec/client", {{Value(kEntitlement), Value(granted)}});
  }
  // Read on the server's queue, which owns its table of clients.
  size_t connectionCount() {
    size_t count = 0;
    // The task writes to a local through a reference, so it must have run before this function
    // returns; the drain below sees to that.
    server_->queue()->async([&] { count = server_->connectionCount(); });
    env_.runUntilIdle();
    return count;
  }
  // Does not run env_, so the server learns of the connection at the next ask() or drain.
  ipc::ConnectionRef connect() {
    auto connection = ipc::Connection::create(kService, {});
    connection->resume();
    return connection;
  }
  // "reply:<body>" or "error:<code>".
  std::string ask(const ipc::ConnectionRef& connection, const std::string& operation) {
    // Stays "none" if neither handler runs, which matches no expected outcome. The body sent is
    // the operation's own name, so a served "echo" comes back as "reply:echo".
    std::string outcome = "none";
    connection->sendRequest(
        operation, Value(operation), [&](const Value& v) { outcome = "reply:" + *v.asString(); },
        [&](const platform::ErrorRef& e) { outcome = "error:" + std::to_string(e->code()); });
    env_.runUntilIdle();
    return outcome;
  }

  // Declared first and so destroyed last, after the server and the published service whose queued
  // work it runs.
  platform::testing::TaskEnvironment env_;
  platform::entitlements::sim::SimulatedEntitlements entitlements_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::map<pid_t, char> states_;
  std::shared_ptr<VKQLNServer> server_;
  std::shared_ptr<ipc::sim::LocalService> local_;
};

TEST_F(QLNServerTest, AnEntitledClientIsServedAndItsIdentityComesFromTheConnection) {
  entitle(true);
  auto connection = connect();
  std::vector<std::string> notices;
  connection->setMessageHandler([&](const std::string& name, const Value& body) { notices.push_back(name + ":" + *body.asString()); });
  EXPECT_EQ(ask(connection, "echo"), "reply:echo");
  EXPECT_EQ(ask(connection, "notice"), "reply:notice");
  // One entry after two requests: "echo" brought a reply but no message.
  EXPECT_EQ(notices, std::vector<std::string>{"notice:notice"});
  ASSERT_EQ(delegate_->proxies.size(), 1u);
  // The client sent nothing but operation names, so the pid and path must have been looked up from
  // the connection's credentials.
  EXPECT_EQ(delegate_->proxies[0]->pid(), ::getpid());
  EXPECT_EQ(delegate_->proxies[0]->appPath(), "/usr/libexec/client");
  EXPECT_TRUE(delegate_->proxies[0]->hasEntitlements());
  EXPECT_EQ(connectionCount(), 1u);
}

// Grants everything to every process, under one path.
class GrantingEntitlements : public platform::entitlements::EntitlementService {
 public:
  // Differs from the path that entitle() records, so the path seen by the delegate tells which
  // service was asked.
  std::string executablePath(const ipc::PeerCredentials&) override { return "/usr/libexec/handed"; }
  std::optional<Value> valueForEntitlement(const ipc::PeerCredentials&, const std::string&) override {
    return Value(true);
  }
};

TEST_F(QLNServerTest, ClientsAreJudgedByTheEntitlementServiceTheServerWasHanded) {
  // The shared service refuses this process, so a reply below is possible only if the server asks
  // the service it was handed.
  entitle(false);
  serve(std::make_shared<GrantingEntitlements>());
  auto connection = connect();
  EXPECT_EQ(ask(connection, "echo"), "reply:echo");
  ASSERT_EQ(delegate_->proxies.size(), 1u);
  EXPECT_EQ(delegate_->proxies[0]->appPath(), "/usr/libexec/handed");
  EXPECT_TRUE(delegate_->proxies[0]->hasEntitlement(kEntitlement));
}

TEST_F(QLNServerTest, AClientWithoutTheEntitlementIsClosedBeforeAnyRequestWithALogLine) {
  platform::testing::LogCapture log;
  // Three ways of not holding the entitlement: false, a string where true is needed, and no key at
  // all, which the null Value stands for.
  for (const Value& grant : {Value(false), Value("yes"), Value()}) {
    SCOPED_TRACE(grant.description());
    Value::Dictionary held;
    if (!grant.isNull()) held[Value(kEntitlement)] = grant;
    entitlements_.setProcess(::getpid(), "/usr/libexec/client", held);
    auto connection = connect();
    EXPECT_EQ(ask(connection, "echo"), "error:" + std::to_string(ipc::kErrorConnectionInterrupted));
  }
  EXPECT_TRUE(log.contains("client /usr/libexec/client (pid "));
  EXPECT_TRUE(log.contains("is missing the test.qln entitlement"));
  // A refused client is not announced, so it produces neither a connect nor a matching disconnect.
  EXPECT_TRUE(delegate_->events.empty());
  EXPECT_EQ(connectionCount(), 0u);
}

TEST_F(QLNServerTest, AnUnknownOperationClosesThatClientOnlyAndIsReportedAsADisconnect) {
  platform::testing::LogCapture log;
  entitle(true);
  auto intruder = connect();
  auto other = connect();
  EXPECT_EQ(ask(other, "echo"), "reply:echo");
  // EchoProxy returns false for this name, so the request ends with the connection's error and no
  // reply.
  EXPECT_EQ(ask(intruder, "format:disk:"), "error:" + std::to_string(ipc::kErrorConnectionInterrupted));
  EXPECT_TRUE(log.contains("asked for unknown operation format:disk:; closing its connection"));
  EXPECT_EQ(ask(other, "echo"), "reply:echo");
  // Both clients have the same path, so the events show that one left but not which. The echo
  // answered just above settles that it was the intruder.
  EXPECT_EQ(delegate_->events,
            (std::vector<std::string>{"connect /usr/libexec/client", "connect /usr/libexec/client",
                                      "disconnect /usr/libexec/client"}));
  EXPECT_EQ(connectionCount(), 1u);
}

TEST_F(QLNServerTest, AClientThatGoesAwayIsReportedOnce) {
  entitle(true);
  auto connection = connect();
  EXPECT_EQ(ask(connection, "echo"), "reply:echo");
  // Invalidating and dropping the last reference are drained separately, so a second report would
  // show up as a third event.
  connection->invalidate();
  env_.runUntilIdle();
  connection.reset();
  env_.runUntilIdle();
  EXPECT_EQ(delegate_->events,
            (std::vector<std::string>{"connect /usr/libexec/client", "disconnect /usr/libexec/client"}));
  EXPECT_EQ(connectionCount(), 0u);
}

TEST_F(QLNServerTest, OnlyMonitoredClientsAreReportedWhenTheirProcessStopsAndWhenItRuns) {
  entitle(true);
  auto connection = connect();
  EXPECT_EQ(ask(connection, "echo"), "reply:echo");
  auto proxy = delegate_->proxies.at(0);
  // Stopped for three poll intervals, yet the connect event remains the only one because
  // monitoring is off.
  states_[::getpid()] = 'T';
  env_.advance(VKQLNServer::kSuspensionPollInterval * 3);
  EXPECT_EQ(delegate_->events.size(), 1u) << "an unmonitored client is not watched";

  // Switched on from the server's queue, as the proxy belongs to the server. Three polls of a
  // stopped process then give one "suspend": changes are reported, not states.
  server_->queue()->async([&] { proxy->setMonitorClientForSuspension(true); });
  env_.advance(VKQLNServer::kSuspensionPollInterval * 3);
  states_[::getpid()] = 't';  // still stopped (traced): no second report
  env_.advance(VKQLNServer::kSuspensionPollInterval * 2);
  states_[::getpid()] = 'S';
  env_.advance(VKQLNServer::kSuspensionPollInterval);
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"connect /usr/libexec/client", "suspend /usr/libexec/client",
                                                         "resume /usr/libexec/client"}));

  server_->queue()->async([&] { proxy->setMonitorClientForSuspension(false); });
  // Stopped again after monitoring ends, so the count stays at connect, suspend and resume.
  states_[::getpid()] = 'T';
  env_.advance(VKQLNServer::kSuspensionPollInterval * 3);
  EXPECT_EQ(delegate_->events.size(), 3u);
}

TEST(QLNProcessStateTest, TellsAStoppedProcessFromARunningOneAndNothingForNone) {
  const char state = VKProcessStateOf(::getpid());
  EXPECT_TRUE(state == 'R' || state == 'S') << state;
  EXPECT_EQ(VKProcessStateOf(-1), 0);

  const pid_t child = ::fork();
  if (child == 0) {
    // pause() returns after a handled signal, so the loop keeps the child from running on into the
    // test code.
    for (;;) ::pause();
  }
  // Must come before the first kill: a failed fork gives -1, and kill(-1, SIGSTOP) would signal
  // every process this user may signal.
  ASSERT_GT(child, 0);
  ::kill(child, SIGSTOP);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);  // returns once it is stopped
  EXPECT_EQ(VKProcessStateOf(child), 'T');
  ::kill(child, SIGCONT);
  // Without WCONTINUED this would wait for the child to exit; with it, the state is read after the
  // child has resumed.
  ASSERT_EQ(::waitpid(child, &status, WCONTINUED), child);
  EXPECT_NE(VKProcessStateOf(child), 'T');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

namespace {

class QLNClientConnectionTest : public QLNServerTest {};

TEST_F(QLNClientConnectionTest, RequestsEndOnceWithTheReplyTheTimeoutOrTheDroppedLink) {
  entitle(true);
  auto client = VKQLNClientConnection::create(kService, {.requestTimeout = 5});
  std::vector<std::string> notices;
  client->setNoticeHandler([&](const std::string& name, const Value&) { notices.push_back(name); });
  std::vector<std::string> outcomes;
  // Makes a completion that appends one entry per call, such as "notice:n" for a reply or
  // "slow:<code>" for an error, so the size of outcomes shows whether a request ended twice.
  auto record = [&](const char* what) {
    return [&outcomes, what](const Value& reply, const platform::ErrorRef& error) {
      outcomes.push_back(std::string(what) + (error ? ":" + std::to_string(error->code()) : ":" + *reply.asString()));
    };
  };
  client->sendRequest("notice", Value("n"), record("notice"));
  env_.runUntilIdle();
  EXPECT_EQ(outcomes, std::vector<std::string>{"notice:n"});
  EXPECT_EQ(notices, std::vector<std::string>{"notice"});

  // The server stops answering: the default bound ends the request.
  server_->queue()->suspend();
  client->sendRequest("echo", Value("e"), record("slow"));
  // Passes the bound of 5 while the server's queue is suspended, so the timeout ends the request.
  env_.advance(5.5);
  // The server can now handle the old request, and its late answer must not add a third outcome.
  server_->queue()->resume();
  env_.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1], "slow:" + std::to_string(ipc::kErrorTimedOut));

  client->sendRequest("unknown", Value("u"), record("unknown"));
  env_.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[2], "unknown:" + std::to_string(ipc::kErrorConnectionInterrupted));
}

using QLNServerDeathTest = QLNServerTest;

// A connection handed in from anywhere but the server's queue would race its table of clients.
TEST_F(QLNServerDeathTest, AConnectionOffTheServersQueueStopsTheProcess) {
  // Called from the test's thread, on no queue: the dying child starts no threads.
  EXPECT_DEATH(server_->handleNewConnection(nullptr),
               "VKQLNServer::handleNewConnection: must run on queue \"test.qln.server\"");
}

// The queue is null too, yet the message has to name the entitlement service.
TEST_F(QLNServerDeathTest, AServerWithoutAnEntitlementServiceStopsNamingIt) {
  EXPECT_DEATH(VKQLNServer::create({}, [] { return std::make_shared<EchoProxy>(); }, nullptr, nullptr),
               "VKQLNServer: entitlementService is not wired");
}

}  // namespace
