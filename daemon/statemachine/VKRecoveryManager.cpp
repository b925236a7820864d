/*
 * Keeps the list of cleanup steps for one device, stores it in a file so that it outlives the
 * process, and runs the steps when recovery starts. Members are guarded by _queue: public calls
 * hop onto it through onQueue, and the methods that check _sequence expect to be on it already.
 * recover() takes a transaction, setRecoveryActive() marks and stores the request and builds the
 * operations, and _startRecoveryOperation() runs them on a second queue while the delegate is told
 * of begin and end. Once recovery is requested the list takes no new steps, but finished ones can
 * still be taken out.
 */
#include "daemon/statemachine/VKRecoveryManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKPowerAssertion.h"
#include "daemon/statemachine/VKRecoveryStepOperation.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/files/files.h"
#include "platform/runtime/format.h"

namespace {

platform::LogRef recoveryLog() { return vk_daemon_log(); }

// Gives "/a/b" for "/a/b/steps", "/" for "/steps", and "." for a bare "steps", so the caller
// always has a directory it can create.
std::string parentDirectory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Moves a file without replacing one at the target, as the platform's file manager does.
bool moveWithoutReplacing(const std::string& from, const std::string& to, std::string* error) {
  // RENAME_NOREPLACE makes the kernel check and rename in one step, so a file that appears at the
  // target at the last moment is not overwritten.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {
    // File systems without the flag: a hard link fails when the target exists.
    if (link(from.c_str(), to.c_str()) == 0) {
      // For a moment both names point at the same file, so being stopped between link and unlink
      // loses nothing.
      unlink(from.c_str());
      return true;
    }
  }
  *error = std::strerror(errno);
  return false;
}

}  // namespace

// decode hands this set to the unarchiver as the classes it may create for "recoverySteps". A new
// step class has to be added here as well, or a stored list containing it cannot be read back.
const platform::ClassNames& VKRecoveryManager::allowedStepClasses() {
  static const platform::ClassNames names{
      "VKRecoveryStepUnpairBluetooth",  "VKRecoveryStepBackup",
      "VKRecoveryStepRemoteUnpair",     "VKRecoveryStepDeleteAccounts",
      "VKRecoveryStepMXRUnpairStart",   "VKRecoveryStepMXRUnpairStartQS",
      "VKRecoveryStepTriggerHealthSync", "VKRecoveryStepMXRUnpair",
      "VKRecoveryStepMXRFinalize",      "VKRecoveryStepMXRFinalizeQS",
      "VKRecoveryStepDisableDaemons",   "VKRecoveryStepVelmoraReset",
      "VKRecoveryStepNuvariDeletePaymentCards", "VKRecoveryStepObliterate",
      "VKRecoveryStepDeletePairingStore", "VKRecoveryStepResetNVRAM"};
  return names;
}

void VKRecoveryManager::registerArchivedClass() { platform::ClassTable::shared().registerClass(kDescriptor); }

// Makes a manager without a path or facilities. initWithPath and
// getManagerWithStatePath_deviceID_forReasons fill those in before handing the manager out.
VKRecoveryManager::VKRecoveryManager()
    : _queue(platform::DispatchQueue::create("com.orvix.veskregistry.recoverymanager")),
      _operationProcessQueue(platform::DispatchQueue::create("com.orvix.veskregistry.recoverymanager.operationprocess")),
      _sequence(kClassName, _queue),
      _powerAssertionHolder(VKPowerAssertion::sharedInstance()) {
  registerActivityGroupWith(_powerAssertionHolder);
}

// A live "recoveryManager" activity by itself holds the daemon's idle-sleep assertion. The
// group belongs to each power assertion, so a holder made after another (a test's fresh
// one) gets it too, and no holder gets it twice.
void VKRecoveryManager::registerActivityGroupWith(const std::shared_ptr<VKPowerAssertion>& holder) {
  // Weak references keep this list from prolonging a holder's life. Expired entries are dropped on
  // each call, and comparing through lock() means a new holder at a reused address is not mistaken
  // for an old one.
  static std::mutex mutex;
  static std::vector<std::weak_ptr<VKPowerAssertion>> registered;
  std::lock_guard<std::mutex> lock(mutex);
  std::erase_if(registered, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : registered)
    if (weak.lock() == holder) return;
  registered.push_back(holder);
  holder->addActivityGroup({"recoveryManager"});
}

