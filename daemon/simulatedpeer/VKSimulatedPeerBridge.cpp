/*
 * Serves a control socket through which a client drives simulated phones against the watch:
 * Bluetooth phones that live in air_, and one messaging phone in messaging_. A connection passes
 * handleNewConnection, then its requests go to perform, which checks the body and timeout, picks
 * the operation from a table and hands it a shared Request. An operation answers at once or keeps
 * the Request in callbacks and repeated looks until an outcome or the timeout answers it. The maps
 * of phones, answers and waits have no lock: work on them stays on queue_, and callbacks that may
 * come from elsewhere hop onto it first.
 */
#include "daemon/simulatedpeer/VKSimulatedPeerBridge.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "platform/log/log.h"
#include "platform/time/clock.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Clock;
using platform::Data;
using platform::ErrorRef;
using platform::UUID;
using platform::Value;
namespace bt = platform::bluetooth;

namespace {

platform::LogRef bridgeLog() { return platform::Log::create("com.orvix.VeskRegistry", "simulatedpeer"); }

// A phone listening for the watch looks again this often: the phone hears the watch as
// soon as it advertises, as a phone answering at once would.
constexpr double kListenInterval = 0.005;
// Used for a phone added without a strength, and for one that comes back into range with no
// earlier strength remembered.
constexpr int32_t kDefaultRSSI = -50;
// Given to a phone that setRange moves away; addPhone also takes it as the lowest strength a
// request may ask for.
constexpr int32_t kOutOfRangeRSSI = -127;

// Builds a dictionary from C string keys. Should a key appear twice, the later entry wins, since
// each one is assigned in order.
Value::Dictionary dictionary(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value::Dictionary out;
  for (const auto& [key, value] : entries) out[Value(key)] = value;
  return out;
}

// Accepts a UUID either as a UUID value or as its text. A missing value gives nullopt just as one
// of another type does, so read and write can pass the result of get() straight in and check once.
std::optional<UUID> uuidValue(const Value* value) {
  if (!value) return std::nullopt;
  if (auto uuid = value->asUUID()) return uuid;
  if (const auto* text = value->asString()) return UUID::fromString(*text);
  return std::nullopt;
}

// UUIDs leave the bridge as text, in the order given.
Value uuidArray(const std::vector<UUID>& uuids) {
  Value::Array out;
  for (const auto& uuid : uuids) out.push_back(Value(uuid.string()));
  return Value(out);
}

// The set gives the array a sorted order without repeats; messagingReport puts a call's services
// through one for that reason.
Value stringArray(const std::set<std::string>& strings) {
  Value::Array out;
  for (const auto& s : strings) out.push_back(Value(s));
  return Value(out);
}

// The advertisement as the phone reports it: its name and service UUIDs.
Value::Dictionary describeAdvertisement(const Value::Dictionary& advertisement) {
  // The name key is left out when the watch advertises no name, while the services key is set in
  // either case, if need be to an empty array. Entries of the service list that are not UUIDs are
  // passed over.
  Value::Dictionary out;
  if (auto it = advertisement.find(Value(bt::AdvertisementKey::kLocalName)); it != advertisement.end())
    out[Value(proto::kLocalName)] = it->second;
  std::vector<UUID> services;
  if (auto it = advertisement.find(Value(bt::AdvertisementKey::kServiceUUIDs)); it != advertisement.end()) {
    if (const auto* list = it->second.asArray())
      for (const auto& v : *list)
        if (auto uuid = v.asUUID()) services.push_back(*uuid);
  }
  out[Value(proto::kServiceUUIDs)] = uuidArray(services);
  return out;
}

// Compares the whole name exactly. An advertisement without a name, or with one that is not text,
// matches no name at all.
bool advertisesName(const Value::Dictionary& advertisement, const std::string& name) {
  auto it = advertisement.find(Value(bt::AdvertisementKey::kLocalName));
  const std::string* advertised = it == advertisement.end() ? nullptr : it->second.asString();
  return advertised && *advertised == name;
}

// Words for error messages: 0.5 becomes "0.5 seconds" and 1 becomes "1 second". %g drops trailing
// zeros and keeps six significant digits, so the text fits the buffer for any double.
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string(text) + (seconds == 1 ? " second" : " seconds");
}

// A callback can report failure without an error object, as when read gets neither a value nor an
// error, so a null error still needs words.
std::string errorText(const ErrorRef& error) {
  return error ? error->localizedDescription() : std::string("an unknown error");
}

// The messaging phone's side looks again this often while a request waits on the watch.
constexpr double kPollInterval = 0.005;
// A wait for the watch's state is woken by the daemon's word; this slow look besides only
// catches a change that came without one.
constexpr double kWatchStateLookInterval = 1.0;

using Facts = platform::mxr::DeviceFacts;
// The three fact tables map the names a request may use to the members they set, one table per
// value type. A new settable fact needs only a row here; a member without a row, such as
// isDefaultPairedDevice, is refused as unknown.
const std::map<std::string, std::string Facts::*>& factStrings() {
  static const std::map<std::string, std::string Facts::*> table = {
      {"name", &Facts::name},
      {"productName", &Facts::productName},
      {"productVersion", &Facts::productVersion},
      {"productBuildVersion", &Facts::productBuildVersion},
      {"modelIdentifier", &Facts::modelIdentifier},
      {"deviceColor", &Facts::deviceColor},
      {"enclosureColor", &Facts::enclosureColor},
      {"uniqueID", &Facts::uniqueID},
      {"uniqueIDOverride", &Facts::uniqueIDOverride},
      {"destinationIdentifier", &Facts::destinationIdentifier},
  };
  return table;
}
const std::map<std::string, uint32_t Facts::*>& factNumbers() {
  static const std::map<std::string, uint32_t Facts::*> table = {
      {"pairingProtocolVersion", &Facts::pairingProtocolVersion},
      {"minCompatibilityVersion", &Facts::minCompatibilityVersion},
      {"maxCompatibilityVersion", &Facts::maxCompatibilityVersion},
  };
  return table;
}
const std::map<std::string, bool Facts::*>& factFlags() {
  static const std::map<std::string, bool Facts::*> table = {
      {"nearby", &Facts::nearby},
      {"connected", &Facts::connected},
      {"locallyPresent", &Facts::locallyPresent},
      {"isAccountSecurityTrusted", &Facts::isAccountSecurityTrusted},
  };
  return table;
}

// Applies the given facts; the first one that is unknown or ill-typed, in words, otherwise.
std::optional<std::string> applyFacts(const Value* given, Facts& facts) {
  // Giving no facts is allowed and changes nothing. When a problem is returned, facts met earlier
  // in the dictionary have already been written to the argument, so a caller must throw its facts
  // away then; addDevice and updateDevice both return before handing them to messaging_.
  if (!given) return std::nullopt;
  const auto* entries = given->asDictionary();
  if (!entries) return std::string("the facts must be a dictionary");
  for (const auto& [keyValue, value] : *entries) {
    // A key that is not text is still turned into words, so that the error can name it.
    const std::string key = keyValue.asString() ? *keyValue.asString() : keyValue.description();
    if (auto it = factStrings().find(key); it != factStrings().end()) {
      if (!value.asString()) return "the fact " + key + " must be a string";
      facts.*(it->second) = *value.asString();
    } else if (auto it = factNumbers().find(key); it != factNumbers().end()) {
      auto n = value.asInt64();
      // The range is checked on the 64-bit number before the cast: 4294967296 would otherwise wrap
      // to 0 and be taken as a valid fact.
      if (!n || *n < 0 || *n > std::numeric_limits<uint32_t>::max())
        return "the fact " + key + " must be a whole number from 0 to 4294967295";
      facts.*(it->second) = static_cast<uint32_t>(*n);
    } else if (auto it = factFlags().find(key); it != factFlags().end()) {
      if (!value.asBool()) return "the fact " + key + " must be true or false";
      facts.*(it->second) = *value.asBool();
    } else {
      return "unknown fact \"" + key + "\"";
    }
  }
  return std::nullopt;
}

