// Hostile local clients against the terms listener, over real sockets and processes.
// Each wait is for an event and bounded; the counts are fixed so the test ends in seconds.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "daemon/core/tests/hostile_figures.h"
#include "daemon/core/VKTermsAcknowledgementRegistryProxy.h"
#include "daemon/core/VKTermsAcknowledgementRegistryService.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/keybag/keybag.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "platform/device/health_product_versions.h"
#include "platform/device/property_list_writer.h"
#include "platform/entitlements/entitlements.h"
#include "platform/files/files.h"
#include "platform/ipc/wire.h"
#include "platform/runtime/date.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "platform/trace/trace.h"
#include "platform/files/paths.h"

namespace {

using hostile::kFiguresHold;

using platform::Value;
using Clock = std::chrono::steady_clock;
namespace wire = VKTermsAcknowledgementRegistryWire;

std::string realPath(const char* path) {
  char resolved[PATH_MAX];
  return ::realpath(path, resolved) ? std::string(resolved) : std::string(path);
}

size_t residentKiB() { return hostile::residentKiB(); }

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TermsHostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.usePlatformDirectories();
    if (const char* root = std::getenv(platform::paths::kSystemRootVariable)) previousRoot_ = root;
    ::setenv(platform::paths::kSystemRootVariable, temp_.path().c_str(), 1);
    tablePath_ = platform::entitlements::TableEntitlementService::defaultTablePath();
    previousEntitlements_ = platform::entitlements::EntitlementService::install(
        std::make_shared<platform::entitlements::TableEntitlementService>(tablePath_));
    service_ = VKTermsAcknowledgementRegistryService::create(queue_, platform::keybag::KeyBag::shared(),
                                                          platform::deviceattributes::DeviceAttributes::shared(),
                                                          platform::entitlements::EntitlementService::shared());
    service_->resume();
    socketPath_ = platform::ipc::socketPathForService(VKTermsAcknowledgementRegistryProxy::machServiceName());
    ASSERT_TRUE(platform::files::fileExists(socketPath_));

    auto event = std::make_shared<VKTermsEvent>();
    event->setTermsText("Terms of service v1");
    event->_setEventType(2);
    event->setEventDate(platform::Date::now().timeIntervalSinceReferenceDate());
    body_ = wire::encodeRequest(*event, std::nullopt);
    checkFrame_ = platform::ipc::wire::encodeFrame({{Value("kind"), Value("request")},
                                                    {Value("id"), Value(uint64_t{1})},
                                                    {Value("operation"), Value(wire::kCheckOperation)},
                                                    {Value("body"), body_}});
  }
  void TearDown() override {
    if (service_ && service_->server()) service_->server()->cancel();
    platform::entitlements::EntitlementService::install(previousEntitlements_);
    if (previousRoot_) {
      ::setenv(platform::paths::kSystemRootVariable, previousRoot_->c_str(), 1);
    } else {
      ::unsetenv(platform::paths::kSystemRootVariable);
    }
  }

  // The entitlement table grants the terms entitlement to exactly these executables.
  void grantTo(const std::vector<std::string>& executables) {
    Value::Dictionary table;
    for (const auto& path : executables) {
      table[Value(path)] = Value(Value::Dictionary{{Value(VKTermsAcknowledgementRegistryProxy::machServiceName()), Value(true)}});
    }
    auto data = platform::device::xmlDataFromPropertyList(Value(table));
    ASSERT_TRUE(data);
    ASSERT_TRUE(platform::files::createDirectories(tablePath_.substr(0, tablePath_.rfind('/')), nullptr));
    ASSERT_TRUE(platform::files::writeFileAtomically(tablePath_, *data, 0644, nullptr));
  }

  int rawConnect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One attempt of the swap: a process connects, keeps the socket in a child, and execs
  // `exec` (or nothing) once the listener has accepted it; the child then sends a check
  // request. 'R' when the child got an answer, 'C' when the link was closed unanswered.
  char swapTrial(const char* exec) {
    auto server = service_->server()->qlnServer();
    platform::trace::ScopedRecorder accepts;
    server->queue()->suspend();  // the listener is busy: the request is looked at late
    hostile::SwapPipes pipes;
    EXPECT_TRUE(pipes.open());
    const std::string frame = checkFrame_;
    const std::string path = socketPath_;
    const pid_t attacker = ::fork();
    if (attacker == 0) {
      // Async-signal-safe calls only.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
      hostile::keepConnectionAndSwap(pipes, fd, frame, exec);
    }
    char byte = 0;
    EXPECT_EQ(::read(pipes.ready[0], &byte, 1), 1);
    // Identity is taken at accept; the exec comes after it.
    EXPECT_TRUE(waitFor([&] {
      for (const auto& event : accepts->eventsNamed("ipc.accepted")) {
        if (event.fields.at(Value("pid")) == Value(static_cast<int32_t>(attacker))) return true;
      }
      return false;
    }));
    EXPECT_EQ(::write(pipes.go[1], "g", 1), 1);
    if (exec) {
      const std::string target = realPath(exec);
      const std::string link = "/proc/" + std::to_string(attacker) + "/exe";
      EXPECT_TRUE(waitFor([&] {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
        return n > 0 && std::string(buffer, static_cast<size_t>(n)) == target;
      }));
    }
    server->queue()->resume();
    EXPECT_EQ(::write(pipes.send[1], "s", 1), 1);
    pollfd p{pipes.result[0], POLLIN, 0};
    char outcome = '?';
    if (::poll(&p, 1, 20000) == 1) {
      EXPECT_EQ(::read(pipes.result[0], &outcome, 1), 1);
    }
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    pipes.close();
    return outcome;
  }

  platform::testing::TempDir temp_;
  platform::DispatchQueueRef queue_ = platform::DispatchQueue::create("test.terms.hostile");
  std::shared_ptr<platform::entitlements::EntitlementService> previousEntitlements_;
  std::shared_ptr<VKTermsAcknowledgementRegistryService> service_;
  std::optional<std::string> previousRoot_;
  std::string tablePath_;
  std::string socketPath_;
  Value body_;
  std::string checkFrame_;
};

