/*
 * Answers a search command by turning its constraints into media library queries and, for
 * stations, radio service lookups. Each constraint adds result lists in a fixed order; the lists
 * are then flattened into replies up to the result limit, and stations are appended after them. A
 * station is looked for by name among the user's and featured stations, then by genre name in the
 * radio genre tree, and is added to the user's radio when it has no ID yet. The work is
 * synchronous: the radio steps block on asynchronous answers, so the completion runs after the
 * last of them.
 */
#include "plugins/assistant-media/QDAssistantSearch.h"

#include <algorithm>
#include <sstream>

#include "plugins/assistant-media/QDAssistantHostCodes.h"
#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"
#include "plugins/assistant-media/availability.h"
#include "plugins/assistant-media/fields.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/nowplaying.h"

namespace ml = platform::medialibrary;
namespace rs = platform::radioservice;
using platform::Value;

namespace {

// In seconds, for one radio answer. A genre search makes a request for each node it opens, so a
// whole search can take several times this long.
constexpr double kRadioRequestTimeout = 30.0;

// Common base of the library searches here. System filters are ignored and entities outside the
// library are included, so each caller must add predicates for whatever it wants kept out.
ml::MediaQueryRef searchQuery(std::vector<ml::MediaPredicate> predicates, std::optional<int64_t> grouping) {
  auto query = ml::MediaQuery::create(std::move(predicates), grouping);
  query->setSectionsEnabled(false);
  query->setIgnoresSystemFilterPredicates(true);
  query->setIncludesNonLibraryEntities(true);
  return query;
}

QDAssistantSearch::Entities collectionsOf(const ml::MediaQueryRef& query) {
  QDAssistantSearch::Entities out;
  for (auto& c : query->collections()) out.push_back(c);
  return out;
}

std::optional<std::string> stationHashOf(const Value::Dictionary& dictionary) {
  const auto it = dictionary.find(Value("station-hash"));
  if (it == dictionary.end() || !it->second.asString()) return std::nullopt;
  return *it->second.asString();
}

// The pointer leads into the given node, so it may be used only while that node is alive. Null
// stands for both a missing list and a value that is not a list.
const Value::Array* childrenOf(const Value& node) {
  const Value* children = node.get("children");
  return children ? children->asArray() : nullptr;
}

}  // namespace

bool QDAssistantSearch::includes(const char* type) const {
  return std::find(searchTypes.begin(), searchTypes.end(), type) != searchTypes.end();
}

void QDAssistantSearch::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  // Must come before _perform, whose queries rely on these filter settings.
  _prepare();
  const auto reply = _perform();
  if (completion) completion(QDAssistantReplyValue(reply));
}

void QDAssistantSearch::_prepare() {
  // Set on the MediaQuery class and not on one query, so it also holds for queries made elsewhere
  // afterwards; nothing in this command turns it back.
  ml::MediaQuery::setFilteringDisabled(true);
  facilities_.mediaLibrary->setCloudFilteringType(0);
}