// The index is the message's place in the whole list of received messages, not among those that
// passed a filter, so it can be compared with the since of a watchMessages request. A message that
// answers nothing has an empty answering text.
Value::Dictionary describeMessage(size_t index, const platform::mxr::sim::SentMessage& message) {
  return dictionary({{proto::kIndex, Value(static_cast<uint64_t>(index))},
                     {proto::kService, Value(message.service)},
                     {proto::kType, Value(message.type)},
                     {proto::kIsResponse, Value(message.isResponse)},
                     {proto::kIdentifier, Value(message.identifier)},
                     {proto::kData, Value(message.data)},
                     {proto::kAnswering, Value(message.options.peerResponseIdentifier.value_or(""))}});
}

}  // namespace

// One operation in progress: answered exactly once, by its outcome or by its timeout.
struct VKSimulatedPeerBridge::Request {
  std::string operation;
  Value::Dictionary body;
  Reply reply;
  Notify notify;
  // In seconds; perform replaces the default when the request brings its own.
  double timeout = proto::kDefaultTimeout;
  // Set by perform just before the operation starts. Failures found earlier do not read it.
  int64_t deadline = 0;  // monotonic nanoseconds
  // Set by the first answer or failure. Code that resumes later checks it, since the timeout may
  // have answered in the meantime.
  bool answered = false;

  // An explicit null counts as a missing key, so operations test one pointer for both. The pointer
  // leads into body, which perform fills before the operation runs and nothing changes afterwards;
  // it stays good as long as the Request is held.
  const Value* get(const char* key) const {
    auto it = body.find(Value(key));
    return it == body.end() || it->second.isNull() ? nullptr : &it->second;
  }
  // Stops at 0 once the deadline has passed, so callers can compare it with their intervals
  // without minding negative times.
  double secondsLeft() const {
    return std::max(0.0, static_cast<double>(deadline - Clock::monotonicNanos()) / Clock::kNanosPerSecond);
  }
  // The first outcome wins and later ones are dropped without a word. The flag is set before the
  // reply is called, so a reply that leads back here finds the request already answered.
  void answer(Value::Dictionary result) {
    if (answered) return;
    answered = true;
    if (reply) reply(Value(std::move(result)));
  }
  // Sends an error under kErrorKey through answer(). It tests answered itself as well, before
  // logging: the timer in perform also fires for waiting requests that have succeeded since, and
  // would otherwise log a failure for each of them.
  void fail(int64_t code, std::string description) {
    if (answered) return;
    bridgeLog()->logDefault("Simulated peer: %{public}@ failed: %{public}@", operation, description);
    answer(dictionary({{proto::kErrorKey,
                        Value(platform::Error::withDescription(proto::kErrorDomain, code, std::move(description)))}}));
  }
};

// The bridge has to be owned by a shared_ptr: its deferred callbacks start from weak_from_this(),
// which gives an empty pointer for an object owned in any other way.
std::shared_ptr<VKSimulatedPeerBridge> VKSimulatedPeerBridge::create(std::shared_ptr<bt::sim::Air> air,
                                                                     uid_t owner) {
  return std::shared_ptr<VKSimulatedPeerBridge>(new VKSimulatedPeerBridge(std::move(air), owner));
}

VKSimulatedPeerBridge::VKSimulatedPeerBridge(std::shared_ptr<bt::sim::Air> air, uid_t owner)
    : queue_(platform::DispatchQueue::create("com.orvix.veskregistry.simulatedpeer")),
      air_(std::move(air)),
      messaging_(platform::mxr::sim::Phone::create()),
      owner_(owner) {}

// Callbacks and timers hold the bridge weakly, so it can go away while requests still wait; they
// then find lock() empty and do not touch it.
VKSimulatedPeerBridge::~VKSimulatedPeerBridge() {
  if (listener_) listener_->cancel();
}

// Returns false, with listener_ left null, when the socket cannot be opened. The handler holds the
// bridge weakly because the bridge owns the listener: a strong reference would keep both alive for
// good.
bool VKSimulatedPeerBridge::listen(ErrorRef* error) {
  std::weak_ptr<VKSimulatedPeerBridge> weak = weak_from_this();
  platform::ipc::ListenOptions options;
  // The socket's mode is the first gate; handleNewConnection checks the user of each client
  // besides.
  options.socketMode = platform::ipc::kSocketModeOwnerOnly;
  listener_ = platform::ipc::Listener::listen(
      proto::kServiceName, queue_,
      [weak](const platform::ipc::ServerConnectionRef& connection) {
        if (auto self = weak.lock()) {
          self->handleNewConnection(connection);
        } else if (connection) {
          // A client that connects while the bridge is going away is turned off here, rather than
          // left waiting for an answer.
          connection->close();
        }
      },
      options, error);
  if (listener_) bridgeLog()->logDefault("Simulated peer: control socket %{public}@", listener_->socketPath());
  return listener_ != nullptr;
}

// Stops listening but does not close connections accepted before. Resetting the pointer makes
// socketPath() empty and leaves the destructor nothing to cancel.
void VKSimulatedPeerBridge::cancel() {
  if (listener_) listener_->cancel();
  listener_.reset();
}

std::string VKSimulatedPeerBridge::socketPath() const { return listener_ ? listener_->socketPath() : std::string(); }

// Admits a client only if its credentials can be verified and belong to owner_, then wires its
// requests to perform. Runs on queue_.
void VKSimulatedPeerBridge::handleNewConnection(const platform::ipc::ServerConnectionRef& connection) {
  queue_->assertCurrent("VKSimulatedPeerBridge::handleNewConnection");
  if (!connection) return;
  std::string why;
  auto peer = connection->verifiedPeerCredentials(&why);
  if (!peer || peer->uid != owner_) {
    // The ids logged come from peerCredentials(), because the verified ones are absent when
    // verification is what failed. The reason is then the text in why, which is not used for a
    // mere mismatch of users.
    bridgeLog()->logError("Simulated peer: refusing a client (pid %d, uid %u): %{public}@",
                          static_cast<int>(connection->peerCredentials().pid),
                          static_cast<unsigned>(connection->peerCredentials().uid),
                          peer ? std::string("not the daemon's user") : why);
    connection->close();
    return;
  }
  std::weak_ptr<VKSimulatedPeerBridge> weakSelf = weak_from_this();
  // The handler is stored in the connection, so capturing the connection strongly would make it
  // keep itself alive. A notice for a client that has left is dropped.
  std::weak_ptr<platform::ipc::ServerConnection> weakLink = connection;
  connection->setRequestHandler([weakSelf, weakLink](const std::string& operation, const Value& body,
                                                     platform::ipc::ServerConnection::Reply reply) {
    auto self = weakSelf.lock();
    if (!self) return;
    self->perform(operation, body, std::move(reply), [weakLink](const std::string& name, Value notice) {
      if (auto link = weakLink.lock()) link->sendMessage(name, std::move(notice));
    });
  });
  // Started only after the handler is in place, so that the first request finds it.
  connection->start();
}

