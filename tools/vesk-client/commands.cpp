// The commands, each over the typed connections of the registry framework. Every wait
// here is bounded: by the request bound the connection enforces, and beyond it by a
// margin, so the tool never hangs on a daemon that stopped answering.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "daemon/core/VKTermsAcknowledgementRegistryProxy.h"
#include "framework/veskregistry/VKClientConnections.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKTermsEvent.h"
#include "platform/dispatch/semaphore.h"
#include "platform/ipc/ipc.h"
#include "platform/runtime/date.h"
#include "tools/vesk-client/client_tool.h"

namespace vesk_client {

namespace {

using platform::ErrorRef;
using platform::UUID;
using platform::Value;
using nlohmann::json;

// The connections enforce this bound when --timeout is absent. With it, await waits 30 + 5 = 35 s,
// so the connection's own timeout error normally arrives before the tool gives up waiting.
constexpr double kDefaultRequestBound = 30;
// Pairing depends on someone acting at a device, so it gets minutes where an ordinary request gets
// seconds.
constexpr double kDefaultPairingBound = 600;
// Beyond a request's own bound, for the transport to report it.
constexpr double kMargin = 5;
// Seconds between looks at the registry, in pair and in watch when no --interval is given.
constexpr double kPollInterval = 0.5;

// The semaphore takes nanoseconds. A 35 s wait is 35,000,000,000 ns, which is more than 32 bits
// hold, hence the 64-bit result.
int64_t nanos(double seconds) { return static_cast<int64_t>(seconds * 1e9); }

// One outcome handed from a connection's queue to the main thread.
template <typename T>
struct Pending {
  // Guards value, which the connection's queue writes and the main thread reads. Callbacks hold
  // the Pending through a shared_ptr, so an answer that comes after the waiter gave up still lands
  // in live memory.
  std::mutex mutex;
  std::optional<T> value;
  std::shared_ptr<platform::DispatchSemaphore> done = platform::DispatchSemaphore::create();
  // The first outcome wins. A second call returns without storing or signalling, so a callback
  // that fires twice cannot replace a result the main thread may already have taken.
  void set(T v) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (value) return;
      value = std::move(v);
    }
    // Signalled after the lock is released, so the woken thread does not run straight into a mutex
    // that is still held.
    done->signal();
  }
  // Whether the wait was signalled or timed out is not looked at: the value itself tells. An
  // outcome that arrives just as the time runs out is therefore still returned, and an empty
  // optional means that nothing came.
  std::optional<T> wait(double seconds) {
    done->wait(nanos(seconds));
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }
};

// The code is the index into the table, so the order of the names matters: 2 gives "Ready", while
// 6 and above give "unknown". The size in the range check has to change together with the table.
const char* statusCodeName(uint64_t code) {
  static const char* names[] = {"Invalid", "Pairing", "Ready", "Switching", "Migrating", "Unpairing"};
  return code < 6 ? names[code] : "unknown";
}

// Indexed like the status names: 4 gives "normal", and 5 or more gives "unknown".
const char* compatibilityStateName(uint64_t state) {
  static const char* names[] = {"none", "check", "update", "configure", "normal"};
  return state < 5 ? names[state] : "unknown";
}

// Runs one command. Methods follow a common pattern: make a Pending, send a request whose callback
// fills it, wait through await, then turn the outcome into printed output and an exit code.
// Failures are printed where they are found, so callers only pass the exit code on.
class Session {
 public:
  // Both references are kept, not copied, so the invocation and the output must outlive the
  // session.
  Session(const Invocation& invocation, const Output& output) : invocation_(invocation), output_(output) {
    requestBound_ = invocation.timeout.value_or(kDefaultRequestBound);
  }

  // Either pointer may still be null, since a connection is made only when a command asks for it.
  // Closing the pairing connection has effects in the daemon: it ends a pairing under way and
  // gives up an assertion held by switch.
  ~Session() {
    if (registry_) registry_->invalidate();
    if (pairing_) pairing_->invalidate();
  }