VKRecoveryManager::~VKRecoveryManager() = default;

template <typename T>
T VKRecoveryManager::onQueue(const std::function<T()>& work) {
  // A synchronous hop from the queue onto itself would wait forever. Code already on _queue has to
  // use the underscore methods or the members directly.
  _queue->assertNotCurrent("a synchronous VKRecoveryManager call");
  if constexpr (std::is_void_v<T>) {
    _queue->sync([&] { work(); });
  } else {
    // The optional lets T be a type without a default constructor. sync returns only after the
    // block has run, so the result is always set here and capturing by reference is fine.
    std::optional<T> result;
    _queue->sync([&] { result = work(); });
    return std::move(*result);
  }
}

// Only remembers the path; nothing is read or written until the list changes or a write is asked
// for.
std::shared_ptr<VKRecoveryManager> VKRecoveryManager::initWithPath(const std::string& path,
                                                                   const VKStateMachineFacilities& facilities) {
  auto manager = std::shared_ptr<VKRecoveryManager>(new VKRecoveryManager());
  manager->_path = path;
  manager->_facilities = facilities;
  return manager;
}

std::shared_ptr<VKRecoveryManager> VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
    const std::string& path, const std::optional<platform::UUID>& deviceID, const std::string& reasons,
    const VKStateMachineFacilities& facilities, const platform::ClassTable& table) {
  recoveryLog()->logDefault("VKRecovery: VKRecoveryManager: +getManagerWithStatePath:%@ forReasons:%@", path,
                            reasons);
  // What a writer killed mid-write left beside the file is gone once the file is opened;
  // there is one such file per device, in one directory, so the directory is swept once.
  platform::files::removeOwnLeftoverTemporaries(path);
  if (auto bytes = platform::files::readFile(path)) {
    platform::ErrorRef error;
    auto manager = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKRecoveryManager>(kClassName, *bytes, &error, table);
    if (manager) {
      // The archive carries neither path nor facilities, so the manager and each decoded step get
      // them here. Setting members directly is fine because nobody else holds the manager yet.
      manager->_path = path;
      manager->_facilities = facilities;
      for (const auto& step : manager->_recoverySteps) step->useFacilities(facilities);
      // A device ID given by the caller replaces the stored one, while nullopt keeps what the file
      // held.
      if (deviceID) manager->_deviceID = deviceID;
      recoveryLog()->logDefault("VKRecovery: %{public}@[%p]/%@ existing file %{public}@ loaded", kClassName,
                                manager.get(), manager->_deviceID ? manager->_deviceID->string() : "(null)", path);
      return manager;
    }
    recoveryLog()->logError("VKRecovery: Failed to unarchive with error %{public}@",
                            error ? error->safeDescription() : std::string("(null)"));
  }
  // Reached when there is no file and also when the file could not be decoded. The manager then
  // starts with an empty list, and an unreadable file stays in place until the next write replaces
  // or removes it.
  auto manager = initWithPath(path, facilities);
  if (deviceID) manager->_deviceID = deviceID;
  recoveryLog()->logDefault("VKRecovery: %{public}@[%p] no file found at %{public}@; initialized deviceID=%@",
                            kClassName, manager.get(), path,
                            deviceID ? deviceID->string() : std::string("(null)"));
  return manager;
}

// Runs on _queue during a write, so it reads the members directly; the public accessors would hop
// onto the queue again. The requested flag is stored under "isRecovering", and files already on
// disk depend on that key.
void VKRecoveryManager::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeArrayOfObjects_forKey(_recoverySteps, "recoverySteps");
  coder.encodeBool_forKey(_isRecoveryRequested, "isRecovering");
  if (_deviceID) coder.encodeUUID_forKey(*_deviceID, "deviceID");
}

