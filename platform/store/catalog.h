#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/mediaplayer/model.h"
#include "platform/runtime/date.h"
#include "platform/runtime/value.h"

namespace platform::store {

inline constexpr const char* kSpecificRectangleCropStyle = "sr";

// Builds a radio station from a store-platform lockup dictionary: "name", "id" (content item
// ID), "radioId" (radio station string ID), "artwork.url" (artwork request token). A missing
// or non-dictionary lockup gives a station with nothing set.
mediaplayer::RadioStationRef buildRadioStation(const Value* lockup);

// The artwork request token of a lockup's item metadata, if it has one.
std::optional<std::string> artworkRequestToken(const Value& lockup);

// An ISO 8601 internet date-time: "YYYY-MM-DDTHH:MM:SS" with optional fraction, then "Z" or
// "+HH:MM" / "-HH:MM". Anything else gives nullopt.
std::optional<Date> parseISO8601DateTime(std::string_view text);

}  // namespace platform::store
