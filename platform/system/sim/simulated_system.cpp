/*
 * Stands in for the device's system facts by placing a shared state object in the SystemFacts slot
 * for as long as the instance lives. Setters and queries meet in that state under its mutex, so a
 * change shows in the next query. Reboot observers live apart, in a process-wide map with its own
 * mutex, and outlast any single instance.
 */
#include "platform/system/sim/simulated_system.h"

#include <map>

#include "platform/runtime/locked.h"

namespace platform::system::sim {

struct SimulatedSystem::State : SystemFacts {
  mutable std::mutex mutex;
  KernelBootTime bootTime{1'798'000'000, 250'000};
  bool bootTimeReadable = true;
  bool internalInstall = false;
  bool automated = false;
  bool demoMode = false;
  int bootCount = 1;

  std::optional<KernelBootTime> kernelBootTime() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!bootTimeReadable) return std::nullopt;
    return bootTime;
  }
  bool isInternalInstall() override { std::lock_guard<std::mutex> l(mutex); return internalInstall; }
  bool isAutomated() override { std::lock_guard<std::mutex> l(mutex); return automated; }
  bool isDemoModeEnabled() override { std::lock_guard<std::mutex> l(mutex); return demoMode; }
};

namespace {
std::mutex& observersMutex() {
  static std::mutex m;
  return m;
}
std::map<uint64_t, SimulatedSystem::RebootObserver>& observers() {
  static std::map<uint64_t, SimulatedSystem::RebootObserver> o;
  return o;
}
uint64_t& nextToken() {
  static uint64_t t = 1;
  return t;
}
SimulatedSystem*& currentInstance() {
  static SimulatedSystem* current = nullptr;
  return current;
}
}  // namespace

SimulatedSystem::SimulatedSystem() : state_(std::make_shared<State>()) {
  override_ = std::make_unique<Slot<SystemFacts>::Override>(SystemFacts::slot(), state_);
  // Instances can nest: each remembers the one it displaced and its destructor restores it, so
  // they must be destroyed in reverse order of construction.
  previousCurrent_ = currentInstance();
  currentInstance() = this;
}

SimulatedSystem::~SimulatedSystem() {
  override_.reset();
  currentInstance() = previousCurrent_;
}

SimulatedSystem* SimulatedSystem::current() { return currentInstance(); }

void SimulatedSystem::reboot() {
  {
    // The state lock ends with this block, before any observer runs, so an observer can read the
    // new boot time without deadlocking.
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A later boot: some hours on, with a different sub-second part.
    state_->bootTime.seconds += 3600 * 5 + 17;
    // The first reboot gives 250000 + 123457 = 373457; the modulo keeps the value below one
    // million, and a wrap carries nothing into the seconds.
    state_->bootTime.microseconds = (state_->bootTime.microseconds + 123'457) % 1'000'000;
    ++state_->bootCount;
  }
  std::vector<RebootObserver> toCall;
  {
    std::lock_guard<std::mutex> lock(observersMutex());
    // Copies are called after the lock is released, so an observer may add or remove observers;
    // one removed during the round still runs. Map order is token order, hence order of
    // registration.
    for (auto& [token, observer] : observers()) toCall.push_back(observer);
  }
  for (auto& observer : toCall) observer();
}

void SimulatedSystem::setBootTimeReadable(bool readable) {
  setLocked(*state_, &State::bootTimeReadable, readable);
}

void SimulatedSystem::setBootTime(KernelBootTime bootTime) { setLocked(*state_, &State::bootTime, bootTime); }

KernelBootTime SimulatedSystem::bootTime() const { return readLocked(*state_, &State::bootTime); }

int SimulatedSystem::bootCount() const { return readLocked(*state_, &State::bootCount); }

void SimulatedSystem::setInternalInstall(bool on) { setLocked(*state_, &State::internalInstall, on); }

void SimulatedSystem::setAutomated(bool on) { setLocked(*state_, &State::automated, on); }

void SimulatedSystem::setDemoModeEnabled(bool on) { setLocked(*state_, &State::demoMode, on); }

uint64_t SimulatedSystem::addRebootObserver(RebootObserver observer) {
  std::lock_guard<std::mutex> lock(observersMutex());
  // Tokens start at 1 and grow, so a removed observer's token isn't handed to a later one.
  uint64_t token = nextToken()++;
  observers()[token] = std::move(observer);
  return token;
}

void SimulatedSystem::removeRebootObserver(uint64_t token) {
  std::lock_guard<std::mutex> lock(observersMutex());
  // An unknown or already removed token is ignored.
  observers().erase(token);
}

}  // namespace platform::system::sim
