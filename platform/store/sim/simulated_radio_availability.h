#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/store/radio_availability.h"

namespace platform::store::sim {

// A scripted radio service for tests: while it lives, new radio availability controllers
// are this. Radio availability starts not loaded; a fetch answers `available` after the
// latency (virtual time) on the queue the caller names, or never.
class SimulatedRadioAvailability {
 public:
  SimulatedRadioAvailability();
  ~SimulatedRadioAvailability();
  SimulatedRadioAvailability(const SimulatedRadioAvailability&) = delete;
  SimulatedRadioAvailability& operator=(const SimulatedRadioAvailability&) = delete;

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
  std::unique_ptr<platform::Slot<RadioAvailabilityController::Factory>::Override> override_;
};

}  // namespace platform::store::sim