platform::assistanthost::HostObject QDAssistantSearch::_perform() {
  const bool songs = includes(QDAssistantSearchType::kSong);
  const uint64_t mediaTypes = songs ? ml::MediaType::kMusic : 0;
  std::vector<Entities> results;
  for (const auto& constraint : constraints) {
    // Kept per constraint. An ordering by creation date lists the playlists whatever the search
    // types are and without looking at the query text; it then replaces this constraint's search
    // for playlists by name, which would otherwise add a second playlist list.
    bool dateOrdering = false;
    for (const auto& ordering : constraint.orderings) {
      if (ordering.searchProperty != QDAssistantSearchOrderingDateCreated) continue;
      results.push_back(_playlistsByDateCreatedOrder(ordering.direction));
      dateOrdering = true;
    }
    if (songs) {
      // One constraint can name several properties, and each adds a list of its own. The order of
      // these tests is the order of the results, and so decides what is kept when the limit cuts
      // in.
      const auto& p = constraint.searchProperties;
      if (p.count(QDAssistantSearchProperty::kArtist))
        results.push_back(_songCollectionsWithGroupingType_searchString_mediaTypes(ml::Grouping::kArtist, constraint.query, mediaTypes));
      if (p.count(QDAssistantSearchProperty::kAlbum))
        results.push_back(_songCollectionsWithGroupingType_searchString_mediaTypes(ml::Grouping::kAlbum, constraint.query, mediaTypes));
      if (p.count(QDAssistantSearchProperty::kGenre))
        results.push_back(_songCollectionsWithGroupingType_searchString_mediaTypes(ml::Grouping::kGenre, constraint.query, mediaTypes));
      if (p.count(QDAssistantSearchProperty::kComposer))
        results.push_back(_songCollectionsWithGroupingType_searchString_mediaTypes(ml::Grouping::kComposer, constraint.query, mediaTypes));
      if (p.count(QDAssistantSearchProperty::kTitle)) results.push_back(_itemsByTitle_mediaTypes(constraint.query, mediaTypes));
    }
    if (includes(QDAssistantSearchType::kPlaylist) && !dateOrdering) {
      results.push_back(_playlistsByName_isMixoraMix(constraint.query, false));
    }
    if (includes(QDAssistantSearchType::kMixoraMix)) results.push_back(_playlistsByName_isMixoraMix(constraint.query, true));
    if (includes(QDAssistantSearchType::kAudiobook)) results.push_back(_audiobooksByName(constraint.query));
  }

  Value::Array replies;
  for (const auto& list : results) {
    for (const auto& entity : list) {
      // Counts replies made so far over all lists, and entities without a representation do not
      // use up a place. With a limit of 5, three artists and four albums give three artists and
      // two albums, and later lists add nothing. A limit of 0, the default, lets no library result
      // through.
      if (replies.size() >= resultLimit) break;
      if (auto object = TOLPMediaEntityRepresentationUsingIdentifierType(entity, QDAssistantIdentifierTypeLocal)) {
        replies.push_back(Value(object->dictionary()));
      }
    }
  }

  if (includes(QDAssistantSearchType::kRadioStation)) {
    switch (QDAssistantRadioGetAvailability(facilities_)) {
      case 0:
        QDAssistantLog()->logError("Search: radio not available");
        break;
      case 2:
        QDAssistantLog()->logError("Search: companion not available");
        break;
      default:
        // The station helpers read this member and find nothing while it is null, so it must be
        // set before stationForConstraint is called, which uses it unchecked.
        radio_ = facilities_.radioService;
        if (!radio_) {
          QDAssistantLog()->logError("Search: radio service unavailable");
          break;
        }
        for (const auto& constraint : constraints) {
          if (const auto station = stationForConstraint(constraint.query.value_or(""))) {
            // Stations come on top of the library results, whatever the limit.
            replies.push_back(Value(QDAssistantCreateMediaEntityForRadioStation(*station).dictionary()));
          }
        }
        break;
    }
  }

  // An empty result normally counts as a completed search with no hits. It becomes a failure only
  // here, so that a library that is still loading is not reported as having no match.
  if (replies.empty() && QDAssistantSagaEnabledButNotPresent(facilities_)) {
    QDAssistantLog()->logError("Unable to search due to still loading library.");
    return platform::assistanthost::commandFailed(std::nullopt, QDAssistantHostErrorCode::kCloudLibraryStillLoading);
  }
  // Taken before the replies are moved into the reply object, as the list cannot be relied on
  // after that.
  const long count = static_cast<long>(replies.size());
  platform::assistanthost::HostObject reply(QDAssistantHostClass::kSearchCompleted, platform::assistanthost::Group::kMedia);
  reply.setProperty(QDAssistantHostClass::kResults, Value(std::move(replies)));
  QDAssistantLog()->logDefault("Returning %ld search results", count);
  return reply;
}