// Each operation takes the Request and returns nothing; its result or failure travels through the
// Request. To add one, write the method and give it a row here. Names in this table go before
// those scripting_ may know.
const std::map<std::string, VKSimulatedPeerBridge::Operation>& VKSimulatedPeerBridge::operations() {
  static const std::map<std::string, Operation> table = {
      {proto::kAddPhone, &VKSimulatedPeerBridge::addPhone},
      {proto::kScan, &VKSimulatedPeerBridge::scan},
      {proto::kConnect, &VKSimulatedPeerBridge::connect},
      {proto::kRead, &VKSimulatedPeerBridge::read},
      {proto::kWrite, &VKSimulatedPeerBridge::write},
      {proto::kPairOOB, &VKSimulatedPeerBridge::pairOOB},
      {proto::kPairPasskey, &VKSimulatedPeerBridge::pairPasskey},
      {proto::kDropLink, &VKSimulatedPeerBridge::dropLink},
      {proto::kUnpair, &VKSimulatedPeerBridge::unpair},
      {proto::kSetRange, &VKSimulatedPeerBridge::setRange},
      {proto::kStatus, &VKSimulatedPeerBridge::status},
      {proto::kMessagingReport, &VKSimulatedPeerBridge::messagingReport},
      {proto::kAddDevice, &VKSimulatedPeerBridge::addDevice},
      {proto::kUpdateDevice, &VKSimulatedPeerBridge::updateDevice},
      {proto::kSetDefaultDevice, &VKSimulatedPeerBridge::setDefaultDevice},
      {proto::kSetLink, &VKSimulatedPeerBridge::setLink},
      {proto::kSendMessage, &VKSimulatedPeerBridge::sendMessage},
      {proto::kWatchMessages, &VKSimulatedPeerBridge::watchMessages},
      {proto::kSetAnswer, &VKSimulatedPeerBridge::setAnswer},
      {proto::kWatchState, &VKSimulatedPeerBridge::watchState},
  };
  return table;
}

// Turns one incoming message into a Request and sees that it ends. The checks common to all
// operations, on the body and the timeout, come first and apply to scripted operations too. A
// request still open when its operation returns gets a timer that fails it.
void VKSimulatedPeerBridge::perform(const std::string& operation, const Value& body, Reply reply, Notify notify) {
  queue_->assertCurrent("VKSimulatedPeerBridge::perform");
  auto request = std::make_shared<Request>();
  request->operation = operation;
  request->reply = std::move(reply);
  request->notify = std::move(notify);
  if (const auto* dict = body.asDictionary()) {
    request->body = *dict;
  } else if (!body.isNull()) {
    // A null body does not come here: it stands for a request without arguments and leaves the
    // dictionary empty.
    request->fail(proto::ErrorCode::kBadRequest, "the request is not a dictionary");
    return;
  }
  if (const Value* timeout = request->get(proto::kTimeout)) {
    const auto seconds = timeout->asDouble();
    // Written as !(x > 0) so that NaN is refused too; x <= 0 would be false for it and let it
    // through.
    if (!seconds || !(*seconds > 0) || *seconds > proto::kMaximumTimeout) {
      request->fail(proto::ErrorCode::kBadRequest,
                    "the timeout must be above 0 and at most " + secondsText(proto::kMaximumTimeout));
      return;
    }
    request->timeout = *seconds;
  }
  auto it = operations().find(operation);
  // Scripted operations are asked only about names the table lacks. They finish on the spot, so
  // they need neither deadline nor timer; no outcome from them means the name is unknown to them
  // as well and falls through to the error below.
  if (it == operations().end() && scripting_) {
    if (auto outcome = scripting_->perform(operation, request->body)) {
      if (outcome->errorCode != 0) return request->fail(outcome->errorCode, std::move(outcome->error));
      return request->answer(std::move(outcome->result));
    }
  }
  if (it == operations().end()) {
    request->fail(proto::ErrorCode::kBadRequest, "unknown operation \"" + operation + "\"");
    return;
  }
  // Must be set before the operation runs: whenWatchHeard and pollMessages ask secondsLeft() in
  // their first call, and with the deadline still at 0 they would give up at once.
  request->deadline = Clock::monotonicNanos() + Clock::secondsToNanos(request->timeout);
  (this->*(it->second))(request);
  if (request->answered) return;
  // The timer holds a request that waits, so a pairing the watch never answers still gets
  // words.
  queue_->after(Clock::secondsToNanos(request->timeout), [request] {
    // Has no effect when an outcome came first, since fail() returns for an answered request. The
    // Request itself stays in memory until this timer has run.
    request->fail(proto::ErrorCode::kTimedOut, "no outcome within " + secondsText(request->timeout));
  });
}

// Finds the phone a request means: the one it names, or the only one there is. With no phone, or
// with several and none named, it cannot choose. A null result means the request has been failed
// already, so callers just return.
bt::sim::RemotePhoneRef VKSimulatedPeerBridge::phoneFor(const RequestRef& request) {
  if (const Value* given = request->get(proto::kPhone)) {
    auto uuid = uuidValue(given);
    if (!uuid) {
      request->fail(proto::ErrorCode::kBadRequest, "the phone must be a UUID");
      return nullptr;
    }
    auto it = phones_.find(*uuid);
    if (it == phones_.end()) request->fail(proto::ErrorCode::kNoSuchPhone, "no phone " + uuid->string() + " was added");
    return it == phones_.end() ? nullptr : it->second;
  }
  if (phones_.size() == 1) return phones_.begin()->second;
  request->fail(proto::ErrorCode::kNoSuchPhone,
                phones_.empty() ? "no phone was added yet" : "several phones were added: name one");
  return nullptr;
}

// Adds a Bluetooth phone under the given UUID, or a random one. Every argument is checked before
// air_ is touched, so a refused request leaves no half-made phone behind.
void VKSimulatedPeerBridge::addPhone(const RequestRef& request) {
  UUID identifier = UUID::random();
  if (const Value* given = request->get(proto::kPhone)) {
    auto uuid = uuidValue(given);
    if (!uuid) return request->fail(proto::ErrorCode::kBadRequest, "the phone must be a UUID");
    identifier = *uuid;
  }
  // Without this check the new phone would take the old one's place in phones_, and later requests
  // for that UUID would reach a different phone.
  if (phones_.count(identifier))
    return request->fail(proto::ErrorCode::kBadRequest, "a phone " + identifier.string() + " was added already");
  int32_t rssi = kDefaultRSSI;
  if (const Value* given = request->get(proto::kRSSI)) {
    auto value = given->asInt64();
    if (!value || *value < kOutOfRangeRSSI || *value > 20)
      return request->fail(proto::ErrorCode::kBadRequest, "the signal strength must be a whole number from -127 to 20 dBm");
    rssi = static_cast<int32_t>(*value);
  }
  std::optional<std::string> name;
  if (const Value* given = request->get(proto::kName)) {
    if (!given->asString()) return request->fail(proto::ErrorCode::kBadRequest, "the name must be a string");
    name = *given->asString();
  }
  auto phone = air_->addPhone(identifier, rssi, queue_);
  phone->setName(name);
  phones_[identifier] = phone;
  bridgeLog()->logDefault("Simulated peer: added phone %{public}@ at %d dBm", identifier.string(), rssi);
  request->answer(dictionary({{proto::kPhone, Value(identifier.string())}, {proto::kRSSI, Value(rssi)}}));
}

