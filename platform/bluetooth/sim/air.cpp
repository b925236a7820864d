/*
 * Simulates Bluetooth in memory: central, peripheral and pipe managers on the watch side exchange
 * scans, connections, GATT traffic, pairings and pipes with simulated phones, without a radio.
 * Air::State holds the shared world behind one mutex; the managers own it jointly, while it refers
 * to them weakly. A call from either side takes the lock, changes State and posts the outcome to
 * the queue of the manager or phone concerned, where the callback runs without the lock. Functions
 * ending in _locked expect the caller to hold it. Changes of range, link or power go through
 * State, which updates the managers they affect.
 */
#include "platform/bluetooth/sim/air.h"

#include <algorithm>

#include "platform/time/clock.h"

namespace platform::bluetooth::sim {

namespace {

using Lock = std::unique_lock<std::mutex>;

// State keeps lists of these classes while the classes themselves use State, so their names have
// to be known before either is defined.
class SimCentralManager;
class SimPeripheralManager;
class SimPipeManager;
class SimPairingAgent;

// One characteristic in a phone's GATT database. The service is a plain UUID here, so a service
// can be discovered as long as at least one characteristic names it.
struct PhoneCharacteristic {
  UUID service;
  UUID uuid;
  uint8_t properties = 0;
  // A missing value differs from an empty one: empty data can be read successfully, a missing
  // value cannot.
  std::optional<Data> value;
};

// The air's record of one phone. RemotePhone methods look it up under the lock, so once it is
// erased from the map they find nothing and change nothing.
struct PhoneData {
  RemotePhoneRef phone;
  // Signal strength in dBm, where less negative is stronger. It is compared with
  // Air::kSensitivityDBm to decide whether the phone can be reached.
  int32_t rssi = -50;
  std::optional<std::string> name;
  // A silent phone keeps its links but leaves the watch's GATT exchanges and pairing attempts
  // unanswered. The GATT exchanges then end in a timeout.
  bool silent = false;
  bool advertising = false;
  std::optional<std::string> localName;
  std::vector<UUID> serviceUUIDs;
  std::vector<PhoneCharacteristic> characteristics;
  // A handler found here takes precedence over the stored value of a characteristic with the same
  // UUID.
  std::map<UUID, RemotePhone::ReadHandler> readHandlers;
  std::map<UUID, RemotePhone::WriteHandler> writeHandlers;
  // Values the watch wrote, in order of arrival, including those that were then refused with an
  // ATT error.
  std::map<UUID, std::vector<Data>> writes;
  PairingScript pairingScript;
  // True while the phone acts as the central and the watch as the peripheral. The opposite
  // direction is kept in SimPeripheral::state_, and either one counts as a link for pairing.
  bool connectedToWatch = false;
  // Notification handlers by characteristic UUID. updateValue runs them on the phone's queue, and
  // they are dropped together with the link.
  std::map<UUID, std::function<void(const Data&)>> subscriptions;
  // Empty until a pairing has had an outcome, then replaced by later outcomes. A pairing that is
  // abandoned leaves it as it was.
  std::optional<bool> lastPairingSucceeded;

  // A signal exactly at the limit still counts as in range.
  bool inRange() const { return rssi >= Air::kSensitivityDBm; }
};

// A request of the phone waiting for this side's answer.
struct PendingRequest {
  // respondToRequest finds the entry by comparing this pointer, so the delegate has to answer with
  // the very object it was given.
  ATTRequestRef request;
  UUID phone;
  // A read request fills this one and leaves writeCompletion null; a write request does the
  // reverse. Whoever answers the request calls the one that is set.
  std::function<void(std::optional<Data>, ErrorRef)> readCompletion;
  std::function<void(ErrorRef)> writeCompletion;
};

// A pairing that waits for respondToPairingRequest. There is at most one per peer, because a newer
// one takes the place of the older.
struct PendingPairing {
  PairingScript script;
  // Set for passkey display, passkey entry and numeric comparison, and empty for other types. The
  // delegate's answer is compared with it.
  std::optional<uint32_t> passkey;
  // The requesting phone's completion, when the phone started the pairing.
  std::function<void(ErrorRef)> phoneCompletion;
};

int64_t nanos(double seconds) { return Clock::secondsToNanos(seconds); }

// Collects random UUIDs until there are enough bytes and cuts off the excess. With 16 bytes per
// UUID, a count of 16 takes one round, and a count of 20 takes two, giving 32 bytes cut to 20.
Data randomBytes(size_t count) {
  Data out;
  while (out.size() < count) {
    auto bytes = UUID::random().bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.resize(count);
  return out;
}

// Builds a 24-bit number from three random bytes and reduces it to the range 0 to 999999. Bytes 0F
// 42 41 make 1000001, which gives passkey 1. Leading zeros are left to whoever displays the
// number.
uint32_t randomPasskey() {
  auto bytes = UUID::random().bytes();
  uint32_t n = (uint32_t(bytes[0]) << 16) | (uint32_t(bytes[1]) << 8) | bytes[2];
  return n % 1000000;
}

}  // namespace

// Everything the air knows, under one lock. Delegate calls are posted to their queues
// and made without the lock held.
struct Air::State : std::enable_shared_from_this<Air::State> {
  // A std::mutex is not recursive. Code that holds it must not call methods that lock it
  // themselves, such as Air::powerState() or an agent's delegate(), or the thread deadlocks.
  mutable std::mutex m;
  // Runs the air's own timers, meaning the scan timer and the request timeouts. Callbacks to
  // delegates and phones go to their own queues instead.
  DispatchQueueRef queue = DispatchQueue::create("platform.bluetooth.air");
  ManagerState power = ManagerState::PoweredOn;
  double advertisingInterval = 1.0;
  // When false, unpairPeer still removes the pairing but sends no event about it.
  bool confirmsUnpairs = true;
  // Weak references, so the air does not keep a manager alive. A released manager disappears from
  // its list the next time live() goes over it.
  std::vector<std::weak_ptr<SimCentralManager>> centrals;
  std::vector<std::weak_ptr<SimPeripheralManager>> peripherals;
  std::vector<std::weak_ptr<SimPipeManager>> pipeManagers;
  // A std::map keeps its nodes in place, so a PhoneData pointer stays valid while other phones
  // come and go, until its own entry is erased.
  std::map<UUID, PhoneData> phones;
  // Holds identifiers independently of phones: a peer may be paired without being present in the
  // air.
  std::set<UUID> paired;
  std::optional<Data> localOOB;
  std::map<uint64_t, PendingRequest> pendingRequests;
  std::map<UUID, PendingPairing> pendingPairings;
  // Errors to be used once, by endpoint name. registerEndpoint takes an entry out when it reports
  // it.
  std::map<std::string, ErrorRef> failingEndpoints;
  // Null means that the timer is stopped. updateScanTimer_locked creates and removes it.
  DispatchTimerRef scanTimer;
  uint64_t nextRequestId = 1;

  // Records.
  std::vector<PairingResponse> pairingResponses;
  // These logs note a call before the power, link or state is checked, so a request that is then
  // refused or ignored still shows up.
  std::vector<UUID> pairRequests;
  std::vector<UUID> unpairRequests;
  std::map<UUID, bool> oobEnabled;
  std::vector<std::pair<UUID, std::string>> tags;
  // Noted even when the power is off and the scan therefore does not start.
  std::vector<UUID> lastScanServices;
  Value::Dictionary lastScanOptions;
  std::vector<UUID> connectRequests;
  // The flag is the force argument of cancelPeripheralConnection, which has no effect here beyond
  // being recorded.
  std::vector<std::pair<UUID, bool>> cancelRequests;

  // Returns strong references to the managers that are still alive and prunes the dead ones from
  // the list. The strong references keep the objects in existence while the caller loops over
  // them.
  template <typename T>
  static std::vector<std::shared_ptr<T>> live(std::vector<std::weak_ptr<T>>& list) {
    std::vector<std::shared_ptr<T>> out;
    list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }),
               list.end());
    for (auto& w : list) {
      // A manager can lose its last owner on another thread after the pruning above, as that does
      // not need the air's lock, so the result is checked once more.
      if (auto s = w.lock()) out.push_back(s);
    }
    return out;
  }

  // Returns null for an unknown phone. Use the pointer only while the lock is held, since
  // removePhone erases the record under the same lock.
  PhoneData* phone(const UUID& id) {
    auto it = phones.find(id);
    return it == phones.end() ? nullptr : &it->second;
  }

  std::vector<std::shared_ptr<SimPairingAgent>> agents_locked();
  void deliverPairingEvent_locked(const UUID& peer,
                                  std::function<void(const PairingAgentRef&, const PeerRef&)> call);
  void startPairing_locked(const UUID& peer, PairingScript script,
                           std::function<void(ErrorRef)> phoneCompletion = nullptr);
  void finishPairing_locked(const UUID& peer, ErrorRef error);
  // Ends a pending pairing without an outcome on this side (link gone, powered off).
  void abandonPairing_locked(const UUID& peer, ErrorRef error);
  void completeForPhone_locked(const UUID& peer, std::function<void(ErrorRef)> completion, ErrorRef error);
  bool linked_locked(const UUID& peer);

  // A null `only` serves all scanning centrals; otherwise just the given one is served, provided
  // it is scanning.
  void reportAdvertisements_locked(const std::shared_ptr<SimCentralManager>& only);
  void updateScanTimer_locked();
  void phoneReachabilityChanged_locked(const UUID& id);
  // Ends the established links in both directions together with what depends on them:
  // subscriptions, unanswered requests, a pending pairing and pipes.
  void dropLinks_locked(const UUID& id, ErrorRef error);
  void powerDown_locked();
  void reportState_locked();
  // A request of the phone that is not answered in time fails with a connection timeout.
  void addPendingRequest_locked(PendingRequest pending);
  // Gives the request's completion the error on the phone's queue and forgets it.
  std::map<uint64_t, PendingRequest>::iterator failPendingRequest_locked(
      std::map<uint64_t, PendingRequest>::iterator it, ErrorRef error);
  void failPendingRequestsOf_locked(const UUID& phone, ErrorRef error);
  std::optional<Value::Dictionary> watchAdvertisement_locked();
};

namespace {

using State = Air::State;

// The phone as the watch's peripheral role sees it, reduced to an identifier.
class SimCentral : public Central {
 public:
  explicit SimCentral(UUID id) : id_(id) {}
  UUID identifier() const override { return id_; }

