// Deciding which paired devices must be unpaired, marking their recovery managers and
// setting the active device's pending recovery going.

#include <algorithm>
#include <set>

#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/files/files.h"
#include "platform/runtime/format.h"

namespace {

using namespace vk_daemon_support;

// An unpair request here is a flag on a device's recovery manager, written to disk first and acted
// on afterwards. The request methods mark the managers and then call unpairIfNeededWithBlock,
// which starts recovery of the active device or, when idle, scans the history for a device left
// over. Unpairing a device with a known ID first makes it the active one, because recovery runs on
// the active manager. Registry and history are read in read blocks that copy out IDs, and the
// follow-up work on the managers, the vote and the assertion hops to the daemon queue.
// _nothingNeedsToBeUnpaired caches a negative answer, so a new request has to clear it before
// anything else looks.
constexpr const char* kUnpairProcessName = "VeskRegistry.unpair";

// Null means either no manager or no step of this class under that key; callers treat both as
// having no obliterate step.
std::shared_ptr<VKRecoveryStepObliterate> newestObliterateStep(const VKRecoveryManagerRef& manager) {
  if (!manager) return nullptr;
  return std::dynamic_pointer_cast<VKRecoveryStepObliterate>(
      manager->objectForKeyedSubscript(VKRecoveryStepObliterate::kClassName));
}

// The devices a scan counts as paired or archived, in collection order.
struct Candidates {
  // Holds all the collection's IDs, even of devices neither paired nor archived, since a requested
  // recovery counts for those too. With one paired, one archived and one plain record, ids has
  // three entries and the set two.
  std::vector<platform::UUID> ids;
  std::set<platform::UUID> pairedOrArchived;
};

// Copies plain IDs out of the collection, so the scans can go on using the result after the read
// block has ended.
Candidates candidatesOf(const VKMutableDeviceCollection& collection) {
  Candidates result;
  result.ids = collection.pairingIDs();
  for (const auto& id : result.ids) {
    auto device = collection.objectForKeyedSubscript(id);
    if (device && (device->isPaired() || device->isArchived())) result.pairedOrArchived.insert(id);
  }
  return result;
}

}  // namespace

// Codes without a case keep their number in the text: 3 gives "unpairTriggerFileMissing", while 7
// gives "unexpectedReason7".
std::string VKPairingDaemon::unpairReasonString(uint64_t reason) {
  switch (reason) {
    case 2:
      return "other";
    case 3:
      return "unpairTriggerFileMissing";
    case 4:
      return "watchRestrictionDZ";
    default:
      return platform::format("unexpectedReason%lu", static_cast<unsigned long>(reason));
  }
}

// The active device must get the manager already in memory: a second one made from the same file
// would not share flags set on the first. Without an ID the active manager is returned too, and it
// may be null.
VKRecoveryManagerRef VKPairingDaemon::_getRecoveryManagerForDeviceID_forReasons(
    const std::optional<platform::UUID>& pairingID, const std::string& reasons) {
  if (!pairingID || (_activeRecoveryManager && _activeRecoveryManager->deviceID() == pairingID))
    return _activeRecoveryManager;
  return VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(pairingID), pairingID, reasons,
      _facilities.stateMachine);
}

void VKPairingDaemon::unpairDeviceIDs_because_later_withCompletion(const std::vector<platform::UUID>& pairingIDs,
                                                                   uint32_t reason, bool later, Completion completion) {
  // Captured by the lambdas below, so it outlives this call and lasts until the asynchronous work
  // lets go of it.
  auto transaction = VKOSTransaction::transactionWithName("unpairSelectedDevices");
  // An empty list completes at once in the caller's context and leaves the cached flag and the
  // last reason untouched.
  if (pairingIDs.empty()) {
    if (completion) completion();
    return;
  }
  // Cleared before the asynchronous part, because while it is true
  // getNeedToUnpairADeviceWithCompletion answers false without looking at any manager.
  _nothingNeedsToBeUnpaired = false;
  const std::string reasonText = unpairReasonString(reason);
  vk_daemon_log()->logDefault("Recovering because reason '%@'", reasonText);
  updateLastUnpairReason(reason);
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithReadBlockAsync([weak, pairingIDs, reasonText, later, completion, transaction](const Collection&,
                                                                                                const Store&) {
    onDaemonQueue([weak, pairingIDs, reasonText, later, completion, transaction] {
      auto self = weak.lock();
      if (!self) return;
      for (const auto& pairingID : pairingIDs) {
        auto manager = self->_getRecoveryManagerForDeviceID_forReasons(
            pairingID, "unpairDeviceIDs setting recovery needed flags on all devices that need unpairing");
        if (!manager) continue;
        // A manager without this step still gets its recovery requested below; it merely carries
        // no reason text.
        if (auto step = newestObliterateStep(manager)) {
          step->obliterationMessageAdd(reasonText);
          step->setObliterationEnabled();
        }
        // The flag has to be set before the write, or the file would lack the request that a later
        // pass looks for.
        manager->setRecoveryRequested(true);
        manager->writeRecoveryDatabase();
      }
      // With later set, the devices are only marked and saved; the recovery waits for another call
      // to unpairIfNeededWithBlock.
      if (later) {
        if (completion) completion();
        return;
      }
      // The wrapper is stored with the waiting blocks, which keeps the transaction held while the
      // unpairing is busy. It is never empty itself, hence the check of completion inside.
      self->unpairIfNeededWithBlock([completion, transaction] {
        if (completion) completion();
      });
    });
  });
}

