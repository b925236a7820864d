/*
 * Exercises client connections, their servers and the frame encoding between them, in two
 * settings. The in-process tests publish a simulated service, send requests, and call runUntilIdle
 * on the task environment so that queued work has finished before anything is asserted. The socket
 * tests open a listener and run on real threads, so results cross back through promises and
 * futures with a time limit. In both, a request ends in a reply or an error, and the assertions
 * tell apart a link that dropped, a connection that is finished and a peer that was refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/ipc/channel.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/sim/local_service.h"
#include "platform/ipc/wire.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace ipc = platform::ipc;
using platform::Value;

namespace {

// An echo service that records what it was asked.
struct EchoService {
  // Grows as a request reaches the handler, held or not, so an empty list shows that no request
  // got through to the service.
  std::vector<std::string> operations;
  // Owning references: a server connection stays alive here after the test has dropped the
  // service, and tests use the entries to close a link from the server side.
  std::vector<ipc::ServerConnectionRef> connections;
  bool holdReplies = false;
  // Replies parked while holdReplies is set. Calling one later simulates an answer that arrives
  // after its request has already ended.
  std::vector<ipc::ServerConnection::Reply> held;

  ipc::NewConnectionHandler handler() {
    // Captures this, so the EchoService has to outlive the service it is given to and stay at the
    // same address.
    return [this](const ipc::ServerConnectionRef& connection) {
      connections.push_back(connection);
      // Installed before start(), so the handler is in place by the time requests can be
      // delivered.
      connection->setRequestHandler(
          [this](const std::string& operation, const Value& body, ipc::ServerConnection::Reply reply) {
            operations.push_back(operation);
            if (holdReplies) {
              held.push_back(std::move(reply));
            } else {
              reply(body);
            }
          });
      connection->start();
    };
  }
};

// How one request ended. Both members start empty, so neither being set means no callback has run
// yet; they are separate so a test can check that one arrived and the other did not.
struct Outcome {
  std::optional<Value> reply;
  platform::ErrorRef error;
};

class LocalIPCTest : public ::testing::Test {
 protected:
  // Publishes the echo service under the given uid, which stands in for the server's identity when
  // clients check their peer. Calling it again replaces service_, and the earlier service is
  // released only after the new one has been created.
  void publish(uid_t uid) {
    service_ = ipc::sim::LocalService::publish(
        "test.echo", ipc::PeerCredentials{1, uid, uid}, serverQueue_, echo_.handler());
  }
  struct Counts {
    int interruptions = 0;
    int invalidations = 0;
  };
  // A resumed connection whose interruptions and invalidations land in `counts`.
  static ipc::ConnectionRef connect(Counts* counts, const std::string& name = "test.echo",
                                    ipc::Connection::Options options = {}) {
    auto connection = ipc::Connection::create(name, options);
    // Both handlers are set before resume(), so an event caused by connecting is counted too. They
    // keep the raw counts pointer, which must stay valid as long as the connection can call them.
    connection->setInterruptionHandler([counts] { ++counts->interruptions; });
    connection->setInvalidationHandler([counts] { ++counts->invalidations; });
    connection->resume();
    return connection;
  }
  // Queues a request and returns at once. The outcome is filled in by a later callback, so it must
  // outlive the request, and tests run the environment before reading it.
  void send(const ipc::ConnectionRef& connection, Outcome* outcome, const std::string& op = "echo") {
    connection->sendRequest(
        op, Value("hello"), [outcome](const Value& v) { outcome->reply = v; },
        [outcome](const platform::ErrorRef& e) { outcome->error = e; });
  }

  platform::testing::TaskEnvironment env_;
  platform::DispatchQueueRef serverQueue_ = platform::DispatchQueue::create("test.server");
  // Declared before service_, so it is destroyed after it; the service's handler points into this
  // object.
  EchoService echo_;
  std::shared_ptr<ipc::sim::LocalService> service_;
};

TEST_F(LocalIPCTest, RequestGetsItsReplyOnTheConnectionQueue) {
  publish(0);
  auto connection = ipc::Connection::create("test.echo", {.privileged = true, .requiredPeerUser = std::nullopt});
  connection->resume();
  Outcome outcome;
  connection->sendRequest(
      "echo", Value("hello"),
      [&](const Value& v) {
        // Checked inside the callback, since which queue is current can only be observed while the
        // callback runs.
        EXPECT_TRUE(connection->queue()->isCurrent());
        outcome.reply = v;
      },
      [&](const platform::ErrorRef& e) { outcome.error = e; });
  env_.runUntilIdle();
  EXPECT_EQ(outcome.reply, Value("hello"));
  EXPECT_EQ(outcome.error, nullptr);
  EXPECT_EQ(echo_.operations, std::vector<std::string>{"echo"});
}

TEST_F(LocalIPCTest, RequestsWaitForResume) {
  publish(0);
  auto connection = ipc::Connection::create("test.echo", {});
  Outcome outcome;
  send(connection, &outcome);
  env_.runUntilIdle();
  EXPECT_FALSE(outcome.reply);
  // Zero connections shows that an unresumed connection has not even opened a link, rather than
  // having sent a request that is still waiting.
  EXPECT_EQ(service_->connectionCount(), 0u);
  connection->resume();
  env_.runUntilIdle();
  EXPECT_EQ(outcome.reply, Value("hello"));
}

TEST_F(LocalIPCTest, UnreachableServiceInvalidatesTheConnection) {
  platform::testing::TempDir dir;
  // Nothing is published under the name used below; the temporary directories keep the result
  // independent of whatever the machine has in its own.
  dir.usePlatformDirectories();
  Counts counts;
  auto connection = connect(&counts, "test.nobody");
  Outcome first, second;
  send(connection, &first);
  env_.runUntilIdle();
  // Sent after the first failure has already invalidated the connection. It must still get its own
  // error, while the invalidation count stays at 1.
  send(connection, &second);
  env_.runUntilIdle();
  for (const Outcome* o : {&first, &second}) {
    ASSERT_NE(o->error, nullptr);
    EXPECT_TRUE(o->error->is(ipc::kErrorDomain, ipc::kErrorConnectionInvalid));
    EXPECT_FALSE(o->reply);
  }
  EXPECT_EQ(counts.invalidations, 1);
  EXPECT_TRUE(connection->isInvalidated());
}

TEST_F(LocalIPCTest, PeerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    ipc::Connection::Options options;
    uid_t presented;
  };
  // The first case asks for a privileged peer and meets uid 501, where uid 0 is accepted in other
  // tests. The second asks for uid 77 and meets 78, so a near miss is refused as well.
  const std::vector<Case> cases = {
      {"privileged service run by a user", {.privileged = true, .requiredPeerUser = std::nullopt}, 501},
      {"required user differs", {.requiredPeerUser = 77}, 78},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case recorded. The assignment keeps the object's address, so
    // handlers that captured it remain valid.
    echo_ = EchoService{};
    publish(c.presented);
    Counts counts;
    auto connection = connect(&counts, "test.echo", c.options);
    Outcome outcome;
    send(connection, &outcome);
    env_.runUntilIdle();
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_TRUE(outcome.error->is(ipc::kErrorDomain, ipc::kErrorPeerNotTrusted));
    // The refusal happens on the client before the request leaves it: the service's handler saw no
    // operation at all.
    EXPECT_TRUE(echo_.operations.empty());
    EXPECT_EQ(counts.invalidations, 1);
  }
}

TEST_F(LocalIPCTest, DroppedLinkInterruptsInFlightRequestsAndTheNextOneReconnects) {
  publish(0);
  echo_.holdReplies = true;
  Counts counts;
  auto connection = connect(&counts, "test.echo", {.privileged = true, .requiredPeerUser = std::nullopt});
  Outcome inFlight;
  send(connection, &inFlight);
  env_.runUntilIdle();
  ASSERT_EQ(echo_.connections.size(), 1u);
  // Closing from the server side drops the link while the reply is still held, so the request is
  // in flight at that moment.
  echo_.connections[0]->close();
  env_.runUntilIdle();
  ASSERT_NE(inFlight.error, nullptr);
  EXPECT_TRUE(inFlight.error->is(ipc::kErrorDomain, ipc::kErrorConnectionInterrupted));
  EXPECT_EQ(counts.interruptions, 1);
  // A reply of the dropped link goes nowhere.
  echo_.held[0](Value("late"));

  echo_.holdReplies = false;
  Outcome next;
  send(connection, &next);
  env_.runUntilIdle();
  EXPECT_EQ(next.reply, Value("hello"));
  // The dropped link is included: one connection before the drop and one opened by the second
  // request make 2. With no invalidation counted, an interruption leaves the connection usable.
  EXPECT_EQ(service_->connectionCount(), 2u);
  EXPECT_EQ(counts.invalidations, 0);
}

// Even while something still holds its server connections, a service that is gone
// answers nothing more: its clients see the drop and the next request finds no one.
TEST_F(LocalIPCTest, AServiceThatGoesAwayDropsItsLinks) {
  publish(0);
  Counts counts;
  auto connection = connect(&counts);
  Outcome first;
  send(connection, &first);
  env_.runUntilIdle();
  ASSERT_EQ(first.reply, Value("hello"));
  ASSERT_EQ(echo_.connections.size(), 1u);

  // Drops the fixture's reference while echo_.connections still holds the server end, so the
  // interruption cannot depend on that object being destroyed.
  service_.reset();
  env_.runUntilIdle();
  EXPECT_EQ(counts.interruptions, 1);

  platform::testing::TempDir dir;
  dir.usePlatformDirectories();
  Outcome next;
  send(connection, &next);
  env_.runUntilIdle();
  EXPECT_FALSE(next.reply);
  ASSERT_NE(next.error, nullptr);
  EXPECT_TRUE(next.error->is(ipc::kErrorDomain, ipc::kErrorConnectionInvalid));
  // Still the one operation from before the service went away, so the second request did not reach
  // the handler through the server connection kept alive here.
  EXPECT_EQ(echo_.operations.size(), 1u);
}

TEST_F(LocalIPCTest, InvalidateFailsInFlightRequestsOnce) {
  publish(0);
  echo_.holdReplies = true;
  Counts counts;
  auto connection = connect(&counts);
  Outcome outcome;
  send(connection, &outcome);
  env_.runUntilIdle();
  connection->invalidate();
  // The second call must add nothing: the invalidation handler is expected to run once, not once
  // per call.
  connection->invalidate();
  env_.runUntilIdle();
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_TRUE(outcome.error->is(ipc::kErrorDomain, ipc::kErrorConnectionInvalid));
  EXPECT_EQ(counts.invalidations, 1);
  // The request has already ended with an error, so this late answer must not fill in the reply as
  // well.
  echo_.held[0](Value("late"));
  env_.runUntilIdle();
  EXPECT_FALSE(outcome.reply);
}

TEST(WireTest, FramesRoundTripAndBadInputIsRefused) {
  Value::Dictionary message;
  message[Value("id")] = Value(uint64_t{7});
  message[Value("body")] = Value(Value::Array{Value(platform::UUID::random()), Value(true)});
  const std::string frame = ipc::wire::encodeFrame(message);
  auto size = ipc::wire::decodeHeader(reinterpret_cast<const uint8_t*>(frame.data()));
  // The header carries the payload length without the header itself, so a reader knows how many
  // more bytes to collect.
  ASSERT_EQ(size, frame.size() - ipc::wire::kHeaderSize);
  EXPECT_EQ(ipc::wire::decodePayload(frame.substr(ipc::wire::kHeaderSize), nullptr), message);

  // Reads as 4294967295 in either byte order. The length is refused from the header alone, before
  // any payload is read.
  const uint8_t huge[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(ipc::wire::decodeHeader(huge));
  // Covers empty, cut-off and non-JSON input, and also an array and an object that parse as JSON,
  // so being parseable is not enough. Each refusal must also fill in a reason.
  for (const char* payload : {"", "{", "[1,2]", "{\"t\":\"str\",\"v\":\"x\"}", "\x01\x02"}) {
    std::string reason;
    EXPECT_FALSE(ipc::wire::decodePayload(payload, &reason)) << payload;
    EXPECT_FALSE(reason.empty()) << payload;
  }
}

// Over a real socket, with real threads: each wait is for an event, bounded generously.
class SocketIPCTest : public ::testing::Test {
 protected:
  SocketIPCTest() { dir_.usePlatformDirectories(); }

  template <typename T>
  static bool ready(std::future<T>& f) {
    // False after 20 seconds without a result, so a lost callback fails the test instead of
    // hanging it.
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }

  // Sends one request over a real socket; the error it ends with, or null for a reply
  // (or for no answer within the bound, which the caller's check then reports).
  static platform::ErrorRef errorOfOneRequest(const ipc::ConnectionRef& connection) {
    connection->resume();
    // A promise accepts one value and throws on a second, so this relies on the request ending
    // exactly once, in a reply or an error.
    std::promise<platform::ErrorRef> failed;
    connection->sendRequest(
        "op", Value(), [&](const Value&) { failed.set_value(nullptr); },
        [&](const platform::ErrorRef& e) { failed.set_value(e); });
    auto f = failed.get_future();
    return ready(f) ? f.get() : nullptr;
  }

  platform::testing::TempDir dir_;
  platform::DispatchQueueRef serverQueue_ = platform::DispatchQueue::create("test.socket.server");
};

TEST_F(SocketIPCTest, RequestAndReplyCarryTheKernelsPeerCredentials) {
  std::promise<ipc::PeerCredentials> clientSeen;
  platform::ErrorRef error;
  auto listener = ipc::Listener::listen(
      "test.socket", serverQueue_,
      [&](const ipc::ServerConnectionRef& connection) {
        // Set once per accepted connection, which fits a promise because this test opens a single
        // client connection.
        clientSeen.set_value(connection->peerCredentials());
        connection->setRequestHandler(
            [](const std::string& op, const Value& body, ipc::ServerConnection::Reply reply) {
              reply(Value(Value::Array{Value(op), body}));
            });
        connection->start();
      },
      &error);
  ASSERT_NE(listener, nullptr) << (error ? error->description() : "");

  auto connection = ipc::Connection::create("test.socket", {.requiredPeerUser = getuid()});
  connection->resume();
  std::promise<Value> replied;
  connection->sendRequest(
      "op", Value(int32_t{5}), [&](const Value& v) { replied.set_value(v); },
      [&](const platform::ErrorRef& e) { replied.set_value(Value(e)); });
  auto replyFuture = replied.get_future();
  ASSERT_TRUE(ready(replyFuture));
  const Value got = replyFuture.get();
  EXPECT_EQ(got, Value(Value::Array{Value("op"), Value(int32_t{5})})) << got.description();
  auto seenFuture = clientSeen.get_future();
  ASSERT_TRUE(ready(seenFuture));
  const auto seen = seenFuture.get();
  // Client and server share this process, so the credentials seen by the server must be the test's
  // own pid and uid.
  EXPECT_EQ(seen.pid, getpid());
  EXPECT_EQ(seen.uid, getuid());
}

TEST_F(SocketIPCTest, ServerOfAnotherUserIsRefused) {
  std::promise<void> requested;
  platform::ErrorRef error;
  auto listener = ipc::Listener::listen(
      "test.socket", serverQueue_,
      [&](const ipc::ServerConnectionRef& connection) {
        connection->setRequestHandler([&](const std::string&, const Value&,
                                          ipc::ServerConnection::Reply reply) {
          requested.set_value();
          reply(Value());
        });
        connection->start();
      },
      &error);
  ASSERT_NE(listener, nullptr);
  // The listener runs as getuid(), so requiring the next uid up guarantees a mismatch without
  // needing a second account.
  auto connection = ipc::Connection::create("test.socket", {.requiredPeerUser = getuid() + 1});
  const auto e = errorOfOneRequest(connection);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->is(ipc::kErrorDomain, ipc::kErrorPeerNotTrusted));
}

TEST_F(SocketIPCTest, ListenerKeepsOtherFilesAndNamesInsideTheRunDirectory) {
  platform::ErrorRef error;
  // A name that climbs out of its directory is refused immediately: no listener is returned.
  EXPECT_EQ(ipc::Listener::listen("../escape", serverQueue_,
                                  [](const ipc::ServerConnectionRef&) {}, &error),
            nullptr);
  // On the client side, create() still returns a connection for such a name, and the failure
  // arrives as the error of its first request.
  auto connection = ipc::Connection::create("../escape", {});
  const auto e = errorOfOneRequest(connection);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->is(ipc::kErrorDomain, ipc::kErrorConnectionInvalid));
}

}  // namespace
