/*
 * Answers how many sections and items a decoded store page has, and builds the model object for an
 * index path, choosing the part of the page by the request's type. The ID readers find station IDs
 * in one part of the page, and the builders take the matching station dictionary from the page's
 * lookup results. Counting and building go through the same readers, so a counted index and a
 * fetched index mean the same entry; a filter added on one side alone would break that. No list is
 * kept between calls, so the order of calls does not matter.
 */
#include "apps/radio/VKStoreModelRadioDefaultSectionedCollectionDataSource.h"

#include <algorithm>

#include "apps/radio/VKStoreModelRadioRequest.h"
#include "apps/radio/VKStoreRequestCache.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/number_text.h"
#include "platform/store/catalog.h"
#include "platform/store/json.h"
#include "platform/store/url.h"

using platform::Value;
using platform::mediaplayer::IndexPath;
using platform::mediaplayer::ModelObjectRef;
using platform::store::valueForKeyPath;

namespace {

// A section of this kind carries station IDs under content.contentId, which are then looked up in
// the page's results.
constexpr int64_t kFeaturedStationsKind = 388;
// A section of this kind carries an array under links, whose entries are turned into genres
// without any lookup in the results.
constexpr int64_t kGenreLinksKind = 391;

// Content IDs arrive as texts or numbers; both name the same entry of the results.
std::optional<std::string> idText(const Value& v) {
  // The number 42 and the text "42" both come out as "42". A value that is neither text nor an
  // integer has no ID.
  if (const auto* s = v.asString()) return *s;
  if (v.isInteger()) return std::to_string(*v.asInt64());
  return std::nullopt;
}

// A missing value or one that is not an array gives an empty list. Entries without a usable ID are
// skipped and the rest close up, so ["a", null, 7] becomes ["a", "7"] and positions may differ
// from those in the page.
std::vector<std::string> idList(const std::optional<Value>& v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (const auto* a = v->asArray()) {
    for (const auto& e : *a) {
      if (auto id = idText(e)) out.push_back(*id);
    }
  }
  return out;
}

// A missing path and a value that is not text both give an empty string, so callers cannot tell
// the two apart.
std::string stringAt(const Value& dict, std::string_view keyPath) {
  auto v = valueForKeyPath(dict, keyPath);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? *s : std::string();
}

// The kind is accepted as an integer, as text or as a floating-point number, so 388, "388" and
// 388.0 choose the same section layout. A fraction is cut off: 388.9 also counts as 388.
std::optional<int64_t> kindOf(const Value& section) {
  const Value* k = section.get("fcKind");
  if (!k) return std::nullopt;
  if (k->isInteger()) return k->asInt64();
  if (const auto* s = k->asString()) return platform::parseInt64(*s);
  if (auto d = k->asDouble()) return static_cast<int64_t>(*d);
  return std::nullopt;
}

// Whether the section's kind is the text "316". Only the text hides a section: the number
// 316 is another kind and stays.
bool isHiddenKind(const Value& section) {
  const Value* k = section.get("fcKind");
  if (!k) return false;
  const auto* s = k->asString();
  return s && *s == "316";
}

}  // namespace

VKStoreModelRadioDefaultSectionedCollectionDataSource::VKStoreModelRadioDefaultSectionedCollectionDataSource(
    std::shared_ptr<const VKStoreModelRadioRequest> request, Value responseDictionary)
    : request_(std::move(request)), responseDictionary_(std::move(responseDictionary)) {}

// Without a request the result is UINT32_MAX, which matches no request type, so the switches below
// take their default branch and the source has no sections and no items.
uint32_t VKStoreModelRadioDefaultSectionedCollectionDataSource::type() const {
  return request_ ? request_->type() : UINT32_MAX;
}

