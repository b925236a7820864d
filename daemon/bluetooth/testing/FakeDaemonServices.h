/*
 * Overrides share two private helpers: record() appends a Call under the mutex, and finish() runs
 * the completion on the calling thread or queues it. A test sets the public fields to script the
 * answers, runs the code that uses the daemon, then reads copies back through the const accessors.
 * Answers are taken from the fields when the call is made, so a queued completion still delivers
 * the value of that moment; the key creation block instead reads its field whenever it is invoked.
 * The mutex covers the log, the queue and the last key and passkey, but not the public fields.
 */
#pragma once

// A recording stand-in for the daemon object: every call is logged by name, in order,
// and completions run at once or are kept for the test to run, as it chooses.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/VKDaemonServices.h"

// Instances have to be owned by a shared_ptr: without one, weak_from_this() is empty and the key
// creation block answers false even when paired is true.
class FakeDaemonServices : public VKDaemonServices, public std::enable_shared_from_this<FakeDaemonServices> {
 public:
  // Arguments that a call does not have keep their defaults here: no ID, empty text and 0.
  struct Call {
    std::string operation;
    std::optional<platform::UUID> pairingID;
    std::optional<platform::UUID> bluetoothID;
    std::string text;   // advertised name or path
    // Flags are stored as 0 or 1. The signed 64-bit type holds every uint32_t reason unchanged, so
    // 4294967295 does not turn negative.
    int64_t number = 0;  // alsoActive, reason, or whether a key or passkey was given
  };

  // Completions and blocks run as soon as the call is made, unless this is false; then
  // they wait in pendingCompletions() for runPendingCompletions().
  bool completeAtOnce = true;

