/*
 * Makes the process's single pairing factory and passes calls on to the managers it owns. The
 * first sharedFactoryWithQueue call stores the queue, builds the managers in initBase and then
 * publishes the factory, which sharedFactory returns from then on. Requests for handles check that
 * they run on the factory queue before they reach a manager, while settings are forwarded as they
 * come. One mutex guards the queue and the factory pointer. Apart from this, static methods signal
 * a process found by its name.
 */
#include "daemon/bluetooth/EPFactory.h"

#include <signal.h>

#include <cstdlib>
#include <mutex>

#include "daemon/foundation/VKQueue.h"
#include "platform/process/process.h"
#include "platform/runtime/format.h"

namespace {

// Built on first use, so a call made during another file's static initialisation still finds a
// constructed mutex. The two accessors below return references to shared state, so their callers
// hold this mutex while they use them.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
platform::DispatchQueueRef& factoryQueue() {
  static platform::DispatchQueueRef queue;
  return queue;
}
std::shared_ptr<EPFactory>& factory() {
  static std::shared_ptr<EPFactory> f;
  return f;
}

}  // namespace

platform::DispatchQueueRef EPFactory::queue() {
  std::lock_guard lock(factoryMutex());
  return factoryQueue();
}

std::shared_ptr<EPFactory> EPFactory::sharedFactoryWithQueue(const platform::DispatchQueueRef& queue) {
  {
    // A published factory is returned before the argument is looked at, and a queue stored earlier
    // is never replaced.
    std::lock_guard lock(factoryMutex());
    if (factory()) return factory();
    if (!factoryQueue()) factoryQueue() = queue;
  }
  // Managers take EPFactory::queue() while they are made, so the lock is not held here;
  // creation is confined to the factory queue, which is serial.
  auto made = std::make_shared<EPFactory>();
  // The queue is already stored, since initBase reads it back through queue(). The factory pointer
  // is not yet set, so sharedFactory still returns null to a manager that asks while it is being
  // made.
  made->initBase();
  std::lock_guard lock(factoryMutex());
  // Checked again because the lock was released in between: a factory published meanwhile stays,
  // the one made here is dropped, and both callers get the same object.
  if (!factory()) factory() = made;
  return factory();
}

std::shared_ptr<EPFactory> EPFactory::sharedFactory() {
  std::lock_guard lock(factoryMutex());
  return factory();
}

EPFactory::EPFactory() = default;

// Kept apart from the constructor so that nothing is built until the queue is known. A null queue,
// as when the first caller passed none, ends the process here rather than leaving managers without
// a queue.
void EPFactory::initBase() {
  auto q = queue();
  if (!q) {
    std::fprintf(stderr, "EPFactory initBase: no factory queue\n");
    std::abort();
  }
  q->assertCurrent("EPFactory initBase must run on the factory queue");
  _agentManager = std::make_shared<EPPairingAgentManager>();
  _keyGeneratorManager = EPOOBKeyGeneratorManager::create();
  _advertiserManager = EPAdvertiserManager::create();
  // create queues the manager's first update. The factory queue is serial and still busy with this
  // method, so that update runs only after the managers below are set.
  _discovererManager = EPDiscovererManager::create();
  _discovererManager->installConnectorDiscovery();
  _centralManagerManager = std::make_shared<EPCentralManagerManager>();
  _peripheralManagerManager = std::make_shared<EPPeripheralManagerManager>();
  _nullManager = std::make_shared<EPNullResourceManager>(q);
}

// The manager is looked up at each call, so one put in by setCentralManagerManager serves later
// requests, while handles already given out stay with the old one. The other handle methods work
// the same way with their managers.
std::shared_ptr<EPCentralManager> EPFactory::newCentralManagerWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  queue()->assertCurrent("EPFactory newCentralManagerWithDelegate: called off the factory queue");
  return _centralManagerManager->newManagerWithDelegate(owner);
}

std::shared_ptr<EPPeripheralManager> EPFactory::newPeripheralManagerWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  queue()->assertCurrent("EPFactory newPeripheralManagerWithDelegate: called off the factory queue");
  return _peripheralManagerManager->newManagerWithDelegate(owner);
}

EPResourceRef EPFactory::newNullResourceWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  queue()->assertCurrent("EPFactory newNullResourceWithDelegate: called off the factory queue");
  return _nullManager->newResourceWithDelegate(owner);
}

std::shared_ptr<EPOOBKeyGenerator> EPFactory::newKeyGeneratorWithDelegate(
    const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  queue()->assertCurrent("EPFactory newKeyGeneratorWithDelegate: called off the factory queue");
  return _keyGeneratorManager->newGeneratorWithDelegate(owner);
}