 private:
  UUID id_;
};

// The phone as one central manager sees it. Two managers have separate objects for the same phone,
// with separate connection states. The manager owns this object through peripherals_, so the way
// back to it is a weak reference.
class SimPeripheral : public Peripheral, public std::enable_shared_from_this<SimPeripheral> {
 public:
  SimPeripheral(std::shared_ptr<State> st, std::weak_ptr<SimCentralManager> manager, UUID id)
      : st_(std::move(st)), manager_(std::move(manager)), id_(id) {}

  UUID identifier() const override { return id_; }
  // Reads the name from the phone's record at the time of the call. A phone that was removed has
  // none.
  std::optional<std::string> name() const override {
    Lock l(st_->m);
    auto* p = st_->phone(id_);
    return p ? p->name : std::nullopt;
  }
  PeripheralState state() const override {
    Lock l(st_->m);
    return state_;
  }
  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) override {
    Lock l(st_->m);
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<PeripheralDelegate> delegate() const override {
    Lock l(st_->m);
    return delegate_.lock();
  }
  std::vector<ServiceRef> services() const override {
    Lock l(st_->m);
    return services_;
  }

  void discoverServices(const std::vector<UUID>& filter) override;
  void discoverCharacteristics(const std::vector<UUID>& filter, const ServiceRef& service) override;
  void readValue(const CharacteristicRef& characteristic) override;
  void writeValue(const Data& value, const CharacteristicRef& characteristic,
                  bool withResponse) override;

  // Under the lock.
  PeripheralState state_ = PeripheralState::Disconnected;
  // Raised on each move to Connecting or Disconnected, so that a connection block queued earlier
  // can tell that it is out of date.
  uint64_t generation_ = 0;
  std::vector<ServiceRef> services_;
  std::weak_ptr<PeripheralDelegate> delegate_;

  // Null once the central manager is gone, in which case post() sends nothing more for this
  // peripheral.
  DispatchQueueRef queue() const;
  // Posts a call to the delegate on the central manager's queue.
  void post(std::function<void(const std::shared_ptr<PeripheralDelegate>&, const PeripheralRef&)> call);
  // A GATT exchange: answered now unless the phone is silent, then it fails after the
  // request timeout.
  bool silentOrUnlinked_locked(std::function<void(ErrorRef)> fail);

  std::shared_ptr<State> st_;
  std::weak_ptr<SimCentralManager> manager_;
  UUID id_;
};

// The pairing interface of one role object. It shares that object's queue and uses peerFor_ to
// turn identifiers into the peer objects that the same manager hands out elsewhere.
class SimPairingAgent : public PairingAgent, public std::enable_shared_from_this<SimPairingAgent> {
 public:
  SimPairingAgent(std::shared_ptr<State> st, DispatchQueueRef queue,
                  std::function<PeerRef(const UUID&)> peerFor)
      : st_(std::move(st)), queue_(std::move(queue)), peerFor_(std::move(peerFor)) {}

  void setDelegate(std::weak_ptr<PairingAgentDelegate> delegate) override {
    Lock l(st_->m);
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<PairingAgentDelegate> delegate() const override {
    Lock l(st_->m);
    return delegate_.lock();
  }

  // Makes fresh out-of-band data for the watch, replacing what an earlier call made. The data is
  // not tied to a peer, so asking with a specific peer yields nothing.
  std::optional<Data> oobDataForPeer(const PeerRef& peer) override {
    Lock l(st_->m);
    if (peer || st_->power != ManagerState::PoweredOn) return std::nullopt;
    st_->localOOB = randomBytes(16);
    return st_->localOOB;
  }
  std::vector<PeerRef> retrievePairedPeers() override {
    Lock l(st_->m);
    std::vector<PeerRef> out;
    // Without power the list is empty, whereas isPeerPaired answers from the stored set whatever
    // the power state.
    if (st_->power != ManagerState::PoweredOn) return out;
    for (const auto& id : st_->paired) out.push_back(peerFor_(id));
    return out;
  }
  bool isPeerPaired(const PeerRef& peer) override {
    Lock l(st_->m);
    return peer && st_->paired.count(peer->identifier()) > 0;
  }
  // Starts a pairing from the watch's side, using the script prepared for the phone. Without a
  // link it fails at once through finishPairing_locked; otherwise the script decides whether the
  // delegate is asked or the attempt ends as already paired.
  void pairPeer(const PeerRef& peer) override {
    if (!peer) return;
    Lock l(st_->m);
    UUID id = peer->identifier();
    st_->pairRequests.push_back(id);
    if (st_->power != ManagerState::PoweredOn) return;
    if (!st_->linked_locked(id)) {
      st_->finishPairing_locked(id, makeError(ErrorCode::kNotConnected, "The peer is not connected"));
      return;
    }
    auto* phone = st_->phone(id);
    // A silent phone does not react: the request stays in the log and no pairing event follows
    // from it.
    if (!phone || phone->silent) return;
    st_->startPairing_locked(id, phone->pairingScript);
  }
  // Settles the pending pairing with the delegate's answer. The answer is logged first, so one
  // that arrives when nothing is pending is still recorded, but it changes nothing.
  void respondToPairingRequest(const PeerRef& peer, int32_t type, bool accept,
                               const Value::Dictionary& data) override {
    if (!peer) return;
    Lock l(st_->m);
    UUID id = peer->identifier();
    st_->pairingResponses.push_back({id, type, accept, data});
    auto it = st_->pendingPairings.find(id);
    if (it == st_->pendingPairings.end()) return;
    PendingPairing pending = it->second;
    ErrorRef error;
    if (!accept) {
      error = makeError(ErrorCode::kPairingRejected, "Pairing was rejected");
    } else if (pending.script.type == PairingType::PasskeyOutOfBand) {
      // For out-of-band pairing the answer has to bring the same key as the script. A key missing
      // on either side counts as a failed check.
      auto key = data.find(Value(PairingDataKey::kOOBData));
      const Data* given = key == data.end() ? nullptr : key->second.asData();
      if (!given || !pending.script.oobKey || *given != *pending.script.oobKey)
        error = makeError(ErrorCode::kAuthenticationFailed, "Authentication failed");
    } else if (pending.passkey) {
      auto key = data.find(Value(PairingDataKey::kPasskey));
      // An accepting answer without a passkey entry passes as a plain confirmation. If an entry is
      // given it has to equal the pending passkey: 123457 against 123456 ends in
      // kAuthenticationFailed.
      if (key != data.end() && key->second.asUInt64() != std::optional<uint64_t>(*pending.passkey))
        error = makeError(ErrorCode::kAuthenticationFailed, "Authentication failed");
    }
    st_->finishPairing_locked(id, error);
  }
  // Works without a link and without power. The event does not depend on the peer having been
  // paired before, as the result of the erase is not looked at.
  void unpairPeer(const PeerRef& peer) override {
    if (!peer) return;
    Lock l(st_->m);
    UUID id = peer->identifier();
    st_->unpairRequests.push_back(id);
    st_->paired.erase(id);
    if (!st_->confirmsUnpairs) return;
    st_->deliverPairingEvent_locked(id, [](const PairingAgentRef& agent, const PeerRef& p) {
      if (auto d = agent->delegate()) d->pairingAgentPeerDidUnpair(agent, p);
    });
  }
  // The setting is recorded for oobPairingEnabled(); the pairing steps here do not consult it.
  void setOOBPairingEnabled(bool enabled, const PeerRef& peer) override {
    if (!peer) return;
    Lock l(st_->m);
    st_->oobEnabled[peer->identifier()] = enabled;
  }
  void tagPeer(const PeerRef& peer, const std::string& tag) override {
    if (!peer) return;
    Lock l(st_->m);
    st_->tags.emplace_back(peer->identifier(), tag);
  }

  std::shared_ptr<State> st_;
  DispatchQueueRef queue_;
  std::function<PeerRef(const UUID&)> peerFor_;  // called under the lock
  std::weak_ptr<PairingAgentDelegate> delegate_;
};

// What every simulated role object shares: the air, a delegate held weakly, the queue its
// events arrive on and the power state it last reported.
template <typename Self, typename Role, typename Delegate,
          void (Delegate::*didUpdateState)(const std::shared_ptr<Role>&)>
class SimRoleObject : public Role, public std::enable_shared_from_this<Self> {
 public:
  using Call = std::function<void(const std::shared_ptr<Delegate>&, const std::shared_ptr<Role>&)>;

  SimRoleObject(std::shared_ptr<State> st, std::weak_ptr<Delegate> delegate, DispatchQueueRef queue)
      : st_(std::move(st)), delegate_(std::move(delegate)), queue_(std::move(queue)) {}

  // Gives Unknown until the first report has run on the queue.
  ManagerState state() const override {
    Lock l(st_->m);
    return observed_;
  }

  // Calls the delegate later on this object's queue, if both are still there by then.
  void post(Call call) {
    // The queued block does not keep the object alive, so a manager that has been released gets no
    // further calls.
    std::weak_ptr<Self> weak = this->shared_from_this();
    queue_->async([weak, call] {
      auto self = weak.lock();
      if (!self) return;
      // delegate_ is set in the constructor and not changed afterwards, which is why it can be
      // read here without the lock.
      if (auto d = self->delegate_.lock()) call(d, self);
    });
  }
  // Reports the air's power state later; the object shows it from then on, delegate or not.
  void postState_locked() {
    std::weak_ptr<Self> weak = this->shared_from_this();
    // The state is copied when the report is posted. Switching off and on again quickly therefore
    // yields one report with off and one with on, not two with on.
    auto state = st_->power;
    auto st = st_;
    queue_->async([weak, state, st] {
      auto self = weak.lock();
      if (!self) return;
      {
        Lock l(st->m);
        // Set before the delegate is called, so that state() already returns the new value inside
        // the callback. The lock has to be released by then, because state() takes it.
        self->observed_ = state;
      }
      if (auto d = self->delegate_.lock()) (d.get()->*didUpdateState)(self);
    });
  }