  int run() {
    const auto& c = invocation_.command;
    if (c == "status") return status();
    if (c == "devices") return devices();
    if (c == "watch") return watch();
    if (c == "pair") return pair();
    // Inside the class this name finds the member, not the C library's function that ends the
    // process.
    if (c == "abort") return abort();
    if (c == "passcode") return passcode();
    if (c == "unpair") return unpair();
    if (c == "switch") return switchDevice();
    if (c == "assertions") return assertions();
    if (c == "release") return release();
    if (c == "ping") return ping();
    if (c == "terms") return terms();
    if (c == "recovery-flag") return recoveryFlag();
    if (c == "crash-monitoring") return crashMonitoring();
    output_.fail(c, "unknown command");
    return kExitUsage;
  }

 private:
  // Made on first use and then shared, so repeated polls in watch and pair run over one
  // connection. The timeout is set before the connection is handed out, which means no request
  // goes out without it.
  std::shared_ptr<VKRegistryClientConnection> registry() {
    if (!registry_) {
      registry_ = VKRegistryClientConnection::create();
      registry_->setRequestTimeout(requestBound_);
    }
    return registry_;
  }
  // Sharing one connection matters more here than for the registry, because the daemon ties
  // pairings and assertions to it. pair later raises the timeout on this same object.
  std::shared_ptr<VKPairingClientConnection> pairing() {
    if (!pairing_) {
      pairing_ = VKPairingClientConnection::create();
      pairing_->setRequestTimeout(requestBound_);
    }
    return pairing_;
  }

  // Ends with the request's outcome, or reports that none came in time.
  template <typename T>
  std::optional<T> await(const std::string& what, const std::shared_ptr<Pending<T>>& pending) {
    // Waits past the connection's own bound, yet the message names the bound alone: with the
    // default, a silent daemon is reported after 35 s as "no answer within 30 s". Fractions are
    // cut, so 2.5 shows as 2.
    auto value = pending->wait(requestBound_ + kMargin);
    if (!value) output_.fail(what, "no answer within " + std::to_string(static_cast<long>(requestBound_)) + " s");
    return value;
  }

  // A plain request: the transport's error or the reply's error fails it.
  int finish(const std::string& what, const std::optional<std::pair<ErrorRef, ErrorRef>>& outcome,
             const json& result, const std::string& text) {
    // An empty outcome means that await has already printed the failure, so nothing is added here.
    if (!outcome) return kExitFailure;
    // The transport error is tested first: when the exchange itself failed, there is no reply
    // whose error could count.
    if (outcome->second) {
      output_.fail(what, outcome->second);
      return kExitFailure;
    }
    if (outcome->first) {
      output_.fail(what, outcome->first);
      return kExitFailure;
    }
    output_.print(result, text);
    return kExitSuccess;
  }
  using Outcome = std::pair<ErrorRef, ErrorRef>;  // reply error, transport error
  // Shared between the waiting method and the callback, since either may be the last to let go of
  // it.
  std::shared_ptr<Pending<Outcome>> outcome() { return std::make_shared<Pending<Outcome>>(); }
  // Adapts a Pending to callbacks that carry both errors. The order in the pair, reply error and
  // then transport error, is the one finish relies on.
  static VKPairingClientConnection::ErrorDone errorDone(const std::shared_ptr<Pending<Outcome>>& pending) {
    return [pending](const ErrorRef& error, const ErrorRef& transport) { pending->set({error, transport}); };
  }
  // For requests whose callback reports only the transport. The reply slot is filled with null, so
  // finish can treat both kinds alike.
  static VKPairingClientConnection::Done done(const std::shared_ptr<Pending<Outcome>>& pending) {
    return [pending](const ErrorRef& transport) { pending->set({nullptr, transport}); };
  }

