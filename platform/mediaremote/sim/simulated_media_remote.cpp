/*
 * Simulates the media remote service in memory, logging requests and answering them from scripted
 * state instead of reaching a real player or device. Setters on SimulatedMediaRemote write that
 * state into Backend, which implements the service interfaces. A request with a completion copies
 * its answer and logs itself under Backend's one mutex, then posts the completion to a dispatch
 * queue once the lock is released. Because answers are copied at call time, scripts must be set
 * before the request they should affect. Commands go to one log and other recorded calls to a
 * second, and both can be read back or cleared.
 */
#include "platform/mediaremote/sim/simulated_media_remote.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/time/clock.h"

namespace platform::mediaremote::sim {

namespace {

// Posts `block` to the queue and never runs it inline, so a completion cannot fire before the
// request has handed it over. A negative latency drops the block, which is how a script makes a
// request that never answers: -1 means silence, 0 means as soon as the queue gets to it, 0.5 means
// half a second later. Callers release the mutex before coming here.
void deliver(const DispatchQueueRef& queue, double latency, Block block) {
  if (latency < 0) return;
  // A null queue falls back to the global one, so callers may leave the queue out and still be
  // answered.
  auto q = queue ? queue : DispatchQueue::global(0);
  if (latency > 0) {
    q->after(Clock::secondsToNanos(latency), std::move(block));
  } else {
    q->async(std::move(block));
  }
}

Value stringList(const std::vector<std::string>& list) {
  Value::Array a;
  for (const auto& s : list) a.push_back(Value(s));
  return Value(a);
}

// An absent string is logged as an empty Value, which keeps "not given" distinct from a string
// that was given.
Value optionalString(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

ErrorRef simError(int64_t code, const char* text) {
  return Error::withDescription(kErrorDomain, code, text);
}

}  // namespace

// Holds the scripted state and both logs, and serves three interfaces from them. The fields are
// public because SimulatedMediaRemote and the nested Session work on them directly, under `mutex`.
// It has to be owned by a shared_ptr: discovery sessions get a weak pointer through
// weak_from_this, which would be empty otherwise and turn every session method into a no-op.
class SimulatedMediaRemote::Backend final
    : public MediaRemote,
      public CompanionLinkStatus,
      public AudioRoutingManager,
      public std::enable_shared_from_this<SimulatedMediaRemote::Backend> {
 public:
  // Origin id 0 belongs to the local origin, so scripts stored under 0 are the ones that answer
  // for it, and also for requests that name no origin.
  Backend() {
    local = std::make_shared<Origin>(0, "Local", true);
    origins = {local};
    localEndpointFacts.uniqueIdentifier = "LOCAL-ENDPOINT";
    localEndpointFacts.localizedName = "This Watch";
    localEndpointFacts.isLocalEndpoint = true;
  }

  // Records the call and answers on `queue`, `latency` seconds later, with `state` as it
  // stands now: a script changed after the call does not change its answer.
  template <typename State, typename Completion>
  void answerWith(const char* call, const State& state, const double& latency, const DispatchQueueRef& queue,
                  Completion completion) {
    State answer{};
    double after = 0;
    {
      // `state` and `latency` are references to Backend's fields, so passing them reads nothing;
      // the reads happen here, under the lock. Taking them by value would move the reads ahead of
      // the lock, where a setter could be writing.
      std::lock_guard lock(mutex);
      record(call);
      answer = state;
      after = latency;
    }
    // Without a completion the call is still logged, so a fire-and-forget request can be counted
    // like the others.
    if (completion) deliver(queue, after, [completion, answer] { completion(answer); });
  }

  // Records the call (with the origin's id beside `args`) and answers on `queue` with what
  // `byOrigin` scripts for that origin, or an empty answer where it scripts nothing.
  template <typename Answer, typename Completion>
  void answerForOrigin(const char* call, const OriginRef& origin, Value::Dictionary args,
                       const std::map<uint32_t, Answer>& byOrigin, const DispatchQueueRef& queue,
                       Completion completion) {
    // Value-initialised so that an origin with no script gets a defined answer: an empty list or
    // dictionary, or playback state 0.
    Answer answer{};
    {
      std::lock_guard lock(mutex);
      const uint32_t id = originID(origin);
      // The id is written after resolving a null origin, so a request for "no origin" is logged as
      // origin 0, the same as an explicit local one.
      args[Value("origin")] = Value(id);
      record(call, std::move(args));
      if (auto it = byOrigin.find(id); it != byOrigin.end()) answer = it->second;
    }
    if (completion) deliver(queue, 0, [completion, answer] { completion(answer); });
  }

  // ---- helpers (mutex held by the caller) ----
  void record(std::string name, Value::Dictionary args = {}) {
    // The mutex is not recursive, so this and the helpers below must run with it held and must not
    // lock it themselves.
    callLog.push_back({std::move(name), std::move(args)});
  }
  // Builds a new Endpoint on each call, so a later setLocalEndpoint does not change one already
  // handed out. Two snapshots of the same endpoint are therefore different pointers; compare
  // uniqueIdentifier, not the reference.
  EndpointRef localSnapshot() const { return std::make_shared<Endpoint>(localEndpointFacts); }
  // The local endpoint comes first, followed by the remote ones in the order they were set.
  // searchEndpointForOutputDeviceUID takes the first match, so on a shared uid the local endpoint
  // wins.
  std::vector<EndpointRef> allEndpoints() const {
    std::vector<EndpointRef> out{localSnapshot()};
    for (const auto& e : remoteEndpoints) out.push_back(std::make_shared<Endpoint>(e));
    return out;
  }
  // The local device answers to two names: its own uid and, once one is set, the pairing identity.
  // With uid "A" and pairing identity "P", both "A" and "P" match it, while a device not marked
  // local matches only its own uid.
  bool deviceMatches(const OutputDevice& d, const std::string& uid) const {
    return d.uid == uid || (d.isLocalDevice && pairingIdentity && *pairingIdentity == uid);
  }
  // An answer scripted for the origin wins over the default. If only origin 7 has one, a command
  // to 7 gets it, and a command to 3 or to a null origin gets `defaultSend`.
  SendAnswer answerFor(const OriginRef& origin) const {
    const uint32_t id = origin ? origin->uniqueIdentifier() : local->uniqueIdentifier();
    if (auto it = sendAnswers.find(id); it != sendAnswers.end()) return it->second;
    return defaultSend;
  }
  // Maps a null origin to the local one, so that every per-origin table can be looked up by a
  // plain number.
  uint32_t originID(const OriginRef& origin) const {
    return origin ? origin->uniqueIdentifier() : local->uniqueIdentifier();
  }
  // A name with no entry means success. The names are the strings passed to simpleOperation, such
  // as "move" or "activeEndpoint", so changing one there also changes the key that scripts must
  // use.
  ErrorRef operationError(const std::string& name) const {
    auto it = operationErrors.find(name);
    return it == operationErrors.end() ? nullptr : it->second;
  }
  double operationLatency(const std::string& name) const {
    auto it = operationLatencies.find(name);
    return it == operationLatencies.end() ? 0 : it->second;
  }

  // ---- MediaRemote ----
  OriginRef localOrigin() override { return local; }
  // This getter and the four after it leave no entry in the call log, so calls() and callCount()
  // cannot show whether they were used.
  EndpointRef localEndpoint() override {
    std::lock_guard lock(mutex);
    return localSnapshot();
  }
  std::string systemMediaApplicationDisplayIdentifier() override {
    std::lock_guard lock(mutex);
    return systemMediaApp;
  }
  bool legacyMusicAppIsSystemMediaApp() override {
    std::lock_guard lock(mutex);
    return legacyMusicApp;
  }
  bool isAudioAccessory() override {
    std::lock_guard lock(mutex);
    return audioAccessory;
  }
  bool isSetTopBox() override {
    std::lock_guard lock(mutex);
    return setTopBox;
  }

  void sendCommand_toPlayerPath(CommandNumber command, const Value::Dictionary& options,
                                const PlayerPath& path, bool setQueue, DispatchQueueRef queue,
                                SendCompletion completion) override {
    // The origin is copied out of the path because logAndAnswer picks the answer by `sent.origin`
    // and does not look inside the path. Designated initialisers must follow the declaration order
    // of SentCommand's fields. The `via` tag is what tells the ways of sending apart in the log.
    logAndAnswer({.via = "player", .command = command, .options = options, .path = path, .origin = path.origin,
                  .setQueue = setQueue},
                 std::move(queue), std::move(completion));
  }

  void sendCommand_toApp_onOrigin(CommandNumber command, const Value::Dictionary& options,
                                  const std::string& bundleIdentifier, const OriginRef& origin,
                                  int32_t appOptions, DispatchQueueRef queue,
                                  SendCompletion completion) override {
    logAndAnswer({.via = "app", .command = command, .options = options, .bundleIdentifier = bundleIdentifier,
                  .origin = origin, .appOptions = appOptions},
                 std::move(queue), std::move(completion));
  }

  void sendCommand_toNowPlayingAppOfOrigin(CommandNumber command, const Value::Dictionary& options,
                                           const OriginRef& origin, DispatchQueueRef queue,
                                           SendCompletion completion) override {
    logAndAnswer({.via = "nowPlaying", .command = command, .options = options, .origin = origin}, std::move(queue),
                 std::move(completion));
  }

  // Every way of sending is logged alike and answered as its origin is set up to answer.
  void logAndAnswer(SentCommand sent, DispatchQueueRef queue, SendCompletion completion) {
    SendAnswer a;
    {
      std::lock_guard lock(mutex);
      // Looked up before `sent` is moved into the log; after the move its origin could no longer
      // be relied on.
      a = answerFor(sent.origin);
      sentLog.push_back(std::move(sent));
    }
    if (completion) deliver(queue, a.latency, [completion, a] { completion(a.error, a.statuses); });
  }

  // Answers from the group script (`groupError`, `groupStatuses`, `groupLatency`) and does not
  // consult the per-origin send answers, whatever origin the path names. The command still lands
  // in the same log as the other sends, tagged "group" and carrying the device uids.
  void groupDevicesAndSendCommand(const std::vector<OutputDeviceRef>& devices, CommandNumber command,
                                  const Value::Dictionary& options, const PlayerPath& path,
                                  DispatchQueueRef queue,
                                  std::function<void(const ErrorRef&, const ReturnStatuses&)>
                                      completion) override {
    ErrorRef error;
    ReturnStatuses statuses;
    double latency = 0;
    {
      std::lock_guard lock(mutex);
      SentCommand sent;
      sent.via = "group";
      sent.command = command;
      sent.options = options;
      sent.path = path;
      for (const auto& d : devices) {
        // Null devices are skipped, so the logged list can be shorter than the one passed in.
        if (d) sent.deviceUIDs.push_back(d->uid);
      }
      sentLog.push_back(sent);
      error = groupError;
      statuses = groupStatuses;
      latency = groupLatency;
    }
    if (completion) deliver(queue, latency, [completion, error, statuses] { completion(error, statuses); });
  }

  void getAvailableOrigins(DispatchQueueRef queue,
                           std::function<void(const std::vector<OriginRef>&)> completion) override {
    // The 0.0 binds to a temporary that lives until answerWith returns, which is long enough
    // because answerWith copies it.
    answerWith("getAvailableOrigins", origins, 0.0, queue, std::move(completion));
  }

  void getLocalReceiverPairingIdentity(
      DispatchQueueRef queue, std::function<void(const std::optional<std::string>&)> completion) override {
    answerWith("getLocalReceiverPairingIdentity", pairingIdentity, pairingIdentityLatency, queue,
               std::move(completion));
  }

  void getLocalReceiverGroupingIdentity(
      DispatchQueueRef queue, std::function<void(const std::optional<std::string>&)> completion) override {
    answerWith("getLocalReceiverGroupingIdentity", groupingIdentity, 0.0, queue, std::move(completion));
  }

  void isLocalDeviceGroupLeader(DispatchQueueRef queue, std::function<void(bool)> completion) override {
    answerWith("isLocalDeviceGroupLeader", localIsLeader, localIsLeaderLatency, queue, std::move(completion));
  }

  // The leader is found by matching the scripted id against the current endpoints, so an id that
  // matches none yields a null leader, with whatever error was scripted and none added. Leader and
  // error are independent and can both be set. `timeout` is only logged; the answer is posted
  // without delay.
  void getGroupLeaderOfLocalDevice(double timeout, DispatchQueueRef queue,
                                   std::function<void(const EndpointRef&, const ErrorRef&)> completion) override {
    EndpointRef leader;
    ErrorRef error;
    {
      std::lock_guard lock(mutex);
      record("getGroupLeaderOfLocalDevice", {{Value("timeout"), Value(timeout)}});
      if (leaderEndpointID) {
        for (const auto& e : allEndpoints()) {
          // The loop does not stop at a match, so if two endpoints share the id the later one is
          // taken.
          if (e->uniqueIdentifier == *leaderEndpointID) leader = e;
        }
      }
      error = leaderError;
    }
    if (completion) deliver(queue, 0, [completion, leader, error] { completion(leader, error); });
  }

  // The prediction is a uid and is answered only if one of the passed devices carries it. With "B"
  // predicted and devices A and C, the completion gets null; with A and B it gets the caller's own
  // reference to B.
  void predictGroupLeader(const std::vector<OutputDeviceRef>& devices, DispatchQueueRef queue,
                          std::function<void(const OutputDeviceRef&)> completion) override {
    OutputDeviceRef leader;
    {
      std::lock_guard lock(mutex);
      Value::Array uids;
      for (const auto& d : devices) {
        if (d) uids.push_back(Value(d->uid));
        if (d && predictedLeader && d->uid == *predictedLeader) leader = d;
      }
      record("predictGroupLeader", {{Value("devices"), Value(uids)}});
    }
    if (completion) deliver(queue, 0, [completion, leader] { completion(leader); });
  }

  // Client and error come from one scripted pair and are passed on together. An origin with no
  // script gives no client and no error, so "nothing is playing" is not reported as a failure.
  void getNowPlayingClient(const OriginRef& origin, DispatchQueueRef queue,
                           std::function<void(const std::optional<std::string>&, const ErrorRef&)>
                               completion) override {
    std::optional<std::string> client;
    ErrorRef error;
    {
      std::lock_guard lock(mutex);
      const uint32_t id = originID(origin);
      record("getNowPlayingClient", {{Value("origin"), Value(id)}});
      if (auto it = clients.find(id); it != clients.end()) {
        client = it->second.first;
        error = it->second.second;
      }
    }
    if (completion) deliver(queue, 0, [completion, client, error] { completion(client, error); });
  }

  void getSupportedCommands(const OriginRef& origin, DispatchQueueRef queue,
                            std::function<void(const std::vector<SupportedCommand>&)> completion) override {
    answerForOrigin("getSupportedCommands", origin, {}, supported, queue, std::move(completion));
  }

  void getNowPlayingInfo(const OriginRef& origin, bool includeArtwork, DispatchQueueRef queue,
                         std::function<void(const Value::Dictionary&)> completion) override {
    answerForOrigin("getNowPlayingInfo", origin, {{Value("artwork"), Value(includeArtwork)}}, nowPlaying, queue,
                    std::move(completion));
  }

  // Reads the same table as getPlaybackState, so one setPlaybackState call feeds both. Only the
  // other one has an error argument, and it passes null there.
  void getNowPlayingApplicationPlaybackState(const OriginRef& origin, DispatchQueueRef queue,
                                             std::function<void(PlaybackState)> completion) override {
    answerForOrigin("getNowPlayingApplicationPlaybackState", origin, {}, playbackStates, queue,
                    std::move(completion));
  }

  // Returns a window of the scripted queue, positioned relative to the current item. Parts of the
  // window outside the queue are left out without an error, so fewer than `length` items may come
  // back. A scripted error is delivered together with the items rather than in place of them.
  void getPlaybackQueue(const PlayerPath& path, int32_t location, int32_t length,
                        bool includeMetadata, bool includeInfo, DispatchQueueRef queue,
                        std::function<void(const std::vector<ContentItem>&, const ErrorRef&)>
                            completion) override {
    std::vector<ContentItem> items;
    ErrorRef error;
    {
      std::lock_guard lock(mutex);
      const uint32_t id = originID(path.origin);
      record("getPlaybackQueue", {{Value("origin"), Value(id)},
                                  {Value("location"), Value(location)},
                                  {Value("length"), Value(length)},
                                  {Value("metadata"), Value(includeMetadata)},
                                  {Value("info"), Value(includeInfo)}});
      if (auto it = queues.find(id); it != queues.end()) {
        error = it->second.error;
        const auto& all = it->second.items;
        for (int64_t i = 0; i < length; ++i) {
          // With current 2, location -1 and length 3 the indexes are 1, 2 and 3; in a queue of
          // three items, 3 is out of range and two items are returned. The sum is made in 64 bits
          // because adding 32-bit values near their limit could overflow. A zero or negative
          // length never enters the loop.
          const int64_t index = int64_t(it->second.current) + location + i;
          if (index >= 0 && index < int64_t(all.size())) items.push_back(all[size_t(index)]);
        }
      }
    }
    if (completion) deliver(queue, 0, [completion, items, error] { completion(items, error); });
  }

  void getPlaybackState(const PlayerPath& path, DispatchQueueRef queue,
                        std::function<void(PlaybackState, const ErrorRef&)> completion) override {
    PlaybackState state = 0;
    {
      std::lock_guard lock(mutex);
      const uint32_t id = originID(path.origin);
      record("getPlaybackState", {{Value("origin"), Value(id)}});
      if (auto it = playbackStates.find(id); it != playbackStates.end()) state = it->second;
    }
    if (completion) deliver(queue, 0, [completion, state] { completion(state, nullptr); });
  }

  // The latency is scripted per origin beside the info, so one origin can answer late, or with a
  // negative value not at all, while others answer at once. An unscripted origin gets an empty
  // result without delay.
  void getDeviceInfo(const OriginRef& origin, DispatchQueueRef queue,
                     std::function<void(const std::optional<DeviceInfo>&)> completion) override {
    std::optional<DeviceInfo> info;
    double latency = 0;
    {
      std::lock_guard lock(mutex);
      const uint32_t id = originID(origin);
      record("getDeviceInfo", {{Value("origin"), Value(id)}});
      if (auto it = deviceInfos.find(id); it != deviceInfos.end()) {
        info = it->second.first;
        latency = it->second.second;
      }
    }
    if (completion) deliver(queue, latency, [completion, info] { completion(info); });
  }

  // Only the logging is simulated. The options come from the shared standardFeedbackOptions, which
  // is called after the lock is released and receives `isSharedRadioStation` to fill in.
  Value::Dictionary feedbackOrPurchaseCommandOptions(CommandNumber command, const Value::Dictionary& info,
                                                     bool& isSharedRadioStation) override {
    {
      std::lock_guard lock(mutex);
      record("feedbackOrPurchaseCommandOptions", {{Value("command"), Value(command)}});
    }
    return standardFeedbackOptions(command, info, isSharedRadioStation);
  }

  // Answers synchronously and can be scripted to fail a number of times first. With 3 tries, calls
  // one and two return nothing and the third and later ones resolve; 0 or 1 resolves at once, as
  // does an origin with no script; a negative number never resolves.
  std::optional<PlayerPath> resolvePlayerPath(const PlayerPath& path) override {
    std::lock_guard lock(mutex);
    const uint32_t id = originID(path.origin);
    record("resolvePlayerPath", {{Value("origin"), Value(id)}});
    int needed = 1;
    if (auto it = resolutionTries.find(id); it != resolutionTries.end()) needed = it->second;
    // Counted per origin and never reset, not even by setPlayerPathResolution or clearRecords. If
    // two calls have already been made, setting 3 tries lets the very next call succeed.
    int& tried = resolutionCounts[id];
    ++tried;
    if (needed < 0 || tried < needed) return std::nullopt;
    PlayerPath resolved = path;
    // The scripted client only fills a gap: a bundle identifier already in the path is kept, and
    // with no scripted client the path comes back without one.
    if (!resolved.clientBundleIdentifier) {
      if (auto it = clients.find(id); it != clients.end()) resolved.clientBundleIdentifier = it->second.first;
    }
    return resolved;
  }

  // One discovery session, whose mode lives in Backend's `sessionModes` at `index_`, so that it
  // can be read from outside the session. The weak pointer means a session does not keep Backend
  // alive; once Backend is gone, mode reads give 0, registering gives token 0, and the other
  // methods do nothing.
  class Session final : public DiscoverySession {
   public:
    Session(std::weak_ptr<Backend> backend, size_t index) : backend_(std::move(backend)), index_(index) {}

    // Reports the endpoints only when discovery goes from stopped to running. Going 0 to 1
    // reports, 1 to 2 does not, and 2 to 0 and then back to 1 reports again.
    void setDiscoveryMode(int32_t mode) override {
      auto backend = backend_.lock();
      if (!backend) return;
      std::vector<std::pair<DispatchQueueRef, EndpointsCallback>> targets;
      std::vector<EndpointRef> endpoints;
      double latency = 0;
      {
        std::lock_guard lock(backend->mutex);
        // Has to be worked out before the next line overwrites the old mode, or the session would
        // look as if it had been running already.
        const bool starting = mode > 0 && backend->sessionModes[index_] <= 0;
        backend->sessionModes[index_] = mode;
        backend->record("setDiscoveryMode", {{Value("session"), Value(uint64_t(index_))},
                                             {Value("mode"), Value(mode)}});
        if (!starting) return;
        endpoints = backend->allEndpoints();
        latency = backend->discoveryLatency;
        // The callbacks are copied out so that the reports can be posted after the lock is
        // released.
        for (const auto& [token, entry] : callbacks_) targets.push_back(entry);
      }
      for (auto& [queue, cb] : targets) report(queue, cb, endpoints, latency);
    }
    int32_t discoveryMode() const override {
      auto backend = backend_.lock();
      if (!backend) return 0;
      std::lock_guard lock(backend->mutex);
      return backend->sessionModes[index_];
    }
    // A callback added while the session is running gets a report of its own, since the one sent
    // at the start has gone out without it. Added while stopped, it waits for setDiscoveryMode to
    // start the session.
    uint64_t addEndpointsChangedCallback(DispatchQueueRef queue, EndpointsCallback callback) override {
      auto backend = backend_.lock();
      if (!backend || !callback) return 0;
      std::vector<EndpointRef> endpoints;
      double latency = 0;
      bool running = false;
      uint64_t token;
      {
        std::lock_guard lock(backend->mutex);
        // Incremented before use, so the first token is 1 and 0 stays free to mean "not
        // registered". Tokens count per session, so two sessions both hand out 1; a token is only
        // meaningful to the session that issued it.
        token = ++next_;
        callbacks_[token] = {queue, callback};
        running = backend->sessionModes[index_] > 0;
        endpoints = backend->allEndpoints();
        latency = backend->discoveryLatency;
      }
      if (running) report(queue, callback, endpoints, latency);
      return token;
    }
    void removeEndpointsChangedCallback(uint64_t token) override {
      auto backend = backend_.lock();
      if (!backend) return;
      std::lock_guard lock(backend->mutex);
      callbacks_.erase(token);
      removed_.insert(token);
    }

   private:
    void report(const DispatchQueueRef& queue, const EndpointsCallback& cb,
                const std::vector<EndpointRef>& endpoints, double latency) {
      deliver(queue, latency, [cb, endpoints] { cb(endpoints); });
    }
    std::weak_ptr<Backend> backend_;
    size_t index_;
    uint64_t next_ = 0;
    // Guarded by Backend's mutex, since the session has no lock of its own.
    std::map<uint64_t, std::pair<DispatchQueueRef, EndpointsCallback>> callbacks_;
    std::set<uint64_t> removed_;
  };

  DiscoverySessionRef createDiscoverySession(uint32_t features,
                                             std::optional<uint32_t> audioSessionID) override {
    std::lock_guard lock(mutex);
    // The size before the push is the new session's slot. Entries are never removed from
    // `sessionModes`, so the index stays valid for as long as the session exists.
    const size_t index = sessionModes.size();
    sessionModes.push_back(0);
    record("createDiscoverySession",
           {{Value("features"), Value(features)},
            {Value("audioSessionID"), audioSessionID ? Value(*audioSessionID) : Value()}});
    return std::make_shared<Session>(weak_from_this(), index);
  }

  // Searches either by group or by device uid: when a group id is given, the uid list is ignored.
  // Of the request, only the group, the uids and the timeout shape the answer; the remaining
  // options are just logged. Devices keep the order of allEndpoints, and an endpoint is listed
  // once however many of its devices matched.
  void searchForOutputDevices(const SearchRequest& request, DispatchQueueRef queue,
                              SearchCallback completion) override {
    std::vector<EndpointRef> endpoints;
    std::vector<OutputDeviceRef> devices;
    ErrorRef error;
    double latency;
    {
      std::lock_guard lock(mutex);
      record("searchForOutputDevices",
             {{Value("uids"), stringList(request.outputDeviceUIDs)},
              {Value("groupID"), optionalString(request.outputGroupID)},
              {Value("features"), Value(request.features)},
              {Value("waitForAll"), Value(request.waitForAllOutputDevices)},
              {Value("partial"), Value(request.returnPartialResults)},
              {Value("timeout"), Value(request.timeout)},
              {Value("audioSessionID"),
               request.audioSessionID ? Value(*request.audioSessionID) : Value()}});
      std::set<std::string> found;
      for (const auto& e : allEndpoints()) {
        bool matched = false;
        for (const auto& d : e->outputDevices) {
          bool wanted = false;
          if (request.outputGroupID) {
            // A device qualifies through its own group id or through its endpoint's identifier; in
            // the second case every device of that endpoint is returned.
            wanted = d->groupID == *request.outputGroupID || e->uniqueIdentifier == *request.outputGroupID;
          } else {
            for (const auto& uid : request.outputDeviceUIDs) {
              if (deviceMatches(*d, uid)) {
                wanted = true;
                // Collects the uids that were asked for, not the devices' own, because the local
                // device may have been found by its pairing identity. There is no early exit, so
                // each requested uid that matches is counted.
                found.insert(uid);
              }
            }
          }
          if (wanted) {
            devices.push_back(d);
            matched = true;
          }
        }
        if (matched) endpoints.push_back(e);
      }
      // A group search is complete once any device is found, while a uid search needs every
      // requested uid. Asking for A and B with only A present delivers A together with the timeout
      // error. An empty uid list with no group is complete at once, with no results and no error.
      const bool complete = request.outputGroupID ? !devices.empty()
                                                  : found.size() == request.outputDeviceUIDs.size();
      if (!complete) error = simError(ErrorCode::kTimedOutWithPartialResults, "Timed out");
      // A scripted error replaces the timeout error and also discards whatever was found, so it is
      // delivered with empty lists.
      if (searchError) {
        error = searchError;
        endpoints.clear();
        devices.clear();
      }
      latency = searchLatency;
      // An incomplete search would wait out its timeout, so that is used when no search latency is
      // scripted. With a timeout of 5, a missing device is reported after 5 seconds; with a
      // scripted latency of 2, after 2.
      if (!complete && searchLatency == 0) latency = request.timeout;
    }
    if (completion) {
      deliver(queue, latency, [completion, endpoints, devices, error] { completion(endpoints, devices, error); });
    }
  }

  // Gives one endpoint and device, the first match. A hit is answered after the scripted search
  // latency, a miss after the caller's full timeout with a not-found error. The error set by
  // setSearchError has no effect here.
  void searchEndpointForOutputDeviceUID(
      const std::string& uid, uint32_t features, double timeout, DispatchQueueRef queue,
      std::function<void(const EndpointRef&, const OutputDeviceRef&, const ErrorRef&)> completion) override {
    EndpointRef endpoint;
    OutputDeviceRef device;
    double latency;
    {
      std::lock_guard lock(mutex);
      record("searchEndpointForOutputDeviceUID", {{Value("uid"), Value(uid)},
                                                  {Value("features"), Value(features)},
                                                  {Value("timeout"), Value(timeout)}});
      for (const auto& e : allEndpoints()) {
        for (const auto& d : e->outputDevices) {
          // The test on `endpoint` keeps the first match, so later devices that also match do not
          // replace it.
          if (!endpoint && deviceMatches(*d, uid)) {
            endpoint = e;
            device = d;
          }
        }
      }
      latency = endpoint ? searchLatency : timeout;
    }
    ErrorRef error = endpoint ? nullptr : simError(ErrorCode::kNotFound, "No endpoint found");
    if (completion) {
      deliver(queue, latency, [completion, endpoint, device, error] { completion(endpoint, device, error); });
    }
  }

  // An endpoint with no script connects successfully without delay. The callback runs at most
  // once, and a token is returned even when it will not run at all.
  uint64_t connectExternalDevice(const EndpointRef& endpoint, DispatchQueueRef queue,
                                 ConnectionCallback callback) override {
    int32_t state = ConnectionState::kConnected;
    double latency = 0;
    ErrorRef error;
    uint64_t token;
    // Shared between the posted block and `liveConnections`: a block already on a queue is not
    // taken back, so removal clears this flag and the block checks it when it runs.
    std::shared_ptr<bool> live = std::make_shared<bool>(true);
    {
      std::lock_guard lock(mutex);
      const std::string id = endpoint ? endpoint->uniqueIdentifier : std::string();
      record("connectExternalDevice", {{Value("endpoint"), Value(id)}});
      if (auto it = connections.find(id); it != connections.end()) {
        state = it->second.state;
        latency = it->second.latency;
        error = it->second.error;
      }
      token = ++nextToken;
      liveConnections[token] = live;
    }
    // A scripted state of 0 sends no callback, so the connection attempt simply stays unanswered.
    if (callback && state != 0) {
      deliver(queue, latency, [callback, state, error, live] {
        if (*live) callback(state, error);
      });
    }
    return token;
  }

  // An unknown or already removed token is ignored. Entries stay in the table after their callback
  // has run, until they are removed here.
  void removeConnectionCallback(uint64_t token) override {
    std::lock_guard lock(mutex);
    if (auto it = liveConnections.find(token); it != liveConnections.end()) {
      *it->second = false;
      liveConnections.erase(it);
    }
  }

  void setActiveSystemEndpoint(const EndpointRef& endpoint, int32_t change, DispatchQueueRef queue,
                               std::function<void(const ErrorRef&)> completion) override {
    simpleOperation("activeEndpoint",
                    {{Value("endpoint"), endpoint ? Value(endpoint->uniqueIdentifier) : Value()},
                     {Value("change"), Value(change)}},
                    queue, std::move(completion));
  }

  // Common path for operations that report nothing but an error. `name` does double duty, as the
  // entry in the call log and as the key for the scripted error and latency. Nothing is really
  // carried out: a successful "move" leaves the scripted endpoints and groups as they were.
  void simpleOperation(const std::string& name, Value::Dictionary args, const DispatchQueueRef& queue,
                       ErrorCompletion completion) {
    ErrorRef error;
    double latency;
    {
      std::lock_guard lock(mutex);
      record(name, std::move(args));
      error = operationError(name);
      latency = operationLatency(name);
    }
    if (completion) deliver(queue, latency, [completion, error] { completion(error); });
  }

  void moveOutputGroupToDevices(const std::optional<std::string>& group,
                                const std::vector<std::string>& uids, DispatchQueueRef queue,
                                ErrorCompletion completion) override {
    simpleOperation("move", {{Value("group"), optionalString(group)}, {Value("uids"), stringList(uids)}},
                    queue, std::move(completion));
  }
  void addOutputDevicesToGroup(const std::optional<std::string>& group,
                               const std::vector<std::string>& uids, DispatchQueueRef queue,
                               ErrorCompletion completion) override {
    simpleOperation("add", {{Value("group"), optionalString(group)}, {Value("uids"), stringList(uids)}},
                    queue, std::move(completion));
  }
  void removeOutputDevicesFromGroup(const std::optional<std::string>& group,
                                    const std::vector<std::string>& uids, DispatchQueueRef queue,
                                    ErrorCompletion completion) override {
    simpleOperation("remove", {{Value("group"), optionalString(group)}, {Value("uids"), stringList(uids)}},
                    queue, std::move(completion));
  }
  void removeOutputDevicesFromParentGroups(const std::vector<std::string>& uids, DispatchQueueRef queue,
                                           ErrorCompletion completion) override {
    simpleOperation("removeFromParents", {{Value("uids"), stringList(uids)}}, queue, std::move(completion));
  }
  void endpointRemoveOutputDevices(const EndpointRef& endpoint, const std::vector<std::string>& uids,
                                   DispatchQueueRef queue, ErrorCompletion completion) override {
    // Logged and scripted under its own name, so an error set for "remove" does not affect it.
    simpleOperation("endpointRemove",
                    {{Value("endpoint"), endpoint ? Value(endpoint->uniqueIdentifier) : Value()},
                     {Value("uids"), stringList(uids)}},
                    queue, std::move(completion));
  }

  // Volumes are stored by device uid alone; the endpoint is logged but does not affect the result.
  // A scripted read failure wins over a stored volume and delivers 0 with an error, whereas a uid
  // with no stored volume gives 0 without one.
  void endpointGetVolume(const EndpointRef& endpoint, const std::string& uid, DispatchQueueRef queue,
                         std::function<void(float, const ErrorRef&)> completion) override {
    float v = 0;
    ErrorRef error;
    {
      std::lock_guard lock(mutex);
      record("endpointGetVolume", {{Value("endpoint"), endpoint ? Value(endpoint->uniqueIdentifier) : Value()},
                                   {Value("uid"), Value(uid)}});
      if (volumeReadFailures.count(uid)) {
        error = simError(ErrorCode::kUnknown, "volume read failed");
      } else if (auto it = volumes.find(uid); it != volumes.end()) {
        v = it->second;
      }
    }
    if (completion) deliver(queue, 0, [completion, v, error] { completion(v, error); });
  }

  void endpointSetVolume(const EndpointRef& endpoint, const std::string& uid, float v,
                         DispatchQueueRef queue, ErrorCompletion completion) override {
    ErrorRef error;
    {
      std::lock_guard lock(mutex);
      record("endpointSetVolume", {{Value("endpoint"), endpoint ? Value(endpoint->uniqueIdentifier) : Value()},
                                   {Value("uid"), Value(uid)},
                                   {Value("volume"), Value(v)}});
      // A failing write keeps the previous volume. If it was 0.3 and a write of 0.8 fails, later
      // reads still give 0.3, while the attempted 0.8 remains visible in the call log.
      if (volumeWriteFailures.count(uid)) {
        error = simError(ErrorCode::kUnknown, "volume write failed");
      } else {
        volumes[uid] = v;
      }
    }
    if (completion) deliver(queue, 0, [completion, error] { completion(error); });
  }

  ErrorRef setAuxiliarySessionCategoryPlayback() override {
    std::lock_guard lock(mutex);
    record("setAuxiliarySessionCategoryPlayback");
    return auxiliaryError;
  }
  uint32_t auxiliarySessionAudioSessionID() override { return 0x5e55; }
  void setSharedAudioPresentationOutputDevices(const std::vector<OutputDeviceRef>& devices,
                                               DispatchQueueRef queue,
                                               ErrorCompletion completion) override {
    std::vector<std::string> uids;
    // Null devices are dropped before the call is logged.
    for (const auto& d : devices) {
      if (d) uids.push_back(d->uid);
    }
    simpleOperation("sharedAudioPresentation", {{Value("uids"), stringList(uids)}}, queue,
                    std::move(completion));
  }

  // ---- CompanionLinkStatus, AudioRoutingManager ----
  bool isCompanionConnected() override {
    std::lock_guard lock(mutex);
    record("isCompanionConnected");
    return companionConnected;
  }
  // The interface passes no queue, so the completion always arrives on the global one.
  void requestRoutesInformation(std::function<void(const RoutesInformation&)> completion) override {
    RoutesInformation info;
    {
      std::lock_guard lock(mutex);
      record("requestRoutesInformation");
      info = routes;
    }
    if (completion) deliver(DispatchQueue::global(0), 0, [completion, info] { completion(info); });
  }
  bool isSpeakerRouteEnabled() override {
    std::lock_guard lock(mutex);
    return speakerRoute;
  }

  // setPlaybackQueue fills this by position, so the order of the fields must stay as it is.
  // `current` is the index that getPlaybackQueue measures its locations from.
  struct QueueScript {
    std::vector<ContentItem> items;
    int32_t current = 0;
    ErrorRef error;
  };
  // Also filled by position, in setConnectionResult. The defaults match what connectExternalDevice
  // does when there is no script.
  struct ConnectionScript {
    int32_t state = ConnectionState::kConnected;
    double latency = 0;
    ErrorRef error;
  };

  // Guards the fields below, apart from `local`, as well as the callback tables of the sessions.
  mutable std::mutex mutex;
  OriginRef local;
  std::vector<OriginRef> origins;
  Endpoint localEndpointFacts;
  // Kept as plain values; requests get copies, so replacing the list does not disturb endpoints
  // already delivered.
  std::vector<Endpoint> remoteEndpoints;
  std::optional<std::string> pairingIdentity;
  double pairingIdentityLatency = 0;
  std::optional<std::string> groupingIdentity;
  bool localIsLeader = false;
  double localIsLeaderLatency = 0;
  std::string systemMediaApp = "com.orvix.Sonvara";
  bool legacyMusicApp = false;
  bool audioAccessory = false;
  bool setTopBox = false;
  bool companionConnected = false;
  RoutesInformation routes;
  bool speakerRoute = false;
  double discoveryLatency = 0;
  SendAnswer defaultSend;
  // This and the other tables with a uint32_t key are indexed by origin id, with 0 for the local
  // origin.
  std::map<uint32_t, SendAnswer> sendAnswers;
  ErrorRef groupError;
  ReturnStatuses groupStatuses{0};
  double groupLatency = 0;
  // A client's bundle identifier paired with the error to deliver beside it.
  std::map<uint32_t, std::pair<std::optional<std::string>, ErrorRef>> clients;
  std::map<uint32_t, std::vector<SupportedCommand>> supported;
  std::map<uint32_t, Value::Dictionary> nowPlaying;
  std::map<uint32_t, PlaybackState> playbackStates;
  std::map<uint32_t, QueueScript> queues;
  // The second value is the answer's latency in seconds.
  std::map<uint32_t, std::pair<std::optional<DeviceInfo>, double>> deviceInfos;
  // How many calls an origin needs before its path resolves, next to how many it has had so far.
  std::map<uint32_t, int> resolutionTries;
  std::map<uint32_t, int> resolutionCounts;
  std::map<std::string, ConnectionScript> connections;
  std::map<uint64_t, std::shared_ptr<bool>> liveConnections;
  uint64_t nextToken = 0;
  double searchLatency = 0;
  ErrorRef searchError;
  std::optional<std::string> leaderEndpointID;
  ErrorRef leaderError;
  std::optional<std::string> predictedLeader;
  std::map<std::string, ErrorRef> operationErrors;
  std::map<std::string, double> operationLatencies;
  std::map<std::string, float> volumes;
  std::set<std::string> volumeReadFailures;
  std::set<std::string> volumeWriteFailures;
  ErrorRef auxiliaryError;
  // Commands are kept apart from `callLog`, so a search of the recorded calls does not find them.
  std::vector<SentCommand> sentLog;
  std::vector<Call> callLog;
  std::vector<int32_t> sessionModes;
};

// The overrides receive raw pointers taken from `backend_`, so it must be constructed first.
// Members are initialised in the order the class declares them, not the order written here, so
// `backend_` has to stay declared ahead of both. Destruction runs in reverse, which ends the
// overrides before this reference to Backend is dropped.
SimulatedMediaRemote::SimulatedMediaRemote()
    : backend_(std::make_shared<Backend>()),
      linkOverride_(CompanionLinkStatus::slot(), backend_.get()),
      routingOverride_(AudioRoutingManager::slot(), backend_.get()) {}

// Holds Backend's mutex to the end of the enclosing scope. A method using it must not call another
// that does, as the mutex is not recursive.
#define SIM_LOCKED std::lock_guard lock(backend_->mutex)

OriginRef SimulatedMediaRemote::localOrigin() const { return backend_->local; }
// Only creates the origin; it becomes visible to getAvailableOrigins once it is passed to
// setAvailableOrigins. Use an id other than 0, which would share the local origin's scripts.
OriginRef SimulatedMediaRemote::makeOrigin(uint32_t id, std::string name) {
  return std::make_shared<Origin>(id, std::move(name), false);
}
void SimulatedMediaRemote::setAvailableOrigins(std::vector<OriginRef> origins) { SIM_LOCKED; backend_->origins = std::move(origins); }
// Whatever the caller filled in, the endpoint is marked as local and its external device is
// cleared, so a copied remote endpoint can be used as a starting point.
void SimulatedMediaRemote::setLocalEndpoint(Endpoint endpoint) {
  SIM_LOCKED;
  endpoint.isLocalEndpoint = true;
  endpoint.externalDevice = nullptr;
  backend_->localEndpointFacts = std::move(endpoint);
}
// Running discovery sessions are not told of the change. They report the new list when discovery
// is stopped and started again, or to a callback added while it is running.
void SimulatedMediaRemote::setRemoteEndpoints(std::vector<Endpoint> endpoints) {
  SIM_LOCKED;
  for (auto& e : endpoints) e.isLocalEndpoint = false;
  backend_->remoteEndpoints = std::move(endpoints);
}
// The identity also takes part in output device searches, where it is a second name for the local
// device. The latency affects only the request for the identity itself.
void SimulatedMediaRemote::setLocalPairingIdentity(std::optional<std::string> identity, double latency) {
  SIM_LOCKED;
  backend_->pairingIdentity = std::move(identity);
  backend_->pairingIdentityLatency = latency;
}
void SimulatedMediaRemote::setLocalGroupingIdentity(std::optional<std::string> identity) { SIM_LOCKED; backend_->groupingIdentity = std::move(identity); }
void SimulatedMediaRemote::setLocalDeviceIsGroupLeader(bool leader, double latency) {
  SIM_LOCKED;
  backend_->localIsLeader = leader;
  backend_->localIsLeaderLatency = latency;
}
void SimulatedMediaRemote::setSystemMediaApplication(std::string id) { SIM_LOCKED; backend_->systemMediaApp = std::move(id); }
void SimulatedMediaRemote::setLegacyMusicAppIsSystemMediaApp(bool legacy) { SIM_LOCKED; backend_->legacyMusicApp = legacy; }
void SimulatedMediaRemote::setDeviceClass(bool audioAccessory, bool setTopBox) {
  SIM_LOCKED;
  backend_->audioAccessory = audioAccessory;
  backend_->setTopBox = setTopBox;
}
void SimulatedMediaRemote::setCompanionConnected(bool connected) { SIM_LOCKED; backend_->companionConnected = connected; }
void SimulatedMediaRemote::setRoutesInformation(RoutesInformation routes, bool speaker) {
  SIM_LOCKED;
  backend_->routes = routes;
  backend_->speakerRoute = speaker;
}
void SimulatedMediaRemote::setDiscoveryLatency(double s) { SIM_LOCKED; backend_->discoveryLatency = s; }
void SimulatedMediaRemote::setDefaultSendAnswer(SendAnswer a) { SIM_LOCKED; backend_->defaultSend = std::move(a); }
// Takes precedence over the default answer, whichever of the two was set first.
void SimulatedMediaRemote::setSendAnswerForOrigin(uint32_t id, SendAnswer a) { SIM_LOCKED; backend_->sendAnswers[id] = std::move(a); }
void SimulatedMediaRemote::setGroupSendAnswer(ErrorRef error, ReturnStatuses statuses, double latency) {
  SIM_LOCKED;
  backend_->groupError = std::move(error);
  backend_->groupStatuses = std::move(statuses);
  backend_->groupLatency = latency;
}
// Besides answering getNowPlayingClient, the bundle is used by resolvePlayerPath to complete a
// path that names no client.
void SimulatedMediaRemote::setNowPlayingClient(uint32_t id, std::optional<std::string> bundle, ErrorRef error) {
  SIM_LOCKED;
  backend_->clients[id] = {std::move(bundle), std::move(error)};
}
void SimulatedMediaRemote::setSupportedCommands(uint32_t id, std::vector<SupportedCommand> c) { SIM_LOCKED; backend_->supported[id] = std::move(c); }
void SimulatedMediaRemote::setNowPlayingInfo(uint32_t id, Value::Dictionary info) { SIM_LOCKED; backend_->nowPlaying[id] = std::move(info); }
void SimulatedMediaRemote::setPlaybackState(uint32_t id, PlaybackState s) { SIM_LOCKED; backend_->playbackStates[id] = s; }
void SimulatedMediaRemote::setPlaybackQueue(uint32_t id, std::vector<ContentItem> items, int32_t current, ErrorRef error) {
  SIM_LOCKED;
  backend_->queues[id] = {std::move(items), current, std::move(error)};
}
void SimulatedMediaRemote::setDeviceInfo(uint32_t id, std::optional<DeviceInfo> info, double latency) {
  SIM_LOCKED;
  backend_->deviceInfos[id] = {std::move(info), latency};
}
void SimulatedMediaRemote::setPlayerPathResolution(uint32_t id, int tries) { SIM_LOCKED; backend_->resolutionTries[id] = tries; }
// `endpoint` is matched against the endpoint's uniqueIdentifier, not its name. Attempts already
// made keep the state and latency they were given at the time.
void SimulatedMediaRemote::setConnectionResult(const std::string& endpoint, int32_t state, double latency, ErrorRef error) {
  SIM_LOCKED;
  backend_->connections[endpoint] = {state, latency, std::move(error)};
}
void SimulatedMediaRemote::setSearchLatency(double s) { SIM_LOCKED; backend_->searchLatency = s; }
void SimulatedMediaRemote::setSearchError(ErrorRef e) { SIM_LOCKED; backend_->searchError = std::move(e); }
void SimulatedMediaRemote::setGroupLeaderOfLocalDevice(std::optional<std::string> endpoint, ErrorRef error) {
  SIM_LOCKED;
  backend_->leaderEndpointID = std::move(endpoint);
  backend_->leaderError = std::move(error);
}
void SimulatedMediaRemote::setPredictedGroupLeader(std::optional<std::string> uid) { SIM_LOCKED; backend_->predictedLeader = std::move(uid); }
// Takes effect only if `op` is exactly the name passed to simpleOperation; any other text is
// stored without complaint and never looked up. Setting a null error makes the operation succeed
// again.
void SimulatedMediaRemote::setOperationError(const std::string& op, ErrorRef e) { SIM_LOCKED; backend_->operationErrors[op] = std::move(e); }
void SimulatedMediaRemote::setOperationLatency(const std::string& op, double s) { SIM_LOCKED; backend_->operationLatencies[op] = s; }
// Writes the stored value directly, so it works even for a uid whose writes are set to fail. That
// allows a known starting volume to be put in place beforehand.
void SimulatedMediaRemote::setVolume(const std::string& uid, float v) { SIM_LOCKED; backend_->volumes[uid] = v; }
// Reads the stored value and ignores scripted read failures. Unlike endpointGetVolume, it tells a
// uid with no volume (empty) from one whose volume is 0.
std::optional<float> SimulatedMediaRemote::volume(const std::string& uid) const {
  SIM_LOCKED;
  auto it = backend_->volumes.find(uid);
  if (it == backend_->volumes.end()) return std::nullopt;
  return it->second;
}
// Nothing takes a uid out of the failure sets again, so the failure lasts for the life of this
// object.
void SimulatedMediaRemote::failVolumeRead(const std::string& uid) { SIM_LOCKED; backend_->volumeReadFailures.insert(uid); }
void SimulatedMediaRemote::failVolumeWrite(const std::string& uid) { SIM_LOCKED; backend_->volumeWriteFailures.insert(uid); }
void SimulatedMediaRemote::setAuxiliaryCategoryError(ErrorRef e) { SIM_LOCKED; backend_->auxiliaryError = std::move(e); }

// Returns a copy, which is made before the lock is released, so the caller can go through it while
// more commands arrive.
std::vector<SimulatedMediaRemote::SentCommand> SimulatedMediaRemote::sentCommands() const { SIM_LOCKED; return backend_->sentLog; }
std::vector<SimulatedMediaRemote::Call> SimulatedMediaRemote::calls() const { SIM_LOCKED; return backend_->callLog; }
// Matches the whole name and keeps the order in which the calls were recorded.
std::vector<SimulatedMediaRemote::Call> SimulatedMediaRemote::calls(const std::string& name) const {
  SIM_LOCKED;
  std::vector<Call> out;
  for (const auto& c : backend_->callLog) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}
// Takes no lock of its own because calls() already does, and locking twice on one thread is not
// allowed for this mutex.
size_t SimulatedMediaRemote::callCount(const std::string& name) const { return calls(name).size(); }
// Empties the logs only. Scripts, volumes, session modes and the path resolution counts carry on
// unchanged.
void SimulatedMediaRemote::clearRecords() {
  SIM_LOCKED;
  backend_->sentLog.clear();
  backend_->callLog.clear();
}
// One entry per session in order of creation, including sessions whose object has since been
// destroyed; these keep their last mode.
std::vector<int32_t> SimulatedMediaRemote::discoverySessionModes() const { SIM_LOCKED; return backend_->sessionModes; }

#undef SIM_LOCKED

}  // namespace platform::mediaremote::sim