TEST_F(TermsHostileClientsTest, AClientThatExecsAnEntitledProgramAfterConnectingIsRefusedEveryTime) {
  platform::testing::LogCapture log;
  const std::string self = realPath("/proc/self/exe");
  // The harness sees serving: an entitled client that stays itself is answered.
  grantTo({self});
  EXPECT_EQ(swapTrial(nullptr), 'R');

  grantTo({realPath("/bin/sleep")});
  // 200 idle connections make the listener's work pile up, as in the attack.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(rawConnect());
  int refused = 0;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const char outcome = swapTrial("/bin/sleep");
    EXPECT_EQ(outcome, 'C');
    refused += outcome == 'C' ? 1 : 0;
  }
  EXPECT_EQ(refused, 20);
  EXPECT_TRUE(log.contains("runs another executable since it connected"));
  for (int fd : idle) ::close(fd);
}

TEST_F(TermsHostileClientsTest, IdleConnectionsAndHugeFramesKeepMemoryBoundedAndAWellBehavedClientAnswered) {
  grantTo({realPath("/proc/self/exe")});
  // The well-behaved client is connected before the attack (the attack is the same user,
  // whose further connections the per-user cap refuses).
  auto client = platform::ipc::Connection::create(VKTermsAcknowledgementRegistryProxy::machServiceName(), {});
  client->resume();
  auto roundTrip = [&] {
    std::promise<bool> answered;
    const auto start = Clock::now();
    client->sendRequest(
        wire::kCheckOperation, body_, [&](const Value&) { answered.set_value(true); },
        [&](const platform::ErrorRef&) { answered.set_value(false); });
    auto future = answered.get_future();
    const bool ok = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready && future.get();
    return ok ? Clock::now() - start : std::chrono::hours(1);
  };
  ASSERT_LT(roundTrip(), std::chrono::seconds(20));
  const size_t baseline = residentKiB();

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(rawConnect());
  hostile::HugeFrameSenders senders([this] { return rawConnect(); }, platform::ipc::wire::kMaximumFrameSize);
  size_t peak = 0;
  std::vector<Clock::duration> answers;
  for (int i = 0; i < 40; ++i) {
    answers.push_back(roundTrip());
    peak = std::max(peak, residentKiB());
  }
  std::sort(answers.begin(), answers.end());
  const Clock::duration median = answers[answers.size() / 2];
  const Clock::duration slowest = answers.back();
  senders.stop();
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(waitFor([&] { return service_->server()->qlnServer()->openSocketCount() <= 1; }));
  const size_t after = residentKiB();
  std::printf(
      "terms listener under attack: RSS %zu KiB before, %zu KiB peak, %zu KiB after; answers %.1f ms median, %.1f ms "
      "slowest\n",
      baseline, peak, after, std::chrono::duration<double, std::milli>(median).count(),
      std::chrono::duration<double, std::milli>(slowest).count());
  if (kFiguresHold) {
    // What the attack adds: the process also holds whatever the tests before this one left.
    EXPECT_LT(peak - std::min(peak, baseline), 64u * 1024);
    EXPECT_LT(after - std::min(after, baseline), 64u * 1024);
    // The machine running the tests runs other tests beside this one: the typical answer
    // keeps the 100 ms figure, and no answer may stall.
    EXPECT_LT(median, std::chrono::milliseconds(100));
    EXPECT_LT(slowest, std::chrono::seconds(1));
  }
}

}  // namespace

namespace {

TEST_F(TermsHostileClientsTest, AClientThatNeverReadsIsDroppedAndTheServiceQueueKeepsGoing) {
  grantTo({realPath("/proc/self/exe")});
  platform::testing::LogCapture log;
  // Held throughout, so each request's own keep-alive does not write the marker file again.
  auto keepAlive = VKOSTransaction::transactionWithName("test.flood");
  const int fd = rawConnect();
  ASSERT_GE(fd, 0);
  // Far more answers than the socket and the outgoing bound hold, and never a read.
  std::string flood;
  for (uint64_t id = 1; id <= 12000; ++id) {
    flood += platform::ipc::wire::encodeFrame({{Value("kind"), Value("request")},
                                               {Value("id"), Value(id)},
                                               {Value("operation"), Value(wire::kCheckOperation)},
                                               {Value("body"), body_}});
  }
  std::thread writer([fd, &flood] {
    size_t done = 0;
    while (done < flood.size()) {
      const ssize_t n = ::send(fd, flood.data() + done, flood.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  // Meanwhile the service's queue answers a heartbeat every time, promptly.
  Clock::duration slowest{};
  bool dropped = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!dropped && Clock::now() < deadline) {
    const auto start = Clock::now();
    queue_->sync([] {});
    slowest = std::max(slowest, Clock::now() - start);
    dropped = log.contains("leaves its messages unread");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  writer.join();
  ::close(fd);
  EXPECT_TRUE(dropped);
  // The queue has the flood's own requests to serve, but it never waits on the client.
  if (kFiguresHold) {
    EXPECT_LT(slowest, std::chrono::seconds(1));
  }
  std::printf("a client that never reads: dropped=%d, slowest heartbeat %.1f ms\n", dropped ? 1 : 0,
              std::chrono::duration<double, std::milli>(slowest).count());
}

}  // namespace