std::shared_ptr<platform::SecureCoding> VKRecoveryManager::decode(platform::KeyedUnarchiver& coder) {
  auto manager = std::shared_ptr<VKRecoveryManager>(new VKRecoveryManager());
  // A missing list is accepted and means no steps, but a list that is present and cannot be
  // decoded rejects the whole archive rather than loading part of it.
  if (coder.containsValueForKey("recoverySteps")) {
    auto steps = coder.decodeArrayOfObjectsOfClasses_forKey<VKRecoveryStep>(allowedStepClasses(), "recoverySteps");
    if (!steps) return nullptr;
    manager->_recoverySteps = std::move(*steps);
  }
  manager->_isRecoveryRequested = coder.decodeBoolForKey("isRecovering");
  manager->_deviceID = coder.decodeUUIDForKey("deviceID");
  if (coder.hasFailed()) return nullptr;
  return manager;
}

void VKRecoveryManager::addRecoveryStep(const std::shared_ptr<VKRecoveryStepInterface>& added) {
  addRecoverySteps({added});
}

void VKRecoveryManager::addRecoverySteps(const std::vector<std::shared_ptr<VKRecoveryStepInterface>>& added) {
  onQueue<void>([&] {
    // The operations are built from the list when recovery starts, so a step added after that
    // would never run.
    if (_isRecoveryRequested) {
      recoveryLog()->logDefault("VKRecovery: [%p] ignoring, because recovery has begun", this);
      return;
    }
    bool changed = false;
    for (const auto& given : added) {
      // Null entries and objects that are not VKRecoveryStep are skipped without a message.
      auto step = std::dynamic_pointer_cast<VKRecoveryStep>(given);
      if (!step) continue;
      // The list grows inside the loop, so two equal steps in one call are caught as well: the
      // second is compared with the first, which is already listed, and skipped.
      const bool listed = std::any_of(_recoverySteps.begin(), _recoverySteps.end(),
                                      [&](const VKRecoveryStepRef& listed) { return step->isEqual(*listed); });
      if (listed) {
        recoveryLog()->logDefault("VKRecovery: %{public}@[%p] not adding recovery step %{public}@, already in list",
                                  kClassName, this, step->description());
        continue;
      }
      step->useFacilities(_facilities);
      _recoverySteps.push_back(step);
      recoveryLog()->logDefault("VKRecovery: %{public}@[%p] adding recovery step %{public}@", kClassName, this,
                                step->description());
      changed = true;
    }
    // The steps guard one coming action and are only needed once it starts: one durable
    // write of them all, done before the caller goes on, keeps that order.
    if (changed) _writeRecoveryDatabaseToPath(_path);
  });
}

// Takes out every equal entry, not just one, and reports whether the list became shorter so that
// the caller knows if a write is due.
bool VKRecoveryManager::_removeEntriesEqualTo(const VKRecoveryStep& step) {
  VESK_CHECK_SEQUENCE(_sequence);
  const size_t before = _recoverySteps.size();
  std::erase_if(_recoverySteps, [&](const VKRecoveryStepRef& listed) { return step.isEqual(*listed); });
  return _recoverySteps.size() != before;
}

void VKRecoveryManager::removeRecoveryStepClass(std::string_view stepClassName) {
  onQueue<void>([&] {
    if (_isRecoveryRequested) return;
    bool changed = false;
    for (size_t i = _recoverySteps.size(); i-- > 0;) {
      // One removal can drop several entries, leaving the index past the end. With [A, X, B, X],
      // index 3 removes both X entries and leaves [A, B]; index 2 is skipped here, then B and A
      // are checked.
      if (i >= _recoverySteps.size()) continue;
      if (_recoverySteps[i]->isKindOfClass(stepClassName)) {
        // Holds its own reference, because the removal erases the very entry that the comparison
        // is still using.
        VKRecoveryStepRef victim = _recoverySteps[i];
        changed = _removeEntriesEqualTo(*victim) || changed;
      }
    }
    if (changed) _writeRecoveryDatabaseToPath(_path);
  });
}