void VKPairingDaemon::unpairDeviceIDs_because_withCompletion(const std::vector<platform::UUID>& pairingIDs,
                                                             uint32_t reason, Completion completion) {
  unpairDeviceIDs_because_later_withCompletion(pairingIDs, reason, false, std::move(completion));
}

// Takes paired devices only, so archived ones are left alone. If none is paired, the empty list
// makes the completion run without any unpairing.
void VKPairingDaemon::unpairEverythingBecause_withBlock(uint32_t reason, Completion completion) {
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabHistoryWithReadBlock([weak, reason, completion](const History& history) {
    std::vector<platform::UUID> paired;
    const auto& collection = history->deviceCollection();
    for (const auto& id : collection->pairingIDs()) {
      auto device = collection->objectForKeyedSubscript(id);
      if (device && device->isPaired()) paired.push_back(id);
    }
    onDaemonQueue([weak, paired, reason, completion] {
      if (auto self = weak.lock()) self->unpairDeviceIDs_because_withCompletion(paired, reason, completion);
    });
  });
}

void VKPairingDaemon::getNeedToUnpairADeviceWithCompletion(BoolCompletion completion) {
  // Brings the early answers to the daemon queue, where the answers of the full scan are also
  // given.
  auto answer = [completion](bool need) {
    onDaemonQueue([completion, need] {
      if (completion) completion(need);
    });
  };
  if (_nothingNeedsToBeUnpaired) {
    answer(false);
    return;
  }
  if (_activeRecoveryManager && _activeRecoveryManager->isRecoveryRequested()) {
    answer(true);
    return;
  }
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithReadBlockAsync([weak, completion](const Collection& collection, const Store&) {
    onDaemonQueue([weak, completion, candidates = candidatesOf(*collection)] {
      auto self = weak.lock();
      if (!self) return;
      const bool store = self->storeMode();
      for (const auto& id : candidates.ids) {
        auto manager =
            self->_getRecoveryManagerForDeviceID_forReasons(id, "getNeedToUnpairADeviceWithCompletion checking if "
                                                                "recovery is needed");
        // In store mode no device counts, so the loop runs through and the answer is false.
        if (!manager || store) continue;
        // Two things count as a need: an explicit request, or a paired or archived device whose
        // manager has no obliterate step. An unpaired, unarchived record without that step does
        // not count unless its recovery was requested.
        if (manager->isRecoveryRequested() ||
            (!newestObliterateStep(manager) && candidates.pairedOrArchived.count(id))) {
          if (completion) completion(true);
          return;
        }
      }
      // Reached only when no device matched, so later calls can answer false without another scan.
      self->_nothingNeedsToBeUnpaired = true;
      if (completion) completion(false);
    });
  });
}