QDAssistantSearch::Entities QDAssistantSearch::_songCollectionsWithGroupingType_searchString_mediaTypes(
    int64_t grouping, const std::optional<std::string>& text, uint64_t mediaTypes) {
  const auto titleProperty = ml::titlePropertyForGroupingType(grouping);
  // The text is matched against the title of the grouping itself, such as the artist name for
  // artists. A grouping without such a property gives no results, while a missing text leaves out
  // the match and returns each group of the media type.
  if (!titleProperty) return {};
  std::vector<ml::MediaPredicate> predicates{ml::MediaPredicate::equalTo(ml::property::kMediaType, mediaTypes)};
  if (text) predicates.push_back(ml::MediaPredicate::containsText(*titleProperty, *text));
  return collectionsOf(searchQuery(std::move(predicates), grouping));
}

QDAssistantSearch::Entities QDAssistantSearch::_itemsByTitle_mediaTypes(const std::optional<std::string>& text,
                                                                        uint64_t mediaTypes) {
  std::vector<ml::MediaPredicate> predicates{ml::MediaPredicate::equalTo(ml::property::kMediaType, mediaTypes)};
  if (text) predicates.push_back(ml::MediaPredicate::containsText(ml::property::kTitle, *text));
  Entities out;
  for (auto& item : searchQuery(std::move(predicates), std::nullopt)->items()) out.push_back(item);
  return out;
}

QDAssistantSearch::Entities QDAssistantSearch::_playlistsByName_isMixoraMix(const std::optional<std::string>& text,
                                                                            bool isMixoraMix) {
  QDAssistantLog()->logDefault("Searching for playlist (mixora mix: %{BOOL}u) named: %{public}@", isMixoraMix ? 1u : 0u,
                               text.value_or("(null)"));
  // Folders and hidden playlists are left out by predicate. The first predicate splits the rest in
  // two, so a mix does not turn up in a plain playlist search or the other way round.
  std::vector<ml::MediaPredicate> predicates{ml::MediaPredicate::equalTo(ml::property::kIsMixoraMix, isMixoraMix),
                                             ml::MediaPredicate::equalTo(ml::property::kIsFolder, false),
                                             ml::MediaPredicate::equalTo(ml::property::kIsHidden, false)};
  if (text) predicates.push_back(ml::MediaPredicate::containsText(ml::property::kName, *text));
  return collectionsOf(searchQuery(std::move(predicates), ml::Grouping::kPlaylist));
}

QDAssistantSearch::Entities QDAssistantSearch::_audiobooksByName(const std::optional<std::string>& text) {
  std::vector<ml::MediaPredicate> predicates;
  // Matches the album title, since an audiobook is searched as a collection of its parts. Without
  // text, the grouping alone decides what is returned.
  if (text) predicates.push_back(ml::MediaPredicate::containsText(ml::property::kAlbumTitle, *text));
  return collectionsOf(searchQuery(std::move(predicates), ml::Grouping::kAudiobook));
}

QDAssistantSearch::Entities QDAssistantSearch::_playlistsByDateCreatedOrder(const std::string& direction) {
  auto query = searchQuery({ml::MediaPredicate::equalTo(ml::property::kIsUserEditable, true),
                            ml::MediaPredicate::equalTo(ml::property::kIsFolder, false),
                            ml::MediaPredicate::equalTo(ml::property::kIsHidden, false)},
                           ml::Grouping::kPlaylist);
  // Only the exact text "Descending" passes false; an empty or unknown direction passes true.
  query->setOrdering(ml::property::kDateCreated, direction != "Descending");
  return collectionsOf(query);
}

std::optional<rs::RadioStation> QDAssistantSearch::_stationWithName(const std::string& text) {
  if (text.empty() || !radio_) return std::nullopt;
  // The user's own stations come first, so they win over a featured station that also matches. The
  // first name that contains the text is taken: "jazz" would accept "Smooth Jazz" even if a
  // station called "Jazz" came later.
  for (const auto& list : {radio_->userStations(), radio_->featuredStations()}) {
    for (const auto& station : list) {
      if (ml::containsIgnoringCaseAndDiacritics(station.name, text)) return station;
    }
  }
  return std::nullopt;
}