// Unlike adding and removing by class, this also works during recovery. Each completed step is
// written out at once, so a restart finds only the steps still to be done.
void VKRecoveryManager::markStepAsComplete(const VKRecoveryStepRef& step) {
  if (!step) return;
  onQueue<void>([&] {
    if (_removeEntriesEqualTo(*step)) _writeRecoveryDatabaseToPath(_path);
  });
}

// Searches from the newest step backwards, the order in which recovery queues them, and returns
// null when no step is of that class.
VKRecoveryStepRef VKRecoveryManager::objectForKeyedSubscript(std::string_view stepClassName) {
  return onQueue<VKRecoveryStepRef>([&]() -> VKRecoveryStepRef {
    for (auto it = _recoverySteps.rbegin(); it != _recoverySteps.rend(); ++it)
      if ((*it)->isKindOfClass(stepClassName)) return *it;
    return nullptr;
  });
}

bool VKRecoveryManager::containsSteps() {
  return onQueue<bool>([&] { return !_recoverySteps.empty(); });
}

std::vector<VKRecoveryStepRef> VKRecoveryManager::recoverySteps() {
  return onQueue<std::vector<VKRecoveryStepRef>>([&] { return _recoverySteps; });
}

bool VKRecoveryManager::isRecoveryRequested() {
  return onQueue<bool>([&] { return _isRecoveryRequested; });
}

// Returns before the flag is changed. The block holds the manager alive until the flag is set and
// the file is written.
void VKRecoveryManager::setRecoveryRequested(bool requested) {
  auto self = shared_from_this();
  _queue->async([self, requested] {
    self->_isRecoveryRequested = requested;
    self->_writeRecoveryDatabaseToPath(self->_path);
  });
}

// Active means a recovery is running in this process and is not stored. Requested is stored and
// stays set after the run until setRecoveryRequested clears it.
bool VKRecoveryManager::isRecoveryActive() {
  return onQueue<bool>([&] { return _isRecoveryActiveSelf != nullptr; });
}

bool VKRecoveryManager::writeRecoveryDatabase() {
  return onQueue<bool>([&] { return _writeRecoveryDatabaseToPath(_path); });
}

bool VKRecoveryManager::_writeRecoveryDatabaseToPath(const std::string& target) {
  VESK_CHECK_SEQUENCE(_sequence);
  recoveryLog()->logError("VKRecovery: VKRecoveryManager[%p]: Archiving recovery manager for %@ to path %@ recovery is %s",
                          this, _deviceID ? _deviceID->string() : std::string("(null)"), target,
                          _isRecoveryRequested ? "REQUESTED" : "NOT REQUESTED");
  // An empty list alone does not remove the file. While recovery is requested the archive is still
  // written, so that the request survives until it is cleared.
  if (_recoverySteps.empty() && !_isRecoveryRequested) {
    platform::files::removeFile(_path);
    // Forgetting the digest makes sure that the next list is written even if it equals the one
    // stored before the removal.
    _lastWriteHash.reset();
    _lastWritePath = target;
    return true;
  }
  platform::ErrorRef error;
  auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(shared_from_this(), &error);
  if (!bytes) {
    if (error) recoveryLog()->logError("VKRecovery: Error archiving recovery database: %{public}@", error->safeDescription());
    recoveryLog()->logError("VKRecovery: VKRecoveryManager[%p]: Couldn't archive recovery database to memory path=%{public}@",
                            this, target);
    return false;
  }
  platform::Data digest = VKSHA256(*bytes);
  // Both path and content must match the last successful write. After a change of path the old
  // digest no longer counts, so the file is written again.
  if (_lastWritePath == target && _lastWriteHash == digest) {
    recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: Recovery manager has not changed", this);
    return true;
  }
  recoveryLog()->logDefault("VKRecovery: Recovery manager has actually changed, so writing");
  // The modes 0700 and 0600 leave the directory and the file to the owner alone.
  if (!platform::files::createDirectories(parentDirectory(target), 0700, &error)) {
    recoveryLog()->logError("VKRecovery: Failed to create directory %{public}@: %{public}@", target,
                            error ? error->safeDescription() : std::string("(null)"));
    return false;
  }
  if (!platform::files::writeFileAtomically(target, *bytes, 0600, &error)) {
    recoveryLog()->logError("VKRecovery: Failed to write recovery database %{public}@ to %{public}@",
                            error ? error->safeDescription() : std::string("(null)"), target);
    return false;
  }
  // Remembered only after the write succeeded, so after a failure the next call with the same
  // content tries again instead of reporting no change.
  _lastWriteHash = digest;
  _lastWritePath = target;
  return true;
}

