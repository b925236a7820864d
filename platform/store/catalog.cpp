/*
 * Turns store data into model objects: lockup dictionaries into radio stations, and date-time text
 * into dates. The station builder reads its fields through dotted key paths and treats an absent
 * field as an empty string, so a partial lockup still gives a station. The date parser is strict
 * and walks the text once, from the fixed 19-character part through the fraction to the zone.
 */
#include "platform/store/catalog.h"

#include <cctype>
#include <ctime>

#include "platform/store/json.h"

namespace platform::store {

namespace {
// Integers are accepted as well as strings, so an "id" of 123 and one of "123" both give "123".
// Other types give "", the same as a missing member.
std::string stringAt(const Value& dict, std::string_view keyPath) {
  auto v = valueForKeyPath(dict, keyPath);
  if (!v) return {};
  if (const auto* s = v->asString()) return *s;
  if (v->isInteger()) return std::to_string(*v->asInt64());
  return {};
}
}  // namespace

std::optional<std::string> artworkRequestToken(const Value& lockup) {
  std::string token = stringAt(lockup, "artwork.url");
  if (token.empty()) return std::nullopt;
  return token;
}

mediaplayer::RadioStationRef buildRadioStation(const Value* lockup) {
  auto station = std::make_shared<mediaplayer::RadioStation>();
  if (!lockup || !lockup->isDictionary()) return station;
  station->setName(stringAt(*lockup, "name"));
  mediaplayer::ModelIdentifiers ids;
  ids.contentItemID = stringAt(*lockup, "id");
  ids.radioStationStringID = stringAt(*lockup, "radioId");
  station->setIdentifiers(ids);
  if (auto token = artworkRequestToken(*lockup)) {
    std::string t = *token;
    // The block captures its own copy of the token, since it can run after the lockup is gone.
    station->setArtworkCatalogBlock([t] {
      return std::make_shared<const mediaplayer::ArtworkCatalog>(mediaplayer::ArtworkCatalog{t, kSpecificRectangleCropStyle});
    });
  }
  return station;
}

std::optional<Date> parseISO8601DateTime(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test must come before the direct reads of s[4] to s[16]; digits() checks its own
  // bounds.
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t pos = 19;
  double fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    double scale = 0.1;
    size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Each digit weighs a tenth of the one before: ".25" adds 0.2 and then 0.05.
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Seconds east of UTC: "+02:00" gives 7200 and "-05:30" gives -19800. The sign is read before
    // pos moves past the six characters of the zone.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t t = timegm(&tm);
  // The fields were read as if they were UTC, so the offset is subtracted: 12:00:00+02:00 becomes
  // 10:00:00 UTC.
  return Date::fromUnixTime(static_cast<double>(t) - offset + fraction);
}

}  // namespace platform::store