// Runs heard as soon as the phone hears the watch, under the wanted name if the request gives one.
// Each call looks once and, if in vain, schedules itself with less time left. A wait of 0.012 s
// with ample timeout gives looks at about 0, 5, 10 and 12 ms, then the failure; a wait of 0 gives
// a single look.
void VKSimulatedPeerBridge::whenWatchHeard(const RequestRef& request, const bt::sim::RemotePhoneRef& phone,
                                           double waitSeconds,
                                           std::function<void(const Value::Dictionary&)> heard) {
  if (request->answered) return;
  std::optional<std::string> name;
  if (const Value* given = request->get(proto::kAdvertisedName)) {
    if (!given->asString()) return request->fail(proto::ErrorCode::kBadRequest, "the advertised name must be a string");
    name = *given->asString();
  }
  auto advertisement = phone->watchAdvertisement();
  // A watch that advertises under another name counts as not heard, and the listening goes on.
  if (advertisement && (!name || advertisesName(*advertisement, *name))) return heard(*advertisement);
  // Listening ends one look before the request's own timeout, so the answer says what
  // was not heard rather than only that time ran out.
  const double left = std::min(waitSeconds, request->secondsLeft() - kListenInterval);
  if (left <= 0) {
    // Range is looked at first: a phone out of range hears nothing whatever the watch advertises,
    // so talk of names would mislead.
    if (!phone->inRange())
      return request->fail(proto::ErrorCode::kWatchNotHeard, "the phone is out of range and hears nothing");
    return request->fail(proto::ErrorCode::kWatchNotHeard, name ? "no watch advertising as \"" + *name + "\" was heard"
                                                                 : "the watch is not advertising");
  }
  // The last step is shortened to what is left, which brings the remaining time to exactly 0 and
  // ends the looking on time.
  const double step = std::min(kListenInterval, left);
  std::weak_ptr<VKSimulatedPeerBridge> weak = weak_from_this();
  // The request and the phone are held by the timer, but the bridge only weakly, so waiting does
  // not prolong its life.
  queue_->after(Clock::secondsToNanos(step), [weak, request, phone, left, step, heard] {
    if (auto self = weak.lock()) self->whenWatchHeard(request, phone, left - step, heard);
  });
}

// Runs connected at once when the link is already up, otherwise after connecting. If connecting
// fails the request is failed here and connected is not called, so the continuation can count on a
// link.
void VKSimulatedPeerBridge::whenConnected(const RequestRef& request, const bt::sim::RemotePhoneRef& phone,
                                          std::function<void()> connected) {
  if (phone->isConnectedToWatch()) return connected();
  phone->connectToWatch([request, connected](ErrorRef error) {
    if (error) return request->fail(proto::ErrorCode::kBluetoothFailed, "cannot connect: " + errorText(error));
    connected();
  });
}

// Reports what the phone hears, without connecting. Unless a wait is given it looks just once.
void VKSimulatedPeerBridge::scan(const RequestRef& request) {
  auto phone = phoneFor(request);
  if (!phone) return;
  double wait = 0;
  if (const Value* given = request->get(proto::kWait)) {
    auto seconds = given->asDouble();
    // The negated comparison refuses NaN as well. No upper bound is needed, because whenWatchHeard
    // cuts the wait to the time the request has left.
    if (!seconds || !(*seconds >= 0)) return request->fail(proto::ErrorCode::kBadRequest, "the wait must be 0 seconds or more");
    wait = *seconds;
  }
  whenWatchHeard(request, phone, wait, [request, phone](const Value::Dictionary& advertisement) {
    auto result = describeAdvertisement(advertisement);
    result[Value(proto::kRSSI)] = Value(phone->rssi());
    request->answer(std::move(result));
  });
}

// Waits up to the whole timeout for the watch to be heard, then connects. The answer carries the
// advertisement that was heard.
void VKSimulatedPeerBridge::connect(const RequestRef& request) {
  auto phone = phoneFor(request);
  if (!phone) return;
  whenWatchHeard(request, phone, request->timeout, [request, phone](const Value::Dictionary& advertisement) {
    // Read before connecting, since afterwards the link is up in either case and kWasConnected
    // would tell nothing.
    const bool already = phone->isConnectedToWatch();
    phone->connectToWatch([request, advertisement, already](ErrorRef error) {
      if (error) return request->fail(proto::ErrorCode::kBluetoothFailed, "cannot connect: " + errorText(error));
      auto result = describeAdvertisement(advertisement);
      result[Value(proto::kConnected)] = Value(true);
      result[Value(proto::kWasConnected)] = Value(already);
      request->answer(std::move(result));
    });
  });
}

// Reads straight away, without listening or connecting first as the pairing operations do, so a
// link that is missing is left for the phone to report.
void VKSimulatedPeerBridge::read(const RequestRef& request) {
  auto phone = phoneFor(request);
  if (!phone) return;
  auto characteristic = uuidValue(request->get(proto::kCharacteristic));
  if (!characteristic) return request->fail(proto::ErrorCode::kBadRequest, "the characteristic must be a UUID");
  uint64_t offset = 0;
  if (const Value* given = request->get(proto::kOffset)) {
    auto value = given->asUInt64();
    if (!value || *value > 512) return request->fail(proto::ErrorCode::kBadRequest, "the offset must be from 0 to 512");
    offset = *value;
  }
  phone->readWatchCharacteristic(*characteristic, offset,
                                 [request, characteristic](std::optional<Data> value, ErrorRef error) {
                                   // No value counts as a failure even when no error came with it;
                                   // errorText then supplies the words.
                                   if (error || !value)
                                     return request->fail(proto::ErrorCode::kBluetoothFailed,
                                                          "cannot read " + characteristic->string() + ": " +
                                                              errorText(error));
                                   request->answer(dictionary({{proto::kCharacteristic, Value(characteristic->string())},
                                                               {proto::kValue, Value(*value)}}));
                                 });
}

// Like read, this does not set up a link first. The answer gives the number of bytes written, not
// the bytes.
void VKSimulatedPeerBridge::write(const RequestRef& request) {
  auto phone = phoneFor(request);
  if (!phone) return;
  auto characteristic = uuidValue(request->get(proto::kCharacteristic));
  if (!characteristic) return request->fail(proto::ErrorCode::kBadRequest, "the characteristic must be a UUID");
  const Value* value = request->get(proto::kValue);
  // Only a missing value or one of another type is refused; empty data passes and is written as
  // zero bytes.
  if (!value || !value->asData()) return request->fail(proto::ErrorCode::kBadRequest, "the value must be data");
  const Data bytes = *value->asData();
  phone->writeWatchCharacteristic(*characteristic, bytes, [request, characteristic, bytes](ErrorRef error) {
    if (error)
      return request->fail(proto::ErrorCode::kBluetoothFailed,
                           "cannot write " + characteristic->string() + ": " + errorText(error));
    request->answer(dictionary({{proto::kCharacteristic, Value(characteristic->string())},
                                {proto::kSize, Value(static_cast<uint64_t>(bytes.size()))}}));
  });
}