std::string VKRecoveryManager::recoveryStepsPath() {
  return onQueue<std::string>([&] { return _path; });
}

void VKRecoveryManager::setRecoveryStepsPath(const std::string& path) {
  onQueue<void>([&] {
    if (path == _path) return;
    // With no steps listed there is nothing to carry over, so only the path changes.
    if (_recoverySteps.empty()) {
      _path = path;
      return;
    }
    std::string error;
    // _path changes only if the move worked. If a file already exists at the new place, the
    // manager keeps using the old one, so the path and the file stay together.
    if (moveWithoutReplacing(_path, path, &error)) {
      _path = path;
    } else {
      recoveryLog()->logError("VKRecovery: Failed to move recovery steps: %{public}@ to %{public}@", error, _path);
    }
  });
}

std::optional<platform::UUID> VKRecoveryManager::deviceID() {
  return onQueue<std::optional<platform::UUID>>([&] { return _deviceID; });
}

// Changes the ID in memory only; it reaches the file with the next write.
void VKRecoveryManager::setDeviceID(const std::optional<platform::UUID>& deviceID) {
  onQueue<void>([&] { _deviceID = deviceID; });
  recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: deviceID=%@", this,
                            deviceID ? deviceID->string() : std::string("(null)"));
}

std::shared_ptr<VKRecoveryManagerDelegate> VKRecoveryManager::delegate() {
  return onQueue<std::shared_ptr<VKRecoveryManagerDelegate>>([&] { return _delegate.lock(); });
}

void VKRecoveryManager::setDelegate(const std::shared_ptr<VKRecoveryManagerDelegate>& delegate) {
  auto self = shared_from_this();
  // The block carries a weak reference, so neither the queued work nor the manager keeps the
  // delegate alive.
  std::weak_ptr<VKRecoveryManagerDelegate> weak = delegate;
  _queue->async([self, weak] { self->_delegate = weak; });
}

platform::DispatchQueueRef VKRecoveryManager::delegateQueue() {
  return onQueue<platform::DispatchQueueRef>([&] { return _delegateQueue; });
}

// Takes effect before it returns, unlike setDelegate. Both a delegate and its queue are needed;
// while either is missing, notifications are skipped.
void VKRecoveryManager::setDelegateQueue(platform::DispatchQueueRef queue) {
  onQueue<void>([&] { _delegateQueue = std::move(queue); });
}

bool VKRecoveryManager::shouldMigrateRecoveryManagerQS() {
  return onQueue<bool>([&] {
    for (const auto& step : _recoverySteps)
      if (step->implements_migrateWithDictionary()) return true;
    return false;
  });
}

void VKRecoveryManager::migrateRecoveryManagerQSWithBTUUID(const platform::UUID& bluetoothUUID) {
  migrateWithParameters({{platform::Value("bluetoothUUID"), platform::Value(bluetoothUUID)}});
}