std::optional<Value::Dictionary> QDAssistantSearch::_stationDictionariesWithParent(uint64_t nodeID) {
  if (!radio_) return std::nullopt;
  // Turns the asynchronous answer into a blocking call. The callback holds its own reference to
  // the handoff, so an answer that arrives after the wait has ended still has a valid place to go.
  auto handoff = QDAssistantHandoff<Value::Dictionary>::create();
  radio_->getGenreTreeChildren(nodeID, [handoff](std::optional<Value::Dictionary> answer, platform::ErrorRef) {
    if (answer) handoff->offer(std::move(*answer));
  });
  return handoff->wait(kRadioRequestTimeout);
}

std::optional<Value::Dictionary> QDAssistantSearch::_stationDictionaryForGenreName_parent(const std::string& text,
                                                                                         uint64_t parent) {
  // Walks the tree depth first with one request for each node opened. If the root holds Rock and
  // then Jazz, a search for "Jazz" goes through the whole branch under Rock before it compares the
  // second child, so a "Jazz" below Rock would win. A failed request ends just its own branch.
  const auto answer = _stationDictionariesWithParent(parent);
  if (!answer) return std::nullopt;
  const auto found = answer->find(Value("children"));
  if (found == answer->end() || !found->second.asArray()) return std::nullopt;
  const Value children = found->second;  // held while its entries are read
  for (const auto& child : *children.asArray()) {
    const Value* name = child.get("name");
    // Genre names must be equal apart from case and accents, unlike station names, where
    // containing the text is enough. A match without a station dictionary ends the search of this
    // level, and the caller goes on with its next child.
    if (name && name->asString() && ml::equalsIgnoringCaseAndDiacritics(*name->asString(), text)) {
      const Value* dictionary = child.get("station-dict");
      if (dictionary && dictionary->asDictionary()) return *dictionary->asDictionary();
      return std::nullopt;
    }
    const auto* grandchildren = childrenOf(child);
    // Children of the root are opened even when they list no children of their own. Deeper down, a
    // node is opened only if the answer already shows children under it, which saves requests for
    // leaves.
    if (parent == 0 || (grandchildren && !grandchildren->empty())) {
      const Value* id = child.get("id");
      // The ID may arrive as an unsigned or a signed number; a missing ID or another type becomes
      // 0.
      const uint64_t node = id ? (id->asUInt64() ? *id->asUInt64() : static_cast<uint64_t>(id->asInt64().value_or(0))) : 0;
      // A child without an ID of its own would ask for the root again.
      if (node == 0) continue;
      if (auto found = _stationDictionaryForGenreName_parent(text, node)) return found;
    }
  }
  return std::nullopt;
}

std::optional<Value::Dictionary> QDAssistantSearch::_stationDictionaryForGenreName(const std::string& text) {
  return _stationDictionaryForGenreName_parent(text, 0);
}