  std::shared_ptr<State> st_;
  std::weak_ptr<Delegate> delegate_;
  DispatchQueueRef queue_;
  ManagerState observed_ = ManagerState::Unknown;  // under the lock
};

// A role object's pairing agent, made on first use; it names peers as `peerFor` of the
// role object does.
template <typename Self, typename PeerFor>
PairingAgentRef sharedAgent_locked(Self& self, PeerFor peerFor) {
  if (!self.agent_) {
    // The role object owns the agent, so the agent refers back weakly. A strong reference would
    // form a cycle in which neither is freed.
    std::weak_ptr<Self> weak = self.shared_from_this();
    self.agent_ = std::make_shared<SimPairingAgent>(self.st_, self.queue_, [weak, peerFor](const UUID& id) -> PeerRef {
      auto role = weak.lock();
      // Once the role object is gone there is no peer to name, and deliverPairingEvent_locked
      // skips an agent that returns null.
      return role ? (role.get()->*peerFor)(id) : nullptr;
    });
  }
  return self.agent_;
}

// The watch as central. Connection states of its peripherals change under the air's lock, while
// the delegate hears of them afterwards on the queue.
class SimCentralManager
    : public SimRoleObject<SimCentralManager, CentralManager, CentralManagerDelegate,
                           &CentralManagerDelegate::centralManagerDidUpdateState> {
 public:
  using SimRoleObject::SimRoleObject;

  const DispatchQueueRef& queue() const override { return queue_; }

  // Starts a scan or replaces the filters of a running one. Matching phones that already advertise
  // are reported right away, then again at the pace of the scan timer.
  void scanForPeripherals(const std::vector<UUID>& services, const Value::Dictionary& options) override {
    Lock l(st_->m);
    st_->lastScanServices = services;
    st_->lastScanOptions = options;
    if (st_->power != ManagerState::PoweredOn) return;
    scanning_ = true;
    scanServices_ = services;
    // Cleared first because the new options may name no peers, and those of an earlier scan must
    // not go on filtering.
    scanPeers_.clear();
    auto peers = options.find(Value(ScanOption::kPeers));
    if (peers != options.end() && peers->second.asArray()) {
      for (const auto& v : *peers->second.asArray()) {
        // Entries that are not UUIDs are skipped. If none remain, the scan falls back to the
        // service filter.
        if (auto u = v.asUUID()) scanPeers_.push_back(*u);
      }
    }
    st_->reportAdvertisements_locked(shared_from_this());
    st_->updateScanTimer_locked();
  }
  void stopScan() override {
    Lock l(st_->m);
    // Reports that are already queued check this flag when they run and are then dropped.
    scanning_ = false;
    // The timer is shared, so it goes on if another central is still scanning.
    st_->updateScanTimer_locked();
  }
  bool isScanning() const override {
    Lock l(st_->m);
    return scanning_;
  }

  // Starts an attempt without a time limit. If the phone is out of range the peripheral stays
  // Connecting until the phone comes within reach, the attempt is cancelled or the power goes off.
  void connectPeripheral(const PeripheralRef& peripheral, const Value::Dictionary&) override {
    auto sp = std::dynamic_pointer_cast<SimPeripheral>(peripheral);
    if (!sp) return;
    Lock l(st_->m);
    st_->connectRequests.push_back(sp->id_);
    // A peripheral made by another manager is turned down, since its state and events belong to
    // that manager.
    if (st_->power != ManagerState::PoweredOn || sp->manager_.lock().get() != this) return;
    if (sp->state_ == PeripheralState::Connected || sp->state_ == PeripheralState::Connecting) return;
    sp->state_ = PeripheralState::Connecting;
    ++sp->generation_;
    // Posted before the attempt, so that the change to Connecting is queued ahead of the change to
    // Connected.
    postConnectionStateChange(sp);
    tryConnect_locked(sp);
  }

  // Ends a link or a waiting attempt. The null error passed to the delegate marks a disconnect
  // that this side asked for.
  void cancelPeripheralConnection(const PeripheralRef& peripheral, bool force) override {
    auto sp = std::dynamic_pointer_cast<SimPeripheral>(peripheral);
    if (!sp) return;
    Lock l(st_->m);
    st_->cancelRequests.emplace_back(sp->id_, force);
    if (sp->state_ == PeripheralState::Disconnected) return;
    sp->state_ = PeripheralState::Disconnected;
    ++sp->generation_;
    postConnectionStateChange(sp);
    postDisconnect(sp, nullptr);
  }

  std::vector<PeripheralRef> retrievePeripheralsWithIdentifiers(const std::vector<UUID>& ids) override {
    Lock l(st_->m);
    std::vector<PeripheralRef> out;
    if (st_->power != ManagerState::PoweredOn) return out;
    for (const auto& id : ids) {
      // A paired peer can be retrieved even when its phone is not in the air. Identifiers that are
      // neither known nor paired are left out of the result.
      if (st_->phones.count(id) || st_->paired.count(id)) out.push_back(peripheralFor_locked(id));
    }
    return out;
  }

  PairingAgentRef sharedPairingAgent() override {
    Lock l(st_->m);
    return sharedAgent_locked(*this, &SimCentralManager::peripheralFor_locked);
  }

  // Creates the object on first use and returns the same one afterwards, so delegates can compare
  // pointers and the connection state is kept in one place.
  std::shared_ptr<SimPeripheral> peripheralFor_locked(const UUID& id) {
    auto& p = peripherals_[id];
    if (!p) p = std::make_shared<SimPeripheral>(st_, weak_from_this(), id);
    return p;
  }

  // Queues the step from Connecting to Connected if the phone can be reached now. It may be called
  // repeatedly for one attempt: the first block to run connects, and later ones find that the
  // state is no longer Connecting.
  void tryConnect_locked(const std::shared_ptr<SimPeripheral>& sp) {
    auto* phone = st_->phone(sp->id_);
    if (!phone || !phone->inRange() || st_->power != ManagerState::PoweredOn) return;
    uint64_t generation = sp->generation_;
    std::weak_ptr<SimCentralManager> weak = shared_from_this();
    auto st = st_;
    queue_->async([weak, sp, generation, st] {
      auto self = weak.lock();
      if (!self) return;
      {
        Lock l(st->m);
        // Say a connect sets generation 1, a cancel 2 and a new connect 3. The block of the first
        // attempt still carries 1, sees 3 and returns, leaving the connection to the block that
        // carries 3.
        if (sp->generation_ != generation || sp->state_ != PeripheralState::Connecting) return;
        sp->state_ = PeripheralState::Connected;
      }
      if (auto d = self->delegate_.lock()) {
        d->centralManagerConnectionStateDidChange(self, sp);
        d->centralManagerDidConnectPeripheral(self, sp);
      }
    });
  }

  void postConnectionStateChange(const std::shared_ptr<SimPeripheral>& sp) {
    post([sp](const std::shared_ptr<CentralManagerDelegate>& d, const CentralManagerRef& self) {
      d->centralManagerConnectionStateDidChange(self, sp);
    });
  }
  void postDisconnect(const std::shared_ptr<SimPeripheral>& sp, ErrorRef error) {
    post([sp, error](const std::shared_ptr<CentralManagerDelegate>& d, const CentralManagerRef& self) {
      d->centralManagerDidDisconnectPeripheral(self, sp, error);
    });
  }
  // Under the lock.
  bool scanning_ = false;
  std::vector<UUID> scanServices_;
  std::vector<UUID> scanPeers_;
  std::map<UUID, std::shared_ptr<SimPeripheral>> peripherals_;
  std::shared_ptr<SimPairingAgent> agent_;
};

// The watch as peripheral. Phones look at its services and advertisement directly under the air's
// lock, while requests that need a decision go to the delegate and come back through
// respondToRequest.
class SimPeripheralManager
    : public SimRoleObject<SimPeripheralManager, PeripheralManager, PeripheralManagerDelegate,
                           &PeripheralManagerDelegate::peripheralManagerDidUpdateState> {
 public:
  using SimRoleObject::SimRoleObject;

  const DispatchQueueRef& queue() const override { return queue_; }

  // The service is published at once, so a phone can find it before the delegate has heard the
  // result. Success and failure both arrive in the same event.
  void addService(const ServiceRef& service) override {
    if (!service) return;
    Lock l(st_->m);
    ErrorRef error;
    if (st_->power != ManagerState::PoweredOn) {
      error = makeError(ErrorCode::kPoweredOff, "Bluetooth is not powered on");
    } else {
      services_.push_back(service);
    }
    post([service, error](const std::shared_ptr<PeripheralManagerDelegate>& d,
                          const PeripheralManagerRef& self) {
      d->peripheralManagerDidAddService(self, service, error);
    });
  }
  void removeService(const ServiceRef& service) override {
    Lock l(st_->m);
    // Compares pointers, so the caller has to pass the object it added, not an equal one.
    services_.erase(std::remove(services_.begin(), services_.end(), service), services_.end());
  }
  void removeAllServices() override {
    Lock l(st_->m);
    services_.clear();
  }
  void startAdvertising(const Value::Dictionary& data) override {
    Lock l(st_->m);
    ErrorRef error;
    if (st_->power != ManagerState::PoweredOn) {
      error = makeError(ErrorCode::kPoweredOff, "Bluetooth is not powered on");
    } else if (advertising_) {
      // The running advertisement keeps its data. Changing it takes a stopAdvertising first.
      error = makeError(ErrorCode::kAlreadyAdvertising, "Already advertising");
    } else {
      advertising_ = true;
      advertisement_ = data;
    }
    post([error](const std::shared_ptr<PeripheralManagerDelegate>& d, const PeripheralManagerRef& self) {
      d->peripheralManagerDidStartAdvertising(self, error);
    });
  }
  void stopAdvertising() override {
    Lock l(st_->m);
    advertising_ = false;
  }
  bool isAdvertising() const override {
    Lock l(st_->m);
    return advertising_;
  }

  // Passes the delegate's answer on to the phone that asked. If the request has timed out, was
  // dropped with the link or was answered before, no entry matches and the answer is ignored.
  void respondToRequest(const ATTRequestRef& request, int32_t result) override {
    Lock l(st_->m);
    for (auto it = st_->pendingRequests.begin(); it != st_->pendingRequests.end(); ++it) {
      if (it->second.request != request) continue;
      // Moved out before the erase, which destroys the entry along with its completion.
      PendingRequest pending = std::move(it->second);
      st_->pendingRequests.erase(it);
      auto* phone = st_->phone(pending.phone);
      if (!phone) return;
      ErrorRef error = result == ATTResult::kSuccess ? nullptr : makeATTError(result);
      if (pending.readCompletion) {
        // A successful read takes the value that the delegate put into the request. If there is
        // none the phone receives empty data, so a missing value goes with an error.
        std::optional<Data> value = error ? std::nullopt : request->value();
        if (!value && !error) value = Data{};
        phone->phone->queue()->async(
            [c = pending.readCompletion, value, error] { c(value, error); });
      } else if (pending.writeCompletion) {
        phone->phone->queue()->async([c = pending.writeCompletion, error] { c(error); });
      }
      return;
    }
  }

  // Sends a notification to the connected phones that subscribed to this UUID, narrowed to the
  // listed centrals if the list is not empty. True means that the value was accepted, even if
  // nobody is subscribed.
  bool updateValue(const Data& value, const CharacteristicRef& characteristic,
                   const std::vector<CentralRef>& centrals) override {
    if (!characteristic) return false;
    Lock l(st_->m);
    for (auto& [id, phone] : st_->phones) {
      if (!phone.connectedToWatch) continue;
      if (!centrals.empty() &&
          std::none_of(centrals.begin(), centrals.end(),
                       [&, id = id](const CentralRef& c) { return c && c->identifier() == id; }))
        continue;
      auto sub = phone.subscriptions.find(characteristic->uuid());
      if (sub == phone.subscriptions.end()) continue;
      // The handler is copied into the block, so a notification that is already queued still
      // arrives after an unsubscribe.
      phone.phone->queue()->async([h = sub->second, value] { h(value); });
    }
    return true;
  }

  PairingAgentRef sharedPairingAgent() override {
    Lock l(st_->m);
    return sharedAgent_locked(*this, &SimPeripheralManager::centralFor_locked);
  }

  // Keeps one object per phone across reconnects, so that subscribe, request and unsubscribe
  // events refer to the same central.
  std::shared_ptr<SimCentral> centralFor_locked(const UUID& id) {
    auto& c = centrals_[id];
    if (!c) c = std::make_shared<SimCentral>(id);
    return c;
  }

  // Searches the services in the order they were added. If two of them contain the UUID, the first
  // one wins.
  CharacteristicRef findCharacteristic_locked(const UUID& uuid) const {
    for (const auto& s : services_) {
      if (auto c = s->characteristicWithUUID(uuid)) return c;
    }
    return nullptr;
  }

  // Under the lock.
  std::vector<ServiceRef> services_;
  bool advertising_ = false;
  Value::Dictionary advertisement_;
  std::map<UUID, std::shared_ptr<SimCentral>> centrals_;
  std::shared_ptr<SimPairingAgent> agent_;
};

// The watch's named pipes. The key of pipes_ joins endpoint and phone, so within one manager a
// phone has at most one open pipe per endpoint.
class SimPipeManager : public SimRoleObject<SimPipeManager, PipeManager, PipeManagerDelegate,
                                             &PipeManagerDelegate::pipeManagerDidUpdateState> {
 public:
  using SimRoleObject::SimRoleObject;

  void registerEndpoint(const std::string& name, int32_t, int32_t) override {
    Lock l(st_->m);
    // Without power the call is dropped and no event follows.
    if (st_->power != ManagerState::PoweredOn) return;
    ErrorRef error;
    auto failing = st_->failingEndpoints.find(name);
    if (failing != st_->failingEndpoints.end()) {
      error = failing->second;
      st_->failingEndpoints.erase(failing);
    } else {
      // Registering a name twice leaves one entry, as this is a set, and is reported as a success
      // again.
      endpoints_.insert(name);
    }
    post([name, error](const std::shared_ptr<PipeManagerDelegate>& d, const PipeManagerRef& self) {
      d->pipeManagerEndpointDidRegister(self, name, error);
    });
  }
  void unregisterEndpoint(const std::string& name) override {
    Lock l(st_->m);
    unregister_locked(name);
  }

  // Does nothing for a name that is not registered. Otherwise the pipes are closed first, so that
  // their disconnect events are queued ahead of the unregister event.
  void unregister_locked(const std::string& name) {
    if (!endpoints_.erase(name)) return;
    closePipes_locked(name, nullptr);
    post([name](const std::shared_ptr<PipeManagerDelegate>& d, const PipeManagerRef& self) {
      d->pipeManagerEndpointDidUnregister(self, name);
    });
  }
  // Closes the pipes of one endpoint (every endpoint when the name is empty) or of one peer.
  void closePipes_locked(const std::string& name, ErrorRef error,
                         std::optional<UUID> peer = std::nullopt) {
    for (auto it = pipes_.begin(); it != pipes_.end();) {
      bool match = (name.empty() || it->first.first == name) && (!peer || it->first.second == *peer);
      if (!match) {
        ++it;
        continue;
      }
      // Copied before the erase, because the map may hold the last reference and the event still
      // needs the pipe. The erase returns the next position, which keeps the loop valid.
      auto pipe = it->second;
      it = pipes_.erase(it);
      post([pipe, error](const std::shared_ptr<PipeManagerDelegate>& d, const PipeManagerRef& self) {
        d->pipeManagerPipeDidDisconnect(self, pipe, error);
      });
    }
  }
  // Under the lock.
  std::set<std::string> endpoints_;
  std::map<std::pair<std::string, UUID>, PipeRef> pipes_;
};

// --- SimPeripheral GATT

DispatchQueueRef SimPeripheral::queue() const {
  auto m = manager_.lock();
  return m ? m->queue_ : nullptr;
}

// The delegate is looked up when the block runs, so the event goes to whichever delegate is set by
// then. The lock covers the lookup alone and is free again during the call.
void SimPeripheral::post(
    std::function<void(const std::shared_ptr<PeripheralDelegate>&, const PeripheralRef&)> call) {
  auto q = queue();
  if (!q) return;
  std::weak_ptr<SimPeripheral> weak = shared_from_this();
  auto st = st_;
  q->async([weak, call, st] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<PeripheralDelegate> d;
    {
      Lock l(st->m);
      d = self->delegate_.lock();
    }
    if (d) call(d, self);
  });
}

// Tells whether the exchange cannot go on. On true a later call of `fail` has been arranged and
// the caller must stop. On false the link is up and the phone's record exists, which callers rely
// on when they use its pointer unchecked.
bool SimPeripheral::silentOrUnlinked_locked(std::function<void(ErrorRef)> fail) {
  if (state_ != PeripheralState::Connected) {
    // Posted rather than called directly, because `fail` gets the delegate through delegate(),
    // which takes the lock that is held here.
    post([fail](const auto&, const auto&) { fail(makeError(ErrorCode::kNotConnected, "The peripheral is not connected")); });
    return true;
  }
  auto* phone = st_->phone(id_);
  if (phone && !phone->silent) return false;
  // Nobody answers: the exchange fails once the request timeout has passed.
  std::weak_ptr<SimPeripheral> weak = shared_from_this();
  // The timer fires on the air's queue and post() moves the failure to the manager's queue.
  // Silence is judged when the exchange starts, so a phone that answers again in the meantime does
  // not rescue it.
  st_->queue->after(nanos(Air::kRequestTimeoutSeconds), [weak, fail] {
    if (auto self = weak.lock()) {
      self->post([fail](const auto&, const auto&) {
        fail(makeError(ErrorCode::kConnectionTimeout, "The request timed out"));
      });
    }
  });
  return true;
}

// Derives the services from the phone's characteristics: three characteristics in services A, A
// and B give two services. An empty filter lets them all through.
void SimPeripheral::discoverServices(const std::vector<UUID>& filter) {
  Lock l(st_->m);
  std::weak_ptr<SimPeripheral> weak = shared_from_this();
  auto failWith = [weak](ErrorRef error) {
    if (auto self = weak.lock())
      if (auto d = self->delegate()) d->peripheralDidDiscoverServices(self, error);
  };
  if (silentOrUnlinked_locked(failWith)) return;
  auto* phone = st_->phone(id_);
  std::vector<ServiceRef> found;
  for (const auto& c : phone->characteristics) {
    if (!filter.empty() && std::find(filter.begin(), filter.end(), c.service) == filter.end()) continue;
    if (std::any_of(found.begin(), found.end(), [&](auto& s) { return s->uuid() == c.service; })) continue;
    auto existing = std::find_if(services_.begin(), services_.end(),
                                 [&](auto& s) { return s->uuid() == c.service; });
    // The object from the previous discovery is reused, so pointers held by the delegate stay
    // current and keep the characteristics found for them.
    found.push_back(existing != services_.end() ? *existing : std::make_shared<Service>(c.service, true));
  }
  auto st = st_;
  post([found, st](const std::shared_ptr<PeripheralDelegate>& d, const PeripheralRef& self) {
    {
      Lock l(st->m);
      // Stored right before the delegate is told, so services() does not change ahead of the
      // event. The block runs without the lock and therefore has to take it here.
      std::static_pointer_cast<SimPeripheral>(self)->services_ = found;
    }
    d->peripheralDidDiscoverServices(self, nullptr);
  });
}

// Looks up the phone's characteristics that belong to the given service. Finding none is still
// reported as a success and leaves the service as it was.
void SimPeripheral::discoverCharacteristics(const std::vector<UUID>& filter, const ServiceRef& service) {
  if (!service) return;
  Lock l(st_->m);
  std::weak_ptr<SimPeripheral> weak = shared_from_this();
  auto failWith = [weak, service](ErrorRef error) {
    if (auto self = weak.lock())
      if (auto d = self->delegate()) d->peripheralDidDiscoverCharacteristics(self, service, error);
  };
  if (silentOrUnlinked_locked(failWith)) return;
  auto* phone = st_->phone(id_);
  std::vector<CharacteristicRef> found;
  for (const auto& c : phone->characteristics) {
    if (c.service != service->uuid()) continue;
    if (!filter.empty() && std::find(filter.begin(), filter.end(), c.uuid) == filter.end()) continue;
    auto existing = service->characteristicWithUUID(c.uuid);
    found.push_back(existing ? existing : std::make_shared<Characteristic>(c.uuid, c.properties, 0));
  }
  post([found, service](const std::shared_ptr<PeripheralDelegate>& d, const PeripheralRef& self) {
    // The finds are added to those already known, so a filtered discovery does not throw away the
    // results of an earlier one.
    auto all = service->characteristics();
    for (const auto& c : found) {
      if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
    }
    service->setCharacteristics(all);
    d->peripheralDidDiscoverCharacteristics(self, service, nullptr);
  });
}

void SimPeripheral::readValue(const CharacteristicRef& characteristic) {
  if (!characteristic) return;
  Lock l(st_->m);
  std::weak_ptr<SimPeripheral> weak = shared_from_this();
  auto failWith = [weak, characteristic](ErrorRef error) {
    if (auto self = weak.lock())
      if (auto d = self->delegate()) d->peripheralDidUpdateValue(self, characteristic, error);
  };
  if (silentOrUnlinked_locked(failWith)) return;
  auto* phone = st_->phone(id_);
  // This result stands if the UUID has neither a handler nor a stored value.
  int32_t result = ATTResult::kRequestNotSupported;
  Data value;
  auto handler = phone->readHandlers.find(characteristic->uuid());
  if (handler != phone->readHandlers.end()) {
    // The handler runs with the air's lock held, so it must not call methods that take the lock,
    // and while it runs the rest of the air waits.
    std::tie(result, value) = handler->second(0);
  } else {
    for (const auto& c : phone->characteristics) {
      if (c.uuid == characteristic->uuid() && c.value) {
        result = ATTResult::kSuccess;
        value = *c.value;
      }
    }
  }
  ErrorRef error = result == ATTResult::kSuccess ? nullptr : makeATTError(result);
  post([characteristic, value, error](const std::shared_ptr<PeripheralDelegate>& d,
                                      const PeripheralRef& self) {
    // The value changes together with the event. A failed read leaves the earlier value in place.
    if (!error) characteristic->setValue(value);
    d->peripheralDidUpdateValue(self, characteristic, error);
  });
}

// If there is a write handler, it alone decides the result. Otherwise the write succeeds when the
// phone's characteristic has a write property. The value is added to the log, but the
// characteristic's stored value does not change.
void SimPeripheral::writeValue(const Data& value, const CharacteristicRef& characteristic,
                               bool withResponse) {
  if (!characteristic) return;
  Lock l(st_->m);
  std::weak_ptr<SimPeripheral> weak = shared_from_this();
  auto failWith = [weak, characteristic, withResponse](ErrorRef error) {
    // A write without response has no answer, so the delegate hears neither of failure nor of
    // success.
    if (!withResponse) return;
    if (auto self = weak.lock())
      if (auto d = self->delegate()) d->peripheralDidWriteValue(self, characteristic, error);
  };
  if (silentOrUnlinked_locked(failWith)) return;
  auto* phone = st_->phone(id_);
  phone->writes[characteristic->uuid()].push_back(value);
  int32_t result = ATTResult::kWriteNotPermitted;
  auto handler = phone->writeHandlers.find(characteristic->uuid());
  if (handler != phone->writeHandlers.end()) {
    // Called under the air's lock like a read handler, with the same limits on what it may do.
    result = handler->second(value);
  } else {
    for (const auto& c : phone->characteristics) {
      if (c.uuid == characteristic->uuid() &&
          (c.properties & (CharacteristicProperty::kWrite | CharacteristicProperty::kWriteWithoutResponse)))
        result = ATTResult::kSuccess;
    }
  }
  if (!withResponse) return;
  ErrorRef error = result == ATTResult::kSuccess ? nullptr : makeATTError(result);
  post([characteristic, error](const std::shared_ptr<PeripheralDelegate>& d, const PeripheralRef& self) {
    d->peripheralDidWriteValue(self, characteristic, error);
  });
}

}  // namespace