// Not refused during recovery, unlike adding a step. All steps are migrated first, followed by a
// single write if one of them changed.
void VKRecoveryManager::migrateWithParameters(const platform::Value::Dictionary& parameters) {
  onQueue<void>([&] {
    bool changed = false;
    for (auto& step : _recoverySteps) {
      if (!step->implements_migrateWithDictionary()) continue;
      auto result = step->migrateWithDictionary(parameters);
      if (result.kind == VKRecoveryStep::Migration::kChangedInPlace) {
        changed = true;
      } else if (result.kind == VKRecoveryStep::Migration::kReplaced && result.replacement) {
        // The replacement takes the place of the old step in the list, so the order of recovery
        // stays the same. It needs the facilities handed over just as an added step does.
        step = result.replacement;
        step->useFacilities(_facilities);
        changed = true;
      }
    }
    if (changed) _writeRecoveryDatabaseToPath(_path);
  });
}

std::string VKRecoveryManager::_description() const {
  VESK_CHECK_SEQUENCE(_sequence);
  std::string out = platform::format("VKRecoveryManager[%p]: %@\n", this,
                                     _deviceID ? _deviceID->string() : std::string("(null)"));
  // Numbers run downwards, so 1 marks the step that recovery queues first. Steps added as A, B, C
  // print as "3 A", "2 B", "1 C".
  long number = static_cast<long>(_recoverySteps.size());
  for (size_t i = 0; i < _recoverySteps.size(); ++i, --number) {
    if (i) out += "\n";
    out += platform::format("%ld %@", number, _recoverySteps[i]->description());
  }
  return out;
}

std::string VKRecoveryManager::description() {
  return onQueue<std::string>([&] { return _description(); });
}

// Logs the list with a synchronous hop, so it must not be called on _queue itself.
void VKRecoveryManager::recover() {
  recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: recover", this);
  recoveryLog()->logDefault("%@", description());
  auto self = shared_from_this();
  _queue->async([self] {
    self->_recoveryTransaction = VKOSTransaction::transactionWithName("recovery");
    // Queued a second time so that work already waiting on the queue, such as a step being added,
    // is done before the list is fixed. The transaction is already held by then.
    self->_queue->async([self] { self->setRecoveryActive(); });
  });
}

void VKRecoveryManager::setRecoveryActive() {
  VESK_CHECK_SEQUENCE(_sequence);
  // A second recover() during a run ends here, so the operations are not built twice.
  if (_isRecoveryActiveSelf) return;
  _isRecoveryRequested = true;
  // The manager holds itself for the length of the run, so it lives on even if its owner lets go.
  // The block at the end of _startRecoveryOperation drops this reference.
  _isRecoveryActiveSelf = shared_from_this();
  if (auto delegate = _delegate.lock(); delegate && _delegateQueue) {
    auto self = shared_from_this();
    _delegateQueue->async([self, delegate] {
      if (!delegate->implements_recoveryManager_activeStateDidChange()) return;
      recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: calling recoveryManager:activeStateDidChange:",
                                self.get());
      delegate->recoveryManager_activeStateDidChange(*self, true);
      recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: recoveryManager:activeStateDidChange: finished",
                                self.get());
    });
  }
  // The request is on its way to disk before an operation exists, so a process that dies during a
  // step can find the request again after the restart.
  _writeRecoveryDatabaseToPath(_path);
  _powerAssertion = VKPowerAssertionActivity::activityWithName(_powerAssertionHolder, "recoveryManager");
  _createOperations();
  auto self = shared_from_this();
  // The run blocks until the last operation ends, so it gets a queue of its own. On _queue it
  // would block the synchronous calls, such as markStepAsComplete, made during the run.
  _operationProcessQueue->async([self] { self->_startRecoveryOperation(); });
}

