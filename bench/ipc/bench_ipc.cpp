// A trivial request through our client listener (VKQLNServer over platform/ipc, with the
// per-request check of the client process) beside a bare Unix-socket echo of a frame of
// the same size, one round trip per iteration; then 64 clients making 1000 requests each
// at once, counting the answers. The same two through the pairing listener (the pairing
// proxy in front of a delegate that answers at once). Prints the ratios to the bare echo
// and the requests lost. "sleeps" counts the process's voluntary context switches per round
// trip: each is a thread that went to sleep and had to be woken again, the hand-offs a
// request makes.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/veskregistry/VKClientAccess.h"
#include "framework/veskregistry/VKPairingProxy.h"
#include "framework/veskregistry/VKQLNClientConnection.h"
#include "framework/veskregistry/VKQLNPairingDelegate.h"
#include "framework/veskregistry/VKQLNServer.h"
#include "platform/entitlements/entitlements.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;

// Measures request round trips over Unix sockets inside one process: the servers, the clients and
// the echo peer all run here, so process-wide counters cover both ends. The single-request
// benchmarks turn an asynchronous send into a blocking call by waiting on a latch that the reply
// handler counts down, while the many-client ones let 64,000 requests share one latch. Servers are
// built on first use and kept until the process ends, so their set-up happens once however many
// benchmarks need them. Losses gather in globals and timings in the reporter; main reads both
// after the run, prints the ratios and turns any loss into a failing exit status.
constexpr const char* kService = "bench.ipc";
constexpr int kClients = 64;
constexpr int kRequestsPerClient = 1000;

// A one-shot gate: it opens when the count reaches zero and has no way to close again, so each
// wait needs a new latch. A starting count of zero or less is open at once.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  // The waiter is woken once the lock is free, so it does not wake only to wait for it;
  // whoever counts down must therefore hold the latch (a shared_ptr), not borrow it.
  void countDown() {
    // Decided under the lock and used after it, so just the call that takes the count from 1 to 0
    // notifies. Later calls push the count below zero and wake nobody.
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --count_ == 0;
    }
    if (last) cv_.notify_all();
  }
  bool waitFor(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a count that ran out before the wait began is
    // not missed. It also absorbs spurious wake-ups, and at the time limit its value is the
    // result: false means answers are still outstanding.
    return cv_.wait_for(lock, bound, [&] { return count_ <= 0; });
  }

 private:
  int count_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// The least work a proxy can do: it sends the request body straight back, so what is timed is the
// path to it and not the handler. Any other operation name is refused with false and gets no reply
// from here.
class PingProxy : public VKQLNProxy {
 public:
  bool handleRequest(const std::string& operation, const Value& body, Reply reply) override {
    if (operation != "ping") return false;
    reply(body);
    return true;
  }
};

// A benchmark without its server measures nothing: stop with the reason.
void listenOrAbort(VKQLNServer& server, const char* what) {
  platform::ErrorRef error;
  if (!server.resume(&error)) {
    std::fprintf(stderr, "bench_ipc: %s: %s\n", what, error ? error->description().c_str() : "");
    std::abort();
  }
}

// The state behind the client listener. The constructor puts the temporary directories in place
// before it creates the server, and returns only once the server is listening, so a caller of
// fixture() can connect straight away.
struct Fixture {
  platform::testing::TempDir dir;
  std::shared_ptr<VKQLNServer> server;
  Fixture() {
    dir.usePlatformDirectories();
    VKQLNServer::Service service;
    service.machServiceName = kService;
    // This process is given no entitlement for the plain listener, so none is demanded here;
    // PairingListener below grants itself one instead.
    service.requireAnEntitlement = false;
    // All clients run in one process and so belong to one user. The limit of 4 * 64 = 256 leaves
    // room for the 64 simultaneous clients beside connections of other benchmarks that may not be
    // gone yet.
    service.listenOptions.maximumConnectionsPerUser = 4 * kClients;
    server = VKQLNServer::create(service, [] { return std::make_shared<PingProxy>(); },
                                 platform::DispatchQueue::create("bench.ipc.server"),
                                 platform::entitlements::EntitlementService::shared());
    listenOrAbort(*server, "cannot listen");
  }
};

Fixture& fixture() {
  // Built by the first caller and never deleted, so no destructor takes the server down at exit
  // while its threads may still be running.
  static Fixture* f = new Fixture;
  return *f;
}