  // The registry's state as read by one request. The token belongs to this collection, which is
  // what lets watch ask for changes from exactly this point.
  struct Snapshot {
    VKRegistryClientConnection::Collection collection;
    VKRegistryClientConnection::Store store;
    uint64_t token = 0;
  };
  // Returns nothing after a timeout or a transport error, both already reported under the name in
  // what. The store may be null in a successful result, so users have to test it.
  std::optional<Snapshot> snapshot(const std::string& what) {
    auto pending = std::make_shared<Pending<std::pair<Snapshot, ErrorRef>>>();
    registry()->getDeviceCollection([pending](const auto& collection, const auto& store, uint64_t token,
                                              const ErrorRef& transport) {
      pending->set({Snapshot{collection, store, token}, transport});
    });
    auto value = await(what, pending);
    if (!value) return std::nullopt;
    if (value->second) {
      output_.fail(what, value->second);
      return std::nullopt;
    }
    // A missing collection is replaced by an empty one, so callers can walk and count devices
    // without a null check.
    if (!value->first.collection) value->first.collection = std::make_shared<VKMutableDeviceCollection>();
    return value->first;
  }

  // A property that is absent and one that asUInt64 cannot deliver both come back as none, so
  // callers need not tell the two apart.
  static std::optional<uint64_t> unsignedProperty(const VKDevice& device, const char* key) {
    const Value* value = device.valueForProperty(key);
    return value ? value->asUInt64() : std::nullopt;
  }

  // Builds the JSON and the text side by side and leaves the choice to Output. Whatever is missing
  // becomes null in the one and "none" in the other, so the JSON keys stay in place even without
  // an active device.
  int status() {
    auto shot = snapshot("status");
    if (!shot) return kExitFailure;
    json result{{"collection", jsonFromValue(shot->collection->value())}, {"token", shot->token}};
    std::string text = "change token " + std::to_string(shot->token) + "\n";
    auto active = shot->collection->activeDevice();
    std::optional<uint64_t> code, compatibility;
    if (active) {
      code = unsignedProperty(*active, _VKDevicePropertyStatusCode);
      compatibility = unsignedProperty(*active, _VKDevicePropertyCompatibilityState);
    }
    result["activeDevice"] = active ? json(active->pairingID().string()) : json(nullptr);
    result["statusCode"] = code ? json(*code) : json(nullptr);
    result["compatibilityState"] = compatibility ? json(*compatibility) : json(nullptr);
    text += "active device " + (active ? active->pairingID().string() : std::string("none")) + "\n";
    // The number is printed along with its name, as in "2 (Ready)", so a code outside the table
    // can still be read: 9 gives "9 (unknown)".
    text += "status code " + (code ? std::to_string(*code) + " (" + statusCodeName(*code) + ")" : std::string("none")) +
            "\n";
    text += "compatibility state " +
            (compatibility ? std::to_string(*compatibility) + " (" + compatibilityStateName(*compatibility) + ")"
                           : std::string("none")) +
            "\n";
    // Only a client allowed to see secure values gets the store.
    if (shot->store) {
      json secure = json::object();
      for (const auto& [id, value] : shot->store->values()) secure[id.string()] = jsonFromValue(value);
      result["secureValues"] = secure;
    }
    text += std::to_string(shot->collection->count()) + " device(s)";
    for (const auto& [id, device] : shot->collection->devices()) text += "\n" + device->description();
    output_.print(result, text);
    return kExitSuccess;
  }

  // Lists the registry's devices, paired or not, with their flags. An empty registry is a success
  // that prints "no devices".
  int devices() {
    auto shot = snapshot("devices");
    if (!shot) return kExitFailure;
    json list = json::array();
    std::string text;
    for (const auto& [id, device] : shot->collection->devices()) {
      const Value* name = device->valueForProperty(VKDevicePropertyName);
      // A name that is missing or not a string is shown as an empty one, which keeps the device in
      // the list.
      const std::string shown = name && name->asString() ? *name->asString() : std::string();
      list.push_back({{"pairingID", id.string()},
                      {"name", shown},
                      {"paired", device->isPaired()},
                      {"active", device->isActive()},
                      {"archived", device->isArchived()}});
      if (!text.empty()) text += "\n";
      text += id.string() + "  \"" + shown + "\"" + (device->isPaired() ? "  paired" : "") +
              (device->isActive() ? "  active" : "") + (device->isArchived() ? "  archived" : "");
    }
    output_.print(json{{"devices", list}, {"token", shot->token}}, text.empty() ? "no devices" : text);
    return kExitSuccess;
  }

