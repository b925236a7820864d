/*
 * Implements the concrete parts of the facility: error makers, state names, the GATT value objects
 * and the making of role objects. A service owns its characteristics, and each non-null one gets a
 * weak link back, so the pair forms no ownership cycle. The three create functions take the
 * current stack from Stack::shared() and leave the construction to it, which lets one installed
 * stack supply central, peripheral and pipe managers alike.
 */
#include "platform/bluetooth/bluetooth.h"

#include <mutex>

#include "platform/bluetooth/sim/air.h"
#include "platform/runtime/format.h"

namespace platform::bluetooth {

ErrorRef makeError(int64_t code, std::string description) {
  return Error::withDescription(kErrorDomain, code, std::move(description));
}

// The result doubles as the error code: 10 gives code 10 and the text "ATT request failed with
// result 10".
ErrorRef makeATTError(int32_t result) {
  return Error::withDescription(kATTErrorDomain, result,
                                platform::format("ATT request failed with result %d", result));
}

// With no default case, a compiler can warn when a new state lacks a name. A number outside the
// enum, such as 9 cast to it, falls through to "invalid".
const char* managerStateName(ManagerState state) {
  switch (state) {
    case ManagerState::Unknown: return "unknown";
    case ManagerState::Resetting: return "resetting";
    case ManagerState::Unsupported: return "unsupported";
    case ManagerState::Unauthorized: return "unauthorized";
    case ManagerState::PoweredOff: return "powered off";
    case ManagerState::PoweredOn: return "powered on";
  }
  return "invalid";
}

const char* peripheralStateName(PeripheralState state) {
  switch (state) {
    case PeripheralState::Disconnected: return "disconnected";
    case PeripheralState::Connecting: return "connecting";
    case PeripheralState::Connected: return "connected";
    case PeripheralState::Disconnecting: return "disconnecting";
  }
  return "invalid";
}

Characteristic::Characteristic(UUID uuid, uint8_t properties, uint8_t permissions,
                               std::optional<Data> value)
    : uuid_(uuid), properties_(properties), permissions_(permissions), value_(std::move(value)) {}

std::string Characteristic::description() const {
  return platform::format("<Characteristic: %p UUID = %@, properties = 0x%x, permissions = 0x%x>",
                          this, uuid_.string(), static_cast<unsigned>(properties_),
                          static_cast<unsigned>(permissions_));
}

Service::Service(UUID uuid, bool primary) : uuid_(uuid), primary_(primary) {}

// Call this only once a shared_ptr owns the service. Before that, as in a constructor,
// weak_from_this is empty and service() on the characteristics would return null.
void Service::setCharacteristics(std::vector<CharacteristicRef> characteristics) {
  characteristics_ = std::move(characteristics);
  for (auto& c : characteristics_) {
    // Null entries stay in the list, which is why the lookup below tests for them as well.
    if (c) c->service_ = weak_from_this();
  }
}

// The first match in list order wins if two characteristics share a UUID.
CharacteristicRef Service::characteristicWithUUID(const UUID& uuid) const {
  for (const auto& c : characteristics_) {
    if (c && c->uuid() == uuid) return c;
  }
  return nullptr;
}

std::string Service::description() const {
  return platform::format("<Service: %p UUID = %@, primary = %@>", this, uuid_.string(),
                          primary_ ? "YES" : "NO");
}

// Kind and identifier come from virtual calls, so one text serves both centrals and peripherals.
std::string Peer::description() const {
  return platform::format("<%@: %p identifier = %@>", isPeripheral() ? "Peripheral" : "Central",
                          this, identifier().string());
}

ATTRequest::ATTRequest(CentralRef central, CharacteristicRef characteristic, size_t offset,
                       std::optional<Data> value)
    : central_(std::move(central)),
      characteristic_(std::move(characteristic)),
      offset_(offset),
      value_(std::move(value)) {}

std::string Pipe::description() const {
  return platform::format("<Pipe: %p name = %@, peer = %@>", this, name_, peer_.string());
}

// A local static is built on first use, so the slot is ready even when other static initialisers
// ask for it. The factory supplies the shared simulated air as the default.
Slot<Stack>& Stack::slot() {
  static Slot<Stack> slot("bluetooth::Stack", [] { return std::shared_ptr<Stack>(sim::Air::shared()); });
  return slot;
}

// The stack is looked up on each call, so a test has to install its own before making role
// objects.
CentralManagerRef CentralManager::create(std::weak_ptr<CentralManagerDelegate> delegate,
                                         DispatchQueueRef queue) {
  return Stack::shared()->newCentralManager(std::move(delegate), std::move(queue));
}

PeripheralManagerRef PeripheralManager::create(std::weak_ptr<PeripheralManagerDelegate> delegate,
                                               DispatchQueueRef queue) {
  return Stack::shared()->newPeripheralManager(std::move(delegate), std::move(queue));
}

PipeManagerRef PipeManager::create(std::weak_ptr<PipeManagerDelegate> delegate,
                                   DispatchQueueRef queue) {
  return Stack::shared()->newPipeManager(std::move(delegate), std::move(queue));
}

}  // namespace platform::bluetooth