// The common end of pairOOB and pairPasskey: connects if needed, then pairs by the script. The
// result holds what the answer should say besides kPaired, and is sent only when pairing succeeds.
void VKSimulatedPeerBridge::requestPairing(const RequestRef& request, const bt::sim::RemotePhoneRef& phone,
                                           bt::sim::PairingScript script, Value::Dictionary result) {
  whenConnected(request, phone, [request, phone, script, result] {
    phone->requestPairing(script, [request, result](ErrorRef error) {
      if (error) return request->fail(proto::ErrorCode::kBluetoothFailed, "pairing failed: " + errorText(error));
      // Captures are const inside a lambda that is not mutable, so the answer is built on a copy.
      auto paired = result;
      paired[Value(proto::kPaired)] = Value(true);
      request->answer(std::move(paired));
    });
  });
}

// Pairs with out-of-band data, either a key from the request or the data the watch made last. The
// latter is fetched only once the watch has been heard, not when the request arrives.
void VKSimulatedPeerBridge::pairOOB(const RequestRef& request) {
  auto phone = phoneFor(request);
  if (!phone) return;
  const Value* fromWatch = request->get(proto::kOOBFromWatch);
  const Value* key = request->get(proto::kOOBKey);
  const bool useWatchData = fromWatch && fromWatch->asBool().value_or(false);
  // Demands exactly one source. Both given makes this true == true and neither makes it false ==
  // false, so both cases are refused. A fromWatch of false, or one that is not a boolean, counts
  // as not given.
  if (useWatchData == (key != nullptr))
    return request->fail(proto::ErrorCode::kBadRequest, "give either the watch's out-of-band data or a key, not both");
  if (key && (!key->asData() || key->asData()->empty()))
    return request->fail(proto::ErrorCode::kBadRequest, "the out-of-band key must be data");
  std::optional<Data> given = key ? std::optional<Data>(*key->asData()) : std::nullopt;
  auto air = air_;
  std::weak_ptr<VKSimulatedPeerBridge> weak = weak_from_this();
  whenWatchHeard(request, phone, request->timeout, [weak, request, phone, air, given](const Value::Dictionary&) {
    auto self = weak.lock();
    if (!self) return;
    // The data of the moment the watch is heard: what a phone would have read out of band.
    auto oob = given ? given : air->latestLocalOOBData();
    // Can happen only when the watch's own data was asked for, as a given key has been checked
    // above. Hearing the watch advertise does not mean that it has made such data.
    if (!oob) return request->fail(proto::ErrorCode::kNoOOBData, "the watch has made no out-of-band data yet");
    bt::sim::PairingScript script;
    script.type = bt::PairingType::PasskeyOutOfBand;
    script.oobKey = oob;
    self->requestPairing(request, phone, script, {});
  });
}

// Pairs by passkey in one of three ways, by default PasskeyDisplay. The passkey comes from the
// request or is made up here, and is told twice: in a notice before pairing starts and again in
// the final answer.
void VKSimulatedPeerBridge::pairPasskey(const RequestRef& request) {
  auto phone = phoneFor(request);
  if (!phone) return;
  int32_t type = bt::PairingType::PasskeyDisplay;
  if (const Value* given = request->get(proto::kPairingType)) {
    auto value = given->asInt64();
    if (!value || (*value != bt::PairingType::PasskeyDisplay && *value != bt::PairingType::PasskeyEntry &&
                   *value != bt::PairingType::NumericComparison))
      return request->fail(proto::ErrorCode::kBadRequest, "the pairing type must be 1, 2 or 4");
    type = static_cast<int32_t>(*value);
  }
  uint32_t passkey = 0;
  if (const Value* given = request->get(proto::kPasskey)) {
    auto value = given->asUInt64();
    if (!value || *value > 999999) return request->fail(proto::ErrorCode::kBadRequest, "the passkey must be from 0 to 999999");
    passkey = static_cast<uint32_t>(*value);
  } else {
    const auto bytes = UUID::random().bytes();
    // Three random bytes make a number up to 16777215, and the remainder brings it to at most six
    // digits: bytes 0F 42 41 are 1000001 and give 1. It is reported as a number, so leading zeros
    // are not shown.
    passkey = ((uint32_t(bytes[0]) << 16) | (uint32_t(bytes[1]) << 8) | bytes[2]) % 1000000;
  }
  std::weak_ptr<VKSimulatedPeerBridge> weak = weak_from_this();
  whenWatchHeard(request, phone, request->timeout, [weak, request, phone, type, passkey](const Value::Dictionary&) {
    auto self = weak.lock();
    if (!self) return;
    // The phone shows its passkey before the pairing starts, so the user can answer the
    // watch's side while this request waits.
    if (request->notify) request->notify(proto::kPasskeyNotice, Value(dictionary({{proto::kPasskey, Value(passkey)}})));
    bt::sim::PairingScript script;
    script.type = type;
    script.passkey = passkey;
    self->requestPairing(request, phone, script,
                         dictionary({{proto::kPasskey, Value(passkey)}, {proto::kPairingType, Value(type)}}));
  });
}

// Succeeds without a link too; kWasConnected, read before the drop, tells the client whether there
// was one.
void VKSimulatedPeerBridge::dropLink(const RequestRef& request) {
  auto phone = phoneFor(request);
  if (!phone) return;
  const bool wasConnected = phone->isConnectedToWatch();
  phone->dropLink();
  request->answer(dictionary({{proto::kWasConnected, Value(wasConnected)}}));
}

// A phone that was not paired is a failure of its own kind, so a client can tell it from a bad
// request.
void VKSimulatedPeerBridge::unpair(const RequestRef& request) {
  auto phone = phoneFor(request);
  if (!phone) return;
  if (!phone->unpairFromWatch())
    return request->fail(proto::ErrorCode::kNotPaired, "the phone is not paired with the watch");
  request->answer(dictionary({{proto::kPaired, Value(false)}}));
}

// Moves a phone in or out of range by changing its signal strength, and remembers the old strength
// for its return. A phone at -60 dBm sent away goes to -127; called back without a strength it is
// at -60 again.
void VKSimulatedPeerBridge::setRange(const RequestRef& request) {
  auto phone = phoneFor(request);
  if (!phone) return;
  const Value* inRange = request->get(proto::kInRange);
  if (!inRange || !inRange->asBool()) return request->fail(proto::ErrorCode::kBadRequest, "say whether the phone is in range");
  int32_t rssi = kOutOfRangeRSSI;
  if (*inRange->asBool()) {
    auto remembered = rssiInRange_.find(phone->identifier());
    // Order of choice: the strength in the request, then the remembered one, then the default. A
    // strength sent along when the phone leaves range is not looked at.
    rssi = remembered != rssiInRange_.end() ? remembered->second : kDefaultRSSI;
    if (const Value* given = request->get(proto::kRSSI)) {
      auto value = given->asInt64();
      if (!value || *value < bt::sim::Air::kSensitivityDBm || *value > 20)
        return request->fail(proto::ErrorCode::kBadRequest, "a phone in range is heard at -100 to 20 dBm");
      rssi = static_cast<int32_t>(*value);
    }
    // Forgotten only after the given strength has passed its check, so a refused request does not
    // lose the remembered value.
    rssiInRange_.erase(phone->identifier());
  } else if (phone->inRange()) {
    // Recorded only while the phone is still in range. Without that condition a second request to
    // leave would replace the remembered -60 by -127, and the phone could not come back.
    rssiInRange_[phone->identifier()] = phone->rssi();
  }
  phone->setRSSI(rssi);
  request->answer(dictionary({{proto::kInRange, Value(phone->inRange())}, {proto::kRSSI, Value(rssi)}}));
}

