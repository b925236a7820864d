#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bluetooth/bluetooth.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

// The steps a reader or a writer of one characteristic takes, alike for both; the last is
// its own operation (reading, writing). Their own state names keep these values.
enum : uint32_t {
  EPGattStepIdle,
  EPGattStepConnecting,
  EPGattStepDiscoverServices,
  EPGattStepWaitingForServices,
  EPGattStepDiscoverNextCharacteristics,
  EPGattStepWaitingForCharacteristics,
  EPGattStepOperating,
};
// `prefix` and the step's name ("Idle", ..., `operation` for the last); "<prefix> unknown"
// for any other value.
std::string EPGattStepName(uint32_t step, const char* prefix, const char* operation);

// Finds one characteristic of one service on a peer for a reader or a writer: the service
// first, then the characteristic on each service of that UUID in turn.
//
// Several users of one peer share its service objects and every discovery answer reaches
// all of them. So an answer about another service than the one asked about is not ours,
// and an answer without our characteristic may be the answer to another user's request on
// the same service: it is asked again once before that service counts as without it.
// Part of one reader or writer and touched only from its entries, which check their queue.
class EPGattDiscovery {
 public:
  enum class Outcome {
    Ignored,      // not an answer to this discovery
    Waiting,      // asked (again); the answer is still to come
    Found,        // services queued, or the characteristic found
    NextService,  // not on this service; ask on the next one
    NotFound,     // no service, or no service has the characteristic
    Failed,       // the peer answered with an error
  };

  EPGattDiscovery(platform::UUID serviceUUID, platform::UUID characteristicUUID)
      : serviceUUID_(serviceUUID), characteristicUUID_(characteristicUUID) {}

  // Forgets services, the pending request and what was found.
  void reset();

  void discoverServices(const platform::bluetooth::PeripheralRef& peripheral);
  Outcome didDiscoverServices(const platform::bluetooth::PeripheralRef& peripheral, const platform::ErrorRef& error);

  bool hasServicesLeft() const { return !services_.empty(); }
  // Asks for the characteristic on the next queued service; false when none is left.
  bool discoverNextCharacteristics(const platform::bluetooth::PeripheralRef& peripheral);
  Outcome didDiscoverCharacteristics(const platform::bluetooth::PeripheralRef& peripheral,
                                     const platform::bluetooth::ServiceRef& service, const platform::ErrorRef& error);

  // The step to take from `step` now that the connection is up; `step` itself when it
  // waits for an answer or is past discovery.
  uint32_t stepOnceConnected(uint32_t step) const;

  const platform::bluetooth::CharacteristicRef& characteristic() const { return characteristic_; }
  const platform::bluetooth::ServiceRef& discoveringService() const { return discovering_; }
  const platform::UUID& serviceUUID() const { return serviceUUID_; }
  const platform::UUID& characteristicUUID() const { return characteristicUUID_; }

 private:
  platform::UUID serviceUUID_;
  platform::UUID characteristicUUID_;
  std::vector<platform::bluetooth::ServiceRef> services_;
  platform::bluetooth::ServiceRef discovering_;
  platform::bluetooth::CharacteristicRef characteristic_;
  bool askedAgain_ = false;
};