// The results are returned by value. Pointers obtained from them through resultFor are good only
// while the caller keeps this optional alive.
std::optional<Value> VKStoreModelRadioDefaultSectionedCollectionDataSource::_results() const {
  auto v = valueForKeyPath(responseDictionary_, "storePlatformData.lockup.results");
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

// The pointer leads into the given results and is null when there are no results or no entry for
// the ID.
const Value* VKStoreModelRadioDefaultSectionedCollectionDataSource::resultFor(const std::optional<Value>& results,
                                                                           const std::string& id) const {
  return results ? results->get(id) : nullptr;
}

std::vector<std::string> VKStoreModelRadioDefaultSectionedCollectionDataSource::_contentIDs() const {
  auto ids = idList(valueForKeyPath(responseDictionary_, "contentIds.id"));
  auto unavailable = idList(valueForKeyPath(responseDictionary_, "unavailableContent"));
  auto results = _results();
  // An ID stays only if it is not listed as unavailable and has an entry in the results. With IDs
  // 1, 2, 3, unavailable 2 and results for 1 and 2, only 1 is left. The page's order is kept, and
  // without results the list is empty.
  std::erase_if(ids, [&](const std::string& id) {
    return std::find(unavailable.begin(), unavailable.end(), id) != unavailable.end() || !resultFor(results, id);
  });
  return ids;
}

// The ID is not checked against the results, so a live station can be counted and built even when
// the results hold no entry for it.
std::optional<std::string> VKStoreModelRadioDefaultSectionedCollectionDataSource::_liveStationContentID() const {
  auto v = valueForKeyPath(responseDictionary_, "pageData.liveURLData.stationId");
  return v ? idText(*v) : std::nullopt;
}

std::optional<Value> VKStoreModelRadioDefaultSectionedCollectionDataSource::_liveStationUpcomingShows() const {
  return valueForKeyPath(responseDictionary_, "pageData.liveURLData.upcomingShows");
}

// Hidden sections are removed here, before anything is indexed, so section numbers count the
// remaining ones. For kinds 388, "316" and 391, section 1 is the one of kind 391.
std::vector<Value> VKStoreModelRadioDefaultSectionedCollectionDataSource::_children() const {
  std::vector<Value> out;
  auto v = valueForKeyPath(responseDictionary_, "pageData.fcStructure.model.children");
  if (!v || !v->asArray()) return out;
  for (const auto& child : *v->asArray()) {
    if (!isHiddenKind(child)) out.push_back(child);
  }
  return out;
}

// Unlike _contentIDs, this list is not filtered, so its count includes IDs that have no entry in
// the results; for those the station builder receives null.
std::vector<std::string> VKStoreModelRadioDefaultSectionedCollectionDataSource::_tamoIDs() const {
  return idList(valueForKeyPath(responseDictionary_, "pageData.tamoIds"));
}

std::vector<std::string> VKStoreModelRadioDefaultSectionedCollectionDataSource::_contentIDsFromFeaturedStationsDict(
    const Value& section) const {
  auto ids = idList(valueForKeyPath(section, "content.contentId"));
  // This is a dictionary keyed by ID, not a list like unavailableContent. Being present as a key
  // is enough to drop an ID, whatever value is stored there. If it is missing or no dictionary,
  // all IDs stay.
  auto unavailable = valueForKeyPath(responseDictionary_, "pageData.unAvailableContentIds");
  const auto* dict = unavailable ? unavailable->asDictionary() : nullptr;
  if (dict) std::erase_if(ids, [&](const std::string& id) { return dict->count(Value(id)) > 0; });
  return ids;
}

uint64_t VKStoreModelRadioDefaultSectionedCollectionDataSource::numberOfSections() const {
  switch (type()) {
    case VKStoreModelRadioRequestTypeTopLevel:
    case VKStoreModelRadioRequestTypeThrumbo1:
    case VKStoreModelRadioRequestTypeGenre:
    case VKStoreModelRadioRequestTypeURL:
      // These types report their single section even when its list is empty; only the item count
      // then shows that there is nothing in it.
      return 1;
    case VKStoreModelRadioRequestTypeStationsMain:
      // Sections of a kind other than the two known ones are counted too, but they report zero
      // items.
      return _children().size();
    default:
      return 0;
  }
}

// The limits here must match the checks in itemAtIndexPath: both use the same lists for the same
// type and kind. A section past the end has zero items.
uint64_t VKStoreModelRadioDefaultSectionedCollectionDataSource::numberOfItemsInSection(uint64_t section) const {
  switch (type()) {
    case VKStoreModelRadioRequestTypeTopLevel:
    case VKStoreModelRadioRequestTypeURL:
      return section == 0 ? _contentIDs().size() : 0;
    case VKStoreModelRadioRequestTypeThrumbo1:
      return section == 0 && _liveStationContentID() ? 1 : 0;
    case VKStoreModelRadioRequestTypeGenre:
      return section == 0 ? _tamoIDs().size() : 0;
    case VKStoreModelRadioRequestTypeStationsMain: {
      auto children = _children();
      if (section >= children.size()) return 0;
      auto kind = kindOf(children[section]);
      if (kind == kGenreLinksKind) {
        const Value* links = children[section].get("links");
        return links && links->asArray() ? links->asArray()->size() : 0;
      }
      if (kind == kFeaturedStationsKind) return _contentIDsFromFeaturedStationsDict(children[section]).size();
      return 0;
    }
    default:
      return 0;
  }
}

// A path outside the page gives null. Negative values are turned away first, because the section
// and item are converted to unsigned indexes further down.
ModelObjectRef VKStoreModelRadioDefaultSectionedCollectionDataSource::itemAtIndexPath(const IndexPath& path) const {
  if (path.section < 0 || path.item < 0) return nullptr;
  const auto item = static_cast<size_t>(path.item);
  // The item's station of a one-section list of station IDs.
  const auto stationOf = [&](const std::vector<std::string>& ids) -> ModelObjectRef {
    if (path.section != 0 || item >= ids.size()) return nullptr;
    // The results stay in a local variable until the station is built, since resultFor returns a
    // pointer into them.
    const auto results = _results();
    return _createRadioStationWithDictionary(resultFor(results, ids[item]));
  };
  switch (type()) {
    case VKStoreModelRadioRequestTypeTopLevel:
    case VKStoreModelRadioRequestTypeURL:
      return stationOf(_contentIDs());
    case VKStoreModelRadioRequestTypeThrumbo1: {
      auto id = _liveStationContentID();
      if (path.section != 0 || item != 0 || !id) return nullptr;
      auto results = _results();
      auto shows = _liveStationUpcomingShows();
      // A missing results entry is passed on as null, and missing shows likewise. The live station
      // is still created, so the one item counted for this type is also delivered.
      return _createRadioLiveStationWithDictionary_upcomingShowsDictionaries(resultFor(results, *id),
                                                                             shows ? &*shows : nullptr);
    }
    case VKStoreModelRadioRequestTypeGenre:
      return stationOf(_tamoIDs());
    case VKStoreModelRadioRequestTypeStationsMain: {
      auto children = _children();
      if (static_cast<size_t>(path.section) >= children.size()) return nullptr;
      const Value& section = children[path.section];
      auto kind = kindOf(section);
      if (kind == kGenreLinksKind) {
        const Value* links = section.get("links");
        const auto* list = links ? links->asArray() : nullptr;
        if (!list || item >= list->size()) return nullptr;
        return _createRadioGenreWithDictionary((*list)[item]);
      }
      if (kind == kFeaturedStationsKind) {
        auto ids = _contentIDsFromFeaturedStationsDict(section);
        if (item >= ids.size()) return nullptr;
        auto results = _results();
        return _createRadioStationWithDictionary(resultFor(results, ids[item]));
      }
      return nullptr;
    }
    default:
      return nullptr;
  }
}

platform::mediaplayer::RadioStationRef VKStoreModelRadioDefaultSectionedCollectionDataSource::_createRadioStationWithDictionary(
    const Value* station) {
  return platform::store::buildRadioStation(station);
}

// With a null station the object has empty identifiers and none of the station's details, but it
// still receives its upcoming shows, which come from another part of the page.
std::shared_ptr<VKModelRadioLiveStation>
VKStoreModelRadioDefaultSectionedCollectionDataSource::_createRadioLiveStationWithDictionary_upcomingShowsDictionaries(
    const Value* station, const Value* shows) {
  auto live = std::make_shared<VKModelRadioLiveStation>();
  platform::mediaplayer::ModelIdentifiers ids;
  if (station) ids.radioStationStringID = stringAt(*station, "radioId");
  live->setIdentifiers(ids);
  _configureRadioStation_withStationDictionary(*live, station);
  live->setUpcomingShows(_createRadioLiveShowsWithDictionaries(shows));
  return live;
}

// Null or anything that is not an array gives an empty list; otherwise there is one show for each
// entry, in the page's order.
std::vector<VKModelRadioLiveShowRef> VKStoreModelRadioDefaultSectionedCollectionDataSource::_createRadioLiveShowsWithDictionaries(
    const Value* shows) {
  std::vector<VKModelRadioLiveShowRef> out;
  const auto* list = shows ? shows->asArray() : nullptr;
  if (!list) return out;
  for (const auto& show : *list) out.push_back(_createRadioLiveShowWithDictionary(show));
  return out;
}

VKModelRadioLiveShowRef VKStoreModelRadioDefaultSectionedCollectionDataSource::_createRadioLiveShowWithDictionary(
    const Value& dict) {
  auto show = std::make_shared<VKModelRadioLiveShow>();
  show->title = stringAt(dict, "title");
  show->subtitle = stringAt(dict, "subtitle");
  show->host = stringAt(dict, "showHost");
  show->showDescription = stringAt(dict, "description");
  // A missing start or end time reaches the parser as empty text, and whatever it returns is
  // stored without a further check.
  show->startTime = platform::store::parseISO8601DateTime(stringAt(dict, "startTime"));
  show->endTime = platform::store::parseISO8601DateTime(stringAt(dict, "endTime"));
  return show;
}

std::shared_ptr<VKModelRadioGenre> VKStoreModelRadioDefaultSectionedCollectionDataSource::_createRadioGenreWithDictionary(
    const Value& link) {
  auto genre = std::make_shared<VKModelRadioGenre>();
  std::string url = stringAt(link, "url");
  platform::mediaplayer::ModelIdentifiers ids;
  // The genre's identifier is the last path component of its URL, so a path ending in /genre/42
  // gives "42". The URL itself is stored on the genre only when it parses; a later request for the
  // genre's page reads it from there.
  if (auto components = platform::store::URLComponents::parse(url)) {
    ids.contentItemID = components->lastPathComponent().value_or("");
    genre->setURL(url);
  } else if (!url.empty()) {
    // Text that does not parse as a URL can still supply an identifier: "x/42" and "42" both give
    // "42", while "x/" gives an empty one.
    size_t slash = url.find_last_of('/');
    ids.contentItemID = slash == std::string::npos ? url : url.substr(slash + 1);
  }
  genre->setIdentifiers(ids);
  genre->setName(stringAt(link, "label"));
  return genre;
}

// A null dictionary leaves the station exactly as it was passed in.
void VKStoreModelRadioDefaultSectionedCollectionDataSource::_configureRadioStation_withStationDictionary(
    platform::mediaplayer::RadioStation& station, const Value* dictionary) {
  if (!dictionary) return;
  station.setName(stringAt(*dictionary, "name"));
  station.setFlagshipLiveStation(stringAt(*dictionary, "radioId") == flagshipLiveStationID());
  station.setEditorNotes(stringAt(*dictionary, "zuvioNotes.standard"));
  station.setShortEditorNotes(stringAt(*dictionary, "zuvioNotes.short"));
  // The artwork block may be called after the page and this pointer are gone, so it owns a copy of
  // the dictionary. The artwork token is worked out at each call of the block, and a station
  // without one yields a null catalogue.
  Value copy = *dictionary;
  station.setArtworkCatalogBlock([copy]() -> platform::mediaplayer::ArtworkCatalogRef {
    auto token = platform::store::artworkRequestToken(copy);
    if (!token) return nullptr;
    return std::make_shared<const platform::mediaplayer::ArtworkCatalog>(
        platform::mediaplayer::ArtworkCatalog{*token, platform::store::kSpecificRectangleCropStyle});
  });
}

// The preference is read anew at each call, so a changed setting applies to stations configured
// afterwards. A missing value, or one that is not text, falls back to the built-in default.
std::string VKStoreModelRadioDefaultSectionedCollectionDataSource::flagshipLiveStationID() {
  // Read where the platform's request machinery builds the page's items, far from any screen.
  auto value = platform::PreferencesStore::shared()->copyValue(kVKRadioPreferencesDomain, kVKFlagshipLiveStationIDKey);
  const std::string* s = value ? value->asString() : nullptr;
  return s ? *s : std::string(kVKDefaultFlagshipLiveStationID);
}
