/*
 * Acts as the state machine's owner in tests: a call is written to a locked list as text, and its
 * answer, if it has one, is sent back asynchronously. Most answers go through post() or
 * processEventLater() to the registry daemon queue, while the local-pairing setup answer comes
 * from a separate messaging queue. The public fields choose the answers, or hold them back in the
 * pending deques until the test runs them. Set machine before events are due, because without it
 * they are dropped.
 */
#pragma once

// A state machine owner for tests: records every delegate call in order ("name args"),
// posts events back to its machine as the daemon does, and lets the test decide when and
// how the asynchronous answers (messaging local-pairing setup, the registry write, the
// privileged helper) come.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/foundation/VKQueue.h"
#include "daemon/statemachine/VKStateMachine.h"
#include "daemon/statemachine/VKStateMachineDelegate.h"
#include "platform/dispatch/queue.h"

class RecordingStateMachineDelegate : public VKStateMachineDelegate {
 public:
  // --- what the test sets ---
  std::weak_ptr<VKStateMachine> machine;
  VKRecoveryManagerRef recoveryManager;
  // Returned as it stands; nothing here creates the directory or checks for it.
  std::string registryStatePath = "/nonexistent/registry";
  int32_t pairingCompatibilityVersion = 0;
  bool deviceUnlocked = true;
  // enableDaemons: "daemonsEnabled" follows on the registry daemon queue when true.
  bool helperAnswers = true;
  // MXRLocalPairingSetupCompletedWithBlock: answered with this value from a queue of the
  // messaging service when set; otherwise the block waits in pendingSetupBlocks.
  std::optional<bool> localPairingSetupAnswer;
  // setIsPaired: the completion follows on the registry daemon queue when true; otherwise
  // it waits in pendingSetIsPairedCompletions.
  bool registryWritesComplete = true;

  // Held in call order. The test takes a block out and calls it with the answer it wants; nothing
  // here runs or removes it. mutex_ does not cover the two deques, so touch them when no delegate
  // call can be running.
  std::deque<std::function<void(bool)>> pendingSetupBlocks;
  std::deque<Completion> pendingSetIsPairedCompletions;

