/*
 * Holds the radio-specific data the screens and playback work with: genres, and live stations with
 * their scheduled shows. A live station is still a platform RadioStation, so it plays like other
 * stations, and code that cares tests its dynamic type. The static _KEY functions give each
 * property a string name for use as a key.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mediaplayer/model.h"
#include "platform/runtime/date.h"

// A genre of the station guide: its name and the URL of its page of stations.
class VKModelRadioGenre : public platform::mediaplayer::ModelObject {
 public:
  static const char* __name_KEY() { return "VKModelPropertyRadioGenreName"; }
  static const char* __URL_KEY() { return "VKModelPropertyRadioGenreURL"; }

  std::string className() const override { return "VKModelRadioGenre"; }
  std::string description() const override;
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  // Unset means the genre has no page address, which stays distinct from an empty string.
  const std::optional<std::string>& URL() const { return url_; }
  void setURL(std::optional<std::string> url) { url_ = std::move(url); }

 private:
  std::string name_;
  std::optional<std::string> url_;
};

// The fields are plain and public, but VKModelRadioLiveShowRef points to const, so fill in a show
// before sharing it under that type.
class VKModelRadioLiveShow : public platform::mediaplayer::ModelObject {
 public:
  static const char* __title_KEY() { return "VKModelPropertyRadioLiveShowTitle"; }
  static const char* __subtitle_KEY() { return "VKModelPropertyRadioLiveShowSubtitle"; }
  static const char* __host_KEY() { return "VKModelPropertyRadioLiveShowHost"; }
  static const char* __showDescription_KEY() { return "VKModelPropertyRadioLiveShowDescription"; }
  static const char* __startTime_KEY() { return "VKModelPropertyRadioLiveShowStartTime"; }
  static const char* __endTime_KEY() { return "VKModelPropertyRadioLiveShowEndTime"; }

  std::string className() const override { return "VKModelRadioLiveShow"; }
  std::string title;
  std::string subtitle;
  std::string host;
  std::string showDescription;
  // Either time may be unset; currentShow() then passes over the show, because it cannot place it
  // against the clock.
  std::optional<platform::Date> startTime;
  std::optional<platform::Date> endTime;
};
using VKModelRadioLiveShowRef = std::shared_ptr<const VKModelRadioLiveShow>;

// The feature name table in VKPlayback.cpp recognises this type by dynamic cast, so a live station
// stored as a plain RadioStation would be reported as a featured one.
class VKModelRadioLiveStation : public platform::mediaplayer::RadioStation {
 public:
  static const char* __upcomingShows_KEY() { return "VKModelRelationshipRadioLiveStationUpcomingShows"; }

  std::string className() const override { return "VKModelRadioLiveStation"; }
  const std::vector<VKModelRadioLiveShowRef>& upcomingShows() const { return upcomingShows_; }
  void setUpcomingShows(std::vector<VKModelRadioLiveShowRef> shows) { upcomingShows_ = std::move(shows); }
  // The first show in list order that started strictly before now and ends strictly after.
  VKModelRadioLiveShowRef currentShow() const;

 private:
  std::vector<VKModelRadioLiveShowRef> upcomingShows_;
};
