/*
 * Declares the collection source that sits between a radio request's decoded page and the lazy
 * collection handed out in the response. The virtual methods answer counts and items by index;
 * they rely on the readers, which extract lists from the stored page, and on the static builders,
 * which turn one dictionary into one model object. The builders touch no member, so they can be
 * used on a dictionary without a source.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/radio/VKRadioModels.h"
#include "platform/mediaplayer/model.h"
#include "platform/runtime/value.h"

class VKStoreModelRadioRequest;

inline constexpr const char* kVKFlagshipLiveStationIDKey = "VKFlagshipLiveStationID";
// Used when the preference under the key above is absent or is not text.
inline constexpr const char* kVKDefaultFlagshipLiveStationID = "ra.1000000001";

// Turns one decoded store page into sections of model objects, lazily: every question reads
// the page again and every item is built when asked for.
class VKStoreModelRadioDefaultSectionedCollectionDataSource : public platform::mediaplayer::SectionedCollectionDataSource {
 public:
  VKStoreModelRadioDefaultSectionedCollectionDataSource(std::shared_ptr<const VKStoreModelRadioRequest> request,
                                                        platform::Value responseDictionary);

  uint64_t numberOfSections() const override;
  // Sections have no model object of their own, so this is null for every index, valid or not.
  platform::mediaplayer::ModelObjectRef sectionAtIndex(uint64_t index) const override { return nullptr; }
  uint64_t numberOfItemsInSection(uint64_t section) const override;
  platform::mediaplayer::ModelObjectRef itemAtIndexPath(const platform::mediaplayer::IndexPath& path) const override;

  // The builders that take a pointer expect null where the page lacks the entry.
  static platform::mediaplayer::RadioStationRef _createRadioStationWithDictionary(const platform::Value* station);
  static std::shared_ptr<VKModelRadioLiveStation> _createRadioLiveStationWithDictionary_upcomingShowsDictionaries(
      const platform::Value* station, const platform::Value* shows);
  static std::vector<VKModelRadioLiveShowRef> _createRadioLiveShowsWithDictionaries(const platform::Value* shows);
  static VKModelRadioLiveShowRef _createRadioLiveShowWithDictionary(const platform::Value& show);
  static std::shared_ptr<VKModelRadioGenre> _createRadioGenreWithDictionary(const platform::Value& link);
  static void _configureRadioStation_withStationDictionary(platform::mediaplayer::RadioStation& station,
                                                           const platform::Value* dictionary);
  // The flagship live station's catalogue ID (a setting of the app).
  static std::string flagshipLiveStationID();

  std::optional<platform::Value> _results() const;
  std::vector<std::string> _contentIDs() const;
  std::optional<std::string> _liveStationContentID() const;
  std::optional<platform::Value> _liveStationUpcomingShows() const;
  std::vector<platform::Value> _children() const;
  std::vector<std::string> _tamoIDs() const;
  std::vector<std::string> _contentIDsFromFeaturedStationsDict(const platform::Value& section) const;

 private:
  // Returns a pointer into the results argument, which therefore has to outlive its use.
  const platform::Value* resultFor(const std::optional<platform::Value>& results, const std::string& id) const;
  uint32_t type() const;

  // May be null; type() then reports a value that matches no request type.
  std::shared_ptr<const VKStoreModelRadioRequest> request_;
  // Set by the constructor and only read by the const methods, so counts and items asked for at
  // different times agree.
  platform::Value responseDictionary_;
};