  // --- what the test reads ---
  std::vector<std::string> calls() const {
    // Calls are recorded from queue threads while the test reads, so the list is copied under the
    // lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares the whole entry, arguments included: "cleanUpDevices:withCompletion:" does not
    // count "cleanUpDevices:withCompletion: YES". Use callsNamed() to match by name.
    return std::count(calls_.begin(), calls_.end(), call);
  }
  // The recorded calls whose name (the text before the first space) is one of these.
  std::vector<std::string> callsNamed(const std::vector<std::string>& names) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // The name keeps its colons, so "setIsPaired:withPairingID:withCompletion: NO (null)" is found
    // by "setIsPaired:withPairingID:withCompletion:". An entry without a space is compared whole.
    // The result follows the order of recording, not the order of names.
    for (const auto& c : calls_)
      if (std::find(names.begin(), names.end(), c.substr(0, c.find(' '))) != names.end()) out.push_back(c);
    return out;
  }
  // Forgets the record only; held blocks and answers already posted still stand.
  void clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  // --- the protocol ---
  void cleanUpDevices_withCompletion(bool alsoActive, Completion completion) override {
    record(std::string("cleanUpDevices:withCompletion: ") + (alsoActive ? "YES" : "NO"));
    post(std::move(completion));
  }
  void forceEndAdvertising() override { record("forceEndAdvertising"); }
  void forceEndDiscovery() override { record("forceEndDiscovery"); }
  // The passcode is left out of the entry, so a test cannot check it from the record.
  void sendQLNDeviceNeedsPasscodeMessage_passcode(const platform::UUID& pairingID, uint32_t) override {
    record("sendQLNDeviceNeedsPasscodeMessage:passcode: " + pairingID.string());
  }
  void refreshPropertyCache() override { record("refreshPropertyCache"); }
  void enableDaemons() override {
    record("enableDaemons");
    // Goes straight to processEventLater(), so the event reaches the machine without a
    // "processEvent: daemonsEnabled" entry.
    if (helperAnswers) processEventLater("daemonsEnabled");
  }
  void deleteLocalPairingStore_withCompletion(const std::optional<platform::UUID>& pairingID,
                                              Completion completion) override {
    record("deleteLocalPairingStore:withCompletion: " + idString(pairingID));
    post(std::move(completion));
  }
  void setIsPaired_withPairingID_withCompletion(bool paired, const std::optional<platform::UUID>& pairingID,
                                                Completion completion) override {
    record(std::string("setIsPaired:withPairingID:withCompletion: ") + (paired ? "YES " : "NO ") +
           idString(pairingID));
    // Read at the time of the call: setting the flag to true later does not release completions
    // already held.
    if (registryWritesComplete)
      post(std::move(completion));
    else
      pendingSetIsPairedCompletions.push_back(std::move(completion));
  }
  void notifyStateChangedWithCompletion(std::function<void()> completion) override {
    record("notifyStateChangedWithCompletion:");
    post(std::move(completion));
  }
  void MXRLocalPairingSetupCompletedWithBlock(std::function<void(bool)> block) override {
    record("MXRLocalPairingSetupCompletedWithBlock:");
    // An empty optional means no answer yet, which differs from an answer of false.
    if (!localPairingSetupAnswer) {
      pendingSetupBlocks.push_back(std::move(block));
      return;
    }
    // Answers from a queue of its own, as the messaging service does.
    const bool answer = *localPairingSetupAnswer;
    // The answer is captured by value, so changing localPairingSetupAnswer afterwards does not
    // alter one on its way. The block runs off the registry daemon queue, which makes the machine
    // cope with an answer from a foreign queue.
    messagingQueue()->async([block = std::move(block), answer] {
      if (block) block(answer);
    });
  }
  void clearStateMachineTimeouts() override {
    record("clearStateMachineTimeouts");
    // Runs within the call, unlike the posted answers: the timeouts are cleared by the time this
    // returns. Nothing happens when the machine is gone.
    if (auto m = machine.lock()) m->clearTimeouts();
  }
  void sendQLNOOBKeyChanged(const std::optional<platform::Data>& key) override {
    // Tells only whether there was a key; its bytes are not recorded.
    record(std::string("sendQLNOOBKeyChanged: ") + (key ? "data" : "nil"));
  }
  void sendQLNBTPairRequestMessage_withCompletion(const platform::UUID& pairingID, Completion completion) override {
    record("sendQLNBTPairRequestMessage:withCompletion: " + pairingID.string());
    post(std::move(completion));
  }
  VKRecoveryManagerRef sharedRecoveryManager() override {
    record("sharedRecoveryManager");
    return recoveryManager;
  }
  void startRecovery() override { record("startRecovery"); }
  std::string _pathToVeskRegistryStateDirectory() override {
    record("_pathToVeskRegistryStateDirectory");
    return registryStatePath;
  }
  int32_t maxPairingCompatibilityVersion() override { return pairingCompatibilityVersion; }
  void clearPairingTransaction() override { record("clearPairingTransaction"); }
  // Like maxPairingCompatibilityVersion(), returns the test's setting without adding an entry, so
  // these queries do not show up in calls().
  bool isDeviceUnlocked() override { return deviceUnlocked; }
  void clearRedisplayRunVarloAlertTimer() override { record("clearRedisplayRunVarloAlertTimer"); }
  void activateDevice_withCompletion(const platform::UUID& pairingID, Completion completion) override {
    record("activateDevice:withCompletion: " + pairingID.string());
    post(std::move(completion));
  }
  // The entry is made at once but the event is delivered later, so the machine is not re-entered
  // from inside its own call to the delegate.
  void processEvent(const std::string& event) override {
    record("processEvent: " + event);
    processEventLater(event);
  }
  void createDeviceFromPairingRequest_withBlock(const std::string& advertisedName,
                                                std::function<void(const platform::UUID&)> block) override {
    record("createDeviceFromPairingRequest:withBlock: " + advertisedName);
    // Each request gets a fresh random ID, so a test has to learn it from the machine or from
    // later entries.
    if (block)
      VKQueue::registryDaemonQueue()->dispatchAsync([block = std::move(block)] { block(platform::UUID::random()); });
  }
  void connectMXRDuringPairing() override { record("connectMXRDuringPairing"); }
  void deleteUnexpectedMXRPairedDevices() override { record("deleteUnexpectedMXRPairedDevices"); }
  void updateVKMutableDeviceFromEPDevice_withVKUUID_withBlock(const std::shared_ptr<EPDevice>&,
                                                              const std::optional<platform::UUID>& pairingID,
                                                              Completion block) override {
    // The device itself is not recorded, only the pairing ID, which shows as "(null)" when absent.
    record("updateVKMutableDeviceFromEPDevice:withVKUUID:withBlock: " + idString(pairingID));
    post(std::move(block));
  }
  void setPairingID_forBluetoothID(const std::optional<platform::UUID>& pairingID,
                                   const platform::UUID& bluetoothID) override {
    record("setPairingID:forBluetoothID: " + idString(pairingID) + " " + bluetoothID.string());
  }
  void getPairedPairingIDForBluetoothID_completion(
      const platform::UUID& bluetoothID,
      std::function<void(const std::optional<platform::UUID>&)> completion) override {
    record("getPairedPairingIDForBluetoothID:completion: " + bluetoothID.string());
    // The answer is that no pairing ID is known, even after setPairingID_forBluetoothID(), which
    // records the pair without storing it for lookup.
    if (completion)
      VKQueue::registryDaemonQueue()->dispatchAsync([completion = std::move(completion)] { completion(std::nullopt); });
  }
  void unpairVKDeviceWithDeviceID(const platform::UUID& pairingID) override {
    record("unpairVKDeviceWithDeviceID: " + pairingID.string());
  }
  void createLocalPairingStore_andNotifyPairingBeginning_withBlock(const platform::UUID& pairingID, bool notify,
                                                                   std::function<void(bool)> block) override {
    record("createLocalPairingStore:andNotifyPairingBeginning:withBlock: " + pairingID.string() +
           (notify ? " YES" : " NO"));
    // Reports success every time; there is no setting here for a failed store.
    if (block) VKQueue::registryDaemonQueue()->dispatchAsync([block = std::move(block)] { block(true); });
  }

  static const platform::DispatchQueueRef& messagingQueue() {
    // Created on first use and shared by all delegates in the process.
    static const platform::DispatchQueueRef queue = platform::DispatchQueue::create("test.messaging.localpairing");
    return queue;
  }

 private:
  static std::string idString(const std::optional<platform::UUID>& id) { return id ? id->string() : "(null)"; }
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  static void post(Completion completion) {
    // An empty completion is skipped, since calling an empty std::function throws. Others are
    // posted even when the caller is already on that queue, so they do not run inside the delegate
    // call.
    if (completion) VKQueue::registryDaemonQueue()->dispatchAsync(std::move(completion));
  }
  void processEventLater(const std::string& event) {
    // machine is read now, not when the event runs, and held weakly so that a queued event does
    // not keep the machine alive. If it goes first, the event is dropped.
    std::weak_ptr<VKStateMachine> weak = machine;
    VKQueue::registryDaemonQueue()->dispatchAsync([weak, event] {
      if (auto m = weak.lock()) m->processEvent(event);
    });
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};
