#pragma once

// Host media objects from media-remote and radio data, the calendar value, and the test
// for an enabled cloud library whose database is missing on the device.

#include <cstdint>

#include "platform/assistanthost/assistanthost.h"
#include "platform/radioservice/radioservice.h"
#include "platform/runtime/date.h"
#include "platform/runtime/value.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

platform::assistanthost::HostObject QDAssistantCreateMediaItemFromNowPlayingInfo(
    const QDAssistantFacilities& facilities, const platform::Value::Dictionary& nowPlayingInfo);
platform::assistanthost::HostObject QDAssistantCreateMediaEntityForStationID(int64_t stationID);
platform::assistanthost::HostObject QDAssistantCreateMediaEntityForRadioStation(
    const platform::radioservice::RadioStation& station);
platform::assistanthost::HostObject QDAssistantCalendarFromDate(const platform::Date& date);
// Blocks until the identity store answers; never call it on the thread that delivers it.
bool QDAssistantSagaEnabledButNotPresent(const QDAssistantFacilities& facilities);