// Returns true when busy. In that case the block stays in the list and runs on a later call that
// finds nothing to do.
bool VKPairingDaemon::unpairIfNeededWithBlock(Completion block) {
  if (block) _unpairDevicesCompletionBlocks.push_back(block);
  bool nothingToDo = true;
  auto manager = _activeRecoveryManager;
  // Checked first, so that a running recovery or device switch is not started a second time by a
  // repeated call.
  if ((manager && manager->isRecoveryActive()) || _switchingTransaction) {
    nothingToDo = false;
    vk_daemon_log()->logDefault(
        "Skipping redundant call to unpairIfNeededWithBlock: because we're already unpairing");
  } else if (manager && manager->isRecoveryRequested()) {
    // Repeated calls can come this way before the recovery is active, so a vote already held is
    // kept instead of adding another.
    if (!_recoveryStatusCodeVote)
      _recoveryStatusCodeVote = _statusCodeElection->newStatusCodeVote(VKPairedDeviceRegistryStatusCodeUnpairing);
    // A manager with a device ID goes through a switch to that device; without one there is
    // nothing to switch to, and it recovers directly.
    if (auto deviceID = manager->deviceID()) {
      nothingToDo = false;
      unpairDeviceWithPairingID(*deviceID);
    } else {
      manager->recover();
    }
  } else {
    bool asserted = false;
    // Capturing asserted by reference works because dispatchSync returns after the block has run.
    // An empty slot counts as no assertion.
    VKQueue::mainQueue()->dispatchSync([&asserted] {
      if (auto assertions = VKActiveDeviceAssertionManager::slot().get())
        asserted = assertions->hasActiveAssertion();
    });
    const uint32_t code = statusCode();
    // Scanning requires an idle daemon: no active assertion, and a status of Ready or Invalid. Any
    // other status counts as busy.
    if (asserted ||
        (code != VKPairedDeviceRegistryStatusCodeReady && code != VKPairedDeviceRegistryStatusCodeInvalid)) {
      nothingToDo = false;
      vk_daemon_log()->logDefault("NOT unpairing device because we're busy or maybe nothing needs to be unpaired");
    } else if (!_nothingNeedsToBeUnpaired) {
      // This only starts the scan, and nothingToDo stays true. The flag set below then keeps later
      // calls from scanning again until something clears it.
      unpairFallbackScan();
    }
  }
  if (nothingToDo) {
    _nothingNeedsToBeUnpaired = true;
    // The list is emptied before the blocks are handed on, so a block that registers another one
    // does not change the vector being walked.
    auto blocks = std::move(_unpairDevicesCompletionBlocks);
    _unpairDevicesCompletionBlocks.clear();
    for (auto& waiting : blocks) onDaemonQueue(std::move(waiting));
  } else {
    vk_daemon_log()->logDefault("unpairIfNeededWithBlock: returning that it is busy");
  }
  return !nothingToDo;
}

void VKPairingDaemon::unpairDeviceWithPairingID(const platform::UUID& pairingID) {
  vk_daemon_log()->logDefault("Unpairing device %@", pairingID.string());
  const auto previous = _unpairAssertion;
  std::optional<std::string> taken;
  // Older assertions are released before the new one is taken; in the reverse order
  // releaseAllAssertions would drop the new one as well. Without an assertion manager, taken stays
  // empty and so does _unpairAssertion.
  VKQueue::mainQueue()->dispatchSync([&] {
    auto assertions = VKActiveDeviceAssertionManager::sharedInstance();
    if (!assertions) return;
    if (previous) assertions->releaseAssertionWithIdentifier(*previous);
    assertions->releaseAllAssertions();
    taken = assertions->takeAssertionForPairingID_requestorPID_processName(pairingID, 0, kUnpairProcessName);
  });
  _unpairAssertion = taken;
  std::weak_ptr<VKPairingDaemon> weak = self();
  _switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
      pairingID, true, kSwitchTypeUnpair, [weak, pairingID](const platform::ErrorRef& error) {
        onDaemonQueue([weak, pairingID, error] {
          auto self = weak.lock();
          if (!self) return;
          auto active = self->_activeRecoveryManager;
          // The test is which device is active now, not whether an error came back. If A was asked
          // for and B is still active, the IDs differ and recover is not called on B.
          if (active && active->deviceID() == pairingID) {
            active->recover();
            return;
          }
          // Recovering whatever slot is active now would undo a device nobody asked to
          // unpair. The request stays on disk for the next pass; the hold goes, so the
          // daemon can settle meanwhile.
          vk_daemon_log()->logError("Unpairing device %@: it did not become active (%{public}@), leaving its "
                                    "recovery requested",
                                    pairingID.string(), vk_safeDescription(error));
          if (auto assertion = self->_unpairAssertion) {
            VKQueue::mainQueue()->dispatchSync([assertion] {
              if (auto assertions = VKActiveDeviceAssertionManager::slot().get())
                assertions->releaseAssertionWithIdentifier(*assertion);
            });
          }
          self->_unpairAssertion.reset();
          if (self->_recoveryStatusCodeVote) self->_recoveryStatusCodeVote->invalidate();
          self->_recoveryStatusCodeVote = nullptr;
          // Makes later need checks answer false and skips the fallback scan, even though the
          // request is still on disk, until a new unpair request clears it.
          self->_nothingNeedsToBeUnpaired = true;
        });
      });
}