// A snapshot of both sides: the watch as air_ shows it, with its advertisement and published
// services, and each phone that was added. It changes nothing and answers at once.
void VKSimulatedPeerBridge::status(const RequestRef& request) {
  Value::Dictionary watch;
  watch[Value(proto::kPowerState)] = Value(bt::managerStateName(air_->powerState()));
  auto advertisement = air_->advertisementData();
  watch[Value(proto::kAdvertising)] = Value(advertisement.has_value());
  if (advertisement) {
    // Merges the advertised name and service UUIDs into the watch's own entry; while the watch is
    // not advertising those keys are missing.
    for (auto& [key, value] : describeAdvertisement(*advertisement)) watch[key] = value;
  }
  Value::Array services;
  for (const auto& service : air_->publishedServices()) {
    if (!service) continue;
    Value::Array characteristics;
    for (const auto& c : service->characteristics())
      characteristics.push_back(Value(dictionary({{proto::kUUID, Value(c->uuid().string())},
                                                  {proto::kProperties, Value(c->properties())},
                                                  {proto::kPermissions, Value(c->permissions())}})));
    services.push_back(Value(dictionary({{proto::kUUID, Value(service->uuid().string())},
                                         {proto::kCharacteristics, Value(characteristics)}})));
  }
  watch[Value(proto::kServices)] = Value(services);

  // Fetched once for all phones. Whether a phone is paired is taken from this list in air_, not
  // from the phone's last pairing.
  const auto paired = air_->pairedPeers();
  Value::Array phones;
  for (const auto& [identifier, phone] : phones_) {
    auto entry = dictionary({{proto::kPhone, Value(identifier.string())},
                             {proto::kRSSI, Value(phone->rssi())},
                             {proto::kInRange, Value(phone->inRange())},
                             {proto::kConnected, Value(phone->isConnectedToWatch())},
                             {proto::kPaired, Value(paired.count(identifier) > 0)}});
    // Left out for a phone that has no pairing outcome yet, so a missing key differs from
    // "failed".
    if (auto last = phone->lastPairingSucceeded()) entry[Value(proto::kLastPairing)] = Value(*last ? "succeeded" : "failed");
    phones.push_back(Value(entry));
  }
  request->answer(dictionary({{proto::kWatch, Value(watch)}, {proto::kPhones, Value(phones)}}));
}

// Tells what the messaging phone has seen and holds: pairing calls, paired devices, messages and
// known devices. Keys of a call that have nothing to say are left out rather than sent empty.
void VKSimulatedPeerBridge::messagingReport(const RequestRef& request) {
  Value::Array calls;
  for (const auto& call : messaging_->localPairingCalls()) {
    auto entry = dictionary({{proto::kOperation, Value(call.operation)}});
    if (call.device) entry[Value(proto::kDevice)] = Value(call.device->string());
    if (!call.trafficClasses.empty()) entry[Value(proto::kTrafficClasses)] = stringArray(call.trafficClasses);
    if (!call.services.empty())
      entry[Value(proto::kSyncServices)] = stringArray({call.services.begin(), call.services.end()});
    // The timeout is reported for this one operation only; the others get no such key.
    if (call.operation == "finalDeregister") entry[Value(proto::kTimeoutSeconds)] = Value(call.timeoutSeconds);
    calls.push_back(Value(entry));
  }
  Value::Array locallyPaired;
  for (const auto& device : messaging_->locallyPairedDevices()) locallyPaired.push_back(Value(device.string()));
  Value::Array received;
  for (const auto& message : messaging_->received()) {
    // Gives only the size of each message; its bytes are to be had through watchMessages.
    received.push_back(Value(dictionary({{proto::kService, Value(message.service)},
                                         {proto::kType, Value(message.type)},
                                         {proto::kIsResponse, Value(message.isResponse)},
                                         {proto::kIdentifier, Value(message.identifier)},
                                         {proto::kSize, Value(static_cast<uint64_t>(message.data.size()))}})));
  }
  Value::Array devices;
  std::optional<UUID> defaultDevice;
  for (const auto& device : messaging_->devices()) {
    auto facts = messaging_->deviceFacts(device);
    if (!facts) continue;
    // The default device is found by its flag among the facts. If no device carries it, the report
    // has no default device key.
    if (facts->isDefaultPairedDevice) defaultDevice = device;
    devices.push_back(Value(dictionary({{proto::kDevice, Value(device.string())},
                                        {proto::kName, Value(facts->name)},
                                        {proto::kConnected, Value(facts->connected)}})));
  }
  auto report = dictionary({{proto::kCalls, Value(calls)},
                            {proto::kLocallyPaired, Value(locallyPaired)},
                            {proto::kReceived, Value(received)},
                            {proto::kDevices, Value(devices)},
                            {proto::kLinkUp, Value(messaging_->isLinkUp())}});
  if (defaultDevice) report[Value(proto::kDefaultDevice)] = Value(defaultDevice->string());
  request->answer(std::move(report));
}

// ---------------------------------------------------------------------------------------
// The messaging side

void VKSimulatedPeerBridge::setWatchStateProvider(WatchStateProvider provider) {
  // The provider is set and read on queue_ without a lock, so it must be set from there. Until it
  // is set, watchState refuses requests.
  queue_->assertCurrent("VKSimulatedPeerBridge::setWatchStateProvider");
  watchStateProvider_ = std::move(provider);
}

// Finds the messaging device a request means. Without a device it takes the UUID of the Bluetooth
// phone that phoneFor picks, so one phone can be the same device on both sides. It does not check
// that messaging_ knows the device, since addDevice needs it unknown and the others need it known.
// An empty result means the request has been failed already.
std::optional<UUID> VKSimulatedPeerBridge::deviceFor(const RequestRef& request) {
  if (const Value* given = request->get(proto::kDevice)) {
    auto uuid = uuidValue(given);
    if (!uuid) request->fail(proto::ErrorCode::kBadRequest, "the device must be a UUID");
    return uuid;
  }
  auto phone = phoneFor(request);
  if (!phone) return std::nullopt;
  return phone->identifier();
}

// Adds a device to the messaging phone. The facts are applied to a local value first, so an
// unknown or ill-typed fact leaves messaging_ and the account as they were.
void VKSimulatedPeerBridge::addDevice(const RequestRef& request) {
  auto device = deviceFor(request);
  if (!device) return;
  if (messaging_->deviceFacts(*device))
    return request->fail(proto::ErrorCode::kBadRequest, "the messaging phone has a device " + device->string() + " already");
  Facts facts;
  // Comes from the request's device, not from its facts: no fact table has a row for it, so the
  // facts cannot change it.
  facts.uuid = *device;
  if (auto problem = applyFacts(request->get(proto::kFacts), facts)) return request->fail(proto::ErrorCode::kBadRequest, *problem);
  // The services report devices only beside an account.
  if (!accountSet_) {
    // Done for the first device only, whose UUID goes into the account's name. Devices added later
    // share that account.
    messaging_->setAccounts({platform::mxr::Account{"account-" + device->string(), "phone", true}});
    accountSet_ = true;
  }
  messaging_->addDevice(facts);
  bridgeLog()->logDefault("Simulated peer: messaging device %{public}@ added", device->string());
  request->answer(dictionary({{proto::kDevice, Value(device->string())}}));
}