// --- State

std::vector<std::shared_ptr<SimPairingAgent>> Air::State::agents_locked() {
  // Gathers the agents of both roles. A manager whose sharedPairingAgent has not been called has
  // no agent yet and therefore gets no pairing events.
  std::vector<std::shared_ptr<SimPairingAgent>> out;
  for (auto& c : live(centrals))
    if (c->agent_) out.push_back(c->agent_);
  for (auto& p : live(peripherals))
    if (p->agent_) out.push_back(p->agent_);
  return out;
}

// Every agent is given its own view of the peer: a SimPeripheral from a central manager, a
// SimCentral from a peripheral manager. peerFor_ may have to create that object, which is why it
// is called here under the lock and not in the block.
void Air::State::deliverPairingEvent_locked(
    const UUID& peer, std::function<void(const PairingAgentRef&, const PeerRef&)> call) {
  for (auto& agent : agents_locked()) {
    PeerRef p = agent->peerFor_(peer);
    if (!p) continue;
    std::weak_ptr<SimPairingAgent> weak = agent;
    agent->queue_->async([weak, p, call] {
      if (auto a = weak.lock()) call(a, p);
    });
  }
}

// Accepts a link in either direction. An attempt that is still Connecting does not count.
bool Air::State::linked_locked(const UUID& peer) {
  auto* phone = this->phone(peer);
  if (!phone) return false;
  if (phone->connectedToWatch) return true;
  for (auto& c : live(centrals)) {
    auto it = c->peripherals_.find(peer);
    if (it != c->peripherals_.end() && it->second->state_ == PeripheralState::Connected) return true;
  }
  return false;
}