std::optional<rs::RadioStation> QDAssistantSearch::stationForConstraint(const std::string& query) {
  // Tries the text as given, by station name and then by genre, before trying it again with
  // hyphens replaced. Whatever is found ends up as a station that has an ID, or as nullopt.
  std::string text = query;
  auto station = _stationWithName(text);
  std::optional<Value::Dictionary> dictionary;
  if (!station) dictionary = _stationDictionaryForGenreName(text);
  if (!station && !dictionary) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    // "hip-hop" splits into "hip" and "hop" and is tried again as "hip hop". "rock-" gives the
    // single part "rock", because getline yields no empty part after a final hyphen, so there is
    // no second try.
    for (std::string part; std::getline(stream, part, '-');) parts.push_back(part);
    if (parts.size() >= 2) {
      std::string joined;
      for (size_t i = 0; i < parts.size(); ++i) joined += (i ? " " : "") + parts[i];
      text = joined;
      station = _stationWithName(text);
      if (!station) dictionary = _stationDictionaryForGenreName(text);
    }
  }
  // A genre dictionary may describe a station the service already knows. Looking it up by hash
  // lets the steps below return or add that station, and the dictionary is used only if this finds
  // none.
  if (dictionary && !station) {
    if (const auto hash = stationHashOf(*dictionary)) station = radio_->stationWithHash(*hash);
  }
  QDAssistantLog()->logDefault("Normalized genre name: %@", text);

  const bool cleanOnly = !radio_->explicitContentAllowed();
  auto handoff = QDAssistantHandoff<rs::RadioStation>::create();
  const auto completion = [handoff](std::optional<rs::RadioStation> added, platform::ErrorRef) {
    if (added) handoff->offer(std::move(*added));
  };
  // A nonzero ID marks a station that needs no adding, so it is returned at once without a
  // request. A station with ID 0 goes on to addStation, and the version that comes back is the one
  // returned.
  if (station && station->stationID != 0) {
    QDAssistantLog()->logDefault("Found existing station: %@ id: %lld hash: %@", station->name,
                                 static_cast<long long>(station->stationID), station->stationHash);
    return station;
  }
  if (station) {
    QDAssistantLog()->logDefault("Adding featured station hash: %{public}@", station->stationHash);
    radio_->addStation(*station, cleanOnly, completion);
  } else if (dictionary) {
    QDAssistantLog()->logDefault("Adding station hash: %{public}@", stationHashOf(*dictionary).value_or("(null)"));
    radio_->addStationFromDictionary(*dictionary, cleanOnly, completion);
  } else {
    return std::nullopt;
  }
  // Nullopt here means that no station was delivered in time, and the constraint then adds no
  // station to the reply.
  const auto added = handoff->wait(kRadioRequestTimeout);
  if (added) QDAssistantLog()->logDefault("Finished adding station with result: %@", *added);
  else QDAssistantLog()->logDefault("Finished adding station with result: %@", nullptr);
  return added;
}

bool QDAssistantSearch::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<platform::assistanthost::Command>(
      *this, field, value, QDAssistantFieldNamed("resultLimit", resultLimit),
      QDAssistantFieldNamed("searchTypes", searchTypes), QDAssistantFieldNamed("constraints", constraints));
}

bool QDAssistantReadField(const platform::Value& value, std::vector<QDAssistantSearchConstraint>& out) {
  const auto* list = value.asArray();
  if (!list) return false;
  // Collected apart from the output, so a malformed element makes the whole read fail and leaves
  // the caller's list as it was. Absent keys keep their defaults.
  std::vector<QDAssistantSearchConstraint> read;
  for (const auto& element : *list) {
    if (!element.asDictionary()) return false;
    auto& constraint = read.emplace_back();
    if (const auto* query = element.get("query"); query && !QDAssistantReadField(*query, constraint.query)) return false;
    if (const auto* properties = element.get("searchProperties")) {
      std::vector<std::string> names;
      if (!QDAssistantReadField(*properties, names)) return false;
      // Going through a set drops repeated names, so a property named twice is searched once.
      constraint.searchProperties = std::set<std::string>(names.begin(), names.end());
    }
    if (const auto* orderings = element.get("orderings")) {
      const auto* entries = orderings->asArray();
      if (!entries) return false;
      for (const auto& entry : *entries) {
        auto& ordering = constraint.orderings.emplace_back();
        const auto* property = entry.get("searchProperty");
        const auto* direction = entry.get("direction");
        if ((property && !QDAssistantReadField(*property, ordering.searchProperty)) ||
            (direction && !QDAssistantReadField(*direction, ordering.direction))) {
          return false;
        }
      }
    }
  }
  out = std::move(read);
  return true;
}