  // One answer to a diff request. The token is where the next request should start, and transport
  // is set when the exchange failed, in which case diffSince does not pass the rest on.
  struct DiffOutcome {
    std::optional<VKDeviceCollectionDiff> diff;
    bool full = false;
    uint64_t token = 0;
    ErrorRef transport;
  };
  // Both a timeout and a transport error come back as an empty optional, already reported, so a
  // caller has one failure to check.
  std::optional<DiffOutcome> diffSince(uint64_t token) {
    auto pending = std::make_shared<Pending<DiffOutcome>>();
    registry()->getDiffSinceToken(token, false,
                                  [pending](const auto& diff, const auto&, bool full, uint64_t next,
                                            const ErrorRef& transport) { pending->set({diff, full, next, transport}); });
    auto value = await("watch", pending);
    if (value && value->transport) {
      output_.fail("watch", value->transport);
      return std::nullopt;
    }
    return value;
  }

  // Polls for changes, starting at the token of a first snapshot so that nothing between the
  // snapshot and the first diff is missed. Without --timeout it goes on until a request fails;
  // with one, reaching the end is a success.
  int watch() {
    auto shot = snapshot("watch");
    if (!shot) return kExitFailure;
    uint64_t token = shot->token;
    output_.print(json{{"event", "watching"}, {"token", token}}, "watching from change token " + std::to_string(token));
    const double interval = invocation_.has("--interval") ? std::stod(invocation_.option("--interval")) : kPollInterval;
    // The timeout has two uses here: it bounds each request and also the whole watch. The deadline
    // is looked at between polls, so the command may end later than asked by one request and one
    // pause.
    const auto deadline = invocation_.timeout ? std::optional<platform::Date>(platform::Date::now().dateByAddingTimeInterval(*invocation_.timeout))
                                              : std::nullopt;
    for (;;) {
      if (deadline && platform::Date::now().timeIntervalSinceDate(*deadline) >= 0) return kExitSuccess;
      auto next = diffSince(token);
      if (!next) return kExitFailure;
      // Quiet polls print nothing. A moved token counts as an event even without a diff: going
      // from 7 to 9 with none prints "change token 9: no changes".
      if (next->token != token || (next->diff && !next->diff->isEmpty())) {
        json event{{"event", "diff"}, {"token", next->token}, {"full", next->full}};
        event["diff"] = next->diff ? jsonFromValue(next->diff->value()) : json(nullptr);
        output_.print(event, "change token " + std::to_string(next->token) + (next->full ? " (whole collection)" : "") +
                                 ": " + (next->diff ? next->diff->description() : std::string("no changes")));
        // The next request starts where this answer ended. Without this step the same changes
        // would be printed again at each poll.
        token = next->token;
      }
      ::usleep(static_cast<useconds_t>(interval * 1e6));
    }
  }