// Changes only the facts named in the request: they are applied on top of the device's present
// facts, so the others keep their values. One bad fact refuses the whole change.
void VKSimulatedPeerBridge::updateDevice(const RequestRef& request) {
  auto device = deviceFor(request);
  if (!device) return;
  auto facts = messaging_->deviceFacts(*device);
  if (!facts) return request->fail(proto::ErrorCode::kNoSuchDevice, "the messaging phone has no device " + device->string());
  if (auto problem = applyFacts(request->get(proto::kFacts), *facts)) return request->fail(proto::ErrorCode::kBadRequest, *problem);
  messaging_->updateDevice(*device, [&](Facts& current) {
    // The service's own flags stay; only the facts a request may give move.
    facts->isDefaultPairedDevice = current.isDefaultPairedDevice;
    facts->isLocallyPaired = current.isLocallyPaired;
    facts->isActive = current.isActive;
    current = *facts;
  });
  request->answer(dictionary({{proto::kDevice, Value(device->string())}}));
}

// Either clears the default device, when kNone is true, or makes a known device the default. A
// kNone of false is taken as if it were not there.
void VKSimulatedPeerBridge::setDefaultDevice(const RequestRef& request) {
  if (const Value* none = request->get(proto::kNone); none && none->asBool().value_or(false)) {
    messaging_->switchDefaultPairedDevice(std::nullopt);
    return request->answer(dictionary({{proto::kNone, Value(true)}}));
  }
  auto device = deviceFor(request);
  if (!device) return;
  if (!messaging_->deviceFacts(*device))
    return request->fail(proto::ErrorCode::kNoSuchDevice, "the messaging phone has no device " + device->string());
  messaging_->switchDefaultPairedDevice(*device);
  request->answer(dictionary({{proto::kDevice, Value(device->string())}}));
}

// The link belongs to the messaging phone as a whole, so no device is read from the request.
void VKSimulatedPeerBridge::setLink(const RequestRef& request) {
  const Value* up = request->get(proto::kUp);
  if (!up || !up->asBool()) return request->fail(proto::ErrorCode::kBadRequest, "up must be true or false");
  messaging_->setLinkUp(*up->asBool());
  request->answer(dictionary({{proto::kUp, Value(*up->asBool())}}));
}

// Reads the service and type that together name a kind of message. On false the request has been
// failed and the outputs are untouched; they are written only once both are good.
bool VKSimulatedPeerBridge::messageKind(const RequestRef& request, std::string* service, uint16_t* type) {
  const Value* givenService = request->get(proto::kService);
  const Value* givenType = request->get(proto::kType);
  // A missing type and one that is not a whole number both become -1, so the range check below
  // catches them together with numbers out of range. Without that check 65536 would be cut to 0,
  // which is a valid type.
  const int64_t number = givenType ? givenType->asInt64().value_or(-1) : -1;
  if (!givenService || !givenService->asString() || givenService->asString()->empty()) {
    request->fail(proto::ErrorCode::kBadRequest, "the service must be a name");
    return false;
  }
  if (number < 0 || number > std::numeric_limits<uint16_t>::max()) {
    request->fail(proto::ErrorCode::kBadRequest, "the type must be a whole number from 0 to 65535");
    return false;
  }
  *service = *givenService->asString();
  *type = static_cast<uint16_t>(number);
  return true;
}

// Sends a message from the messaging phone to the watch. All fields are checked and the device
// found before anything is sent.
void VKSimulatedPeerBridge::sendMessage(const RequestRef& request) {
  platform::mxr::sim::PhoneMessage message;
  if (!messageKind(request, &message.service, &message.type)) return;
  if (const Value* isResponse = request->get(proto::kIsResponse)) {
    if (!isResponse->asBool()) return request->fail(proto::ErrorCode::kBadRequest, "isResponse must be true or false");
    message.isResponse = *isResponse->asBool();
  }
  if (const Value* data = request->get(proto::kData)) {
    if (!data->asData()) return request->fail(proto::ErrorCode::kBadRequest, "the data must be bytes");
    message.data = *data->asData();
  }
  if (const Value* answering = request->get(proto::kAnswering)) {
    if (!answering->asString()) return request->fail(proto::ErrorCode::kBadRequest, "answering must be an identifier");
    message.answering = *answering->asString();
  }
  auto device = deviceFor(request);
  if (!device) return;
  if (!messaging_->deviceFacts(*device))
    return request->fail(proto::ErrorCode::kNoSuchDevice, "the messaging phone has no device " + device->string());
  message.from = *device;
  // Copied out first because the message is moved into send().
  const std::string service = message.service;
  const uint16_t type = message.type;
  const bool isResponse = message.isResponse;
  const std::string identifier = messaging_->send(std::move(message));
  if (isResponse) {
    // A response sent by hand settles a held request. If A and B are held and this answers A, only
    // B stays in the list, so a later setAnswer with data does not answer A a second time.
    auto& waiting = unanswered_[{service, type}];
    std::erase(waiting, request->get(proto::kAnswering) ? *request->get(proto::kAnswering)->asString() : std::string());
  }
  request->answer(dictionary({{proto::kIdentifier, Value(identifier)}}));
}

// Checks the filters, then leaves the looking and waiting to pollMessages. No service is an empty
// text, but no type has to be an empty optional, because 0 is a valid type.
void VKSimulatedPeerBridge::watchMessages(const RequestRef& request) {
  size_t since = 0;
  if (const Value* given = request->get(proto::kSince)) {
    auto n = given->asInt64();
    if (!n || *n < 0) return request->fail(proto::ErrorCode::kBadRequest, "since must be an index from 0");
    since = static_cast<size_t>(*n);
  }
  std::string service;
  if (const Value* given = request->get(proto::kService)) {
    if (!given->asString()) return request->fail(proto::ErrorCode::kBadRequest, "the service must be a name");
    service = *given->asString();
  }
  std::optional<uint16_t> type;
  if (const Value* given = request->get(proto::kType)) {
    auto n = given->asInt64();
    if (!n || *n < 0 || *n > std::numeric_limits<uint16_t>::max())
      return request->fail(proto::ErrorCode::kBadRequest, "the type must be a whole number from 0 to 65535");
    type = static_cast<uint16_t>(*n);
  }
  pollMessages(request, since, service, type);
}

// Goes through the received messages from since onward and answers with those that match, looking
// again every kPollInterval while there are none. A since beyond the end is no error; the loop
// just finds nothing yet.
void VKSimulatedPeerBridge::pollMessages(const RequestRef& request, size_t since, const std::string& service,
                                         std::optional<uint16_t> type) {
  if (request->answered) return;
  Value::Array found;
  const auto received = messaging_->received();
  for (size_t i = since; i < received.size(); ++i) {
    const auto& message = received[i];
    if ((!service.empty() && message.service != service) || (type && message.type != *type)) continue;
    found.push_back(Value(describeMessage(i, message)));
  }
  const Value* wait = request->get(proto::kWait);
  const double waitSeconds = wait ? wait->asDouble().value_or(0) : 0;
  // The time waited is derived from the deadline: with a timeout of 10 s and 8 s left, 2 s have
  // gone by. No start time need be carried through the repeated calls.
  const double waited = request->timeout - request->secondsLeft();
  // Stops a little before the request's timeout, so that a client that waited in vain gets an
  // empty list and not a timeout error. Without a wait the first look already ends it.
  if (!found.empty() || waited >= waitSeconds || request->secondsLeft() <= kPollInterval) {
    // The since returned is the length of the whole list, counting messages the filter skipped. If
    // 5 were received and since was 3, messages 3 and 4 were looked at, and asking again with 5
    // brings only newer ones.
    return request->answer(dictionary({{proto::kMessages, Value(std::move(found))},
                                       {proto::kSince, Value(static_cast<uint64_t>(received.size()))}}));
  }
  std::weak_ptr<VKSimulatedPeerBridge> weak = weak_from_this();
  queue_->after(Clock::secondsToNanos(kPollInterval), [weak, request, since, service, type] {
    if (auto self = weak.lock()) self->pollMessages(request, since, service, type);
  });
}

