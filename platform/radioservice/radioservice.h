#pragma once

// The platform's radio service: the radio model with the user's stations and the
// featured stations, add-station and genre-tree requests, and the radio library's recent
// station groups. Bound when first used: on a host without it bind() gives none.
// Answers come later, on a global queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/value.h"
#include "platform/runtime/slot.h"

namespace platform::radioservice {

struct RadioStation {
  std::string name;
  int64_t stationID = 0;  // 0: not one of the user's stations
  std::string stationHash;
  std::string stationStringID;
  bool operator==(const RadioStation&) const = default;
  std::string description() const;
};

class RadioService : public SlotAccessors<RadioService> {
 public:
  virtual ~RadioService() = default;

  static platform::Slot<RadioService>& slot();

  // The shared radio model.
  virtual std::vector<RadioStation> userStations() = 0;
  virtual std::vector<RadioStation> featuredStations() = 0;
  virtual std::optional<RadioStation> stationWithHash(const std::string& hash) = 0;

  using StationCompletion = std::function<void(std::optional<RadioStation>, ErrorRef)>;
  // An add-station request made from a station, or from a station dictionary of the
  // genre tree ("station-hash" and the like).
  virtual void addStation(const RadioStation& station, bool cleanTracksOnly, StationCompletion completion) = 0;
  virtual void addStationFromDictionary(const Value::Dictionary& stationDictionary, bool cleanTracksOnly,
                                        StationCompletion completion) = 0;
  // The children of a genre-tree node: {"children": [{"name", "id", "station-dict",
  // "children"}...]}.
  virtual void getGenreTreeChildren(uint64_t nodeID,
                                    std::function<void(std::optional<Value::Dictionary>, ErrorRef)> completion) = 0;

  // The radio library.
  virtual void getRecentStationGroups(
      std::function<void(std::vector<std::vector<RadioStation>>, ErrorRef)> completion) = 0;
  virtual std::vector<RadioStation> libraryStations() = 0;

  // The platform's content restrictions.
  virtual bool explicitContentAllowed() = 0;
};
using RadioServiceRef = std::shared_ptr<RadioService>;

}  // namespace platform::radioservice