void VKRecoveryManager::_createOperations() {
  VESK_CHECK_SEQUENCE(_sequence);
  // Created suspended so that no step starts before the dependencies are set and the delegate has
  // heard that recovery begins.
  _operationQueue = platform::OperationQueue::create("com.orvix.veskregistry.recoveryoperationqueue",
                                                     kMaxConcurrentSteps, /*suspended=*/true);
  std::vector<std::shared_ptr<VKRecoveryStepOperation>> operations;
  // Newest step first, so that work is undone in the reverse of the order it was done. A pairing
  // that went through configure lists Obliterate, DeleteAccounts, DisableDaemons,
  // NuvariDeletePaymentCards, TriggerHealthSync; the operations are created from TriggerHealthSync
  // back to Obliterate.
  for (auto it = _recoverySteps.rbegin(); it != _recoverySteps.rend(); ++it) {
    recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: Creating operation for %{public}@", this,
                              (*it)->description());
    operations.push_back(VKRecoveryStepOperation::initWithRecoveryStep_andManager_andManagementQueue(
        *it, shared_from_this(), _queue));
  }
  // A second pass, because a step may depend on one whose operation is created after its own.
  for (const auto& operation : operations) {
    auto step = operation->step();
    if (!step->implements_dependencies()) continue;
    const auto classes = step->dependencies();
    std::string listed;
    for (const auto& c : classes) listed += (listed.empty() ? "" : ", ") + c;
    recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: Adding dependencies %{public}@ for %{public}@", this,
                              "{(" + listed + ")}", step->description());
    for (const auto& c : classes) {
      for (const auto& other : operations) {
        // For each class name only the first match, the newest step, counts. If that is the
        // operation itself, no dependency is added, since it would wait for itself. A class with
        // no listed step is passed over and holds nothing up.
        if (other->step()->isKindOfClass(c)) {
          if (other != operation) operation->addDependency(other);
          break;
        }
      }
    }
  }
  for (const auto& operation : operations) _operationQueue->addOperation(operation);
}

// Copies the delegate and its queue on _queue but makes the call after leaving it, so the delegate
// can use the manager's synchronous methods. It waits for the delegate to finish, so it must not
// run on _queue or on the delegate's queue.
void VKRecoveryManager::dispatchSyncToDelegateQueue(const std::function<void(VKRecoveryManagerDelegate&)>& call) {
  platform::DispatchQueueRef queue;
  std::shared_ptr<VKRecoveryManagerDelegate> delegate;
  _queue->sync([&] {
    queue = _delegateQueue;
    delegate = _delegate.lock();
  });
  if (!delegate || !queue) return;
  queue->sync([&] { call(*delegate); });
}

void VKRecoveryManager::_startRecoveryOperation() {
  _operationProcessQueue->assertCurrent("VKRecoveryManager _startRecoveryOperation");
  dispatchSyncToDelegateQueue([this](VKRecoveryManagerDelegate& delegate) {
    if (!delegate.implements_recoveryManagerDidBeginRecovery()) return;
    recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: calling recoveryManagerDidBeginRecovery:", this);
    delegate.recoveryManagerDidBeginRecovery(*this);
    recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: recoveryManagerDidBeginRecovery: finished", this);
  });
  platform::OperationQueueRef operations;
  // A local reference is enough to wait on, and _queue is free again while the steps run.
  _queue->sync([&] { operations = _operationQueue; });
  operations->setSuspended(false);
  // With no steps listed this returns at once, so the delegate still gets both the begin and the
  // end call.
  operations->waitUntilAllOperationsAreFinished();
  dispatchSyncToDelegateQueue([this](VKRecoveryManagerDelegate& delegate) {
    if (!delegate.implements_recoveryManagerDidEndRecovery()) return;
    recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: calling recoveryManagerDidEndRecovery:", this);
    delegate.recoveryManagerDidEndRecovery(*this);
    recoveryLog()->logDefault("VKRecovery: VKRecoveryManager[%p]: recoveryManagerDidEndRecovery: finished", this);
  });
  auto self = shared_from_this();
  // Comes after the end call, so the power assertion and the transaction cover the delegate's work
  // too. The requested flag is left alone; clearing it is up to a caller of setRecoveryRequested.
  _queue->async([self] {
    self->_powerAssertion = nullptr;
    self->_recoveryTransaction = nullptr;
    self->_operationQueue = nullptr;
    // Last: this may be the reference that keeps the manager alive.
    auto keep = std::move(self->_isRecoveryActiveSelf);
  });
}