// Decides what becomes of the watch's requests of one kind: answered with fixed data, or held for
// a later answer. Switching from hold to data also answers those held so far and lists their
// identifiers in the reply.
void VKSimulatedPeerBridge::setAnswer(const RequestRef& request) {
  std::string service;
  uint16_t type = 0;
  if (!messageKind(request, &service, &type)) return;
  const Value* hold = request->get(proto::kHold);
  const Value* data = request->get(proto::kData);
  const bool holding = hold && hold->asBool().value_or(false);
  // Exactly one of the two must be given; both or neither makes the sides equal. A hold of false
  // counts as not given.
  if (holding == (data != nullptr))
    return request->fail(proto::ErrorCode::kBadRequest, "an answer is either data or a hold");
  if (data && !data->asData()) return request->fail(proto::ErrorCode::kBadRequest, "the data must be bytes");
  const auto kind = std::make_pair(service, type);
  const bool known = answers_.count(kind) > 0;
  // An empty optional stands for holding, data for answering with it. watchRequested reads this
  // entry anew for each request, so a change takes effect from the next one on.
  answers_[kind] = holding ? std::nullopt : std::optional<Data>(*data->asData());
  // The handler is registered once per service and type. It carries no answer itself, so later
  // calls need only replace the entry in answers_.
  if (!known) {
    std::weak_ptr<VKSimulatedPeerBridge> weak = weak_from_this();
    auto queue = queue_;
    messaging_->onRequest(service, type, [weak, queue, service, type](platform::mxr::sim::Phone&,
                                                                        const platform::mxr::sim::SentMessage& message) {
      // Only the identifier is carried over to queue_, as the message is just a reference lent for
      // the call. The hop is needed because answers_ and unanswered_ are used on that queue.
      const std::string identifier = message.identifier;
      queue->async([weak, service, type, identifier] {
        if (auto self = weak.lock()) self->watchRequested(service, type, identifier);
      });
    });
  }
  Value::Array answered;
  if (!holding) {
    // The exchange empties the list as it is read, so each held request is answered once. With A
    // and B held, both are sent the data and the list is left empty.
    for (const auto& identifier : std::exchange(unanswered_[kind], {})) {
      messaging_->sendResponse(service, type, *data->asData(), identifier);
      answered.push_back(Value(identifier));
    }
  }
  bridgeLog()->logDefault("Simulated peer: %{public}@ type %d requests are %{public}@", service, static_cast<int>(type),
                          std::string(holding ? "held" : "answered"));
  request->answer(dictionary({{proto::kHold, Value(holding)}, {proto::kMessages, Value(std::move(answered))}}));
}

// Handles one request from the watch by the present setting for its kind: held requests are noted
// in unanswered_, in order of arrival, until setAnswer or sendMessage settles them; others are
// answered at once.
void VKSimulatedPeerBridge::watchRequested(const std::string& service, uint16_t type, const std::string& identifier) {
  const auto kind = std::make_pair(service, type);
  auto it = answers_.find(kind);
  if (it == answers_.end()) return;
  if (!it->second) {
    unanswered_[kind].push_back(identifier);
    return;
  }
  messaging_->sendResponse(service, type, *it->second, identifier);
}

// Answers with the watch's state once it meets the conditions given. With neither condition the
// first look answers. Otherwise the request waits in two ways at once: in watchStateWaits_ for
// word of a change, and on the slow look.
void VKSimulatedPeerBridge::watchState(const RequestRef& request) {
  if (!watchStateProvider_) return request->fail(proto::ErrorCode::kBadRequest, "the watch's state is not available");
  const Value* state = request->get(proto::kUntilState);
  const Value* code = request->get(proto::kUntilStatusCode);
  if ((state && !state->asString()) || (code && !code->asInt64()))
    return request->fail(proto::ErrorCode::kBadRequest, "untilState is a state name, untilStatusCode a whole number");
  lookAtWatchState(request);
  lookAtWatchStateLater(request);
}

// May be called from any thread, as it only hops to queue_. The list is taken whole and left
// empty: a request whose conditions are still not met is put back by lookAtWatchState, and one
// that is done simply drops out.
void VKSimulatedPeerBridge::watchStateChanged() {
  std::weak_ptr<VKSimulatedPeerBridge> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& request : std::exchange(self->watchStateWaits_, {})) self->lookAtWatchState(request);
  });
}

// Schedules the next slow look, at the latest 10 ms before the deadline. With a timeout of 2.5 s
// the looks come at about 1, 2 and 2.49 s.
void VKSimulatedPeerBridge::lookAtWatchStateLater(const RequestRef& request) {
  if (request->answered) return;
  const double step = std::min(kWatchStateLookInterval, request->secondsLeft() - 2 * kPollInterval);
  std::weak_ptr<VKSimulatedPeerBridge> weak = weak_from_this();
  queue_->after(Clock::secondsToNanos(std::max(step, 0.0)), [weak, request] {
    auto self = weak.lock();
    if (!self || request->answered) return;
    self->lookAtWatchState(request);
    // The look just before the end gives the words; none follows it.
    if (request->secondsLeft() > 2 * kPollInterval) self->lookAtWatchStateLater(request);
  });
}

// Asks the provider for the state and judges the reply on queue_, wherever the provider calls back
// from. The request is answered if its conditions are met, failed if its time is nearly up, and
// otherwise listed for the next change.
void VKSimulatedPeerBridge::lookAtWatchState(const RequestRef& request) {
  std::weak_ptr<VKSimulatedPeerBridge> weak = weak_from_this();
  auto queue = queue_;
  watchStateProvider_([weak, queue, request](Value::Dictionary current) {
    queue->async([weak, request, current = std::move(current)] {
      auto self = weak.lock();
      // The request may have been answered while the provider was at work, by another look or by
      // the timeout.
      if (!self || request->answered) return;
      const Value watch(current);
      const Value* state = request->get(proto::kUntilState);
      const Value* code = request->get(proto::kUntilStatusCode);
      const Value* currentState = watch.get(proto::kState);
      const Value* currentCode = watch.get(proto::kStatusCode);
      // A condition that was not given counts as met; one that was given fails if the watch's
      // state lacks that key.
      const bool stateReached = !state || (currentState && *currentState == *state);
      const bool codeReached = !code || (currentCode && currentCode->asInt64() == code->asInt64());
      if (stateReached && codeReached) return request->answer(current);
      // Within the last 10 ms the request is failed here, so the client learns which state the
      // watch is stuck in rather than only that there was no outcome in time.
      if (request->secondsLeft() <= 2 * kPollInterval) {
        auto words = [](const Value* v) {
          return !v ? std::string("(none)") : v->asString() ? *v->asString() : v->description();
        };
        return request->fail(proto::ErrorCode::kTimedOut, "the watch is in state " + words(currentState) +
                                                               " with status code " + words(currentCode));
      }
      auto& waits = self->watchStateWaits_;
      // The slow look and the word of a change both lead here, so the request may be listed
      // already. One that is answered by a slow look stays listed until the next change, which
      // takes it out.
      if (std::find(waits.begin(), waits.end(), request) == waits.end()) waits.push_back(request);
    });
  });
}