  // Pairing: the request begins it; the tool stays connected (the daemon takes a pairing
  // client that goes away as an abort) and prints notices until a device newly paired
  // shows in the registry, the daemon drops the connection or the bound passes.
  int pair() {
    const bool oob = invocation_.has("--oob");
    const std::string keyFile = invocation_.option("--oob-key-file");
    // Checked before the daemon is contacted, so a refusal leaves no pairing behind, and a file
    // that was already there is neither replaced by the key nor removed when the key is withdrawn.
    if (!keyFile.empty() && somethingAt(keyFile)) {
      output_.fail("pair", "something is already at " + keyFile + "; name a new file for the key");
      return kExitFailure;
    }
    auto before = snapshot("pair");
    if (!before) return kExitFailure;
    // Taken before the pairing starts, so that a quick one cannot slip into the set. Only paired
    // devices go in: with A paired and B known but unpaired, B counts as new once its paired flag
    // turns true.
    std::set<UUID> pairedBefore;
    for (const auto& [id, device] : before->collection->devices()) {
      if (device->isPaired()) pairedBefore.insert(id);
    }

    auto connection = pairing();
    // The handlers run on the connection's queue and may outlive this call, so the flags are
    // atomic and shared, and the output is copied instead of reached through the session.
    auto lost = std::make_shared<std::atomic<bool>>(false);
    auto keyWritten = std::make_shared<std::atomic<bool>>(false);
    const Output output = output_;
    // The handlers are set before the request that begins the pairing, so an early notice or a
    // dropped connection is not lost.
    connection->setInvalidationHandler([lost] { *lost = true; });
    connection->setOOBKeyChangedHandler([output, keyFile, keyWritten](const std::optional<platform::Data>& key) {
      if (!key) {
        // Removes the file only if this run wrote it. The flag is then cleared, so a second
        // withdrawal does not unlink whatever has taken the path since.
        if (*keyWritten) ::unlink(keyFile.c_str());
        *keyWritten = false;
        output.print(json{{"event", "oobKeyWithdrawn"}}, "event: the OOB key was withdrawn");
        return;
      }
      // Without a file to hold it, the key is not printed either; the event says only that there
      // is one.
      if (keyFile.empty()) {
        output.print(json{{"event", "oobKeyChanged"}, {"keyFile", nullptr}},
                     "event: new OOB key (not written: no --oob-key-file given)");
        return;
      }
      std::string problem;
      // A failed write is reported but does not stop the pairing. The exit code still comes from
      // the loop below.
      if (!writeSecretFile(keyFile, *key, &problem)) {
        output.fail("pair", problem);
        return;
      }
      *keyWritten = true;
      output.print(json{{"event", "oobKeyChanged"}, {"keyFile", keyFile}}, "event: new OOB key, written to " + keyFile);
    });
    connection->setDeviceNeedsPasscodeHandler([output](const UUID& pairingID, uint32_t passcode) {
      output.print(json{{"event", "deviceNeedsPasscode"}, {"pairingID", pairingID.string()}, {"passcode", passcode}},
                   "event: device " + pairingID.string() + " needs passcode " + std::to_string(passcode));
    });

    const double bound = invocation_.timeout.value_or(kDefaultPairingBound);
    // The clock starts before the request, so the start uses up part of the total: if it takes 100
    // s of the default 600, the loop has 500 left.
    const auto deadline = platform::Date::now().dateByAddingTimeInterval(bound);
    // Giving up on the start drops the connection, which the daemon takes as an abort:
    // the start is bounded by the pairing's bound, not by a request's.
    connection->setRequestTimeout(bound);
    auto began = outcome();
    const std::string name = invocation_.option("--name");
    if (oob) {
      connection->oobAdvertiseAndPair(name, errorDone(began));
    } else {
      connection->passcodeAdvertiseAndPair(name, errorDone(began));
    }
    // Waits directly instead of through await, whose limit follows the request bound and would
    // give up after 35 s by default, dropping a pairing that may still begin.
    auto result = began->wait(bound + kMargin);
    if (!result) {
      output_.fail("pair", "the pairing did not begin within " + std::to_string(static_cast<long>(bound)) + " s");
      return kExitFailure;
    }
    // The event is printed only if the start was accepted; after an error finish has already said
    // why.
    if (finish("pair", result, json{{"event", "pairingBegan"}, {"name", name}}, "pairing began as \"" + name + "\"") !=
        kExitSuccess) {
      return kExitFailure;
    }
    for (;;) {
      // Set by the invalidation handler on the other thread. It is tested before the deadline, so
      // a lost connection is named as the cause even when the time has run out as well.
      if (*lost) {
        output_.fail("pair", "the daemon closed the pairing connection");
        return kExitFailure;
      }
      if (platform::Date::now().timeIntervalSinceDate(deadline) >= 0) {
        output_.fail("pair", "the pairing did not end within " + std::to_string(static_cast<long>(bound)) + " s");
        return kExitFailure;
      }
      ::usleep(static_cast<useconds_t>(kPollInterval * 1e6));
      // The registry is what shows the end of a pairing, since the pairing connection's handlers
      // here do not report it. A poll that fails ends the command, and with it the connection.
      auto now = snapshot("pair");
      if (!now) return kExitFailure;
      for (const auto& [id, device] : now->collection->devices()) {
        if (device->isPaired() && !pairedBefore.count(id)) {
          output_.print(json{{"event", "paired"}, {"pairingID", id.string()}}, "paired with " + id.string());
          return kExitSuccess;
        }
      }
    }
  }

