/*
 * Describes genres for logs and picks a live station's current show by the clock.
 */
#include "apps/radio/VKRadioModels.h"

#include "platform/runtime/format.h"

std::string VKModelRadioGenre::description() const {
  return platform::format("<VKModelRadioGenre:%p \"%s\">", this, name_);
}

VKModelRadioLiveShowRef VKModelRadioLiveStation::currentShow() const {
  const platform::Date now = platform::Date::now();
  // With shows 10:00–11:00 and 11:00–12:00, exactly 11:00 matches neither and gives null.
  for (const auto& show : upcomingShows_) {
    if (show && show->startTime && show->endTime && *show->startTime < now && now < *show->endTime) return show;
  }
  return nullptr;
}