// Begins a pairing started by the watch, without a phoneCompletion, or by the phone. An older
// pending pairing of the same peer is ended first, so its completion hears of the cancellation
// instead of being lost.
void Air::State::startPairing_locked(const UUID& peer, PairingScript script,
                                     std::function<void(ErrorRef)> phoneCompletion) {
  abandonPairing_locked(peer, makeError(ErrorCode::kOperationCancelled, "A newer pairing request replaced this one"));
  if (script.alreadyPairedAs) {
    Value::Dictionary info{{Value(ErrorKey::kLocalizedDescription), Value("Peer is already paired")},
                           {Value(kPreviousPeerIdentifierKey), Value(*script.alreadyPairedAs)}};
    ErrorRef error = Error::make(kInternalErrorDomain, ErrorCode::kAlreadyPaired, info);
    finishPairing_locked(peer, error);
    // finishPairing_locked finds no pending entry at this point, as the older one was just removed
    // and the new one not stored, so the phone's completion has to be called separately.
    completeForPhone_locked(peer, std::move(phoneCompletion), error);
    return;
  }
  std::optional<uint32_t> passkey = script.passkey;
  bool usesPasskey = script.type == PairingType::PasskeyDisplay ||
                     script.type == PairingType::PasskeyEntry ||
                     script.type == PairingType::NumericComparison;
  // A passkey in the script is used as given; without one a random number is drawn.
  if (usesPasskey && !passkey) passkey = randomPasskey();
  // For the remaining types a passkey left in the script is discarded, so that
  // respondToPairingRequest does not compare against it.
  if (!usesPasskey) passkey.reset();
  // The entry has to exist before the delegate can answer, since an answer without an entry is
  // ignored.
  pendingPairings[peer] = PendingPairing{script, passkey, std::move(phoneCompletion)};
  int32_t type = script.type;
  deliverPairingEvent_locked(peer, [type, passkey](const PairingAgentRef& agent, const PeerRef& p) {
    if (auto d = agent->delegate()) d->pairingAgentPeerDidRequestPairing(agent, p, type, passkey);
  });
}

// Without a completion, as when the watch started the pairing, or without a record for the phone
// there is nothing to call.
void Air::State::completeForPhone_locked(const UUID& peer, std::function<void(ErrorRef)> completion,
                                         ErrorRef error) {
  auto* phone = this->phone(peer);
  if (!completion || !phone) return;
  phone->phone->queue()->async([completion = std::move(completion), error] { completion(error); });
}

void Air::State::abandonPairing_locked(const UUID& peer, ErrorRef error) {
  auto it = pendingPairings.find(peer);
  if (it == pendingPairings.end()) return;
  auto completion = std::move(it->second.phoneCompletion);
  pendingPairings.erase(it);
  completeForPhone_locked(peer, std::move(completion), error);
}

// Gives a pairing its outcome, where a null error means success. It also works without a pending
// entry, which pairPeer needs when there is no link: the outcome is then recorded and announced,
// and no completion is called.
void Air::State::finishPairing_locked(const UUID& peer, ErrorRef error) {
  std::function<void(ErrorRef)> completion;
  if (auto it = pendingPairings.find(peer); it != pendingPairings.end()) {
    completion = std::move(it->second.phoneCompletion);
    pendingPairings.erase(it);
  }
  completeForPhone_locked(peer, std::move(completion), error);
  if (auto* phone = this->phone(peer)) phone->lastPairingSucceeded = !error;
  // A failure does not touch `paired`, so a peer that was paired before stays so after an
  // unsuccessful new attempt.
  if (!error) {
    paired.insert(peer);
    deliverPairingEvent_locked(peer, [](const PairingAgentRef& agent, const PeerRef& p) {
      if (auto d = agent->delegate()) d->pairingAgentPeerDidCompletePairing(agent, p);
    });
  } else {
    deliverPairingEvent_locked(peer, [error](const PairingAgentRef& agent, const PeerRef& p) {
      if (auto d = agent->delegate()) d->pairingAgentPeerDidFailToCompletePairing(agent, p, error);
    });
  }
}

// The first live peripheral manager that advertises supplies the data, so phones see one
// advertisement of the watch even if several managers advertise.
std::optional<Value::Dictionary> Air::State::watchAdvertisement_locked() {
  if (power != ManagerState::PoweredOn) return std::nullopt;
  for (auto& p : live(peripherals)) {
    if (p->advertising_) return p->advertisement_;
  }
  return std::nullopt;
}