  // Sent from this run's own connection, so it can stop a pairing begun by another process. The
  // constant serves as the reason when --reason is not given.
  int abort() {
    auto pending = outcome();
    const std::string reason = invocation_.option("--reason", VKPairedDeviceRegistryAbortPairingUserRequested);
    pairing()->abortPairing(reason, done(pending));
    return finish("abort", await("abort", pending), json{{"aborted", true}}, "abort requested");
  }

  // Needs a first argument that is a number and a --device that is a UUID. The passcode travels as
  // an integer, so leading zeros vanish: "000123" is sent as 123.
  int passcode() {
    auto pending = outcome();
    const auto device = *UUID::fromString(invocation_.option("--device"));
    pairing()->notifyPasscode(std::stoll(invocation_.arguments[0]), device, done(pending));
    return finish("passcode", await("passcode", pending), json{{"sent", true}}, "passcode sent");
  }

  // Without --device an empty optional is sent. Success means that the request was answered
  // without an error; the end of the unpairing is not waited for.
  int unpair() {
    auto pending = outcome();
    std::optional<UUID> device;
    if (invocation_.has("--device")) device = UUID::fromString(invocation_.option("--device"));
    pairing()->unpair(device, unpairOptions(invocation_), errorDone(pending));
    return finish("unpair", await("unpair", pending), json{{"unpairing", true}}, "unpairing began");
  }

  // The registry's count of active-device changes; none when it cannot be read.
  std::optional<uint32_t> switchIndex() {
    auto pending = std::make_shared<Pending<std::pair<uint32_t, ErrorRef>>>();
    registry()->switchIndex([pending](uint32_t index, const ErrorRef& transport) { pending->set({index, transport}); });
    auto value = pending->wait(requestBound_ + kMargin);
    if (!value || value->second) return std::nullopt;
    return value->first;
  }

  // A switch that went through says where the registry's switch history stands.
  int finishSwitch(const Outcome& outcome, json result, std::string text) {
    // Asked only when both errors are null, after the switch's own reply. The result and text are
    // copies, so the index can be added: "switched to no device (switch index 7)".
    if (!outcome.first && !outcome.second) {
      if (auto index = switchIndex()) {
        result["switchIndex"] = *index;
        text += " (switch index " + std::to_string(*index) + ")";
      }
    }
    return finish("switch", outcome, result, text);
  }

  // Switches the active device, or to none when --device is absent, which is shown as "no device"
  // in text and null in JSON. With --assertion a different request is sent, whose reply also
  // carries an assertion string.
  int switchDevice() {
    std::optional<UUID> device;
    if (invocation_.has("--device")) device = UUID::fromString(invocation_.option("--device"));
    const std::string target = device ? device->string() : std::string("no device");
    const json switched = device ? json(device->string()) : json(nullptr);
    if (invocation_.has("--assertion")) {
      using Answer = std::tuple<ErrorRef, std::optional<std::string>, ErrorRef>;
      auto pending = std::make_shared<Pending<Answer>>();
      pairing()->switchActiveDeviceWithAssertion(
          device, [pending](const ErrorRef& error, const std::optional<std::string>& assertion,
                            const ErrorRef& transport) { pending->set({error, assertion, transport}); });
      auto answer = await("switch", pending);
      if (!answer) return kExitFailure;
      const auto& [error, assertion, transport] = *answer;
      // The reply may come without an assertion. The text then leaves it out and the JSON holds
      // null, while finish still judges by the two errors.
      const std::string shown = assertion.value_or("");
      // The assertion belongs to this connection: it goes when the command ends.
      return finishSwitch(Outcome{error, transport},
                          json{{"switched", switched}, {"assertion", assertion ? json(shown) : json(nullptr)}},
                          "switched to " + target +
                              (assertion ? ", assertion " + shown + " (held until this command ends)" : std::string()));
    }
    auto pending = outcome();
    // --magic is read on this path alone and has no effect together with --assertion.
    pairing()->switchActiveDevice(device, invocation_.has("--magic"), errorDone(pending));
    auto answer = await("switch", pending);
    if (!answer) return kExitFailure;
    return finishSwitch(*answer, json{{"switched", switched}}, "switched to " + target);
  }