std::shared_ptr<EPDiscoverer> EPFactory::newDiscovererWithDelegate(const std::shared_ptr<EPDiscovererDelegate>& owner) {
  queue()->assertCurrent("EPFactory newDiscovererWithDelegate: called off the factory queue");
  return _discovererManager->newDiscovererWithDelegate(owner);
}

std::shared_ptr<EPAdvertiser> EPFactory::newAdvertiserWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) {
  queue()->assertCurrent("EPFactory newAdvertiserWithDelegate: called off the factory queue");
  return _advertiserManager->newAdvertiserWithDelegate(owner);
}

// The settings from here on go straight to their manager. Nothing is stored in the factory, so
// replacing a manager also replaces the values read back here.
std::optional<std::string> EPFactory::advertisingName() const { return _advertiserManager->name(); }
void EPFactory::setAdvertisingName(const std::optional<std::string>& name) { _advertiserManager->setName(name); }
bool EPFactory::fastAdvertising() const { return _advertiserManager->fastAdvertising(); }
void EPFactory::setFastAdvertising(bool fast) { _advertiserManager->setFastAdvertising(fast); }
bool EPFactory::advertiserNotAvailableToPair() const { return _advertiserManager->notAvailableToPair(); }
void EPFactory::setAdvertiserNotAvailableToPair(bool notAvailable) {
  _advertiserManager->setNotAvailableToPair(notAvailable);
}
bool EPFactory::dontAdvertiseWithServiceUUID() const { return _advertiserManager->dontAdvertiseWithServiceUUID(); }
void EPFactory::setDontAdvertiseWithServiceUUID(bool dont) { _advertiserManager->setDontAdvertiseWithServiceUUID(dont); }
void EPFactory::addAdvertisedCharacteristic_encryptionRequired_withReadHandler_writeHandler(
    const platform::UUID& uuid, bool encryptionRequired, EPAdvertiserReadHandler readHandler,
    EPAdvertiserWriteHandler writeHandler) {
  _advertiserManager->addCharacteristic_encryptionRequired_withReadHandler_writeHandler(
      uuid, encryptionRequired, std::move(readHandler), std::move(writeHandler));
}
void EPFactory::removeAdvertisedCharacteristic(const platform::UUID& uuid) {
  _advertiserManager->removeCharacteristic(uuid);
}

std::optional<std::vector<platform::UUID>> EPFactory::discovererDeviceUUIDs() const {
  return _discovererManager->discoverDeviceUUIDs();
}
void EPFactory::setDiscovererDeviceUUIDs(const std::optional<std::vector<platform::UUID>>& uuids) {
  _discovererManager->setDiscoverDeviceUUIDs(uuids);
}
bool EPFactory::discovererShouldScanForProximity() const { return _discovererManager->scanForProximity(); }
void EPFactory::setDiscovererShouldScanForProximity(bool scan) { _discovererManager->setScanForProximity(scan); }

// Only writes an error to the log; no process is signalled.
void EPFactory::killBluetoothDaemon() {
  epLibraryLog()->logError("EPFactory: not restarting the Bluetooth daemon");
}

// The result is dropped, so a caller that must know whether the signal was sent uses
// signalProcessNamed_withSignal.
void EPFactory::killProcessNamed(const std::string& name) { (void)signalProcessNamed_withSignal(name, SIGKILL); }

// Returns true once a signal was sent to one process. False covers an unreadable process table, no
// match and a failed signal; only the log tells them apart.
bool EPFactory::signalProcessNamed_withSignal(const std::string& name, int signal) {
  int errorNumber = 0;
  auto processes = platform::process::listProcesses(&errorNumber);
  if (!processes) {
    epLibraryLog()->logDefault("Error calling sysctl, trying to kill process %@ error %d", name, errorNumber);
    return false;
  }
  // The table keeps command names shortened, so the wanted name is compared as short.
  std::string wanted = name.substr(0, platform::process::kShortNameMaximumLength);
  for (const auto& process : *processes) {
    // Both names are cut to the same length, so two long names that differ only past the limit
    // count as equal. Pid 0 is never a target.
    if (process.pid == 0 || process.shortName.substr(0, platform::process::kShortNameMaximumLength) != wanted)
      continue;
    // If the process can't be opened, the error number left by open takes the place of the
    // signal's result, so both failures share the log line below.
    auto handle = platform::process::ProcessHandle::open(process, &errorNumber);
    int result = handle ? handle->sendSignal(signal) : errorNumber;
    if (result == 0) return true;
    epLibraryLog()->logDefault("Failed to kill pid %lu for process named %@, error %d",
                               static_cast<unsigned long>(process.pid), name, result);
    // The first match decides: after a failure, further processes of the same name are not tried,
    // just as they are left alone after a success.
    return false;
  }
  epLibraryLog()->logDefault("Did not find process named %@", name);
  return false;
}

std::string EPFactory::description() const { return platform::format("<EPFactory: %p>", this); }