// Performs one advertising round. It runs when a scan starts, on timer ticks and when a phone
// starts advertising or its reach changes. Repeats are not filtered, so a phone is reported again
// in every round.
void Air::State::reportAdvertisements_locked(const std::shared_ptr<SimCentralManager>& only) {
  if (power != ManagerState::PoweredOn) return;
  for (auto& c : live(centrals)) {
    if (!c->scanning_ || (only && c != only)) continue;
    for (auto& [id, phone] : phones) {
      if (!phone.advertising || !phone.inRange()) continue;
      // A peer list wins over the service filter: if both are given, the services are not looked
      // at. With neither, a phone in range is reported whatever it advertises.
      if (!c->scanPeers_.empty()) {
        if (std::find(c->scanPeers_.begin(), c->scanPeers_.end(), id) == c->scanPeers_.end()) continue;
      } else if (!c->scanServices_.empty()) {
        bool match = std::any_of(phone.serviceUUIDs.begin(), phone.serviceUUIDs.end(), [&](const UUID& u) {
          return std::find(c->scanServices_.begin(), c->scanServices_.end(), u) != c->scanServices_.end();
        });
        if (!match) continue;
      }
      Value::Dictionary adv;
      if (phone.localName) adv[Value(AdvertisementKey::kLocalName)] = Value(*phone.localName);
      Value::Array uuids;
      for (const auto& u : phone.serviceUUIDs) uuids.push_back(Value(u));
      // An empty service list is left out of the dictionary, as a missing name is, so the delegate
      // has to expect absent keys.
      if (!uuids.empty()) adv[Value(AdvertisementKey::kServiceUUIDs)] = Value(uuids);
      auto sp = c->peripheralFor_locked(id);
      Value rssi(phone.rssi);
      std::weak_ptr<SimCentralManager> weak = c;
      auto st = shared_from_this();
      c->queue_->async([weak, sp, adv, rssi, st] {
        auto self = weak.lock();
        if (!self) return;
        {
          Lock l(st->m);
          if (!self->scanning_) return;  // no reports after the scan stopped
        }
        if (auto d = self->delegate_.lock()) d->centralManagerDidDiscoverPeripheral(self, sp, adv, rssi);
      });
    }
  }
}

// Brings the timer in line with the current scans. It has to be called after scanning_ or the
// power has changed.
void Air::State::updateScanTimer_locked() {
  bool anyScanning = false;
  for (auto& c : live(centrals)) anyScanning = anyScanning || c->scanning_;
  if (!anyScanning || power != ManagerState::PoweredOn) {
    if (scanTimer) scanTimer->cancel();
    scanTimer.reset();
    return;
  }
  // A running timer is left alone, so a second scan does not shift its pace. This also means that
  // a new interval takes effect only if the old timer is removed first.
  if (scanTimer) return;
  scanTimer = DispatchTimer::create(queue);
  int64_t interval = nanos(advertisingInterval);
  scanTimer->schedule(interval, interval);
  // State owns the timer and the timer owns its handler. A strong reference here would keep State
  // alive through its own member.
  std::weak_ptr<State> weak = shared_from_this();
  scanTimer->setEventHandler([weak] {
    auto st = weak.lock();
    if (!st) return;
    Lock l(st->m);
    st->reportAdvertisements_locked(nullptr);
  });
  scanTimer->resume();
}

// Call this after a phone was added or its signal changed. Out of range its links end; within
// range waiting connections are taken up, and scanning centrals get a report without waiting for
// the next tick.
void Air::State::phoneReachabilityChanged_locked(const UUID& id) {
  auto* phone = this->phone(id);
  if (!phone) return;
  if (!phone->inRange()) {
    dropLinks_locked(id, makeError(ErrorCode::kConnectionTimeout, "The connection timed out"));
    return;
  }
  for (auto& c : live(centrals)) {
    auto it = c->peripherals_.find(id);
    if (it != c->peripherals_.end() && it->second->state_ == PeripheralState::Connecting)
      c->tryConnect_locked(it->second);
  }
  for (auto& c : live(centrals)) {
    if (c->scanning_) {
      reportAdvertisements_locked(c);
    }
  }
}

void Air::State::addPendingRequest_locked(PendingRequest pending) {
  // Numbers are not reused, so a timeout that fires after its request was answered finds no entry
  // and does nothing. That is why the timeout needs no cancelling.
  uint64_t id = nextRequestId++;
  pendingRequests[id] = std::move(pending);
  std::weak_ptr<State> weak = shared_from_this();
  queue->after(nanos(Air::kRequestTimeoutSeconds), [weak, id] {
    auto st = weak.lock();
    if (!st) return;
    Lock l(st->m);
    auto it = st->pendingRequests.find(id);
    if (it != st->pendingRequests.end())
      st->failPendingRequest_locked(it, makeError(ErrorCode::kConnectionTimeout, "The request timed out"));
  });
}

// Returns the position after the removed entry, so that a caller can erase while iterating. If the
// phone's record is gone the entry is removed without a call, as the queue to call on went with
// it.
std::map<uint64_t, PendingRequest>::iterator Air::State::failPendingRequest_locked(
    std::map<uint64_t, PendingRequest>::iterator it, ErrorRef error) {
  if (auto* phone = this->phone(it->second.phone)) {
    if (auto c = it->second.readCompletion) phone->phone->queue()->async([c, error] { c(std::nullopt, error); });
    if (auto c = it->second.writeCompletion) phone->phone->queue()->async([c, error] { c(error); });
  }
  return pendingRequests.erase(it);
}

void Air::State::failPendingRequestsOf_locked(const UUID& id, ErrorRef error) {
  for (auto it = pendingRequests.begin(); it != pendingRequests.end();) {
    it = it->second.phone == id ? failPendingRequest_locked(it, error) : std::next(it);
  }
}

void Air::State::dropLinks_locked(const UUID& id, ErrorRef error) {
  for (auto& c : live(centrals)) {
    auto it = c->peripherals_.find(id);
    if (it == c->peripherals_.end()) continue;
    auto sp = it->second;
    if (sp->state_ != PeripheralState::Connected) continue;  // a pending connection keeps waiting
    sp->state_ = PeripheralState::Disconnected;
    ++sp->generation_;
    c->postConnectionStateChange(sp);
    c->postDisconnect(sp, error);
  }
  auto* phone = this->phone(id);
  if (!phone) return;
  if (phone->connectedToWatch) {
    phone->connectedToWatch = false;
    // Tells the managers about the lost subscriptions. One for a characteristic that is no longer
    // published produces no event.
    for (auto& pm : live(peripherals)) {
      auto central = pm->centralFor_locked(id);
      for (const auto& [uuid, handler] : phone->subscriptions) {
        if (auto ch = pm->findCharacteristic_locked(uuid)) {
          pm->post([central, ch](const std::shared_ptr<PeripheralManagerDelegate>& d,
                                 const PeripheralManagerRef& self) {
            d->peripheralManagerCentralDidUnsubscribe(self, central, ch);
          });
        }
      }
    }
    // Cleared after the loop, which needs the entries for its events. A phone that connects again
    // has to subscribe anew.
    phone->subscriptions.clear();
  }
  failPendingRequestsOf_locked(id, error);
  abandonPairing_locked(id, error);
  for (auto& pipes : live(pipeManagers)) pipes->closePipes_locked("", error, id);
}

// Runs after `power` has changed, so the helpers called here already see the new state;
// updateScanTimer_locked, for one, then removes the timer.
void Air::State::powerDown_locked() {
  ErrorRef error = makeError(ErrorCode::kPoweredOff, "Bluetooth was powered off");
  // Comes before the services are cleared below, because the unsubscribe events look up their
  // characteristic among the published services.
  for (auto& [id, phone] : phones) dropLinks_locked(id, error);
  for (auto& c : live(centrals)) {
    c->scanning_ = false;
    for (auto& [id, sp] : c->peripherals_) {
      // dropLinks_locked has dealt with the connected ones, so those that remain were Connecting.
      // They get a state change but no disconnect event.
      if (sp->state_ == PeripheralState::Disconnected) continue;
      // Pending connections are forgotten.
      sp->state_ = PeripheralState::Disconnected;
      ++sp->generation_;
      c->postConnectionStateChange(sp);
    }
  }
  for (auto& p : live(peripherals)) {
    p->advertising_ = false;
    p->services_.clear();
  }
  for (auto& pipes : live(pipeManagers)) {
    pipes->closePipes_locked("", error);
    // Names are forgotten without an unregister event and have to be registered again once the
    // power is back.
    pipes->endpoints_.clear();
  }
  while (!pendingPairings.empty()) abandonPairing_locked(pendingPairings.begin()->first, error);
  updateScanTimer_locked();
}

// The reports go to the managers' own queues, so the order in which different managers hear of a
// change is not fixed.
void Air::State::reportState_locked() {
  for (auto& c : live(centrals)) c->postState_locked();
  for (auto& p : live(peripherals)) p->postState_locked();
  for (auto& p : live(pipeManagers)) p->postState_locked();
}

// --- Air

Air::Air() : state_(std::make_shared<State>()) {}
Air::~Air() = default;

// addPhone uses shared_from_this, which requires the Air to be owned by a shared_ptr, as it is
// when made here.
std::shared_ptr<Air> Air::create() { return std::shared_ptr<Air>(new Air()); }

const std::shared_ptr<Air>& Air::shared() {
  // Created on the first call, which C++ makes thread-safe for a local static, and kept until the
  // program ends. Phones and pairings in it therefore carry over from one user to the next.
  static const std::shared_ptr<Air> air = create();
  return air;
}

namespace {

// A role object joins the air and hears its first state report later.
template <typename Object, typename Delegate>
std::shared_ptr<Object> newRoleObject(const std::shared_ptr<State>& st, std::vector<std::weak_ptr<Object>> State::*list,
                                      std::weak_ptr<Delegate> delegate, DispatchQueueRef queue) {
  // Posting a report needs shared_from_this, which does not work inside the constructor, so the
  // first report is posted from here.
  auto object = std::make_shared<Object>(st, std::move(delegate), std::move(queue));
  // Joining the list and posting the first report happen under one lock, so a power change cannot
  // fall between them and go unreported.
  Lock l(st->m);
  ((*st).*list).push_back(object);
  object->postState_locked();
  return object;
}

}  // namespace

CentralManagerRef Air::newCentralManager(std::weak_ptr<CentralManagerDelegate> delegate,
                                         DispatchQueueRef queue) {
  return newRoleObject(state_, &State::centrals, std::move(delegate), std::move(queue));
}

PeripheralManagerRef Air::newPeripheralManager(std::weak_ptr<PeripheralManagerDelegate> delegate,
                                               DispatchQueueRef queue) {
  return newRoleObject(state_, &State::peripherals, std::move(delegate), std::move(queue));
}

PipeManagerRef Air::newPipeManager(std::weak_ptr<PipeManagerDelegate> delegate, DispatchQueueRef queue) {
  return newRoleObject(state_, &State::pipeManagers, std::move(delegate), std::move(queue));
}