  int assertions() {
    using Answer = std::tuple<std::optional<UUID>, std::vector<std::string>, ErrorRef>;
    auto pending = std::make_shared<Pending<Answer>>();
    pairing()->activeDeviceAssertions(
        [pending](const std::optional<UUID>& device, const std::vector<std::string>& list, const ErrorRef& transport) {
          pending->set({device, list, transport});
        });
    auto answer = await("assertions", pending);
    if (!answer) return kExitFailure;
    const auto& [device, list, transport] = *answer;
    // The text is put together before the transport error is looked at. That does no harm, because
    // finish prints it only when there is none.
    std::string text = "active device " + (device ? device->string() : std::string("none"));
    for (const auto& assertion : list) text += "\n" + assertion;
    return finish("assertions", Outcome{nullptr, transport},
                  json{{"activeDevice", device ? json(device->string()) : json(nullptr)}, {"assertions", list}}, text);
  }

  // Needs a first argument. It is handed over as typed and echoed once the daemon has answered
  // without an error.
  int release() {
    auto pending = outcome();
    pairing()->invalidateSwitchAssertion(invocation_.arguments[0], errorDone(pending));
    return finish("release", await("release", pending), json{{"released", invocation_.arguments[0]}},
                  "released " + invocation_.arguments[0]);
  }

  int ping() {
    using Answer = std::tuple<bool, double, double, ErrorRef>;
    auto pending = std::make_shared<Pending<Answer>>();
    // Priority and size are both 0 unless given.
    const int64_t priority = invocation_.has("--priority") ? std::stoll(invocation_.option("--priority")) : 0;
    const int64_t size = invocation_.has("--size") ? std::stoll(invocation_.option("--size")) : 0;
    pairing()->pingActiveWobbet(priority, size,
                                [pending](bool success, double roundTrip, double send, const ErrorRef& transport) {
                                  pending->set({success, roundTrip, send, transport});
                                });
    auto answer = await("ping", pending);
    if (!answer) return kExitFailure;
    const auto& [success, roundTrip, send, transport] = *answer;
    // finish does not fit here, since an unanswered ping arrives as false and not as an error. The
    // transport is tested first because success and the times mean something only if a reply came.
    if (transport) {
      output_.fail("ping", transport);
      return kExitFailure;
    }
    if (!success) {
      output_.fail("ping", "the phone did not answer the ping");
      return kExitFailure;
    }
    // The text shows six decimals, so 0.0425 reads "0.042500 s"; the JSON keeps the number itself.
    output_.print(json{{"success", true}, {"roundTripSeconds", roundTrip}, {"sendSeconds", send}},
                  "round trip " + std::to_string(roundTrip) + " s, send " + std::to_string(send) + " s");
    return kExitSuccess;
  }

