/*
 * Tests the messaging layer at three levels. The first fixture joins a real Connection to an
 * in-process service on virtual time, so deadlines and ordering are checked by advancing a clock.
 * The second listens on a real Unix socket and drives it with raw descriptors and threads, for
 * broken frames, clients that do not read, limits, socket modes and peer identity. There the
 * server's state is touched on its own queue, and the test thread sees it through atomics or
 * sync(). The last test calls a hand-written channel directly, to close a link from inside its own
 * message handler.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/channel.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/sim/local_service.h"
#include "platform/ipc/wire.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace ipc = platform::ipc;
using platform::Value;

namespace {

// --- In-process service on virtual time ---

class ServiceBehaviourTest : public ::testing::Test {
 protected:
  void publish(ipc::ServerConnection::RequestHandler handler) {
    service_ = ipc::sim::LocalService::publish(
        "test.behaviour", ipc::PeerCredentials{1, 0, 0}, serverQueue_,
        [this, handler](const ipc::ServerConnectionRef& connection) {
          // Kept so that a test can send notices on the server's end or close it; the size also
          // tells how many times a client connected.
          connections_.push_back(connection);
          connection->setRequestHandler(handler);
          connection->start();
        });
  }
  ipc::ConnectionRef connect() {
    // The empty options require no particular peer user, so the credentials given in publish() are
    // not what decides these tests.
    auto connection = ipc::Connection::create("test.behaviour", {});
    connection->resume();
    return connection;
  }

  // Declared first, so it exists before serverQueue_ is created and is destroyed after the queue,
  // the connections and the service.
  platform::testing::TaskEnvironment env_;
  platform::DispatchQueueRef serverQueue_ = platform::DispatchQueue::create("test.behaviour.server");
  std::vector<ipc::ServerConnectionRef> connections_;
  std::shared_ptr<ipc::sim::LocalService> service_;
};

TEST_F(ServiceBehaviourTest, AReplyDroppedUnansweredFailsTheRequestAndAnAnsweredOneIsNotFailedLater) {
  std::vector<ipc::ServerConnection::Reply> kept;
  publish([&](const std::string& operation, const Value& body, ipc::ServerConnection::Reply reply) {
    // Returning destroys the only copy of the reply, which is what the client must see as
    // kErrorReplyDropped (4102).
    if (operation == "drop") return;  // the handler lets go of its reply
    if (operation == "keep") {
      kept.push_back(std::move(reply));
      return;
    }
    reply(body);
  });
  auto connection = connect();
  std::vector<std::string> outcomes;
  // The loop variable points to a string literal, so the handlers may hold the pointer after the
  // loop has ended.
  for (const char* operation : {"drop", "echo", "keep"}) {
    connection->sendRequest(
        operation, Value(operation), [&, operation](const Value&) { outcomes.push_back(std::string(operation) + ":reply"); },
        [&, operation](const platform::ErrorRef& e) {
          outcomes.push_back(std::string(operation) + ":" + std::to_string(e->code()));
        });
  }
  env_.runUntilIdle();
  // "keep" is absent, neither answered nor failed, because its reply is still held in `kept`.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"drop:4102", "echo:reply"}));
  kept.front()(Value("late"));
  kept.clear();  // answered: dropping it now changes nothing
  env_.runUntilIdle();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"drop:4102", "echo:reply", "keep:reply"}));
}

TEST_F(ServiceBehaviourTest, ARequestWithATimeoutFailsOnceWhenNoAnswerComesAndTheLateAnswerIsIgnored) {
  std::vector<ipc::ServerConnection::Reply> held;
  publish([&](const std::string&, const Value&, ipc::ServerConnection::Reply reply) { held.push_back(std::move(reply)); });
  auto connection = connect();
  int replies = 0;
  std::vector<int64_t> errors;
  // Two requests that the service holds alike; only the first has a bound, so any difference in
  // outcome comes from the timeout.
  connection->sendRequest(
      "slow", Value(), [&](const Value&) { ++replies; }, [&](const platform::ErrorRef& e) { errors.push_back(e->code()); },
      2.0);
  connection->sendRequest(
      "untimed", Value(), [&](const Value&) { ++replies; }, [&](const platform::ErrorRef& e) { errors.push_back(e->code()); });
  // The clock stands at 1.9 s, just short of the 2.0 s bound; the next step takes it to 2.1 s.
  env_.advance(1.9);
  EXPECT_TRUE(errors.empty());
  env_.advance(0.2);
  EXPECT_EQ(errors, std::vector<int64_t>{ipc::kErrorTimedOut});
  // Both held replies are called, the timed-out request's too, so its late answer does travel back
  // and has to be ignored there.
  for (auto& reply : held) reply(Value("late"));
  env_.runUntilIdle();
  EXPECT_EQ(replies, 1);  // only the request without a bound; the timed-out one stays failed
  // A timeout fails one request and must leave the connection usable.
  EXPECT_FALSE(connection->isInvalidated());
}

TEST_F(ServiceBehaviourTest, MessagesOfTheServiceReachTheClientInOrderAmongReplies) {
  publish([&](const std::string&, const Value& body, ipc::ServerConnection::Reply reply) {
    // A notice on each side of the reply: if notices and replies took separate paths, the order
    // seen by the client could differ from the order sent.
    connections_.back()->sendMessage("before", body);
    reply(body);
    connections_.back()->sendMessage("after", body);
  });
  auto connection = connect();
  std::vector<std::string> seen;
  connection->setMessageHandler([&](const std::string& name, const Value& body) {
    // The message handler must run on the connection's own queue, like the reply handlers.
    EXPECT_TRUE(connection->queue()->isCurrent());
    seen.push_back(name + ":" + *body.asString());
  });
  // The error handler is left empty, which sendRequest() allows.
  connection->sendRequest("op", Value("1"), [&](const Value&) { seen.push_back("reply"); }, nullptr);
  env_.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"before:1", "reply", "after:1"}));
}

// One timer serves every bound of a connection: each request still fails at its own
// deadline, a shorter bound sent later included, and an answered one never fails.
TEST_F(ServiceBehaviourTest, EachBoundOfAConnectionFailsItsOwnRequestAtItsOwnDeadline) {
  // Ends up holding "long", "short", "unbounded" and "middle"; only "answered" is replied to at
  // once.
  std::vector<ipc::ServerConnection::Reply> held;
  publish([&](const std::string& operation, const Value& body, ipc::ServerConnection::Reply reply) {
    if (operation == "answered") {
      reply(body);
    } else {
      held.push_back(std::move(reply));
    }
  });
  auto connection = connect();
  std::vector<std::string> failed;
  std::vector<std::string> replied;
  // Sent in an order unlike that of their deadlines: "short" (1.0) comes after "long" (5.0), so an
  // already running timer has to be brought forward. A bound of 0 is expected to mean none.
  const struct {
    const char* operation;
    double bound;
  } requests[] = {{"long", 5.0}, {"short", 1.0}, {"answered", 3.0}, {"unbounded", 0}, {"middle", 2.5}};
  for (const auto& request : requests) {
    const std::string operation = request.operation;
    connection->sendRequest(
        operation, Value(), [&, operation](const Value&) { replied.push_back(operation); },
        [&, operation](const platform::ErrorRef& e) {
          EXPECT_EQ(e->code(), ipc::kErrorTimedOut) << operation;
          failed.push_back(operation);
        },
        request.bound);
  }
  // The steps add up to 0.9, 1.1, 2.4, 2.6, 4.9, 5.1 and 65.1 s, so the bounds of 1.0, 2.5 and 5.0
  // are each checked just before and just after. The 3.0 s bound of "answered" passes between 2.6
  // and 4.9 without a failure.
  const struct {
    double advance;
    std::vector<std::string> failedSoFar;
  } steps[] = {{0.9, {}},
               {0.2, {"short"}},
               {1.3, {"short"}},
               {0.2, {"short", "middle"}},
               {2.3, {"short", "middle"}},
               {0.2, {"short", "middle", "long"}},
               {60, {"short", "middle", "long"}}};
  for (const auto& step : steps) {
    env_.advance(step.advance);
    SCOPED_TRACE(testing::Message() << "after " << step.advance << " s more");
    EXPECT_EQ(failed, step.failedSoFar);
  }
  // Late answers go to all four held requests, but three of them have already failed, so only
  // "unbounded" joins "answered".
  for (auto& reply : held) reply(Value("late"));
  env_.runUntilIdle();
  EXPECT_EQ(replied, (std::vector<std::string>{"answered", "unbounded"}));
}

// Requests go out from the caller's thread once the link is up, through the queue before
// (not yet resumed, or the link dropped): the hand-over between the two keeps their order.
TEST_F(ServiceBehaviourTest, RequestsKeepTheirOrderAcrossResumeAndAReconnect) {
  std::vector<std::string> served;
  publish([&](const std::string& operation, const Value& body, ipc::ServerConnection::Reply reply) {
    served.push_back(operation);
    reply(body);
  });
  auto connection = ipc::Connection::create("test.behaviour", {});
  std::vector<std::string> answered;
  // A failure of any request fails the test on the spot, with the operation's name and code, so a
  // request lost in the reconnect is not merely missing from the list.
  auto send = [&](const std::string& operation) {
    connection->sendRequest(
        operation, Value(operation), [&](const Value& body) { answered.push_back(*body.asString()); },
        [&, operation](const platform::ErrorRef& e) { ADD_FAILURE() << operation << " failed: " << e->code(); });
  };
  // "1" and "2" wait for resume(). "3" is sent right after it, before the queues have run, and
  // must not overtake them.
  send("1");
  send("2");
  connection->resume();
  send("3");
  env_.runUntilIdle();
  send("4");  // the link is up: straight out
  env_.runUntilIdle();
  ASSERT_EQ(connections_.size(), 1u);
  connections_[0]->close();
  // Lets the client notice the drop first. A request in flight at that moment would fail with
  // kErrorConnectionInterrupted instead of reconnecting.
  env_.runUntilIdle();
  send("5");  // reconnects
  send("6");
  send("7");
  env_.runUntilIdle();
  send("8");
  env_.runUntilIdle();
  const std::vector<std::string> all{"1", "2", "3", "4", "5", "6", "7", "8"};
  EXPECT_EQ(served, all);
  EXPECT_EQ(answered, all);
  // One connection for "1" to "4" and one for "5" to "8": the three requests sent after the drop
  // share a single reconnect.
  EXPECT_EQ(connections_.size(), 2u);
}

// --- Real sockets, real threads: each wait is for an event, bounded generously ---

class SocketHardeningTest : public ::testing::Test {
 protected:
  // Called before a test body can listen, because the socket's path is derived from the run
  // directory.
  SocketHardeningTest() { dir_.usePlatformDirectories(); }
  // A connection closed by the test's last lines reports on the server queue; its handler
  // reaches this fixture, so it goes before the fixture does.
  ~SocketHardeningTest() override {
    // Done on the server queue, where accepted_ is touched; sync() returns only once the loop has
    // run there.
    serverQueue_->sync([this] {
      for (auto& connection : accepted_) connection->setCloseHandler(nullptr);
    });
  }

  // Starts a service with three behaviours: "hold" keeps the reply for the test to call, "big"
  // answers with 16 KiB, and anything else echoes its body.
  std::shared_ptr<ipc::Listener> listen(ipc::ListenOptions options = {}) {
    platform::ErrorRef error;
    auto listener = ipc::Listener::listen(
        "test.hardening", serverQueue_,
        [this](const ipc::ServerConnectionRef& connection) {
          accepted_.push_back(connection);
          connection->setRequestHandler([this](const std::string& op, const Value& body,
                                               ipc::ServerConnection::Reply reply) {
            if (op == "hold") {
              held_.push_back(std::move(reply));
              // An atomic copy of the size, so the test thread can watch it without touching
              // held_.
              heldCount_ = held_.size();
              return;
            }
            if (op == "big") {
              reply(Value(platform::Data(16 * 1024, 0x41)));
            } else {
              reply(body);
            }
          });
          connection->setCloseHandler([this] { ++closed_; });
          connection->start();
        },
        options, &error);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
    // return. On failure the caller receives null.
    EXPECT_NE(listener, nullptr) << (error ? error->description() : "");
    return listener;
  }

  // Connects without the client library, so that a test can send bytes a Connection would not.
  // Returns -1 when the connect fails.
  static int rawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left out of the copy, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Gives up quietly on an error, as the service may drop the link in the middle of a write.
  // MSG_NOSIGNAL turns that into a failed send instead of a SIGPIPE that would end the test
  // process.
  static void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // True when the service closed the link within the bound (what it sent first is skipped).
  static bool closedByPeer(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      // A Unix socket closed with unread data in it reports ECONNRESET to the other side instead
      // of a plain end of stream, so both count as closed.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
  }
  // The four length bytes, highest first: 4 MiB is 0x00400000 and becomes 00 40 00 00. The size
  // need not match what follows, which lets a test announce more than it sends.
  static std::string header(uint32_t size) {
    return {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
            static_cast<char>(size)};
  }
  static std::string frameOf(const std::string& payload) { return header(static_cast<uint32_t>(payload.size())) + payload; }

  // A well-behaved client still gets its answer.
  bool echoAnswered() {
    auto connection = ipc::Connection::create("test.hardening", {});
    connection->resume();
    std::promise<bool> answered;
    // One of the two handlers runs, not both, so the promise is set once; a second set_value()
    // would throw.
    connection->sendRequest("echo", Value(int32_t{7}), [&](const Value& v) { answered.set_value(v == Value(int32_t{7})); },
                            [&](const platform::ErrorRef&) { answered.set_value(false); });
    auto future = answered.get_future();
    return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready && future.get();
  }

  platform::testing::TempDir dir_;
  platform::DispatchQueueRef serverQueue_ = platform::DispatchQueue::create("test.hardening.server");
  std::vector<ipc::ServerConnectionRef> accepted_;  // touched on serverQueue_
  std::atomic<int> closed_{0};
  std::vector<ipc::ServerConnection::Reply> held_;  // touched on serverQueue_
  std::atomic<size_t> heldCount_{0};
};

TEST_F(SocketHardeningTest, AFrameThatIsNoRequestClosesOnlyItsConnectionWithALogLine) {
  platform::testing::LogCapture log;
  auto listener = listen();
  const std::string request = ipc::wire::encodeFrame(
      {{Value("kind"), Value("request")}, {Value("id"), Value(uint64_t{1})}, {Value("operation"), Value("echo")}});
  // One broken input, the way it is sent and the log text to look for; a null `logged` means the
  // log is not checked.
  struct Case {
    const char* name;
    std::string bytes;
    bool shutWrite;  // the peer stops sending after the bytes
    const char* logged;
  };
  // The two oversized cases send almost nothing after the header, so the announced length alone
  // must close the link. "unknown kind" is a well-formed frame and has to be refused by its
  // content instead.
  const std::vector<Case> cases{
      {"garbage", frameOf("\x01\x02 not json"), false, "unreadable frame"},
      {"not a dictionary", frameOf(R"({"t":"str","v":"x"})"), false, "unreadable frame"},
      {"too deep", frameOf(std::string(ipc::wire::kMaximumNesting + 1, '[')), false, "nests too deeply"},
      {"over the size limit", header(ipc::wire::kMaximumFrameSize + 1) + "{", false, "exceeds the limit"},
      {"4 MiB announced", header(4u << 20), false, "exceeds the limit"},
      {"unknown kind",
       ipc::wire::encodeFrame({{Value("kind"), Value("bogus")}, {Value("id"), Value(uint64_t{1})}}), false,
       "no request"},
      {"truncated", request.substr(0, request.size() - 3), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = rawConnect(listener->socketPath());
    ASSERT_GE(fd, 0);
    writeAll(fd, c.bytes);
    // Nothing is wrong with the truncated frame so far, so the service would go on waiting for its
    // last 3 bytes. Ending the stream is what makes it close.
    if (c.shutWrite) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    // Run after every case, to show that the listener and its queue outlive the connection that
    // was closed.
    EXPECT_TRUE(echoAnswered());
  }
}

TEST_F(SocketHardeningTest, AClientThatNeverReadsIsDroppedAndTheServingQueueNeverWaitsOnIt) {
  auto listener = listen();
  const int fd = rawConnect(listener->socketPath());
  ASSERT_GE(fd, 0);
  // 400 requests for 16 KiB answers: far more than the socket and the outgoing bound hold.
  std::string flood;
  for (uint64_t id = 1; id <= 400; ++id) {
    flood += ipc::wire::encodeFrame(
        {{Value("kind"), Value("request")}, {Value("id"), Value(id)}, {Value("operation"), Value("big")}});
  }
  // On its own thread because the send can block: nobody reads the answers, so the service may
  // stop taking in requests. The 400 answers come to 6.25 MiB.
  std::thread writer([fd, flood] { writeAll(fd, flood); });
  // The drop is seen on the serving queue, which kept running throughout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (closed_ == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(closed_, 1);
  // Once the link is dropped the blocked send fails, writeAll() returns and the thread ends.
  writer.join();
  const auto start = std::chrono::steady_clock::now();
  // An empty block has to get its turn within a second; it would not if the queue were stuck
  // writing to the client that does not read.
  serverQueue_->sync([] {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(echoAnswered());
  ::close(fd);
}

// A client that sends faster than it is served waits in its socket: the server stops
// reading its link at the limit of unanswered requests, reads on once half are answered,
// and loses none.
TEST_F(SocketHardeningTest, UnansweredRequestsOfAConnectionStopAtTheLimitAndNoneIsLost) {
  auto listener = listen();
  const int fd = rawConnect(listener->socketPath());
  ASSERT_GE(fd, 0);
  constexpr size_t kLimit = ipc::kMaximumUnansweredRequests;
  // With a limit of 64 this is 64 + 32 + 4 = 100: one full window, one refill after half is
  // answered, and a remainder of 4.
  constexpr uint64_t kRequests = kLimit + kLimit / 2 + 4;
  std::string requests;
  for (uint64_t id = 1; id <= kRequests; ++id) {
    requests += ipc::wire::encodeFrame(
        {{Value("kind"), Value("request")}, {Value("id"), Value(id)}, {Value("operation"), Value("hold")}});
  }
  writeAll(fd, requests);  // small frames: all of them fit in the socket
  // Returns the count it last saw, reached or not, so a timeout shows up as a wrong number in the
  // caller's check.
  auto waitHeld = [this](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (heldCount_ < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return heldCount_.load();
  };
  // Answers the oldest held requests first and stops when none are left, so a count larger than
  // what is held is allowed. The replies are called on the server queue, where held_ may be
  // touched.
  auto answer = [this](size_t count) {
    serverQueue_->sync([this, count] {
      for (size_t i = 0; i < count && !held_.empty(); ++i) {
        held_.front()(Value("done"));
        held_.erase(held_.begin());
      }
      heldCount_ = held_.size();
    });
  };
  ASSERT_EQ(waitHeld(kLimit), kLimit);
  // Everything is in the socket already; a server reading on would hand over more.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Lets the queue finish what was already posted to it, so a request handed over beyond the
    // limit would be counted by the next check.
    serverQueue_->sync([] {});
    ASSERT_EQ(heldCount_, kLimit);
  }
  // Answers 31 of the 64, which leaves 33: one more than the half at which reading goes on.
  answer(kLimit / 2 - 1);  // not yet half of the limit free: still held
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  serverQueue_->sync([] {});
  EXPECT_EQ(heldCount_, kLimit / 2 + 1);
  // Leaves 32 unanswered, so the server reads 32 more and is back at 64, with 96 of the 100
  // requests taken in.
  answer(1);  // half free: reading goes on up to the limit again
  EXPECT_EQ(waitHeld(kLimit), kLimit);
  answer(kLimit);  // the last few follow
  // 100 - 64 - 32 = 4 requests remain for the last round.
  EXPECT_EQ(waitHeld(kRequests - kLimit - kLimit / 2), kRequests - kLimit - kLimit / 2);
  answer(kRequests);
  // Every request was answered, in order.
  ipc::wire::FrameReader reader;
  uint64_t next = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  while (next <= kRequests && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    // One recv() may bring several frames or only part of one. feed() reports how many bytes it
    // used, the rest is fed again, and an unfinished frame stays in the reader for the next
    // recv().
    size_t offset = 0;
    while (offset < static_cast<size_t>(n)) {
      size_t used = 0;
      auto result = reader.feed(reinterpret_cast<const uint8_t*>(buffer) + offset, static_cast<size_t>(n) - offset, &used);
      offset += used;
      if (result != ipc::wire::FrameReader::Result::kFrame) continue;
      auto message = ipc::wire::decodePayload(reader.takeFrame(), nullptr);
      ASSERT_TRUE(message);
      // The ids were sent as 1, 2, 3 and so on, so comparing with a counter finds a lost, repeated
      // or reordered answer.
      EXPECT_EQ(message->at(Value("id")), Value(next));
      ++next;
    }
  }
  // The counter stands one past the last id, 101, only if all 100 answers arrived before the
  // deadline.
  EXPECT_EQ(next, kRequests + 1);
  ::close(fd);
}

TEST_F(SocketHardeningTest, ConnectionsBeyondTheCapOfAUserAreClosedAtAccept) {
  auto listener = listen({.socketMode = ipc::kSocketModeOwnerOnly, .maximumConnectionsPerUser = 3});
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(rawConnect(listener->socketPath()));
  // This connect succeeds even though the cap is reached: the kernel completes it before the
  // service accepts, and the refusal then shows as a close.
  const int extra = rawConnect(listener->socketPath());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closedByPeer(extra));
  ::close(extra);
  EXPECT_EQ(listener->openConnectionCount(), 3u);
  // A slot given back is free again.
  ::close(fds.back());
  fds.pop_back();
  // The service learns of the closed descriptor on its own thread, so the count is polled. Without
  // the wait, the echo client below could arrive while all 3 slots still counted as taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (listener->openConnectionCount() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(echoAnswered());
  for (int fd : fds) ::close(fd);
}

TEST_F(SocketHardeningTest, TheSocketModeIsThePolicysWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // Umask 0 would leave the socket more open than 0600, and 077 would strip 0666 down to 0600, so
  // a mode that followed the umask fails in either direction.
  for (const auto& c : {Case{0, ipc::kSocketModeOwnerOnly}, Case{0, ipc::kSocketModeAnyUser},
                        Case{077, ipc::kSocketModeAnyUser}, Case{022, ipc::kSocketModeOwnerOnly}}) {
    // Printed in decimal: umask 077 with mode 0666 shows as "63 438".
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode));
    // The umask belongs to the whole process, so it is put back as soon as the socket exists and
    // before any check can leave the test.
    const mode_t previous = ::umask(c.umask);
    auto listener = listen({.socketMode = c.mode, .maximumConnectionsPerUser = 8});
    ::umask(previous);
    ASSERT_NE(listener, nullptr);
    struct stat info;
    ASSERT_EQ(::stat(listener->socketPath().c_str(), &info), 0);
    // Keeps the permission bits and the set-id and sticky bits, and masks out the file type that
    // stat() reports in the same field.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    // Ends this listener before the next round listens under the same name.
    listener->cancel();
  }
}

TEST_F(SocketHardeningTest, TheAcceptedPeerIsPinnedAndAPeerThatExecsIsNoLongerVerified) {
  auto listener = listen();
  // Two pipes keep the processes in step: the child writes to `ready` once it is connected, and
  // waits on `go` before it execs.
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  // Built before the fork, since the child of a process with several threads may not allocate
  // memory.
  const std::string path = listener->socketPath();
  const pid_t child = ::fork();
  // The child's socket is made without SOCK_CLOEXEC, so the link stays open across execv() and the
  // same connection can be checked before and after.
  if (child == 0) {
    // Only async-signal-safe calls from here.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
    char byte = 'c';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(go[0], &byte, 1);
    // 30 seconds is longer than the 20 the test allows itself, so the process is still alive while
    // it is being checked.
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    ::execv("/bin/sleep", argv);
    ::_exit(2);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ipc::ServerConnectionRef connection;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!connection && std::chrono::steady_clock::now() < deadline) {
    // accepted_ belongs to the server queue, so it is searched there; the child's pid tells its
    // connection from others.
    serverQueue_->sync([&] {
      for (auto& c : accepted_) {
        if (c->peerCredentials().pid == child) connection = c;
      }
    });
    if (!connection) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(connection);
  const auto before = connection->verifiedPeerCredentials();
  // Before the exec the child is a plain fork, so it runs the test's own executable. That is why
  // its path is compared with /proc/self/exe of the parent.
  ASSERT_TRUE(before);
  EXPECT_EQ(before->uid, ::getuid());
  EXPECT_NE(before->startTime, 0u);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(before->executablePath, std::string(self, static_cast<size_t>(n)));

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  std::string why;
  bool refused = false;
  // The exec takes a moment after the byte is written, so early checks may still succeed. The
  // deadline is the one set before the wait for the connection, which makes 20 s for both.
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    refused = !connection->verifiedPeerCredentials(&why);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(refused);
  // An exec keeps the pid and the start time, so only the comparison of executables can give this
  // reason.
  EXPECT_EQ(why, "peer process runs another executable since it connected");
  // The credentials taken at accept do not move with the process.
  EXPECT_EQ(connection->peerCredentials().executablePath, before->executablePath);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been killed and reaped by now, so the check must report an exit instead of the
  // changed executable.
  EXPECT_FALSE(connection->verifiedPeerCredentials(&why));
  EXPECT_EQ(why, "peer process exited");
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace

namespace {

// A channel that lets go of its handlers the moment it is closed, as a channel may: the
// connection's own handler is then destroyed while it runs.
class HandlerDroppingChannel : public ipc::Channel {
 public:
  // Ignores the queue it is given: deliver() calls the handler directly on the caller's thread.
  void start(platform::DispatchQueueRef, MessageHandler onMessage, platform::Block onClose) override {
    onMessage_ = std::move(onMessage);
    onClose_ = std::move(onClose);
  }
  bool send(const Value::Dictionary&) override { return true; }
  void close() override {
    ++closes;
    // Destroys the stored function at once, together with its captures, even when this call comes
    // from inside it.
    onMessage_ = nullptr;
    onClose_ = nullptr;
  }
  ipc::PeerCredentials peerCredentials() const override { return {}; }
  void deliver(Value::Dictionary message) {
    // Calls the member itself and not a copy. With a copy the handler would outlive close() and
    // the case under test would not arise.
    if (onMessage_) onMessage_(std::move(message));
  }
  int closes = 0;

 private:
  MessageHandler onMessage_;
  platform::Block onClose_;
};

TEST(ServerConnectionTest, AFrameThatIsNoRequestClosesTheLinkEvenWhenClosingDropsTheHandler) {
  platform::testing::LogCapture log;
  auto queue = platform::DispatchQueue::create("test.connection");
  auto channel = std::make_shared<HandlerDroppingChannel>();
  auto connection = ipc::ServerConnection::create(channel, queue);
  int closedReports = 0;
  connection->setCloseHandler([&] { ++closedReports; });
  connection->start();
  // The connection closes the channel while this call is still inside the handler, so whatever it
  // does afterwards must not rely on the handler's captures.
  channel->deliver({{Value("kind"), Value("gossip")}});
  EXPECT_EQ(channel->closes, 1);
  // The channel drops onClose_ without calling it, so the report comes from the connection itself.
  // It must be made before deliver() returns, since nothing here waits for the queue.
  EXPECT_EQ(closedReports, 1);
  EXPECT_TRUE(log.contains("a peer sent a frame that is no request"));
}

}  // namespace