// Acts on at most one device per pass: the first that qualifies in collection order ends the loop.
void VKPairingDaemon::unpairFallbackScan() {
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabHistoryWithReadBlock([weak](const History& history) {
    // The initialiser runs inside the read block, so the collection is read there and just the
    // copy travels to the daemon queue.
    onDaemonQueue([weak, candidates = candidatesOf(*history->deviceCollection())] {
      auto self = weak.lock();
      if (!self || self->storeMode()) return;
      // One line for all the records left, not one error line (and its flush) for each
      // of a large registry's devices.
      std::string unread;
      const auto noteUnread = [&unread](const platform::UUID& id) {
        if (!unread.empty()) unread += ", ";
        unread += id.string();
      };
      // Called on both ways out of the loop, before acting on a device and after finding none, so
      // the collected IDs are logged either way.
      const auto leaveUnreadForAnExplicitUnpair = [&unread] {
        if (unread.empty()) return;
        vk_daemon_log()->logError("unpairIfNeededWithBlock: leaving %{public}@ for an explicit unpair: the recovery "
                                  "file cannot be read",
                                  unread);
      };
      // The files' directory is listed once rather than looked in for each device.
      const auto listed = platform::files::listDirectory(VKDataFilePaths::pathToVeskRegistryStateDirectory());
      // binary_search relies on the listing being sorted by name. Only the part after the last
      // slash is compared: for "/a/b.dat" rfind gives 2 and substr(3) gives "b.dat". If the
      // listing failed, each path is checked singly.
      const auto fileThere = [&listed](const std::string& path) {
        if (!listed) return platform::files::fileExists(path);
        return std::binary_search(listed->begin(), listed->end(), path.substr(path.rfind('/') + 1));
      };
      for (const auto& id : candidates.ids) {
        const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(id);
        const bool active = self->_activeRecoveryManager && self->_activeRecoveryManager->deviceID() == id;
        // Without a file a device's manager would be a fresh one, nothing requested and no
        // undo steps: what follows is known without making one for each device of a
        // large registry.
        if (!active && !fileThere(path)) {
          if (candidates.pairedOrArchived.count(id)) noteUnread(id);
          continue;
        }
        auto manager = self->_getRecoveryManagerForDeviceID_forReasons(
            id, "unpairIfNeededWithBlock hunting for recovery managers that need to unpair");
        if (!manager) continue;
        auto obliterate = newestObliterateStep(manager);
        const bool requested = manager->isRecoveryRequested();
        // Only what the need question counts: an unpaired, unarchived record without
        // undo steps is nothing to erase the watch for.
        if (!requested && (obliterate || !candidates.pairedOrArchived.count(id))) continue;
        // Left here without a request are paired or archived devices lacking an obliterate step.
        // One whose manager has no steps at all is merely noted; the active device, or one with
        // other steps, goes on to the failsafe.
        if (!obliterate && !requested && manager != self->_activeRecoveryManager && !manager->containsSteps()) {
          noteUnread(id);
          continue;
        }
        leaveUnreadForAnExplicitUnpair();
        // The old vote is invalidated before its reference is overwritten, so it does not linger
        // beside the new one.
        if (self->_recoveryStatusCodeVote) self->_recoveryStatusCodeVote->invalidate();
        self->_recoveryStatusCodeVote =
            self->_statusCodeElection->newStatusCodeVote(VKPairedDeviceRegistryStatusCodeUnpairing);
        if (obliterate) {
          self->unpairDeviceWithPairingID(id);
          return;
        }
        // With no obliterate step to recover through, a new one is built and triggered directly,
        // without switching devices. Message, enabling and eSIM setting come before the trigger so
        // that they are in place when it fires.
        auto failsafe = VKRecoveryStepObliterate::init(self->_facilities.stateMachine);
        failsafe->obliterationMessageAdd("failPasscode");
        failsafe->setObliterationEnabled();
        failsafe->setPreserveESimEnabled();
        failsafe->obliterationTrigger("NoRecoveryFailsafe");
        return;
      }
      leaveUnreadForAnExplicitUnpair();
    });
  });
}
