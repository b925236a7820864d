#pragma once

// A radio service a test scripts; while a ScopedRadioService lives it is the bound one.
// Requests answer later on a global queue, or never when the test silences them; every
// request is recorded.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/radioservice/radioservice.h"
#include "platform/runtime/slot.h"

namespace platform::radioservice::sim {

class SimulatedRadioService : public RadioService {
 public:
  void setUserStations(std::vector<RadioStation> stations);
  void setFeaturedStations(std::vector<RadioStation> stations);
  // What an add-station request gives back (none: no station).
  void setAddedStation(std::optional<RadioStation> station);
  void setGenreTree(uint64_t nodeID, Value::Dictionary children);
  void setRecentStationGroups(std::vector<std::vector<RadioStation>> groups, ErrorRef error = nullptr);
  void setLibraryStations(std::vector<RadioStation> stations);
  void setExplicitContentAllowed(bool allowed);
  // Requests of these kinds ("addStation", "genreTree") are taken and never answered.
  void setSilent(const std::string& kind, bool silent);

  struct AddRequest {
    std::optional<RadioStation> station;
    std::optional<Value::Dictionary> dictionary;
    bool cleanTracksOnly = false;
  };
  std::vector<AddRequest> addRequests() const;
  std::vector<uint64_t> genreTreeRequests() const;

  std::vector<RadioStation> userStations() override;
  std::vector<RadioStation> featuredStations() override;
  std::optional<RadioStation> stationWithHash(const std::string& hash) override;
  void addStation(const RadioStation& station, bool cleanTracksOnly, StationCompletion completion) override;
  void addStationFromDictionary(const Value::Dictionary& stationDictionary, bool cleanTracksOnly,
                                StationCompletion completion) override;
  void getGenreTreeChildren(uint64_t nodeID,
                            std::function<void(std::optional<Value::Dictionary>, ErrorRef)> completion) override;
  void getRecentStationGroups(std::function<void(std::vector<std::vector<RadioStation>>, ErrorRef)> completion) override;
  std::vector<RadioStation> libraryStations() override;
  bool explicitContentAllowed() override;

 private:
  void add(AddRequest request, StationCompletion completion);

  mutable std::mutex mutex_;
  std::vector<RadioStation> user_, featured_, library_;
  std::optional<RadioStation> added_;
  std::map<uint64_t, Value::Dictionary> genreTree_;
  std::vector<std::vector<RadioStation>> groups_;
  ErrorRef groupsError_;
  bool explicitAllowed_ = true;
  std::map<std::string, bool> silent_;
  std::vector<AddRequest> addRequests_;
  std::vector<uint64_t> genreRequests_;
};

using ScopedRadioService = platform::InstalledBackend<RadioService, SimulatedRadioService>;

}  // namespace platform::radioservice::sim