  // Adds a terms event or asks whether one is acknowledged. Both send the same encoded event and
  // device and differ in the operation. The service has its own connection, made and closed here,
  // so the session's destructor has no part in it.
  int terms() {
    namespace wire = VKTermsAcknowledgementRegistryWire;
    // Zeroed, and filled with its last byte held back, so the name stays terminated even if the
    // host's name is cut. It stands in when --name is absent.
    char host[256] = {};
    ::gethostname(host, sizeof(host) - 1);
    VKTermsEvent event;
    event.setTermsText(invocation_.option("--text", "Terms of service v1"));
    event._setEventType(2);
    event.setEventDate(platform::Date::now().timeIntervalSinceReferenceDate());
    const std::string name = invocation_.option("--name", host);
    const std::string serial = invocation_.option("--serial");
    event.setAcknowledgedDeviceName(name);
    event.setAcknowledgedDeviceSerialNumber(serial);
    event.setDisplayDeviceName(name);
    event.setDisplayDeviceSerialNumber(serial);
    std::optional<UUID> device;
    if (invocation_.has("--device")) device = UUID::fromString(invocation_.option("--device"));

    const bool add = invocation_.subcommand == "add";
    const std::string what = "terms " + invocation_.subcommand;
    auto connection = VKQLNClientConnection::create(VKTermsAcknowledgementRegistryProxy::machServiceName(),
                                                    VKQLNClientConnection::Options{requestBound_});
    auto pending = std::make_shared<Pending<std::pair<Value, ErrorRef>>>();
    connection->sendRequest(add ? wire::kAddOperation : wire::kCheckOperation, wire::encodeRequest(event, device),
                            [pending](const Value& reply, const ErrorRef& transport) { pending->set({reply, transport}); });
    auto answer = await(what, pending);
    // Closed before the outcome is looked at, so that no return below leaves it open.
    connection->invalidate();
    if (!answer) return kExitFailure;
    if (answer->second) {
      output_.fail(what, answer->second);
      return kExitFailure;
    }
    ErrorRef error;
    // Stays false when the reply is no dictionary, lacks the key or holds something other than a
    // boolean there.
    bool acknowledged = false;
    if (const auto* body = answer->first.asDictionary()) {
      auto it = body->find(Value(wire::kErrorKey));
      if (it != body->end()) error = it->second.asError();
      auto ack = body->find(Value(wire::kAcknowledgedKey));
      if (ack != body->end()) acknowledged = ack->second.asBool().value_or(false);
    }
    if (error) {
      output_.fail(what, error);
      return kExitFailure;
    }
    if (add) {
      output_.print(json{{"added", true}}, "terms event added");
    } else {
      // "Not acknowledged" is an answer, not a failure, so the exit code is success and a script
      // has to read the output.
      output_.print(json{{"acknowledged", acknowledged}}, acknowledged ? "acknowledged" : "not acknowledged");
    }
    return kExitSuccess;
  }

  // "clear" resets the flag; any other subcommand reads it.
  int recoveryFlag() {
    if (invocation_.subcommand == "clear") {
      auto pending = outcome();
      pairing()->clearRecoveryFlag(errorDone(pending));
      return finish("recovery-flag clear", await("recovery-flag clear", pending), json{{"cleared", true}},
                    "recovery flag cleared");
    }
    using Answer = std::tuple<bool, ErrorRef, ErrorRef>;
    auto pending = std::make_shared<Pending<Answer>>();
    pairing()->checkIfFlaggedForRecovery([pending](bool flagged, const ErrorRef& error, const ErrorRef& transport) {
      pending->set({flagged, error, transport});
    });
    auto answer = await("recovery-flag check", pending);
    if (!answer) return kExitFailure;
    const auto& [flagged, error, transport] = *answer;
    // Either state of the flag exits with success. The code tells only whether the question could
    // be answered.
    return finish("recovery-flag check", Outcome{error, transport}, json{{"flagged", flagged}},
                  flagged ? "flagged for recovery" : "not flagged for recovery");
  }

  int crashMonitoring() {
    auto pending = outcome();
    // Anything other than "suspend" resumes, so the subcommand has to be settled before this
    // point.
    const bool suspend = invocation_.subcommand == "suspend";
    if (suspend) {
      pairing()->suspendPairingClientCrashMonitoring(done(pending));
    } else {
      pairing()->resumePairingClientCrashMonitoring(done(pending));
    }
    const std::string what = "crash-monitoring " + invocation_.subcommand;
    return finish(what, await(what, pending), json{{"crashMonitoring", suspend ? "suspended" : "resumed"}},
                  suspend ? "crash monitoring suspended" : "crash monitoring resumed");
  }

  const Invocation& invocation_;
  const Output& output_;
  // Given to the connections as their timeout and used again by await, so the two limits move
  // together.
  double requestBound_ = kDefaultRequestBound;
  // Null until registry() is first called; the same holds for pairing_ below.
  std::shared_ptr<VKRegistryClientConnection> registry_;
  std::shared_ptr<VKPairingClientConnection> pairing_;
};

}  // namespace

// The session is a local, so its connections are closed after the exit code is known and before
// the caller gets it.
int run(const Invocation& invocation, const Output& output) {
  Session session(invocation, output);
  return session.run();
}

}  // namespace vesk_client
