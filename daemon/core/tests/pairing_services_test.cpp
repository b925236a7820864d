// The daemon's Bluetooth services and events, the companion's device records, the local
// pairing store and the messaging traffic classes, on virtual time.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/VKLocalPairingStore.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/tests/daemon_fixture.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/messaging/VKRemoteObjectClassA.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/date.h"
#include "platform/trace/trace.h"

namespace daemon_test {
namespace {

// Stands in for a peer that the Bluetooth stack would hand over. It carries a fixed identifier and
// reports that it is not a peripheral, so what the daemon does with it can only depend on the UUID
// a test picked.
class FakePeer : public platform::bluetooth::Peer {
 public:
  explicit FakePeer(UUID id) : id_(id) {}
  UUID identifier() const override { return id_; }
  bool isPeripheral() const override { return false; }

 private:
  UUID id_;
};

// Takes the machine's events as the pairing coordinator would in puppet mode.
class EventRecorder : public VKStateMachinePuppetDelegate {
 public:
  void stateMachine_didReceiveEvent(const std::shared_ptr<VKStateMachineInterface>&, const std::string& event) override {
    events.push_back(event);
  }
  // Kept in order of arrival and compared as a whole, so an extra, missing or swapped event fails
  // a test. Tests that loop over cases clear it at the start of each case.
  std::vector<std::string> events;
};

using Strings = std::vector<std::string>;
// A block called with none, as against a block never called.
const std::optional<std::optional<UUID>> kAnsweredNone{std::in_place};

// Base for the tests here: a state machine made active for watch A, with its events going to a
// recorder. The state's fields stay reachable through machine_, so tests can plant values there
// and read back what the daemon stored.
class PairingServicesTest : public daemon_test::DaemonTest {
 protected:
  PairingServicesTest() {
    machine_ = VKStateMachine::create();
    // Pairing-request records take their advertised name from here; the passkey test expects
    // "Phone W" back on the record.
    machine_->state()->setAdvertisedName(std::string("Phone W"));
    makeActive(machine_, managerFor(kWatchA, false));
    recorder_ = std::make_shared<EventRecorder>();
    // Puppet mode sends the machine's events to the recorder, and "bluetoothAdvertising" is a
    // state in which pairing requests are taken up. The test of requests outside pairing switches
    // to "paired" to see them ignored.
    onDaemon([&] { machine_->setPuppetState_withDelegate("bluetoothAdvertising", recorder_); });
  }

  // Null when the collection has no record for the ID, which is how tests tell a missing record
  // from a record that lacks a property.
  std::shared_ptr<const VKDevice> device(const UUID& id) { return daemon_->collection()->objectForKeyedSubscript(id); }
  // Gives none both for a missing record and for a missing key, so a check that a property is
  // absent does not prove that the record exists. The value is copied out because the pointer is
  // only good while the local record reference is held.
  std::optional<Value> property(const UUID& id, const char* key) {
    auto record = device(id);
    const Value* value = record ? record->valueForProperty(key) : nullptr;
    return value ? std::optional<Value>(*value) : std::nullopt;
  }
  static std::shared_ptr<FakePeer> peer(const UUID& id) { return std::make_shared<FakePeer>(id); }

