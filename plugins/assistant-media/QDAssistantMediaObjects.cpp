/*
 * Builds media and calendar host objects and reads identifiers, items and text back out of them.
 * The readers check the type of each value first and answer a missing or mistyped one with nullopt
 * or an empty result, so callers can pass incomplete objects.
 */
#include "plugins/assistant-media/QDAssistantMediaObjects.h"

#include <cstdlib>

using platform::Value;
using platform::assistanthost::HostObject;

HostObject QDAssistantMakeMediaObject(const char* className) {
  return HostObject(className, platform::assistanthost::Group::kMedia);
}

// A leading colon, which POSIX allows in TZ, is dropped: ":Europe/Paris" gives "Europe/Paris". An
// unset or empty variable gives UTC.
std::string QDAssistantDefaultTimeZoneName() {
  const char* tz = std::getenv("TZ");
  if (tz && *tz) return *tz == ':' ? std::string(tz + 1) : std::string(tz);
  return "UTC";
}

HostObject QDAssistantMediaCalendar(const platform::Date& date) {
  HostObject calendar(platform::assistanthost::ClassName::kCalendar, platform::assistanthost::Group::kSystem);
  calendar.setProperty(platform::assistanthost::Property::kDate, Value(date));
  calendar.setProperty(platform::assistanthost::Property::kTimeZoneId, Value(QDAssistantDefaultTimeZoneName()));
  return calendar;
}

std::optional<QDURL> QDAssistantIdentifierOf(const HostObject& object) {
  const Value* v = object.property(QDAssistantMediaProperty::kIdentifier);
  if (!v || !v->asString()) return std::nullopt;
  return QDURL::parse(*v->asString());
}

void QDAssistantSetIdentifier(HostObject& object, const QDURL& url) {
  object.setProperty(QDAssistantMediaProperty::kIdentifier, Value(url.absoluteString()));
}

// Entries that are not dictionaries or do not form an object are skipped, so positions may differ
// from the source array.
std::vector<HostObject> QDAssistantItemsOf(const HostObject& collection) {
  std::vector<HostObject> out;
  const Value* v = collection.property(QDAssistantMediaProperty::kItems);
  if (!v || !v->asArray()) return out;
  for (const auto& entry : *v->asArray()) {
    if (!entry.asDictionary()) continue;
    if (auto object = HostObject::fromDictionary(*entry.asDictionary())) out.push_back(std::move(*object));
  }
  return out;
}

// An empty result may mean missing, not text, or really empty.
std::string QDAssistantTextProperty(const HostObject& object, const char* name) {
  const Value* v = object.property(name);
  return v && v->asString() ? *v->asString() : std::string();
}
