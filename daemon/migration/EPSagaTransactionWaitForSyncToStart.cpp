/*
 * Waits for whichever comes first: an initial paired sync with activity, a no-sync compatibility
 * state on the active device, or the timeout. Sync state callbacks, registry diffs and the timer
 * hold the step weakly and bring their news to the entry's queue. There they meet in one finishing
 * method, which acts only once, tears down the sources and reports. Only the timeout adds an
 * error.
 */
#include "daemon/migration/EPSagaTransactionWaitForSyncToStart.h"

#include "daemon/foundation/VKQueue.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"

namespace {
constexpr int64_t kCompatibilityStateNoSync = 2;

// False for an absent value and for one that doesn't read as an integer, since an empty optional
// never equals 2.
bool isNoSync(const std::optional<platform::Value>& value) {
  return value && value->asInt64() == std::optional<int64_t>(kCompatibilityStateNoSync);
}
}  // namespace

// Ends whatever is still registered when the step is released without having finished; finishing
// empties these members, apart from the registry reference.
EPSagaTransactionWaitForSyncToStart::~EPSagaTransactionWaitForSyncToStart() {
  if (_syncClientState) _syncClientState->removeObserver(this);
  if (_registry && _diffObserver) _registry->removeDiffObserver(*_diffObserver);
  if (_timer) _timer->invalidate();
}

void EPSagaTransactionWaitForSyncToStart::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  _routingSlipEntry = entry;
  auto self = std::static_pointer_cast<EPSagaTransactionWaitForSyncToStart>(shared_from_this());
  std::weak_ptr<EPSagaTransactionWaitForSyncToStart> weak = self;
  auto queue = entry->queue();

  _syncClientState = registry ? registry->facilities().pairedSync : nullptr;
  if (_syncClientState) {
    // Observe first, then read the current state, so a sync starting in between is still noticed.
    // Seeing it twice is harmless because of _done.
    _syncClientState->addObserver(weak);
    checkIfSyncHasStarted(_syncClientState->currentState());
    // Finishing has already cleaned up and won't do so again, so a timer or diff observer set up
    // past this point would outlive the wait.
    if (_done) return;
  }

  _registry = registry ? registry->service<VKRegistryServer>(EPSagaServiceNameVKRegistry) : nullptr;
  _timer = platform::PersistentTimer::create(kTimeoutSeconds, kTimerServiceIdentifier, queue,
                                             [weak](platform::PersistentTimer& timer) {
                                               if (auto step = weak.lock()) step->timeout(timer);
                                             });
  // Scheduled before the registry is looked at, so the wait stays bounded even when there is no
  // registry to observe.
  _timer->schedule();
  if (!_registry) return;

  _diffObserver = _registry->addDiffObserverWithWriteBlock(
      [weak, queue](const VKDeviceCollectionDiff& diff, const VKRegistryServer::Collection& collection,
                    const VKRegistryServer::Store&, const VKRegistryServer::History&) {
        const auto active = collection ? collection->activeDeviceID() : std::nullopt;
        bool stuck = false;
        VKMutableDeviceCollection::parseDiff_forPropertyChange_withBlock(
            diff, _VKDevicePropertyCompatibilityState,
            [&](const platform::UUID& pairingID, VKChangeType, const std::optional<platform::Value>& value) {
              // Only the active device counts. With A active, a change to 2 on B is ignored, as is
              // a change to any other value on A.
              if (active && pairingID == *active && isNoSync(value)) stuck = true;
            });
        if (!stuck) return;
        queue->async([weak] {
          if (auto step = weak.lock()) step->finish();
        });
      });
  // The observer hears only later changes, so a state that was already 2 has to be looked up once.
  // Doing it after registering leaves no gap between the two.
  checkIfStuckInRevlock();
}

void EPSagaTransactionWaitForSyncToStart::checkIfStuckInRevlock() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_registry) return;
  bool stuck = false;
  _registry->grabRegistryWithReadBlock([&](const VKRegistryServer::Collection& collection, const VKRegistryServer::Store&) {
    auto device = collection ? collection->activeDevice() : nullptr;
    const platform::Value* value = device ? device->valueForProperty(_VKDevicePropertyCompatibilityState) : nullptr;
    stuck = value && isNoSync(*value);
  });
  if (!stuck) return;
  std::weak_ptr<EPSagaTransactionWaitForSyncToStart> weak =
      std::static_pointer_cast<EPSagaTransactionWaitForSyncToStart>(shared_from_this());
  // Queued rather than called directly, so begin returns before the step ends. If the observer has
  // queued a finish as well, the second one does nothing.
  _routingSlipEntry->queue()->async([weak] {
    if (auto step = weak.lock()) step->finish();
  });
}

void EPSagaTransactionWaitForSyncToStart::checkIfSyncHasStarted(const platform::pairedsync::SessionState& state) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_done) return;
  // Both conditions are needed: an initial session with no active labels hasn't started yet, and
  // activity in another session type isn't the sync awaited here.
  if (state.sessionType != platform::pairedsync::kSessionTypeInitial || state.activeSyncActivityLabels.empty()) return;
  finish();
}

void EPSagaTransactionWaitForSyncToStart::syncClientStateDidChange(const platform::pairedsync::SessionState& state) {
  auto queue = _routingSlipEntry ? _routingSlipEntry->queue() : nullptr;
  if (!queue) return;
  std::weak_ptr<EPSagaTransactionWaitForSyncToStart> weak =
      std::static_pointer_cast<EPSagaTransactionWaitForSyncToStart>(shared_from_this());
  // The state is copied into the block, because the caller's reference may be gone by the time the
  // entry's queue runs it.
  queue->async([weak, state] {
    if (auto step = weak.lock()) step->checkIfSyncHasStarted(state);
  });
}

void EPSagaTransactionWaitForSyncToStart::timeout(platform::PersistentTimer&) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The timer has fired, so it is dropped here and finishing finds none to invalidate.
  _timer.reset();
  if (_done) return;
  _routingSlipEntry->addError(platform::Error::withDescription(kErrorDomain, 0, "Sync start timeout"));
  _routingSlipEntry->persist();
  finish();
}

void EPSagaTransactionWaitForSyncToStart::finish() {
  if (_done) return;
  // Set before the teardown, so any finish still queued by another source returns at the top and
  // completion is reported once.
  _done = true;
  if (_timer) _timer->invalidate();
  _timer.reset();
  // The outcome is settled: nothing more needs hearing.
  if (_syncClientState) _syncClientState->removeObserver(this);
  _syncClientState.reset();
  if (_registry && _diffObserver) _registry->removeDiffObserver(*_diffObserver);
  _diffObserver.reset();
  reportCompletionOnQueueOf(_routingSlipEntry);
}

void EPSagaTransactionWaitForSyncToStart::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>&) {
  takeEntryQueue(entry, __func__);
  // Stops a timer still pending on this object, so it can't time out after the rollback. The wait
  // changed nothing that needs restoring.
  if (_timer) _timer->invalidate();
  _timer.reset();
  reportCompletionOnQueueOf(entry);
}
