#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/storenetwork/storenetwork.h"

namespace platform::storenetwork::sim {

// A scripted store network and radio service for tests: while it lives, the network
// observer and new radio availability controllers are this. It starts with no network,
// cellular streaming allowed, and radio availability not loaded; a fetch answers
// `available` after the latency (virtual time) on a global queue, or never.
class SimulatedStoreNetwork {
 public:
  SimulatedStoreNetwork();
  ~SimulatedStoreNetwork();
  SimulatedStoreNetwork(const SimulatedStoreNetwork&) = delete;
  SimulatedStoreNetwork& operator=(const SimulatedStoreNetwork&) = delete;

  void setNetworkType(int32_t type);
  void setCellularStreamingAllowed(bool allowed);
  // The controller's cached answer; nullopt: not loaded yet.
  void setLoadedRadioAvailability(std::optional<bool> available);
  struct Fetch {
    bool available = true;
    ErrorRef error;
    double latency = 0;  // below 0: never answers
  };
  void setFetchAnswer(Fetch fetch);
  // Whether controllers can be made at all.
  void setRadioServicePresent(bool present);

  size_t controllersMade() const;
  size_t fetchCount() const;

  class Backend;

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<NetworkObserver> previousObserver_;
  RadioAvailabilityController::Factory previousFactory_;
};

}  // namespace platform::storenetwork::sim