// One shared body for every ping, so building it costs nothing inside the timed loops and the
// measured frame size matches what is sent.
const Value& pingBody() {
  static const Value body(Value::Dictionary{{Value("n"), Value(int32_t{1})}});
  return body;
}

// The size of the frame our client writes for one ping.
size_t requestFrameSize() {
  // The keys and values stand for one ping request with id 1. The result counts the length header
  // too, which is why bareEcho subtracts kHeaderSize to get its payload.
  return ipc::wire::encodeFrame({{Value("kind"), Value("request")},
                                 {Value("id"), Value(uint64_t{1})},
                                 {Value("operation"), Value("ping")},
                                 {Value("body"), pingBody()}})
      .size();
}

// Voluntary context switches of every thread of the process so far.
long voluntarySwitches() {
  // RUSAGE_SELF sums over the whole process, so the sleeps of server and client threads are
  // counted together, along with those of any unrelated thread active at the time.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Counts the sleeps of the loop that encloses it, per iteration.
class SleepCounter {
 public:
  // The starting value is taken here and the difference in the destructor, so the object's scope
  // is the measured span. Create it after any warm-up request and let it end before tear-down.
  explicit SleepCounter(benchmark::State& state) : state_(state), start_(voluntarySwitches()) {}
  ~SleepCounter() {
    // kAvgIterations makes the library divide the total by the iteration count: 4000 switches over
    // 1000 iterations are reported as 4.
    state_.counters["sleeps"] =
        benchmark::Counter(static_cast<double>(voluntarySwitches() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

// Runs `once` each iteration with the sleeps counted; the first that fails ends the run as `failure`.
template <typename Once>
void timeEach(benchmark::State& state, Once&& once, const char* failure = "no answer") {
  // Constructed ahead of the loop and destroyed on return, so connection set-up before this call
  // and invalidation after it stay out of the count.
  SleepCounter sleeps(state);
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError(failure);
      // The range loop must be left by hand after SkipWithError; the library marks the run as
      // failed but does not break out of it.
      break;
    }
  }
}

// One answer awaited; held by the handlers too, so a late one finds it alive.
struct Answer {
  Latch done{1};
  std::atomic<bool> ok{false};
  void set(bool success) {
    // The result is stored before the latch opens, so a waiter that gets through reads the final
    // value and not the initial false.
    ok = success;
    done.countDown();
  }
  // False both for a failed request and for none answered within 20 seconds; on a timeout the flag
  // is not looked at.
  bool wait() { return done.waitFor(std::chrono::seconds(20)) && ok; }
};

// Makes one asynchronous ping blocking. Each handler holds its own reference to the answer, so if
// the wait times out and this function returns, a handler that runs later still writes to live
// memory.
bool roundTrip(const ipc::ConnectionRef& connection) {
  auto answer = std::make_shared<Answer>();
  connection->sendRequest(
      "ping", pingBody(), [answer](const Value&) { answer->set(true); },
      [answer](const platform::ErrorRef&) { answer->set(false); });
  return answer->wait();
}

void BM_RoundTrip_Ours(benchmark::State& state) {
  fixture();
  auto connection = ipc::Connection::create(kService, {});
  connection->resume();
  // One untimed request first, so the cost of getting the connection going is not charged to the
  // loop. If it fails, the run is marked as skipped and the timed loop makes no iterations.
  if (!roundTrip(connection)) state.SkipWithError("no answer");
  timeEach(state, [&] { return roundTrip(connection); });
  connection->invalidate();
}

// The same through the client class the tools use, with its default bound on every request.
void BM_RoundTrip_OursClientConnection(benchmark::State& state) {
  fixture();
  auto client = VKQLNClientConnection::create(kService);
  // A single handler covers both outcomes here, unlike the pair that roundTrip passes: a null
  // error means the request was answered. The same closure serves the warm-up and the timed loop.
  auto once = [&] {
    auto answer = std::make_shared<Answer>();
    client->sendRequest("ping", pingBody(),
                        [answer](const Value&, const platform::ErrorRef& error) { answer->set(!error); });
    return answer->wait();
  };
  if (!once()) state.SkipWithError("no answer");
  timeEach(state, once);
  client->invalidate();
}

// The same request to a bare platform/ipc listener (no client check, no proxy): what the
// listener adds on top of the transport.
void startPlatformListener() {
  fixture();
  // A function-local static, so the two benchmarks that use this listener share one instance and
  // the second call creates nothing. The call to fixture() above comes first so that the temporary
  // directories are already in place.
  static std::shared_ptr<ipc::Listener> listener = [] {
    platform::ErrorRef error;
    return ipc::Listener::listen(
        "bench.ipc.bare", platform::DispatchQueue::create("bench.ipc.bare"),
        [](const ipc::ServerConnectionRef& connection) {
          // The handler is set before the connection is started, so the first request to arrive
          // finds it. It hands the body back unchanged, as PingProxy does, which keeps the two
          // listeners comparable.
          connection->setRequestHandler(
              [](const std::string&, const Value& body, ipc::ServerConnection::Reply reply) { reply(body); });
          connection->start();
        },
        &error);
  }();
}

void BM_RoundTrip_PlatformListener(benchmark::State& state) {
  startPlatformListener();
  auto connection = ipc::Connection::create("bench.ipc.bare", {});
  connection->resume();
  timeEach(state, [&] { return roundTrip(connection); });
  connection->invalidate();
}

// A raw blocking client against the bare platform listener: the server side alone.
void BM_RoundTrip_PlatformServerRawClient(benchmark::State& state) {
  startPlatformListener();
  // A plain blocking socket takes the place of ipc::Connection, so on the client's side there is
  // no handler, latch or second thread. The gap between this and the platform listener benchmark
  // is the client library's share.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = ipc::socketPathForService("bench.ipc.bare");
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("connect");
    return;
  }
  // Encoded once, outside the timing, and sent again on each iteration with the same id. With one
  // request outstanding at a time, the answers need no matching by id.
  const std::string frame = ipc::wire::encodeFrame({{Value("kind"), Value("request")},
                                                    {Value("id"), Value(uint64_t{1})},
                                                    {Value("operation"), Value("ping")},
                                                    {Value("body"), pingBody()}});
  char buffer[4096];
  timeEach(
      state,
      [&] {
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        return ::recv(fd, buffer, sizeof(buffer), 0) > 0;
      },
      "recv");
  ::close(fd);
}

// One block posted to a serial queue and its completion seen by the caller: the cost of
// one of the hand-overs a request makes.
void BM_QueueHop(benchmark::State& state) {
  // Uses the same Answer and latch as a real request but no socket, so the figure can be set
  // beside the round trips to judge how much of them is thread hand-over.
  auto queue = platform::DispatchQueue::create("bench.ipc.hop");
  SleepCounter sleeps(state);
  for (auto _ : state) {
    // The block shares ownership of the answer, because it may still be inside countDown, about to
    // notify, when the waiter has already returned and dropped its reference.
    auto answer = std::make_shared<Answer>();
    queue->async([answer] { answer->set(true); });
    answer->wait();
  }
}

// A stream socket may deliver a frame in pieces, so this loops until the whole size is there.
// False means the peer closed (0) or an error (-1), possibly with part of the buffer filled; a
// size of zero succeeds without touching the socket.
bool readFully(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, buffer + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The counterpart of readFully: send may accept just part of the data, so it goes on from where it
// stopped. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
// end the process.
bool writeFully(int fd, const char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, buffer + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The peer: a thread that reads one length-prefixed frame and writes it back, in a loop.
void bareEcho(benchmark::State& state, size_t frameSize) {
  // pair[0] belongs to the measuring thread and pair[1] to the echo thread. A connected pair needs
  // no path, listener or accept, which keeps the baseline down to the socket and the two threads.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = pair[1]] {
    std::vector<char> buffer;
    for (;;) {
      char header[ipc::wire::kHeaderSize];
      if (!readFully(fd, header, sizeof(header))) break;
      // The payload length without the header. A header the decoder rejects ends the thread, since
      // the start of the next frame could no longer be found in the stream.
      const auto size = ipc::wire::decodeHeader(reinterpret_cast<const uint8_t*>(header));
      if (!size) break;
      // After the first frame the vector already has the capacity, so with frames of one size the
      // later resizes allocate nothing during the timed loop.
      buffer.resize(ipc::wire::kHeaderSize + *size);
      // The header is put in front of the payload so that the frame goes back in one write, and
      // the reader is not woken once for the header and again for the rest.
      std::memcpy(buffer.data(), header, sizeof(header));
      if (!readFully(fd, buffer.data() + ipc::wire::kHeaderSize, *size)) break;
      if (!writeFully(fd, buffer.data(), buffer.size())) break;
    }
  });
  // frameSize must be at least kHeaderSize, or this unsigned subtraction wraps to a huge length.
  // Both callers pass the size of a complete encoded frame, header included.
  const size_t payload = frameSize - ipc::wire::kHeaderSize;
  std::string frame(ipc::wire::kHeaderSize, '\0');
  // The length goes in with the most significant byte first, as the echo thread's decodeHeader
  // reads it. A payload of 300 bytes is 0x012C, which gives the bytes 0, 0, 1 and 44.
  frame[0] = static_cast<char>(payload >> 24);
  frame[1] = static_cast<char>(payload >> 16);
  frame[2] = static_cast<char>(payload >> 8);
  frame[3] = static_cast<char>(payload);
  // The filler is never parsed; only the number of bytes matters for the comparison.
  frame += std::string(payload, 'x');
  std::string answer(frame.size(), '\0');
  timeEach(
      state,
      [&] { return writeFully(pair[0], frame.data(), frame.size()) && readFully(pair[0], answer.data(), answer.size()); },
      "echo failed");
  ::shutdown(pair[0], SHUT_RDWR);
  // The shutdown above makes the echo thread's blocked recv return 0, so it leaves its loop and
  // the join can finish. The descriptors are closed only afterwards, so the thread cannot be
  // reading from a number that has been closed or reused.
  echo.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

void BM_RoundTrip_BareEcho(benchmark::State& state) { bareEcho(state, requestFrameSize()); }

// Added up over all iterations of BM_ManyClients_Ours; main prints it and uses it for the exit
// status.
std::atomic<long> gLost{0};

// One thread issues all the requests without waiting in between, so they pile up on the
// connections and the server is measured under load. Opening and invalidating the 64 connections
// falls inside the timed iteration.
void BM_ManyClients_Ours(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    std::vector<ipc::ConnectionRef> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(ipc::Connection::create(kService, {}));
      clients.back()->resume();
    }
    // Latch and counter are shared with the handlers, not borrowed, because after a timeout the
    // iteration goes on while handlers may still run. The count is 64 * 1000 = 64,000, one for
    // each request.
    auto done = std::make_shared<Latch>(kClients * kRequestsPerClient);
    auto answered = std::make_shared<std::atomic<long>>(0);
    // Requests on the outside and clients on the inside, so the sends take turns: each client gets
    // its first request before any gets its second.
    for (int r = 0; r < kRequestsPerClient; ++r) {
      for (auto& client : clients) {
        client->sendRequest(
            "ping", pingBody(),
            [done, answered](const Value&) {
              // Counted before the latch, so once the wait succeeds every answer is already in the
              // total. The error handler touches only the latch: a failed request is finished but
              // not answered.
              ++*answered;
              done->countDown();
            },
            [done](const platform::ErrorRef&) { done->countDown(); });
      }
    }
    if (!done->waitFor(std::chrono::seconds(120))) state.SkipWithError("answers missing after 120 s");
    // Errors and requests still unanswered at the time limit both count as lost: 63,998 answers
    // out of 64,000 add 2.
    gLost += kClients * kRequestsPerClient - *answered;
    for (auto& client : clients) client->invalidate();
  }
  // Gives the report a rate of requests per second; the three iterations set below make 3 * 64,000
  // = 192,000 items.
  state.SetItemsProcessed(state.iterations() * kClients * kRequestsPerClient);
}

// Wall-clock time is what counts in all of these, because the work is done on other threads while
// the measuring thread sleeps; its own CPU time would leave most of a round trip out.
BENCHMARK(BM_RoundTrip_Ours)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_OursClientConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_BareEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_PlatformListener)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_PlatformServerRawClient)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueHop)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The iteration count is fixed, since each one is already 64,000 requests and the library need not
// search for a suitable number.
BENCHMARK(BM_ManyClients_Ours)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same trivial request through the pairing listener (VKPairingProxy: the access
// table, the hand-over to the pairing queue and the reply's encoding) to a delegate that
// answers at once, the client entitled as a pairing client is.
class InstantPairingDelegate : public VKQLNPairingDelegate, public VKPairingServicesDelegate {
 public:
  void qlnBeginDiscoveryWithBlock(EmptyReply reply) override { reply(); }
  void qlnEndDiscoveryWithBlock(EmptyReply reply) override { reply(); }
  void qlnCompanionOOBDiscoverAndPairWithName_withOutOfBandPairingKey_withOptions_operationHasBegun(
      const std::string&, const platform::Data&, const Options&, ErrorReply reply) override { reply(nullptr); }
  void qlnCompanionPasscodePairWithDeviceID_withOptions_operationHasBegun(const platform::UUID&, const Options&,
                                                                          ErrorReply reply) override { reply(nullptr); }
  void qlnWobbetOOBAdvertiseAndPairWithName_operationHasBegun(const std::string&, ErrorReply reply) override {
    reply(nullptr);
  }
  void qlnWobbetPasscodeAdvertiseAndPairWithName_operationHasBegun(const std::string&, ErrorReply reply) override {
    reply(nullptr);
  }
  void qlnAbortPairingReason_withBlock(const std::string&, EmptyReply reply) override { reply(); }
  void qlnEnterCompatibilityState_withDeviceID(uint16_t, const platform::UUID&) override {}
  void qlnNotifyActivationCompleted_withSuccess(const platform::UUID&, bool) override {}
  void qlnNotifyPasscode_withDeviceID(int64_t, const platform::UUID&) override {}
  void qlnUnpairWithDeviceID_withOptions_operationHasBegun(const std::optional<platform::UUID>&, const Options&,
                                                           ErrorReply reply) override { reply(nullptr); }
  void qlnPairingShouldContinue() override {}
  void qlnSuspendPairingClientCrashMonitoring(EmptyReply reply) override { reply(); }
  void qlnResumePairingClientCrashMonitoring(EmptyReply reply) override { reply(); }
  void qlnRetriggerUnpairInfoDialogWithBlock(EmptyReply reply) override { reply(); }
  void qlnTriggerVersion4Workaround() override {}
  void qlnSubmitQuentaPairingReport(EmptyReply reply) override { reply(); }
  void qlnPairingClientDidEnterPhase_withBlock(const std::string&, EmptyReply reply) override { reply(); }
  void qlnSwitchActiveDeviceWithDeviceID_isMagicSwitch_operationHasCompleted(const std::optional<platform::UUID>&, bool,
                                                                              ErrorReply reply) override {
    reply(nullptr);
  }
  void qlnSwitchActiveDeviceWithDeviceID_withAssertionHandler(
      const std::optional<platform::UUID>&,
      std::function<void(const platform::ErrorRef&, const std::optional<std::string>&)> reply) override {
    reply(nullptr, std::nullopt);
  }
  void qlnInvalidateSwitchAssertionWithIdentifier_block(const std::string&, ErrorReply reply) override {
    reply(nullptr);
  }
  void qlnActiveDeviceAssertions(
      std::function<void(const std::optional<platform::UUID>&, const std::vector<std::string>&)> reply) override {
    reply(std::nullopt, {});
  }
  void qlnBeginMigrationWithDeviceID_completion(const platform::UUID&, ErrorReply reply) override { reply(nullptr); }
  void qlnBeginMigrationWithCompletion(ErrorReply reply) override { reply(nullptr); }
  void qlnPairWithSimulator_withCompletion(const std::string&, ErrorReply reply) override { reply(nullptr); }
  void qlnUnpairWithSimulator_withCompletion(const std::string&, ErrorReply reply) override { reply(nullptr); }
  void qlnSwitchToSimulator_withCompletion(const std::string&, ErrorReply reply) override { reply(nullptr); }
  void qlnGetMigrationPairingCharacteristicReadDataWithCompletion(
      std::function<void(const std::optional<platform::Data>&)> reply) override {
    reply(std::nullopt);
  }
  void qlnPutMigrationChallengeCharacteristicWriteData_completion(const platform::Data&,
                                                                  std::function<void(bool)> reply) override {
    reply(false);
  }
  void qlnSubmitServerRequestReportWithRequestType_duration_errorCode_block(const std::string&, double, uint32_t,
                                                                            EmptyReply reply) override { reply(); }
  void qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(
      int64_t, int64_t, std::function<void(bool, double, double)> reply) override {
    reply(false, 0, 0);
  }
  void qlnStartWatchSetupPushWithBlock(EmptyReply reply) override { reply(); }
  void qlnStopWatchSetupPushWithBlock(EmptyReply reply) override { reply(); }
  void qlnScanForMigratableWatchesWithBlock(EmptyReply reply) override { reply(); }
  void qlnSetMigrationConsented_forDeviceID_withBlock(bool, const platform::UUID&, EmptyReply reply) override {
    reply();
  }
  void qlnBeginMigrationWithDeviceID_passcode_withBlock(const platform::UUID&, const std::string&,
                                                        EmptyReply reply) override { reply(); }
  void qlnGetLastMigrationRequestPhoneNameWithCompletion(
      std::function<void(const std::optional<std::string>&)> reply) override {
    reply(std::nullopt);
  }
  void qlnKeepPhoneUnlockedInternalTestSPI(EmptyReply reply) override { reply(); }
  void qlnWaitForWatchPairingExtendedMetadataForAdvertisedName_completion(
      const std::string&, std::function<void(bool, const Value&)> reply) override {
    reply(false, Value());
  }
  // The one method the benchmarks reach, through kTrivialPairingRequest. It answers on the calling
  // thread with false and no error, so the delegate adds next to nothing to the round trip.
  void qlnCheckIfFlaggedForRecoveryWithCompletion(
      std::function<void(bool, const platform::ErrorRef&)> reply) override {
    reply(false, nullptr);
  }
  void qlnClearRecoveryFlagWithCompletion(ErrorReply reply) override { reply(nullptr); }
  void qlnFakeDuplexoIsCompleteWithCompletion(ErrorReply reply) override { reply(nullptr); }
  void qlnGetLastSwitchIndex(std::function<void(uint32_t, const platform::ErrorRef&)> reply) override {
    reply(0, nullptr);
  }
  void qlnGetMigrationCountForPairingID_completion(
      const platform::UUID&, std::function<void(uint32_t, const platform::ErrorRef&)> reply) override {
    reply(0, nullptr);
  }

  void proxyWillBeginPairing(const VKPairingProxyRef&) override {}
  void proxyWillAbortPairing(const VKPairingProxyRef&) override {}
  void proxyWillBeginUnpairing(const VKPairingProxyRef&) override {}
  void proxyWillBeginAdvertising(const VKPairingProxyRef&) override {}
  void proxyWillEndAdvertising(const VKPairingProxyRef&) override {}
  void proxyWillBeginDiscovering(const VKPairingProxyRef&) override {}
  void proxyWillEndDiscovering(const VKPairingProxyRef&) override {}
  void proxyWillTakeSwitchAssertion(const VKPairingProxyRef&) override {}
  void proxyRequestsSuspensionOfCrashMonitoring(const VKPairingProxyRef&) override {}
  void proxyRequestsResumptionOfCrashMonitoring(const VKPairingProxyRef&) override {}
  void proxyWillBeginPushing(const VKPairingProxyRef&) override {}
  void proxyWillEndPushing(const VKPairingProxyRef&) override {}
  platform::DispatchQueueRef pairingQueue() const override { return queue_; }
  void proxyWillNotifyPasscode(const VKPairingProxyRef&) override {}

 private:
  // One queue for the delegate's whole life, so each call of pairingQueue() returns the same one
  // and the requests of all clients meet on it.
  platform::DispatchQueueRef queue_ = platform::DispatchQueue::create("bench.ipc.pairingqln");
};

// The operation's name on the wire, trailing colon included. pairingFrameSize encodes the same
// string, so the bare echo follows if another request is chosen here.
constexpr const char* kTrivialPairingRequest = "qlnCheckIfFlaggedForRecoveryWithCompletion:";

struct PairingListener {
  // Kept as a member so that the simulated entitlements last as long as the listener that checks
  // clients against them.
  platform::entitlements::sim::SimulatedEntitlements entitlements;
  std::shared_ptr<InstantPairingDelegate> delegate = std::make_shared<InstantPairingDelegate>();
  std::shared_ptr<VKQLNServer> server;
  PairingListener() {
    // Called for its side effect: the temporary directories have to be in place before this second
    // listener is set up.
    fixture();
    // The clients live in this same process, so the entitlement is given to our own process id. It
    // is done before the server starts, so the first client to connect already has it.
    entitlements.setProcess(::getpid(), "/proc/self/exe", {{Value(kVKEntitlementRegistry), Value(true)}});
    server = VKPairingProxyMakeServer(delegate, delegate, platform::DispatchQueue::create("bench.ipc.pairing"),
                                       platform::entitlements::EntitlementService::shared());
    listenOrAbort(*server, "cannot listen for pairing");
  }
};

PairingListener& pairingListener() {
  // Created once and never deleted, for the same reason as fixture().
  static PairingListener* listener = new PairingListener;
  return *listener;
}

// This request has a longer name than ping and an empty body, so its frame has another size and it
// needs a bare echo of its own to be compared with. The body must stay the one pairingRoundTrip
// sends.
size_t pairingFrameSize() {
  return ipc::wire::encodeFrame({{Value("kind"), Value("request")},
                                 {Value("id"), Value(uint64_t{1})},
                                 {Value("operation"), Value(kTrivialPairingRequest)},
                                 {Value("body"), Value(Value::Dictionary{})}})
      .size();
}

// A request through the pairing listener; true only for a reply the delegate made.
bool pairingRoundTrip(const std::shared_ptr<VKQLNClientConnection>& connection) {
  Latch done(1);
  std::atomic<bool> ok{false};
  connection->sendRequest(kTrivialPairingRequest, Value(Value::Dictionary{}),
                          [&](const Value& reply, const platform::ErrorRef& error) {
                            // A missing error is not enough: a reply of some other type is counted
                            // as a failure as well.
                            ok = !error && reply.isDictionary();
                            done.countDown();
                          });
  return done.waitFor(std::chrono::seconds(20)) && ok;
}

void BM_RoundTrip_PairingListener(benchmark::State& state) {
  pairingListener();
  auto connection = VKQLNClientConnection::create(kVKPairingServiceName);
  if (!pairingRoundTrip(connection)) state.SkipWithError("no answer");
  // Loops directly instead of through timeEach, so no sleeps are recorded for the pairing
  // listener.
  for (auto _ : state) {
    if (!pairingRoundTrip(connection)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  connection->invalidate();
}

// The bare echo with the pairing request's frame size.
void BM_RoundTrip_BareEchoPairingFrame(benchmark::State& state) { bareEcho(state, pairingFrameSize()); }

std::atomic<long> gPairingLost{0};
std::mutex gLossMutex;
// Filled by reply handlers that may run at the same time, hence the mutex. Being an ordered map,
// it lists the reasons alphabetically in the summary.
std::map<std::string, long> gLossReasons;

// Why a request of the pairing listener went unanswered, for the summary.
void noteLoss(const platform::ErrorRef& error) {
  std::lock_guard<std::mutex> lock(gLossMutex);
  // Called with a null error when a reply did arrive but had the wrong type. Requests that never
  // get a handler call are not noted, so the reasons can add up to less than the number lost.
  ++gLossReasons[error ? error->safeDescription() : std::string("a reply that is no dictionary")];
}

void BM_ManyClients_PairingListener(benchmark::State& state) {
  pairingListener();
  for (auto _ : state) {
    std::vector<std::shared_ptr<VKQLNClientConnection>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(VKQLNClientConnection::create(kVKPairingServiceName));
    Latch done(kClients * kRequestsPerClient);
    std::atomic<long> answered{0};
    // Each client from its own thread, all at once.
    std::vector<std::thread> threads;
    for (auto& client : clients) {
      // The client pointer is copied into the thread, while the latch and the counter are reached
      // by reference.
      threads.emplace_back([&, client] {
        for (int r = 0; r < kRequestsPerClient; ++r) {
          client->sendRequest(kTrivialPairingRequest, Value(Value::Dictionary{}),
                              [&](const Value& reply, const platform::ErrorRef& error) {
                                if (!error && reply.isDictionary()) {
                                  // The outcome is recorded in either branch before the latch is
                                  // counted down, so a completed wait means that the total and the
                                  // reasons are both final.
                                  ++answered;
                                } else {
                                  noteLoss(error);
                                }
                                done.countDown();
                              });
        }
      });
    }
    // Joining shows only that every request has been sent; the answers are waited for by the latch
    // afterwards.
    for (auto& thread : threads) thread.join();
    if (!done.waitFor(std::chrono::seconds(120))) state.SkipWithError("answers missing after 120 s");
    gPairingLost += kClients * kRequestsPerClient - answered;
    for (auto& client : clients) client->invalidate();
  }
  state.SetItemsProcessed(state.iterations() * kClients * kRequestsPerClient);
}

BENCHMARK(BM_RoundTrip_PairingListener)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_BareEchoPairingFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManyClients_PairingListener)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps one time per benchmark for the ratios in main while still printing the usual console table
// through the base class.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions, the median stands for the benchmark.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // The first plain run is stored and later repetitions are ignored, but a median replaces
      // whatever is there. With repetitions of 12, 10 and 11 microseconds, 12 is stored first and
      // then overwritten by the median, 11. The key is the bare function name, without suffixes
      // such as the real-time marker, so main can look it up by that name.
      if (median || (run.run_type == Run::RT_Iteration && !perIteration.count(run.run_name.function_name))) {
        perIteration[run.run_name.function_name] = run.GetAdjustedRealTime();
        auto counter = run.counters.find("sleeps");
        // Only benchmarks timed through a SleepCounter have this counter, so the map may lack
        // names that perIteration has.
        if (counter != run.counters.end()) sleeps[run.run_name.function_name] = counter->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
  std::map<std::string, double> sleeps;
};

}  // namespace

int main(int argc, char** argv) {
  // Log output would mix with the printed table, and writing it would add to the times being
  // measured.
  platform::setStandardErrorLogging(false);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so anything left over is a mistake, such as a
  // misspelt flag, and stops the program before it measures.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Looked up with find because a benchmark filter on the command line may have left some out; a
  // ratio is printed only if both of its sides ran.
  auto ours = reporter.perIteration.find("BM_RoundTrip_Ours");
  auto bare = reporter.perIteration.find("BM_RoundTrip_BareEcho");
  std::printf("\nframe of %zu bytes\n", requestFrameSize());
  if (ours != reporter.perIteration.end() && bare != reporter.perIteration.end()) {
    // Both times are in microseconds, so the quotient has no unit: 40 against 10 prints 4.00. A
    // benchmark given another unit would break this.
    std::printf("RoundTrip  ours/bare = %.2f\n", ours->second / bare->second);
    auto client = reporter.perIteration.find("BM_RoundTrip_OursClientConnection");
    if (client != reporter.perIteration.end()) {
      std::printf("RoundTrip  ours through VKQLNClientConnection/bare = %.2f\n", client->second / bare->second);
    }
    auto listener = reporter.perIteration.find("BM_RoundTrip_PlatformListener");
    if (listener != reporter.perIteration.end()) {
      std::printf("RoundTrip  platform listener/bare = %.2f\n", listener->second / bare->second);
    }
  }
  for (const char* name : {"BM_RoundTrip_Ours", "BM_RoundTrip_OursClientConnection", "BM_RoundTrip_BareEcho"}) {
    auto it = reporter.sleeps.find(name);
    // name + 3 skips the "BM_" prefix, so the line reads RoundTrip_Ours; each name in the list
    // must begin with those three characters.
    if (it != reporter.sleeps.end()) std::printf("sleeps per round trip  %s = %.2f\n", name + 3, it->second);
  }
  std::printf("ManyClients %d x %d requests: %ld lost\n", kClients, kRequestsPerClient, gLost.load());
  auto pairing = reporter.perIteration.find("BM_RoundTrip_PairingListener");
  auto pairingBare = reporter.perIteration.find("BM_RoundTrip_BareEchoPairingFrame");
  if (pairing != reporter.perIteration.end() && pairingBare != reporter.perIteration.end()) {
    std::printf("RoundTrip  pairing listener/bare (frame of %zu bytes) = %.2f\n", pairingFrameSize(),
                pairing->second / pairingBare->second);
  }
  std::printf("Pairing listener %d x %d requests: %ld lost\n", kClients, kRequestsPerClient, gPairingLost.load());
  for (const auto& [reason, count] : gLossReasons) std::printf("  %ld lost: %s\n", count, reason.c_str());
  benchmark::Shutdown();
  // One lost request on either listener makes the status 1, so a script can detect it without
  // reading the output. If a filter leaves the many-client benchmarks out, both totals stay at
  // zero.
  return gLost == 0 && gPairingLost == 0 ? 0 : 1;
}