  int32_t maxPairingVersion = 7;
  // Looked up each time the key creation block is invoked, so a test may flip it after the block
  // has been handed out.
  bool paired = false;
  // Stays the same until the test assigns another, so two createDeviceFromPairingRequest calls in
  // a row report the same ID.
  platform::UUID nextPairingID = platform::UUID::random();
  bool localPairingStoreSucceeds = true;
  std::optional<platform::UUID> pairedPairingIDForBluetoothID;
  std::shared_ptr<VKRecoveryManager> recoveryManager;
  std::shared_ptr<VKRecoveryManagerInterface> recoveryManagerInterface;
  std::string stateDirectory = "/tmp/veskregistry-test";

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& c : calls_) names.push_back(c.operation);
    return names;
  }
  size_t count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // The comparison binds tighter than the conditional, so this adds 1 for an exact match. Names
    // include their colons: "activateDevice" does not match "activateDevice:withCompletion:".
    for (const auto& c : calls_) n += c.operation == operation ? 1 : 0;
    return n;
  }
  // What the test has been told of the out-of-band key and passkey: only the last ones.
  std::optional<platform::Data> lastOOBKey() const {
    std::lock_guard lock(mutex_);
    return lastOOBKey_;
  }
  std::optional<uint32_t> lastPasskey() const {
    std::lock_guard lock(mutex_);
    return lastPasskey_;
  }
  size_t pendingCompletions() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  void runPendingCompletions() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(mutex_);
      // Taking the whole queue out lets the completions run unlocked. One that calls back into
      // this object locks mutex_ again in record(), which would deadlock if it were still held.
      // Completions queued during the run land in the emptied vector and wait for the next call.
      pending.swap(pending_);
    }
    for (auto& p : pending) p();
  }

  int32_t maxPairingCompatibilityVersion() override {
    record("maxPairingCompatibilityVersion");
    return maxPairingVersion;
  }
  std::function<bool()> keyCreationPermissionBlock() override {
    record("keyCreationPermissionBlock");
    // The block holds only a weak reference, so keeping it does not keep this object alive; once
    // the object is gone it answers false.
    std::weak_ptr<FakeDaemonServices> weak = weak_from_this();
    return [weak] {
      auto self = weak.lock();
      return self ? self->paired : false;
    };
  }
  void activateDevice_withCompletion(const platform::UUID& pairingID, Completion completion) override {
    record("activateDevice:withCompletion:", pairingID);
    finish(std::move(completion));
  }
  void cleanUpDevices_withCompletion(bool alsoActive, Completion completion) override {
    record("cleanUpDevices:withCompletion:", std::nullopt, std::nullopt, {}, alsoActive);
    finish(std::move(completion));
  }
  void startRecovery() override { record("startRecovery"); }
  std::shared_ptr<VKRecoveryManager> sharedRecoveryManager() override {
    record("sharedRecoveryManager");
    return recoveryManager;
  }
  std::shared_ptr<VKRecoveryManagerInterface> sharedRecoveryManagerInterface() override {
    // Logged under the same name as sharedRecoveryManager(), so count() adds the two together.
    record("sharedRecoveryManager");
    return recoveryManagerInterface;
  }
  std::string _pathToVeskRegistryStateDirectory() override {
    record("_pathToVeskRegistryStateDirectory");
    return stateDirectory;
  }
  void updateLastUnpairReason(uint32_t reason) override {
    record("updateLastUnpairReason:", std::nullopt, std::nullopt, {}, reason);
  }
  void deleteUnexpectedMXRPairedDevices() override { record("deleteUnexpectedMXRPairedDevices"); }
  void createDeviceFromPairingRequest_withBlock(const std::string& advertisedName,
                                                std::function<void(const platform::UUID&)> block) override {
    record("createDeviceFromPairingRequest:withBlock:", std::nullopt, std::nullopt, advertisedName);
    // Copied before finish(), because a queued block runs later, when the field may already hold
    // the ID for another device.
    platform::UUID id = nextPairingID;
    finish([block, id] {
      if (block) block(id);
    });
  }
  void sendQLNOOBKeyChanged(const std::optional<platform::Data>& key) override {
    record("sendQLNOOBKeyChanged:", std::nullopt, std::nullopt, {}, key ? 1 : 0);
    // Locked only after record() has returned, since record() takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    lastOOBKey_ = key;
  }
  void sendQLNDeviceNeedsPasscodeMessage_passcode(const platform::UUID& pairingID, uint32_t passkey) override {
    record("sendQLNDeviceNeedsPasscodeMessage:passcode:", pairingID, std::nullopt, {}, 1);
    std::lock_guard lock(mutex_);
    lastPasskey_ = passkey;
  }
  void sendQLNBTPairRequestMessage_withCompletion(const platform::UUID& pairingID, Completion completion) override {
    record("sendQLNBTPairRequestMessage:withCompletion:", pairingID);
    finish(std::move(completion));
  }
  void setPairingID_forBluetoothID(const std::optional<platform::UUID>& pairingID,
                                   const platform::UUID& bluetoothID) override {
    // Only logged. getPairedPairingIDForBluetoothID answers from its own field, whatever was set
    // here and whichever Bluetooth ID is asked for.
    record("setPairingID:forBluetoothID:", pairingID, bluetoothID);
  }
  void updateVKMutableDeviceFromEPDevice_withVKUUID_withBlock(const std::shared_ptr<EPDevice>&,
                                                              const std::optional<platform::UUID>& pairingID,
                                                              Completion block) override {
    // The device argument is ignored and leaves no trace in the log.
    record("updateVKMutableDeviceFromEPDevice:withVKUUID:withBlock:", pairingID);
    finish(std::move(block));
  }
  void getPairedPairingIDForBluetoothID_completion(
      const platform::UUID& bluetoothID,
      std::function<void(const std::optional<platform::UUID>&)> completion) override {
    record("getPairedPairingIDForBluetoothID:completion:", std::nullopt, bluetoothID);
    auto id = pairedPairingIDForBluetoothID;
    finish([completion, id] {
      if (completion) completion(id);
    });
  }
  void unpairVKDeviceWithDeviceID(const platform::UUID& pairingID) override {
    record("unpairVKDeviceWithDeviceID:", pairingID);
  }
  void createLocalPairingStore_andNotifyPairingBeginning_withBlock(const platform::UUID& pairingID, bool notify,
                                                                   std::function<void(bool)> block) override {
    record("createLocalPairingStore:andNotifyPairingBeginning:withBlock:", pairingID, std::nullopt, {}, notify);
    bool ok = localPairingStoreSucceeds;
    finish([block, ok] {
      if (block) block(ok);
    });
  }
  void connectMXRDuringPairing() override { record("connectMXRDuringPairing"); }
  void qlnWaitForWatchPairingExtendedMetadataForAdvertisedName_completion(
      const std::string& advertisedName,
      std::function<void(bool, const platform::Value&)> completion) override {
    record("qlnWaitForWatchPairingExtendedMetadataForAdvertisedName:completion:", std::nullopt, std::nullopt,
            advertisedName);
    // Always reports false with a default Value; no field scripts this answer.
    finish([completion] {
      if (completion) completion(false, platform::Value());
    });
  }

 private:
  void record(std::string operation, std::optional<platform::UUID> pairingID = std::nullopt,
              std::optional<platform::UUID> bluetoothID = std::nullopt, std::string text = {}, int64_t number = 0) {
    Call call;
    call.operation = std::move(operation);
    call.pairingID = pairingID;
    call.bluetoothID = bluetoothID;
    call.text = std::move(text);
    call.number = number;
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void finish(std::function<void()> completion) {
    // An empty completion is dropped and does not count as pending. Callbacks that take arguments
    // arrive wrapped in a lambda, which is never empty, so those are queued even for a null block
    // and test it when they run.
    if (!completion) return;
    if (completeAtOnce) {
      // Runs before the override returns and with the mutex free, so the completion may call back
      // into this object.
      completion();
      return;
    }
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(completion));
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::function<void()>> pending_;
  // Empty both before the first call and after a call that passed no key; the log tells the two
  // apart.
  std::optional<platform::Data> lastOOBKey_;
  std::optional<uint32_t> lastPasskey_;
};