// The order matters: the new value is stored, then links are torn down, then the state is
// reported. A manager thus has its disconnect events queued before the state report. Setting the
// current state again does nothing.
void Air::setPowerState(ManagerState power) {
  Lock l(state_->m);
  if (state_->power == power) return;
  bool wasOn = state_->power == ManagerState::PoweredOn;
  state_->power = power;
  // A change between two states other than PoweredOn has nothing to tear down and is just
  // reported.
  if (wasOn) state_->powerDown_locked();
  state_->reportState_locked();
}

ManagerState Air::powerState() const {
  Lock l(state_->m);
  return state_->power;
}

// Adds a phone, or gives an identifier that is already known a blank record with default settings.
// Without a queue from the caller the phone gets one of its own.
RemotePhoneRef Air::addPhone(UUID identifier, int32_t rssi, DispatchQueueRef queue) {
  if (!queue) queue = DispatchQueue::create("platform.bluetooth.phone." + identifier.string());
  auto phone = std::make_shared<RemotePhone>(shared_from_this(), identifier, queue);
  Lock l(state_->m);
  auto& data = state_->phones[identifier];
  data = PhoneData{};
  data.phone = phone;
  data.rssi = rssi;
  // A central may already be waiting for this identifier, for instance after retrieving a paired
  // peer whose phone was absent. That attempt can now complete.
  state_->phoneReachabilityChanged_locked(identifier);
  return phone;
}

void Air::removePhone(const UUID& identifier) {
  Lock l(state_->m);
  if (!state_->phone(identifier)) return;
  // Done while the record still exists, because pending completions are delivered through the
  // phone's queue stored in it. The pairing itself stays in `paired`.
  state_->dropLinks_locked(identifier, makeError(ErrorCode::kConnectionTimeout, "The connection timed out"));
  state_->phones.erase(identifier);
}

void Air::setAdvertisingInterval(double seconds) {
  Lock l(state_->m);
  // Zero, negative numbers and NaN fall back to one second, NaN because its comparison yields
  // false.
  state_->advertisingInterval = seconds > 0 ? seconds : 1.0;
  if (state_->scanTimer) {
    // The running timer was scheduled with the old interval. Its replacement first fires one full
    // new interval from now.
    state_->scanTimer->cancel();
    state_->scanTimer.reset();
    state_->updateScanTimer_locked();
  }
}

// Makes a peer paired without an exchange, so no agent hears of it. The phone does not have to be
// in the air.
void Air::addPairedPeer(const UUID& identifier) {
  Lock l(state_->m);
  state_->paired.insert(identifier);
}

void Air::setConfirmsUnpairs(bool confirms) {
  Lock l(state_->m);
  state_->confirmsUnpairs = confirms;
}

// Applies to the next registration of this name by whichever manager comes first. Another call
// before that replaces the error.
void Air::failNextEndpointRegistration(const std::string& name, ErrorRef error) {
  Lock l(state_->m);
  state_->failingEndpoints[name] = std::move(error);
}

// Takes the same path as unregisterEndpoint, but for every live pipe manager that has the name:
// pipes are closed and the delegate is told, without that manager having asked.
void Air::unregisterEndpointSpontaneously(const std::string& name) {
  Lock l(state_->m);
  for (auto& p : State::live(state_->pipeManagers)) p->unregister_locked(name);
}

// These getters return copies made under the lock, so a caller can go through them while the air
// changes.
std::set<UUID> Air::pairedPeers() const { Lock l(state_->m); return state_->paired; }
std::optional<Data> Air::latestLocalOOBData() const { Lock l(state_->m); return state_->localOOB; }
std::vector<PairingResponse> Air::pairingResponses() const { Lock l(state_->m); return state_->pairingResponses; }
std::vector<UUID> Air::pairRequests() const { Lock l(state_->m); return state_->pairRequests; }
std::vector<UUID> Air::unpairRequests() const { Lock l(state_->m); return state_->unpairRequests; }
std::map<UUID, bool> Air::oobPairingEnabled() const { Lock l(state_->m); return state_->oobEnabled; }
std::vector<std::pair<UUID, std::string>> Air::tags() const { Lock l(state_->m); return state_->tags; }
std::vector<UUID> Air::lastScanServices() const { Lock l(state_->m); return state_->lastScanServices; }
Value::Dictionary Air::lastScanOptions() const { Lock l(state_->m); return state_->lastScanOptions; }
std::vector<UUID> Air::connectRequests() const { Lock l(state_->m); return state_->connectRequests; }
std::vector<std::pair<UUID, bool>> Air::cancelRequests() const { Lock l(state_->m); return state_->cancelRequests; }

size_t Air::scanningCentralCount() const {
  Lock l(state_->m);
  size_t n = 0;
  for (auto& c : State::live(state_->centrals)) n += c->scanning_ ? 1 : 0;
  return n;
}

std::optional<Value::Dictionary> Air::advertisementData() const {
  Lock l(state_->m);
  return state_->watchAdvertisement_locked();
}

// The list is a copy, but the services in it are the managers' own objects.
std::vector<ServiceRef> Air::publishedServices() const {
  Lock l(state_->m);
  std::vector<ServiceRef> out;
  for (auto& p : State::live(state_->peripherals)) out.insert(out.end(), p->services_.begin(), p->services_.end());
  return out;
}

// Merges the names of the live pipe managers into a set, so a name registered by two of them
// appears once.
std::set<std::string> Air::registeredEndpoints() const {
  Lock l(state_->m);
  std::set<std::string> out;
  for (auto& p : State::live(state_->pipeManagers)) out.insert(p->endpoints_.begin(), p->endpoints_.end());
  return out;
}

// Counts managers that someone still owns, as the air's weak references do not keep them alive.
// This shows whether a manager was really released.
size_t Air::liveCentralManagerCount() const {
  Lock l(state_->m);
  return State::live(state_->centrals).size();
}

size_t Air::livePeripheralManagerCount() const {
  Lock l(state_->m);
  return State::live(state_->peripherals).size();
}

// --- RemotePhone

RemotePhone::RemotePhone(std::shared_ptr<Air> air, UUID identifier, DispatchQueueRef queue)
    : air_(air), identifier_(identifier), queue_(std::move(queue)) {}


// The way from a phone handle to its record, used by RemotePhone methods that read or change the
// air.
struct RemotePhone::Impl {
  template <typename F>
  static void with(const RemotePhone& phone, F&& body) {
    // Declared before the lock and so destroyed after it. If this is the last reference to the
    // air, the mutex is released before the State that contains it can go away.
    auto air = phone.air_.lock();
    if (!air) return;
    auto& st = *air->state_;
    Lock l(st.m);
    auto* data = st.phone(phone.identifier_);
    // If the air or the phone is gone the body does not run, so getters return what they started
    // with, such as 0 for rssi() and false for inRange().
    if (!data) return;
    // The body runs under the lock: it may call _locked functions and post blocks, but not methods
    // that take the lock.
    body(st, *data);
  }
};

void RemotePhone::setRSSI(int32_t rssi) {
  Impl::with(*this, [&](State& st, PhoneData& d) {
    d.rssi = rssi;
    st.phoneReachabilityChanged_locked(identifier_);
  });
}

int32_t RemotePhone::rssi() const {
  int32_t out = 0;
  Impl::with(*this, [&](State&, PhoneData& d) { out = d.rssi; });
  return out;
}

bool RemotePhone::inRange() const {
  bool out = false;
  Impl::with(*this, [&](State&, PhoneData& d) { out = d.inRange(); });
  return out;
}

void RemotePhone::setName(std::optional<std::string> name) {
  Impl::with(*this, [&](State&, PhoneData& d) { d.name = std::move(name); });
}

// Affects exchanges started from now on. Existing links and advertising continue.
void RemotePhone::setSilent(bool silent) {
  Impl::with(*this, [&](State&, PhoneData& d) { d.silent = silent; });
}

void RemotePhone::startAdvertising(std::optional<std::string> localName, std::vector<UUID> serviceUUIDs) {
  Impl::with(*this, [&](State& st, PhoneData& d) {
    d.advertising = true;
    d.localName = std::move(localName);
    d.serviceUUIDs = std::move(serviceUUIDs);
    // Scanning centrals hear of the phone at once instead of at the next tick. Such a round covers
    // other advertising phones as well.
    for (auto& c : State::live(st.centrals))
      if (c->scanning_) st.reportAdvertisements_locked(c);
  });
}

// A report that is already queued is still delivered, since its block checks the scan and not the
// phone.
void RemotePhone::stopAdvertising() {
  Impl::with(*this, [&](State&, PhoneData& d) { d.advertising = false; });
}

bool RemotePhone::isAdvertising() const {
  bool out = false;
  Impl::with(*this, [&](State&, PhoneData& d) { out = d.advertising; });
  return out;
}

// Objects the watch discovered earlier are not updated, so it has to run a discovery again to see
// the addition.
void RemotePhone::addCharacteristic(const UUID& service, const UUID& characteristic,
                                    uint8_t properties, std::optional<Data> value) {
  Impl::with(*this, [&](State&, PhoneData& d) {
    d.characteristics.push_back({service, characteristic, properties, std::move(value)});
  });
}

void RemotePhone::setReadHandler(const UUID& characteristic, ReadHandler handler) {
  Impl::with(*this, [&](State&, PhoneData& d) { d.readHandlers[characteristic] = std::move(handler); });
}

void RemotePhone::setWriteHandler(const UUID& characteristic, WriteHandler handler) {
  Impl::with(*this, [&](State&, PhoneData& d) { d.writeHandlers[characteristic] = std::move(handler); });
}

std::vector<Data> RemotePhone::writesTo(const UUID& characteristic) const {
  std::vector<Data> out;
  Impl::with(*this, [&](State&, PhoneData& d) {
    auto it = d.writes.find(characteristic);
    if (it != d.writes.end()) out = it->second;
  });
  return out;
}

// Used when the watch starts the pairing through pairPeer. requestPairing brings its own script.
void RemotePhone::setPairingScript(PairingScript script) {
  Impl::with(*this, [&](State&, PhoneData& d) { d.pairingScript = std::move(script); });
}

// The error differs from the kConnectionTimeout of a phone that leaves the range, so a delegate
// can tell the two apart. The phone stays reachable, and a waiting connection is not affected.
void RemotePhone::dropLink() {
  Impl::with(*this, [&](State& st, PhoneData&) {
    st.dropLinks_locked(identifier_, makeError(ErrorCode::kPeripheralDisconnected, "The peer disconnected"));
  });
}