  VKStateMachineRef machine_;
  std::shared_ptr<EventRecorder> recorder_;
};

// ---------------------------------------------------------------------------------------
// Bluetooth state reports

TEST_F(PairingServicesTest, PowerReportsAlternateOnAndOffAndUnknownStateForgetsPeers) {
  // Repeats are swallowed: of 5, 5, 4, 4, 5 only the first, third and fifth change anything, which
  // gives on, off, on.
  onDaemon([&] {
    for (int32_t state : {5, 5, 4, 4, 5}) daemon_->updateFromBTState(state);
  });
  EXPECT_EQ(recorder_->events, (Strings{"bluetoothOn", "bluetoothOff", "bluetoothOn"}));

  // What one state report does to three pieces of the daemon's memory: waiting init blocks, the
  // map of peers and the set of names already seen in discovery.
  struct Case {
    int32_t state;
    bool runsInitBlocks;
    bool forgetsPeers;
    bool forgetsDedupe;
  };
  // Both known states, 4 and 5, run the init blocks. Off drops the peers but keeps the dedupe
  // names, on keeps both, and the unknown state 0 drops both and leaves the block waiting.
  for (const Case& c : {Case{4, true, true, false}, Case{5, true, false, false}, Case{0, false, true, true}}) {
    SCOPED_TRACE(c.state);
    int ran = 0;
    // The peers and names are filled again for each case, since the case before may have emptied
    // them. The block is added before the report, so the report is what has to run it. In the last
    // case the state before was 4, and the block still does not run merely by being added.
    onDaemon([&] {
      hook().pairingIDToBluetoothPeer() = {{kWatchA, peer(kPhoneBT)}};
      hook().bluetoothDiscoveryEventDedupe() = {"Phone W"};
      daemon_->addBluetoothInitBlock([&] { ++ran; });
      daemon_->updateFromBTState(c.state);
    });
    EXPECT_EQ(ran, c.runsInitBlocks ? 1 : 0);
    EXPECT_EQ(daemon_->pairingIDToBluetoothPeer().empty(), c.forgetsPeers);
    EXPECT_EQ(daemon_->bluetoothDiscoveryEventDedupe().empty(), c.forgetsDedupe);
    // A block left waiting runs at the next known state, not twice.
    onDaemon([&] { daemon_->updateFromBTState(4); });
    // For 4 and 5 the block had already run, so the count must stay at 1. For 0 this second report
    // is its first run, taking the count from 0 to 1.
    EXPECT_EQ(ran, 1);
  }

  // A discovery that was scanning when Bluetooth went away begins again once it is on.
  platform::trace::ScopedRecorder traces;
  onDaemon([&] {
    hook().bluetoothIsScanning() = true;
    daemon_->updateFromBTState(5);
  });
  // The restart is seen only through the trace, so exactly one event is required before the first
  // one is read. The recorder was opened after the loop and holds nothing from the earlier
  // reports.
  ASSERT_EQ(traces->count("kdebug"), 1u);
  EXPECT_EQ(traces->eventsNamed("kdebug")[0].fields.at(Value("code")), Value(uint64_t{0x2BBA0194}));
}

// ---------------------------------------------------------------------------------------
// Unpair blocks

TEST_F(PairingServicesTest, UnpairBlocksFireForTheirPeerAndForEveryPeer) {
  Strings calls;
  // Makes a block that logs its label and the first two characters of the peer's identifier, such
  // as "phone:AA". The label is captured by value because the block outlives this call; the list
  // is captured by reference so that all blocks write to the same one.
  auto named = [&](std::string name) {
    return [&calls, name](const VKPairingDaemon::PeerRef& p, const VKPairingDaemon::UnpairBlockToken&) {
      calls.push_back(name + ":" + p->identifier().string().substr(0, 2));
    };
  };
  // No identifier means every peer. This block is registered first and yet expected last, because
  // blocks for the peer's own identifier run before the general ones.
  daemon_->registerBluetoothUnpairBlockWithIdentifier_withBlock(std::nullopt, named("all"));
  daemon_->registerBluetoothUnpairBlockWithIdentifier_withBlock(kPhoneBT, named("phone"));
  // A block that leaves after its first call.
  daemon_->registerBluetoothUnpairBlockWithIdentifier_withBlock(
      kPhoneBT, [&](const VKPairingDaemon::PeerRef&, const VKPairingDaemon::UnpairBlockToken& token) {
        // The block removes itself while the daemon is still going through the blocks. The general
        // block must still fire after it, so firing has to withstand a change to the registrations
        // midway.
        calls.push_back("once");
        daemon_->unregisterBluetoothUnpairBlockWithToken(token);
      });

  onDaemon([&] { daemon_->pairingAgentPeerDidUnpair(nullptr, peer(kPhoneBT)); });
  EXPECT_EQ(calls, (Strings{"phone:AA", "once", "all:AA"}));
  calls.clear();
  onDaemon([&] { daemon_->pairingAgentPeerDidUnpair(nullptr, peer(kPhoneBT)); });
  // The self-removing block is gone while the other block for the same peer stays: a token removes
  // one registration, not all of those under an identifier.
  EXPECT_EQ(calls, (Strings{"phone:AA", "all:AA"}));
  calls.clear();
  // Called directly, with the list read straight afterwards, so the blocks have to run before this
  // returns. The other phone has no block of its own and reaches only the general one.
  daemon_->fireBluetoothUnpairBlocksWithPeer(peer(kOtherPhoneBT));
  EXPECT_EQ(calls, (Strings{"all:BB"}));
}

// ---------------------------------------------------------------------------------------
// Pairing-agent callbacks

TEST_F(PairingServicesTest, PairingFailuresAreClassifiedByTheStacksInternalCodes) {
  // One failure as the stack reports it, the event it must become, and the two identifiers the
  // machine's state must hold afterwards. The identifiers are checked in full only for the
  // already-paired event.
  struct Case {
    const char* name;
    platform::ErrorRef error;
    const char* event;
    std::optional<UUID> alreadyPairedBT, alreadyPairedID;
  };
  using platform::bluetooth::kInternalErrorDomain;
  // The error itself names the earlier peer. The peer that fails below is the other phone, so
  // finding kPhoneBT in the state shows that it came from this dictionary and not from the
  // callback's peer.
  const Value::Dictionary previous{{Value(platform::bluetooth::kPreviousPeerIdentifierKey), Value(kPhoneBT)}};
  // The domain counts as much as the code: 0 is a bad PIN in the internal domain but a plain
  // failure in the public one. An internal code other than 0 and 1 is a plain failure too.
  const std::vector<Case> cases = {
      {"bad PIN", platform::Error::make(kInternalErrorDomain, 0), "bluetoothPairBadPINFailure", {}, {}},
      {"already paired", platform::Error::make(kInternalErrorDomain, 1, previous), "bluetoothPairAlreadyPairedFailure",
       kPhoneBT, kWatchB},
      {"already paired, no identifier", platform::Error::make(kInternalErrorDomain, 1),
       "bluetoothPairAlreadyPairedFailure", {}, {}},
      {"code 0 elsewhere", platform::Error::make(platform::bluetooth::kErrorDomain, 0), "bluetoothPairFailure", {}, {}},
      {"other code", platform::Error::make(kInternalErrorDomain, 7), "bluetoothPairFailure", {}, {}},
  };
  // Lets the daemon turn the earlier peer's Bluetooth ID into a pairing ID, which is where the
  // expected kWatchB comes from.
  onDaemon([&] { daemon_->setPairingID_forBluetoothID(kWatchB, kPhoneBT); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->events.clear();
    auto state = machine_->state();
    // Stale values are planted before each failure. An already-paired error without an identifier
    // must clear both, or a later reader would take an old device for the one in conflict; other
    // failures must leave the Bluetooth ID alone.
    state->bluetoothAlreadyPairedBluetoothID = kOtherPhoneBT;
    state->bluetoothAlreadyPairedPairingID = kWatchA;
    onDaemon([&] { daemon_->pairingAgentPeerDidFailToCompletePairing(nullptr, peer(kOtherPhoneBT), c.error); });
    EXPECT_EQ(recorder_->events, (Strings{c.event}));
    if (std::string(c.event) == "bluetoothPairAlreadyPairedFailure") {
      EXPECT_EQ(state->bluetoothAlreadyPairedBluetoothID, c.alreadyPairedBT);
      EXPECT_EQ(state->bluetoothAlreadyPairedPairingID, c.alreadyPairedID);
    } else {
      EXPECT_EQ(state->bluetoothAlreadyPairedBluetoothID, kOtherPhoneBT);
    }
  }
}

TEST_F(PairingServicesTest, CompletedPairingAndConnectFeedTheirEventsLater) {
  onDaemon([&] { daemon_->setPairingID_forBluetoothID(kWatchB, kPhoneBT); });
  // The callbacks and the emptiness check share one queue block, so nothing else on the queue can
  // run between them. Were the check made after draining the queue, an event sent from within the
  // callback could not be told from one sent later.
  VKQueue::registryDaemonQueue()->dispatchAsync([&] {
    daemon_->pairingAgentPeerDidCompletePairing(nullptr, peer(kPhoneBT));
    daemon_->centralManagerDidConnectPeripheral(nullptr, nullptr);
    // Never inside the callback.
    EXPECT_TRUE(recorder_->events.empty());
  });
  env_.runUntilIdle();
  EXPECT_EQ(recorder_->events, (Strings{"bluetoothPairComplete", "bluetoothConnect"}));
  // The callback only names a Bluetooth peer; the state gets the pairing ID, found through the
  // mapping set at the start.
  EXPECT_EQ(machine_->state()->bluetoothPairCompleteEventDeviceID, kWatchB);
}

// Every request passes the same passkey, so the out-of-band case shows that it is left out on
// purpose and not merely absent from the call.
TEST_F(PairingServicesTest, PairingRequestTypesStoreThePasskeyOnlyForPasskeyPairing) {
  struct Case {
    int32_t type;
    std::optional<std::string> event;
    bool storesPasskey;
  };
  onDaemon([&] { daemon_->setPairingID_forBluetoothID(kWatchB, kPhoneBT); });
  // Type 5 is the out-of-band request, 1 and 4 are the passkey requests, and 2 and 3 make no event
  // at all and leave the state untouched.
  for (const Case& c : {Case{5, "bluetoothOOBPairRequest", false}, Case{1, "bluetoothPasscodePairRequest", true},
                        Case{4, "bluetoothPasscodePairRequest", true}, Case{2, std::nullopt, false},
                        Case{3, std::nullopt, false}}) {
    SCOPED_TRACE(c.type);
    recorder_->events.clear();
    auto state = machine_->state();
    // Reset for each case, or types 2 and 3 would seem to have stored what the request before them
    // left behind.
    state->bluetoothPairRequestDeviceID.reset();
    state->bluetoothPairRequestPasscode.reset();
    state->bluetoothPairRequestPairingType = 0;
    onDaemon([&] { daemon_->pairingAgentPeerDidRequestPairing(nullptr, peer(kPhoneBT), c.type, 123456u); });
    EXPECT_EQ(recorder_->events, c.event ? Strings{*c.event} : Strings{});
    EXPECT_EQ(state->bluetoothPairRequestDeviceID, c.event ? std::optional<UUID>(kWatchB) : std::nullopt);
    EXPECT_EQ(state->bluetoothPairRequestPairingType, c.event ? c.type : 0);
    EXPECT_EQ(state->bluetoothPairRequestPasscode, c.storesPasskey ? std::optional<int64_t>(123456) : std::nullopt);
  }
  // The request's record carries the phone's identity.
  EXPECT_EQ(property(kWatchB, VKDevicePropertyAdvertisedName), Value("Phone W"));
  EXPECT_EQ(property(kWatchB, _VKDevicePropertyBluetoothIdentifier), Value(kPhoneBT));
  // The passkey is a secret and must not reach the log. The check comes after the loop, so it
  // covers the log output of every request type.
  EXPECT_FALSE(logs_.contains("123456"));
}

TEST_F(PairingServicesTest, PairingRequestOutsidePairingOrForAnUnknownPeerMakesNoRecord) {
  // Unknown peer, no active device in the registry: no pairing ID.
  onDaemon([&] { daemon_->pairingAgentPeerDidRequestPairing(nullptr, peer(kOtherPhoneBT), 5, std::nullopt); });
  // Without a pairing ID there is nothing to make a record for, so the request ends in a log line
  // and no event reaches the machine.
  EXPECT_TRUE(recorder_->events.empty());
  EXPECT_TRUE(logs_.contains("Failed to create device for Bluetooth pairing request."));

  // A known peer while the machine is paired.
  onDaemon([&] {
    // The mapping is set first, so the request cannot fail for want of a pairing ID. What holds it
    // back here is the machine's state alone.
    daemon_->setPairingID_forBluetoothID(kWatchB, kPhoneBT);
    machine_->setPuppetState_withDelegate("paired", recorder_);
    daemon_->pairingAgentPeerDidRequestPairing(nullptr, peer(kPhoneBT), 5, std::nullopt);
  });
  EXPECT_TRUE(recorder_->events.empty());
  EXPECT_FALSE(device(kWatchB));
}

// ---------------------------------------------------------------------------------------
// Discovery

class DiscoveryTest : public PairingServicesTest {
 protected:
  // The pairing ID the discovery's block got, or none when the block was not called.
  std::optional<std::optional<UUID>> discover(const std::optional<std::string>& name, int64_t rssi,
                                              const UUID& bluetoothID = kPhoneBT) {
    // A missing name leaves the key out altogether, while an empty name is passed on as an empty
    // string. Both are refused, and the tests need to tell them apart.
    Value::Dictionary data;
    if (name) data.emplace(Value(platform::bluetooth::AdvertisementKey::kLocalName), Value(*name));
    std::optional<std::optional<UUID>> answer;
    // The block writes to a local, so it has to be called before onDaemon returns. A discovery
    // that is filtered out never calls it, and the outer optional stays empty.
    onDaemon([&] {
      daemon_->createDeviceFromBluetoothDiscoveryWithAdvertisementData_withBluetoothPeer_withRSSI_withBlock(
          data, peer(bluetoothID), Value(rssi), [&](const std::optional<UUID>& id) { answer = id; });
    });
    return answer;
  }
};

// Both limits are tested on either side: the floor of -80 is itself refused and -79 passes, while
// the ceiling of 20 is itself accepted and 21 is refused.
TEST_F(DiscoveryTest, SignalStrengthFloorAndCeiling) {
  struct Case {
    std::optional<std::string> name;
    int64_t rssi;
    bool passes;
  };
  // The last two cases have a strength well within range, so only the missing or empty name can be
  // what refuses them.
  for (const Case& c : {Case{"A", -80, false}, Case{"B", -79, true}, Case{"C", 20, true}, Case{"D", 21, false},
                        Case{std::nullopt, -50, false}, Case{"", -50, false}}) {
    SCOPED_TRACE(c.name.value_or("(no name)") + " " + std::to_string(c.rssi));
    auto answer = discover(c.name, c.rssi);
    // A refusal means the block is not called at all. That differs from a dropped rediscovery,
    // where the block is called with none.
    EXPECT_EQ(answer.has_value(), c.passes);
    if (!answer) continue;
    ASSERT_TRUE(*answer);
    EXPECT_EQ(property(**answer, VKDevicePropertyAdvertisedName), Value(*c.name));
    // An accepted discovery also ties the Bluetooth ID to the pairing ID given to the block, which
    // later lookups by Bluetooth ID rely on.
    EXPECT_EQ(daemon_->bluetoothIDToPairingID().at(kPhoneBT), **answer);
  }

  // The preference replaces the default floor: -95 would fail against -80 but passes against -100.
  // The daemon has handled discoveries by now, so the floor cannot be a value fixed at its start.
  platform::PreferencesStore::shared()->setValue(VKPairingDaemon::kMinimumRSSIPreferencesDomain,
                                                 VKPairingDaemon::kMinimumRSSIKey, Value(-100));
  EXPECT_TRUE(discover(std::string("E"), -95));
}

TEST_F(DiscoveryTest, RediscoveryWithinTheThresholdIsDroppedAndAFreshReadingWaitsTwoSeconds) {
  // This first reading of -50 is the one the later readings are measured against. Time is virtual
  // and does not move until it is advanced below, so the next two discoveries fall within the two
  // seconds.
  auto first = discover(std::string("W"), -50);
  ASSERT_TRUE(first && *first);
  const UUID id = **first;
  EXPECT_EQ(property(id, _VKDevicePropertyRSSI), Value(int64_t{-50}));

  // Moved by 10: dropped, the block says none.
  EXPECT_EQ(discover(std::string("W"), -60), kAnsweredNone);
  // Moved by 11 within 2 s: written again, the stored strength stays.
  EXPECT_EQ(discover(std::string("W"), -61, kOtherPhoneBT), std::optional<std::optional<UUID>>(id));
  // Two rules meet here. A move of 11 is past the threshold, so the record is written again and
  // takes the new Bluetooth ID, but the stored strength is too recent to be replaced. A different
  // peer is used so that the write can be seen. The same name leads back to the same pairing ID.
  EXPECT_EQ(property(id, _VKDevicePropertyRSSI), Value(int64_t{-50}));
  EXPECT_EQ(property(id, _VKDevicePropertyBluetoothIdentifier), Value(kOtherPhoneBT));
  // Later, the new reading is kept.
  env_.advance(3);
  EXPECT_EQ(discover(std::string("W"), -61), std::optional<std::optional<UUID>>(id));
  // After three seconds the same reading of -61 replaces the stored -50.
  EXPECT_EQ(property(id, _VKDevicePropertyRSSI), Value(int64_t{-61}));
}

// ---------------------------------------------------------------------------------------
// Records of a client's pairing request

TEST_F(PairingServicesTest, ClientPairingRequestNeverOverwritesAPairedActiveDevice) {
  // The active device's record may be taken over by a request only while it is unpaired. With a
  // paired active device, or with none, the request gets a record under another ID.
  struct Case {
    const char* name;
    std::optional<bool> activePaired;  // none: no active device
    bool reusesActiveID;
  };
  for (const Case& c : {Case{"no active device", std::nullopt, false}, Case{"active unpaired", false, true},
                        Case{"active paired", true, false}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty registry, or the record made by the case before would count
    // as an active device. The IDs are gathered into one diff first, so the collection is not
    // changed while it is being walked. The diff is applied in place, and returning none asks for
    // no further one.
    onDaemon([&] {
      daemon_->grabRegistryWithWriteBlockAsync([](const auto& collection, const auto&) {
        std::map<UUID, VKDeviceDiffType> removals;
        for (const auto& id : collection->pairingIDs()) removals.emplace(id, VKDeviceDiffType::remove());
        collection->applyDiff(VKDeviceCollectionDiff(removals));
        return std::nullopt;
      });
    });
    // This asks whether there is an active device at all, not whether it is paired: the optional
    // holding false still enters the branch.
    if (c.activePaired) {
      auto properties = daemon_test::record(*c.activePaired, true);
      // Planted so that their removal shows when the record is reused, and their survival shows
      // when the active device is paired.
      properties.emplace(VKDevicePropertyProductType, Value("Phone1,1"));
      properties.emplace(VKDevicePropertyChipID, Value(int64_t{42}));
      addRecords({{kWatchA, properties}});
    }
    std::optional<UUID> answer;
    onDaemon([&] { daemon_->createDeviceFromPairingRequest_withBlock("W", [&](const UUID& id) { answer = id; }); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer == kWatchA, c.reusesActiveID);
    EXPECT_EQ(property(*answer, VKDevicePropertyAdvertisedName), Value("W"));
    EXPECT_EQ(property(*answer, VKDevicePropertyPairingID), Value(*answer));
    EXPECT_EQ(property(*answer, VKDevicePropertyIsActive), Value(true));
    // No metadata on this side: the product type and chip ID go.
    EXPECT_FALSE(property(*answer, VKDevicePropertyProductType));
    EXPECT_FALSE(property(*answer, VKDevicePropertyChipID));
    // Comparing with true leaves out both none and false, so this holds for the paired case only.
    // There the old record must keep its product type, chip ID and paired flag, and the missing
    // name shows that the request's "W" did not land on it.
    if (c.activePaired == true) {
      EXPECT_EQ(property(kWatchA, VKDevicePropertyProductType), Value("Phone1,1"));
      EXPECT_EQ(property(kWatchA, VKDevicePropertyChipID), Value(int64_t{42}));
      EXPECT_EQ(property(kWatchA, VKDevicePropertyIsPaired), Value(true));
      EXPECT_FALSE(property(kWatchA, VKDevicePropertyAdvertisedName));
    }
  }
}

TEST_F(PairingServicesTest, ProgressWritesAndLookups) {
  // Watch A is active and unpaired. Watch B holds only a Bluetooth identifier, stored as a string
  // where other records hold a UUID, for the lookups further down.
  addRecords({{kWatchA, daemon_test::record(false, true)},
              {kWatchB, {{_VKDevicePropertyBluetoothIdentifier, Value(kPhoneBT.string())}}}});
  // The pair-request message further down turns the flag set here back to false, so the order of
  // the two calls matters. The missing block shows that a caller need not pass one.
  onDaemon([&] { daemon_->notifyPairingBeginning_withBlock(kWatchA, nullptr); });
  EXPECT_EQ(property(kWatchA, _VKDevicePropertyPairingStatusBluetoothPaired), Value(true));
  bool ran = false;
  onDaemon([&] { daemon_->sendQLNBTPairRequestMessage_withCompletion(kWatchA, [&] { ran = true; }); });
  EXPECT_TRUE(ran);
  EXPECT_EQ(property(kWatchA, _VKDevicePropertyPairingStatusBluetoothPaired), Value(false));
  // A flag never makes a record of its own.
  onDaemon([&] { daemon_->sendQLNBTPairRequestMessage_withCompletion(daemon_test::kWatchE, nullptr); });
  EXPECT_FALSE(device(daemon_test::kWatchE));

  // The call names no device; the flag lands on watch A, the active one.
  onDaemon([&] { daemon_->sendRemoteUnpairingDidBeginNotificationWithBlock(nullptr); });
  EXPECT_EQ(property(kWatchA, _VKDevicePropertyRemoteUnpairingStarted), Value(true));

  // Unpaired records are found too; the string form of an identifier counts.
  std::optional<std::optional<UUID>> found;
  onDaemon([&] { daemon_->getPairedPairingIDForBluetoothID_completion(kPhoneBT, [&](const auto& id) { found = id; }); });
  EXPECT_EQ(found, std::optional<std::optional<UUID>>(kWatchB));
  // found still holds watch B from the lookup before, so seeing none here proves that the block
  // was called again and did not merely leave the old answer.
  onDaemon([&] { daemon_->getPairedPairingIDForBluetoothID_completion(kOtherPhoneBT, [&](const auto& id) { found = id; }); });
  EXPECT_EQ(found, kAnsweredNone);
  EXPECT_EQ(daemon_->_bluetoothIDFromPairingID(kWatchB), kPhoneBT);

  // The second identifier is a Bluetooth ID without a record under it. It must end in a log line
  // and not in an unpair request, so exactly one request is expected.
  onDaemon([&] {
    daemon_->unpairVKDeviceWithDeviceID(kWatchB);
    daemon_->unpairVKDeviceWithDeviceID(kOtherPhoneBT);
  });
  ASSERT_EQ(daemon_->unpairRequests.size(), 1u);
  EXPECT_EQ(daemon_->unpairRequests[0].ids, std::vector<UUID>{kWatchB});
  EXPECT_EQ(daemon_->unpairRequests[0].reason, 5u);
  EXPECT_TRUE(daemon_->unpairRequests[0].later);
  EXPECT_TRUE(logs_.contains("unpairVKDeviceWithDeviceID: could not find duplicate device"));
}

TEST_F(PairingServicesTest, ActivationMakesTheNewDeviceActiveInOneWrite) {
  addRecords({{kWatchA, daemon_test::record(true, true)}, {kWatchB, daemon_test::record(true, false)}});
  // One entry per write: the number of devices its diff touches.
  std::vector<size_t> writes;
  daemon_->addDiffObserverWithWriteBlock([&](const VKDeviceCollectionDiff& diff, const auto&, const auto&, const auto&) {
    writes.push_back(diff.diffs().size());
  });
  bool done = false;
  // Watch A is active and watch B is not, so activating B has to change two records.
  onDaemon([&] { daemon_->activateDevice_withCompletion(kWatchB, [&] { done = true; }); });
  EXPECT_TRUE(done);
  EXPECT_EQ(property(kWatchB, VKDevicePropertyIsActive), Value(true));
  EXPECT_EQ(property(kWatchA, VKDevicePropertyIsActive), Value(false));
  ASSERT_FALSE(writes.empty());
  // Both flags change in the first write. With two writes an observer could see two active
  // devices, or none, in between.
  EXPECT_EQ(writes.front(), 2u);
}

// ---------------------------------------------------------------------------------------
// Local pairing store

TEST_F(PairingServicesTest, LocalPairingStoreIsOwnerOnlyUnderTheRootAndNamedByThePairingID) {
  // The store's path is written to the device's record, so the record must be there first; without
  // one no store is made, as the watch B step shows.
  addRecords({{kWatchA, daemon_test::record(false, true)}});
  // The expected path is built by hand from the library directory and the pairing ID, to check the
  // daemon's own path against something independent.
  const std::string root = temp_.libraryDirectory() + "/DeviceRegistry";
  const std::string path = root + "/" + kWatchA.string();
  EXPECT_EQ(VKPairingDaemon::getLocalPairingStorePairingID(kWatchA), path);

  std::optional<bool> made;
  onDaemon([&] {
    // The true argument also marks pairing as begun, hence the status flag expected below along
    // with the path.
    daemon_->createLocalPairingStore_andNotifyPairingBeginning_withBlock(kWatchA, true, [&](bool ok) { made = ok; });
  });
  EXPECT_EQ(made, true);
  EXPECT_EQ(property(kWatchA, VKDevicePropertyLocalPairingDataStorePath), Value(path));
  EXPECT_EQ(property(kWatchA, _VKDevicePropertyPairingStatusBluetoothPaired), Value(true));
  // The root is checked as well as the store, since a root open to others would let them list or
  // replace the stores within it. lstat does not follow links, so a link to a directory fails the
  // directory check. The 07777 mask takes in the setuid, setgid and sticky bits, so the mode must
  // be exactly 0700.
  for (const std::string& dir : {root, path}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }

  // No record: no store, and the block says so.
  onDaemon([&] { daemon_->createLocalPairingStore_withBlock(kWatchB, [&](bool ok) { made = ok; }); });
  EXPECT_EQ(made, false);
  EXPECT_FALSE(platform::files::fileExists(root + "/" + kWatchB.string()));

  // A record naming another path does not steer the removal.
  const std::string elsewhere = temp_.file("elsewhere");
  ASSERT_TRUE(platform::files::createDirectories(elsewhere));
  addRecords({{kWatchA, {{VKDevicePropertyLocalPairingDataStorePath, Value(elsewhere)}}}});
  // A file inside makes the store non-empty, so the removal has to take the contents along with
  // the directory.
  ASSERT_TRUE(platform::files::writeFileAtomically(path + "/inside", platform::Data{1}));
  bool deleted = false;
  onDaemon([&] { daemon_->deleteLocalPairingStore_withCompletion(kWatchA, [&] { deleted = true; }); });
  EXPECT_TRUE(deleted);
  // The store is found from the pairing ID and not from the record's path property. Otherwise a
  // wrong path in a record could delete an unrelated directory.
  EXPECT_FALSE(platform::files::fileExists(path));
  EXPECT_TRUE(platform::files::isDirectory(elsewhere));
  EXPECT_FALSE(property(kWatchA, VKDevicePropertyLocalPairingDataStorePath));
}

TEST_F(PairingServicesTest, StoreRemovalFollowsNoSymbolicLink) {
  const std::string target = temp_.file("target");
  ASSERT_TRUE(platform::files::createDirectories(target));
  // This file is the witness: following any of the links during removal would delete it.
  ASSERT_TRUE(platform::files::writeFileAtomically(target + "/keep", platform::Data{1}));
  // Also creates the root, which the link planted for watch B needs as its parent directory.
  ASSERT_TRUE(VKLocalPairingStore::make(kWatchA));
  const std::string store = VKLocalPairingStore::pathForPairingID(kWatchA);
  // A link inside the store, and a store that is itself a link.
  ASSERT_EQ(::symlink(target.c_str(), (store + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), VKLocalPairingStore::pathForPairingID(kWatchB).c_str()), 0);
  platform::ErrorRef error;
  // Both removals succeed by unlinking: the link inside store A goes with the store, and store B
  // goes as a link, with the target left whole.
  EXPECT_TRUE(VKLocalPairingStore::remove(kWatchA, &error));
  EXPECT_TRUE(VKLocalPairingStore::remove(kWatchB, &error));
  EXPECT_FALSE(platform::files::fileExists(store));
  EXPECT_TRUE(platform::files::fileExists(target + "/keep"));
  // A store that is a link is never made either.
  ASSERT_EQ(::symlink(target.c_str(), VKLocalPairingStore::pathForPairingID(kWatchB).c_str()), 0);
  // That the link could be planted a second time shows that the removal took the first one away.
  // Making a store over it must fail, or pairing data would be written to the link's target.
  EXPECT_FALSE(VKLocalPairingStore::make(kWatchB, &error));
  ASSERT_TRUE(error);

  // A root that is a link is refused.
  std::filesystem::remove_all(VKLocalPairingStore::rootPath());
  // With the root itself a link, every store path beneath it would resolve inside the target. Both
  // making and removing have to stop before touching anything.
  ASSERT_EQ(::symlink(target.c_str(), VKLocalPairingStore::rootPath().c_str()), 0);
  EXPECT_FALSE(VKLocalPairingStore::make(kWatchA));
  EXPECT_FALSE(VKLocalPairingStore::remove(kWatchA));
  EXPECT_TRUE(platform::files::fileExists(target + "/keep"));
}

// ---------------------------------------------------------------------------------------
// Traffic classes

TEST_F(PairingServicesTest, TrafficClassesFollowTheCompatibilityState) {
  // Traffic class none means that the object carries no set at all, not an empty one; the object
  // itself is still returned.
  struct Case {
    uint16_t state;
    std::optional<std::string> trafficClass;
    bool drops;
  };
  // Of these states only 2 also drops traffic that does not match. The values just outside 1 to 4
  // give no classes.
  for (const Case& c : {Case{1, "com.orvix.mxr.trafficclass.veskregistry.check", false},
                        Case{2, "com.orvix.mxr.trafficclass.veskregistry.update", true},
                        Case{3, "com.orvix.mxr.trafficclass.veskregistry.configure", false},
                        Case{4, "com.orvix.mxr.trafficclass.all", false}, Case{0, std::nullopt, false},
                        Case{5, std::nullopt, false}}) {
    SCOPED_TRACE(c.state);
    auto classes = VKPairingDaemon::trafficClassesWithCompatibilityState(c.state);
    EXPECT_EQ(classes->trafficClasses(),
              c.trafficClass ? std::optional<std::set<std::string>>({*c.trafficClass}) : std::nullopt);
    EXPECT_EQ(classes->shouldDropUnmatchingTraffic(), c.drops);
  }
}

TEST_F(PairingServicesTest, OnlyTheClassDEndpointGetsTrafficClassesFromTheMirroredState) {
  // The four endpoints share the daemon's queue and have no delegate; here they serve only to be
  // told apart. Installing the class D one as the service is what makes it the endpoint asked
  // about.
  auto queue = VKQueue::registryDaemonQueue()->queue();
  auto classD = VKRemoteObjectClassD::initWithDelegate_andQueue(nullptr, queue);
  auto classA = VKRemoteObjectClassA::initWithDelegate_andQueue(nullptr, queue);
  auto classC = VKRemoteObjectClassC::initWithDelegate_andQueue(nullptr, queue);
  auto cloud = VKRemoteObjectCloud::initWithDelegate_andQueue(nullptr, queue);
  onDaemon([&] { hook().mxrService() = classD; });

  struct Case {
    std::optional<int64_t> state;
    std::optional<std::string> trafficClass;
  };
  // A missing state and a stored 0 are both treated as state 1, giving the check class, although
  // the plain mapping of 0 tested above gives none. An out-of-range 7 still gets an object, but
  // one without classes.
  for (const Case& c : {Case{std::nullopt, "com.orvix.mxr.trafficclass.veskregistry.check"},
                        Case{0, "com.orvix.mxr.trafficclass.veskregistry.check"},
                        Case{2, "com.orvix.mxr.trafficclass.veskregistry.update"},
                        Case{4, "com.orvix.mxr.trafficclass.all"}, Case{7, std::nullopt}}) {
    SCOPED_TRACE(c.state.value_or(-1));
    auto properties = daemon_test::record(true, true);
    if (c.state) properties.emplace(_VKDevicePropertyCompatibilityState, Value(*c.state));
    // The old record is removed before the new one is set. A plain update would carry over the
    // compatibility state of the case before, and this would hide a case that sets none.
    onDaemon([&] {
      daemon_->grabRegistryWithWriteBlockAsync([properties](const auto& collection, const auto&) {
        collection->applyDiff(VKDeviceCollectionDiff({{kWatchA, VKDeviceDiffType::remove()}}));
        return std::optional<VKDeviceCollectionDiff>(daemon_test::diffSetting({{kWatchA, properties}}));
      });
    });
    // This daemon runs no change observer: the mirror follows by hand.
    onDaemon([&] { daemon_->updateMirrorWithCollection(*daemon_->collection()); });
    VKRemoteObjectTrafficClassesRef classes;
    std::vector<VKRemoteObjectTrafficClassesRef> others;
    // The answer is read from the mirror, so this must come after the update above; before it, the
    // daemon would still answer for the previous case.
    onDaemon([&] {
      classes = daemon_->remoteObjectNeedsTrafficClasses_withMXRDevice(classD, nullptr);
      for (const VKRemoteObjectRef& endpoint : std::vector<VKRemoteObjectRef>{classA, classC, cloud})
        others.push_back(daemon_->remoteObjectNeedsTrafficClasses_withMXRDevice(endpoint, nullptr));
    });
    ASSERT_TRUE(classes);
    EXPECT_EQ(classes->trafficClasses(),
              c.trafficClass ? std::optional<std::set<std::string>>({*c.trafficClass}) : std::nullopt);
    // The other endpoints get no object at all, which differs from the class D answer for 7, an
    // object whose set is missing.
    for (const auto& other : others) EXPECT_FALSE(other);
  }
  onDaemon([&] { hook().mxrService() = nullptr; });
}

// ---------------------------------------------------------------------------------------
// Messaging local pairing

TEST_F(PairingServicesTest, LocalPairingCallsNameTheDevicesBluetoothIdentity) {
  // The two devices have different Bluetooth IDs so that the recorded calls show which one was
  // used: setup takes the active device, connect takes the one named in the machine's state.
  addRecords({{kWatchA, {{VKDevicePropertyIsActive, Value(true)}, {_VKDevicePropertyBluetoothIdentifier, Value(kPhoneBT)}}},
              {kWatchB, {{_VKDevicePropertyBluetoothIdentifier, Value(kOtherPhoneBT)}}}});
  onDaemon([&] { machine_->state()->setDeviceID(kWatchB); });
  // The answers come on a concurrent queue, so two of them may run at once.
  std::mutex answersLock;
  std::vector<bool> answers;
  auto answer = [&](bool ok) {
    std::lock_guard lock(answersLock);
    answers.push_back(ok);
  };
  onDaemon([&] {
    daemon_->MXRLocalPairingSetupCompletedWithBlock(answer);
    daemon_->MXRLocalPairingConnectDeviceWithBlock(answer);
  });
  env_.runUntilIdle();
  // Both answers are the same, so the order in which the concurrent queue delivers them does not
  // matter to this check.
  EXPECT_EQ(answers, (std::vector<bool>{true, true}));
  auto calls = phone_->localPairingCalls();
  // Guards the subtraction below: the size is unsigned, so with fewer than two calls the index
  // would wrap round. The calls are read from the end, so earlier ones do not disturb the check.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].operation, "setupCompleted");
  EXPECT_EQ(calls[calls.size() - 2].device, kPhoneBT);
  EXPECT_EQ(calls.back().operation, "connect");
  EXPECT_EQ(calls.back().device, kOtherPhoneBT);

  // A device without a Bluetooth identity cannot be set up.
  addRecords({{kWatchA, {{_VKDevicePropertyBluetoothIdentifier, Value()}}}});
  // Cleared without the lock, because the queues were drained above and no answer is on its way.
  answers.clear();
  onDaemon([&] { daemon_->MXRLocalPairingSetupCompletedWithBlock(answer); });
  env_.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{false}));
}

// ---------------------------------------------------------------------------------------
// Property-cache refresh

TEST_F(PairingServicesTest, TheWholePropertySetGoesOnceAfterTheUnlockWithThePeerConnectedThenOnlyChanges) {
  // A phone that is the default paired device, active, nearby and connected. The full send needs
  // the connection as well as the unlock, so with this in place the lock is the only thing still
  // holding it back.
  platform::mxr::DeviceFacts facts;
  facts.uuid = kPhoneBT;
  facts.name = "Phone";
  facts.isDefaultPairedDevice = true;
  facts.isActive = true;
  facts.pairingProtocolVersion = 7;
  facts.maxCompatibilityVersion = 5;
  facts.nearby = true;
  facts.connected = true;
  phone_->setAccounts({platform::mxr::Account{"a", "l", true}});
  phone_->addDevice(facts);
  auto classC = VKRemoteObjectClassC::initWithDelegate_andQueue(nullptr, VKQueue::registryDaemonQueue()->queue());
  // The endpoint learns of the phone only once the queued work has run, which is why the default
  // paired device is checked after draining.
  classC->setDisconnected(false);
  env_.runUntilIdle();
  ASSERT_TRUE(classC->defaultPairedDevice());
  auto monitor = VKLocalPropertyMonitor::create(VKFoundationFacilities::inForce());
  // Starts with the full send still owed and the device locked, which is where the first step
  // picks up.
  onDaemon([&] {
    hook().mxrServiceClassC() = classC;
    hook().localProperties() = monitor;
    hook().initRemoteProperties() = true;
    hook().isDeviceUnlocked() = false;
  });

  // The steps run in order and build on each other: locked defers and keeps the debt, the first
  // unlocked poll sends everything and clears it, and the next poll finds nothing owed and sends
  // only changes.
  struct Step {
    bool unlocked;
    const char* line;
    bool stillOwed;
  };
  for (const Step& step : {Step{false, "refreshPropertyCache: Deferring sending all the device properties", true},
                           Step{true, "refreshPropertyCache: MXR is paired and connected! Sending all the properties now.",
                                false},
                           Step{true, "refreshPropertyCache: Sending an incremental property update.", false}}) {
    SCOPED_TRACE(step.line);
    // Cleared for each step, so a line logged by an earlier poll cannot satisfy this one.
    logs_.clear();
    onDaemon([&] {
      hook().isDeviceUnlocked() = step.unlocked;
      daemon_->pollProperties();
    });
    EXPECT_TRUE(logs_.contains(step.line));
    EXPECT_EQ(daemon_->initRemoteProperties(), step.stillOwed);
  }
  // The daemon lets go of the endpoint and the monitor before the endpoint is invalidated, and the
  // queue is then drained so that work still pending runs while the test's objects exist.
  onDaemon([&] {
    hook().mxrServiceClassC() = nullptr;
    hook().localProperties() = nullptr;
  });
  classC->invalidate();
  env_.runUntilIdle();
}

}  // namespace
}  // namespace daemon_test