// Empty when the phone is out of range, the power is off or no manager advertises.
std::optional<Value::Dictionary> RemotePhone::watchAdvertisement() const {
  std::optional<Value::Dictionary> out;
  Impl::with(*this, [&](State& st, PhoneData& d) {
    if (d.inRange()) out = st.watchAdvertisement_locked();
  });
  return out;
}

// The watch has to be advertising at this moment; the link then outlasts the advertisement.
// Failure is the starting value, so the completion also gets an error when the air or the phone's
// record is gone.
void RemotePhone::connectToWatch(std::function<void(ErrorRef)> completion) {
  ErrorRef error = makeError(ErrorCode::kConnectionFailed, "The watch cannot be reached");
  Impl::with(*this, [&](State& st, PhoneData& d) {
    if (d.inRange() && st.watchAdvertisement_locked()) {
      d.connectedToWatch = true;
      error = nullptr;
    }
  });
  if (completion) queue_->async([completion, error] { completion(error); });
}

bool RemotePhone::isConnectedToWatch() const {
  bool out = false;
  Impl::with(*this, [&](State&, PhoneData& d) { out = d.connectedToWatch; });
  return out;
}

namespace {

// Finds the published characteristic and the manager that publishes it.
std::pair<std::shared_ptr<SimPeripheralManager>, CharacteristicRef> findPublished(State& st, const UUID& uuid) {
  // If several managers publish the UUID, the first one gets the request. Both parts of the result
  // are null when none does.
  for (auto& pm : State::live(st.peripherals)) {
    if (auto c = pm->findCharacteristic_locked(uuid)) return {pm, c};
  }
  return {nullptr, nullptr};
}

}  // namespace

// Checks the link, the characteristic, its read property and encryption in turn, then returns a
// fixed value or asks the delegate. A delegated read is completed later by respondToRequest, by
// the timeout or by the loss of the link.
void RemotePhone::readWatchCharacteristic(const UUID& uuid, size_t offset,
                                          std::function<void(std::optional<Data>, ErrorRef)> completion) {
  if (!completion) return;
  ErrorRef error = makeError(ErrorCode::kNotConnected, "The phone is not connected");
  std::optional<Data> value;
  bool pending = false;
  auto self = shared_from_this();
  Impl::with(*this, [&](State& st, PhoneData& d) {
    if (!d.connectedToWatch) return;
    auto [pm, ch] = findPublished(st, uuid);
    if (!ch) {
      error = makeATTError(ATTResult::kAttributeNotFound);
    } else if (!(ch->properties() & CharacteristicProperty::kRead)) {
      error = makeATTError(ATTResult::kReadNotPermitted);
    } else if ((ch->permissions() & AttributePermission::kReadEncryptionRequired) &&
               !st.paired.count(identifier_)) {
      // Encryption as such is not simulated: being paired is what satisfies the requirement.
      error = makeATTError(ATTResult::kInsufficientEncryption);
    } else if (ch->value()) {
      // For a value of 5 bytes, offset 2 gives the last 3 bytes, offset 5 gives empty data and
      // offset 6 fails with kInvalidOffset.
      if (offset > ch->value()->size()) {
        error = makeATTError(ATTResult::kInvalidOffset);
      } else {
        error = nullptr;
        value = Data(ch->value()->begin() + static_cast<long>(offset), ch->value()->end());
      }
    } else {
      auto request = std::make_shared<ATTRequest>(pm->centralFor_locked(identifier_), ch, offset, std::nullopt);
      // The entry and the event for the delegate are made under one lock, so an answer cannot
      // arrive before its entry exists.
      st.addPendingRequest_locked(PendingRequest{request, identifier_, completion, nullptr});
      pending = true;
      pm->post([request](const std::shared_ptr<PeripheralManagerDelegate>& d, const PeripheralManagerRef& self) {
        d->peripheralManagerDidReceiveReadRequest(self, request);
      });
    }
  });
  // From here on the completion belongs to the pending entry. Calling it below as well would
  // answer the phone twice.
  if (pending) return;
  queue_->async([completion, value, error] { completion(value, error); });
}

// Unlike a read, a permitted write goes to the delegate even if the characteristic has a fixed
// value. Nothing is stored here; what becomes of the data is up to the delegate.
void RemotePhone::writeWatchCharacteristic(const UUID& uuid, const Data& value,
                                           std::function<void(ErrorRef)> completion) {
  ErrorRef error = makeError(ErrorCode::kNotConnected, "The phone is not connected");
  bool pending = false;
  Impl::with(*this, [&](State& st, PhoneData& d) {
    if (!d.connectedToWatch) return;
    auto [pm, ch] = findPublished(st, uuid);
    if (!ch) {
      error = makeATTError(ATTResult::kAttributeNotFound);
    } else if (!(ch->properties() & (CharacteristicProperty::kWrite | CharacteristicProperty::kWriteWithoutResponse))) {
      error = makeATTError(ATTResult::kWriteNotPermitted);
    } else if ((ch->permissions() & AttributePermission::kWriteEncryptionRequired) &&
               !st.paired.count(identifier_)) {
      error = makeATTError(ATTResult::kInsufficientEncryption);
    } else {
      auto request = std::make_shared<ATTRequest>(pm->centralFor_locked(identifier_), ch, 0, value);
      // A write without a completion still waits for an answer like others, with an empty function
      // taking the place of the callback.
      auto done = completion ? completion : [](ErrorRef) {};
      st.addPendingRequest_locked(PendingRequest{request, identifier_, nullptr, done});
      pending = true;
      pm->post([request](const std::shared_ptr<PeripheralManagerDelegate>& d, const PeripheralManagerRef& self) {
        d->peripheralManagerDidReceiveWriteRequests(self, {request});
      });
    }
  });
  if (pending || !completion) return;
  queue_->async([completion, error] { completion(error); });
}

// Ignored without a link, a handler or a published characteristic that can notify. Subscribing
// again replaces the handler and is announced to the delegate once more.
void RemotePhone::subscribeToWatchCharacteristic(const UUID& uuid, std::function<void(const Data&)> onNotification) {
  Impl::with(*this, [&](State& st, PhoneData& d) {
    if (!d.connectedToWatch || !onNotification) return;
    auto [pm, ch] = findPublished(st, uuid);
    if (!ch || !(ch->properties() & CharacteristicProperty::kNotify)) return;
    d.subscriptions[uuid] = std::move(onNotification);
    auto central = pm->centralFor_locked(identifier_);
    // `ch = ch` makes an ordinary copy, because older C++ standards do not let a lambda capture a
    // structured binding by name.
    pm->post([central, ch = ch](const std::shared_ptr<PeripheralManagerDelegate>& del, const PeripheralManagerRef& self) {
      del->peripheralManagerCentralDidSubscribe(self, central, ch);
    });
  });
}

void RemotePhone::unsubscribeFromWatchCharacteristic(const UUID& uuid) {
  Impl::with(*this, [&](State& st, PhoneData& d) {
    // Without a subscription there is no event. If the characteristic is no longer published, the
    // subscription is removed silently.
    if (!d.subscriptions.erase(uuid)) return;
    auto [pm, ch] = findPublished(st, uuid);
    if (!ch) return;
    auto central = pm->centralFor_locked(identifier_);
    pm->post([central, ch = ch](const std::shared_ptr<PeripheralManagerDelegate>& del, const PeripheralManagerRef& self) {
      del->peripheralManagerCentralDidUnsubscribe(self, central, ch);
    });
  });
}

// Starts a pairing from the phone's side. The completion runs on the phone's queue when the
// pairing ends, is replaced by a newer one or loses its link.
void RemotePhone::requestPairing(PairingScript script, std::function<void(ErrorRef)> completion) {
  Impl::with(*this, [&](State& st, PhoneData& d) {
    if (st.power != ManagerState::PoweredOn || !st.linked_locked(identifier_)) {
      // The refusal is noted as the phone's latest outcome, but the watch's agents do not hear of
      // it.
      d.lastPairingSucceeded = false;
      st.completeForPhone_locked(identifier_, std::move(completion),
                                 makeError(ErrorCode::kNotConnected, "The phone is not connected to the watch"));
      return;
    }
    st.startPairing_locked(identifier_, std::move(script), std::move(completion));
  });
}

// Needs neither a link nor power, and sends its event regardless of confirmsUnpairs, which governs
// unpairPeer. If the phone was not paired it returns false and sends nothing.
bool RemotePhone::unpairFromWatch() {
  bool wasPaired = false;
  Impl::with(*this, [&](State& st, PhoneData&) {
    wasPaired = st.paired.erase(identifier_) > 0;
    if (!wasPaired) return;
    st.deliverPairingEvent_locked(identifier_, [](const PairingAgentRef& agent, const PeerRef& p) {
      if (auto d = agent->delegate()) d->pairingAgentPeerDidUnpair(agent, p);
    });
  });
  return wasPaired;
}

// Requires power and range but no prior connection. The first manager that registered the endpoint
// gets the pipe, and a second call while that pipe is open does nothing.
void RemotePhone::openPipe(const std::string& name) {
  Impl::with(*this, [&](State& st, PhoneData& d) {
    if (st.power != ManagerState::PoweredOn || !d.inRange()) return;
    for (auto& pm : State::live(st.pipeManagers)) {
      if (!pm->endpoints_.count(name)) continue;
      auto key = std::make_pair(name, identifier_);
      if (pm->pipes_.count(key)) return;
      auto pipe = std::make_shared<Pipe>(name, identifier_);
      pm->pipes_[key] = pipe;
      pm->post([pipe](const std::shared_ptr<PipeManagerDelegate>& del, const PipeManagerRef& self) {
        del->pipeManagerPipeDidConnect(self, pipe);
      });
      return;
    }
  });
}

void RemotePhone::closePipe(const std::string& name) {
  Impl::with(*this, [&](State& st, PhoneData&) {
    // Passing the identifier limits this to the phone's own pipe, so other phones stay connected
    // to the same endpoint. The null error marks an ordinary close.
    for (auto& pm : State::live(st.pipeManagers)) pm->closePipes_locked(name, nullptr, identifier_);
  });
}

std::optional<bool> RemotePhone::lastPairingSucceeded() const {
  std::optional<bool> out;
  Impl::with(*this, [&](State&, PhoneData& d) { out = d.lastPairingSucceeded; });
  return out;
}

}  // namespace platform::bluetooth::sim
