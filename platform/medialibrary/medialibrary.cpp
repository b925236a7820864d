/*
 * Models a media library's items, collections and playlists, and the predicates and queries that
 * select them. A query only holds its terms: asking it for items or collections passes it to the
 * shared library, which works out the result. Predicates read an entity's properties by name and
 * compare them with loose rules for text, numbers and absent values. The slot for the shared
 * library is given a factory for an empty one, so queries have something to ask before a real
 * library is installed.
 */
#include "platform/medialibrary/medialibrary.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "platform/runtime/format.h"
#include "platform/runtime/proto_wire.h"

namespace platform::medialibrary {
namespace {

// Folds the Latin letters with diacritics of U+00C0..U+00FF to their base letter and
// ASCII to lower case; other characters stay as they are.
std::string fold(std::string_view text) {
  // Indexed by the second UTF-8 byte less 0x80, as U+00C0..U+00FF are all C3 followed by 80..BF.
  // The '*' and '/' stand at the multiplication and division signs, which have no base letter.
  // Each entry is one letter, so a sharp s folds to a single "s" and not to "ss".
  static constexpr char kLatin1[] =
      "aaaaaaaceeeeiiii"  // C0..CF
      "dnooooo*ouuuuyts"  // D0..DF
      "aaaaaaaceeeeiiii"  // E0..EF
      "dnooooo/ouuuuyty";  // F0..FF
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // For example, C3 89 (E with acute) gives index 9, an "e", and both bytes are used up. A C3
    // that ends the text has no second byte to look at and is copied as it is.
    if (c == 0xC3 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0xBF) {
        const char base = kLatin1[next - 0x80];
        // For the two signs the lead byte is copied below, and the next round copies the second
        // byte, so the character comes through whole.
        if (base != '*' && base != '/') {
          out.push_back(base);
          ++i;
          continue;
        }
      }
    }
    out.push_back(c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c));
  }
  return out;
}

bool valuesEqual(const Value& a, const Value& b) {
  // Numbers and flags are compared across their storage types; any other pair must be equal as
  // Values.
  if ((a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool())) {
    // One floating-point side is enough to compare both as doubles, where integers beyond 2^53 may
    // be rounded.
    if (a.type() == Value::Type::Double || a.type() == Value::Type::Float ||
        b.type() == Value::Type::Double || b.type() == Value::Type::Float) {
      return a.asDouble() == b.asDouble();
    }
    // Compare the 64-bit patterns: persistent IDs travel both signed and unsigned.
    return static_cast<uint64_t>(*a.asInt64()) == static_cast<uint64_t>(*b.asInt64()) ||
           (a.asUInt64() && b.asUInt64() && *a.asUInt64() == *b.asUInt64());
  }
  return a == b;
}

nlohmann::json predicateJSON(const MediaPredicate& p) {
  // An "any" predicate is written as its alternatives alone, by recursion, so nesting is kept.
  if (p.isCompound()) {
    nlohmann::json any = nlohmann::json::array();
    for (const auto& q : p.anyOf) any.push_back(predicateJSON(q));
    // A braced list of pairs that begin with a string becomes a JSON object, here with the single
    // key "any".
    return {{"any", any}};
  }
  return {{"property", p.property},
          {"comparison", p.comparison == MediaPredicate::Comparison::EqualTo ? "equal" : "contains"},
          {"value", p.value.description()}};
}

std::atomic<bool>& filteringDisabledFlag() {
  // Created at first use, so it can be asked for even while other statics are being initialised.
  static std::atomic<bool> flag{false};
  return flag;
}

// A library with no content of its own. A query built from explicit items still gets those back,
// with its predicates and ordering not applied.
class EmptyLibrary : public MediaLibrary {
 public:
  void setCloudFilteringType(int64_t type) override { cloudFilteringType_ = type; }
  int64_t cloudFilteringType() const override { return cloudFilteringType_; }
  std::vector<MediaItemRef> itemsForQuery(const MediaQuery& query) override {
    return query.explicitItems() ? *query.explicitItems() : std::vector<MediaItemRef>{};
  }
  std::vector<MediaItemCollectionRef> collectionsForQuery(const MediaQuery& query) override {
    auto items = itemsForQuery(query);
    // No items means no collection, rather than one empty collection. Otherwise all items go into
    // a single collection, whatever the query's grouping.
    if (items.empty()) return {};
    return {std::make_shared<MediaItemCollection>(std::move(items))};
  }
  MediaItemRef itemWithPersistentID(PersistentID pid) override {
    // Any ID gets an item that knows nothing but that ID, so callers never see null here, unlike
    // the lookups by universal identifier below.
    return std::make_shared<MediaItem>(Value::Dictionary{{property::kPersistentID, pid}});
  }
  MediaEntityRef entityWithUniversalIdentifier(const UniversalIdentifier&) override { return nullptr; }
  MediaItemRef itemWithUniversalIdentifier(const UniversalIdentifier&) override { return nullptr; }
  std::string syncValidity() override { return {}; }
  int64_t currentEntityRevision() override { return 0; }
  std::optional<Value> valueForDatabaseProperty(const std::string&) override { return std::nullopt; }
  void setValueForDatabaseProperty(const std::string&, const Value&) override {}
  void enumerateEntityChangesAfterAnchor(const std::string&, bool, int64_t,
                                         const std::function<void(const EntityChange&, bool&)>&) override {}
  void setItems(const MediaPlaylistRef&, std::vector<MediaItemRef>, EditCompletion completion) override {
    // Edits fail, and the completion runs before this call returns, on the caller's thread.
    if (completion) completion(false);
  }
  void appendItems(const MediaPlaylistRef&, std::vector<MediaItemRef>, EditCompletion completion) override {
    if (completion) completion(false);
  }
  bool companionActiveStoreAccountIsSubscriber() override { return false; }

 private:
  std::atomic<int64_t> cloudFilteringType_{1};
};

}  // namespace

std::optional<std::string> titlePropertyForGroupingType(int64_t grouping) {
  switch (grouping) {
    case Grouping::kTitle: return property::kTitle;
    case Grouping::kAlbum: return property::kAlbumTitle;
    case Grouping::kArtist: return property::kArtist;
    case Grouping::kComposer: return property::kComposer;
    case Grouping::kGenre: return property::kGenre;
    case Grouping::kPlaylist: return property::kName;
    case Grouping::kPodcast: return property::kPodcastTitle;
    // Audiobooks are grouped as albums; the persistent-ID mapping below makes the same choice, and
    // the two must agree.
    case Grouping::kAudiobook: return property::kAlbumTitle;
    default: return std::nullopt;
  }
}

// Genres, playlists, podcasts and audiobooks have no sort title here, so callers must be ready for
// nullopt even where a title property exists.
std::optional<std::string> sortTitlePropertyForGroupingType(int64_t grouping) {
  switch (grouping) {
    case Grouping::kTitle: return property::kSortTitle;
    case Grouping::kAlbum: return property::kSortAlbumTitle;
    case Grouping::kArtist: return property::kSortArtist;
    case Grouping::kComposer: return property::kSortComposer;
    default: return std::nullopt;
  }
}

std::optional<std::string> persistentIDPropertyForGroupingType(int64_t grouping) {
  switch (grouping) {
    case Grouping::kTitle: return property::kPersistentID;
    case Grouping::kAlbum: return property::kAlbumPersistentID;
    case Grouping::kArtist: return property::kArtistPersistentID;
    case Grouping::kComposer: return property::kComposerPersistentID;
    case Grouping::kGenre: return property::kGenrePersistentID;
    case Grouping::kPlaylist: return property::kPlaylistPersistentID;
    case Grouping::kPodcast: return property::kPodcastPersistentID;
    case Grouping::kAudiobook: return property::kAlbumPersistentID;
    default: return std::nullopt;
  }
}

bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view needle) {
  // Folding both sides lets "cafe" find "Café". An empty needle is found in every text.
  return fold(text).find(fold(needle)) != std::string::npos;
}

bool equalsIgnoringCaseAndDiacritics(std::string_view a, std::string_view b) { return fold(a) == fold(b); }

// --- UniversalIdentifier ---

std::optional<UniversalIdentifier> UniversalIdentifier::fromData(const Data& data) {
  proto::Reader reader(data);
  uint64_t kind = 0, pid = 0, grouping = 0;
  // Presence is kept apart from the value: a persistent ID written as 0 is accepted, a missing one
  // is not.
  bool haveKind = false, havePID = false;
  while (reader.hasMoreData()) {
    uint32_t field = 0, wire = 0;
    if (!reader.readTag(&field, &wire)) break;
    // Fields of another wire type are stepped over, even with a known number, and then count as
    // missing. Unknown varint fields are read and dropped.
    if (wire != proto::kWireVarint) {
      if (!reader.skipField(field, wire)) break;
      continue;
    }
    uint64_t v = 0;
    if (!reader.readVarint(&v)) break;
    // Fields may come in any order, and of a repeated one the last value holds.
    if (field == 1) { kind = v; haveKind = true; }
    else if (field == 2) { pid = v; havePID = true; }
    else if (field == 3) { grouping = v; }
  }
  // The range is checked on the full 64 bits before the cast to the enum, so a large number cannot
  // be cut down to a valid kind. The grouping is optional and reads as 0.
  if (reader.hasError() || !haveKind || !havePID || kind < 1 || kind > 3) return std::nullopt;
  return UniversalIdentifier(static_cast<Kind>(kind), pid, static_cast<int64_t>(grouping));
}

Data UniversalIdentifier::data() const {
  proto::Writer writer;
  writer.writeUInt32(1, static_cast<uint32_t>(kind_));
  writer.writeUInt64(2, persistentID_);
  // Zero stands for no grouping and is left out; fromData() starts from 0, so it comes back the
  // same.
  if (grouping_ != 0) writer.writeInt64(3, grouping_);
  return writer.take();
}

// --- entities ---

std::string MediaEntity::description() const {
  return format("<MediaEntity %p persistentID=%llu>", this, persistentID());
}

int64_t MediaEntity::int64Value(std::string_view name) const {
  // An absent property and one with no integer reading both give 0, so a caller cannot tell them
  // from a stored 0.
  return valueForProperty(name).asInt64().value_or(0);
}
uint64_t MediaEntity::uint64Value(std::string_view name) const {
  const Value v = valueForProperty(name);
  // The unsigned reading goes first because IDs from 2^63 up do not fit a signed one. The fallback
  // keeps the bits, so a signed -1 becomes 18446744073709551615.
  if (auto u = v.asUInt64()) return *u;
  return static_cast<uint64_t>(v.asInt64().value_or(0));
}
bool MediaEntity::boolValue(std::string_view name) const {
  return valueForProperty(name).asBool().value_or(false);
}
std::string MediaEntity::stringValue(std::string_view name) const {
  // asString() gives a pointer into the value, so the value needs a name that outlives the copy.
  const Value v = valueForProperty(name);
  return v.asString() ? *v.asString() : std::string();
}

MediaItem::MediaItem(Value::Dictionary properties) : properties_(std::move(properties)) {
  // The ID is read once from the properties and kept, with the same unsigned-then-signed rule as
  // uint64Value(). Without the property it is 0.
  const auto it = properties_.find(Value(property::kPersistentID));
  pid_ = 0;
  if (it != properties_.end()) {
    if (auto u = it->second.asUInt64()) pid_ = *u;
    else pid_ = static_cast<PersistentID>(it->second.asInt64().value_or(0));
  }
}

Value MediaItem::valueForProperty(std::string_view name) const {
  const auto it = properties_.find(Value(name));
  return it == properties_.end() ? Value() : it->second;
}

std::optional<UniversalIdentifier> MediaItem::universalIdentifier() const {
  return UniversalIdentifier(UniversalIdentifier::Kind::Item, pid_);
}

std::string MediaItem::description() const {
  return format("<MediaItem %p persistentID=%llu title=%@>", this, pid_,
                stringValue(property::kTitle));
}

MediaItemCollection::MediaItemCollection(std::vector<MediaItemRef> items, MediaQueryRef itemsQuery,
                                         PersistentID persistentID, Value::Dictionary properties)
    : items_(std::move(items)), itemsQuery_(std::move(itemsQuery)), pid_(persistentID),
      properties_(std::move(properties)) {}

// Looks in the collection's own properties first, then at its ID, then in its representative item,
// so an album can answer for its artist without storing it. The ID has to come before the item, or
// a collection would report the ID of one of its songs. An ID among the properties wins here,
// while the identifier and description use pid_.
Value MediaItemCollection::valueForProperty(std::string_view name) const {
  const auto it = properties_.find(Value(name));
  if (it != properties_.end()) return it->second;
  if (name == property::kPersistentID) return Value(pid_);
  const auto item = representativeItem();
  return item ? item->valueForProperty(name) : Value();
}

std::optional<UniversalIdentifier> MediaItemCollection::universalIdentifier() const {
  // Stays 0 without a query or without a grouping in it, and data() then writes no grouping field.
  int64_t grouping = 0;
  if (itemsQuery_ && itemsQuery_->groupingType()) grouping = *itemsQuery_->groupingType();
  return UniversalIdentifier(UniversalIdentifier::Kind::Collection, pid_, grouping);
}

std::string MediaItemCollection::description() const {
  return format("<MediaItemCollection %p persistentID=%llu count=%lu>", this, pid_,
                static_cast<unsigned long>(items_.size()));
}

// Builds the query that selects its items by playlist ID, but does not run it: the items are those
// passed in.
MediaPlaylist::MediaPlaylist(PersistentID persistentID, Value::Dictionary properties,
                             std::vector<MediaItemRef> items)
    : MediaItemCollection(std::move(items),
                          MediaQuery::create({MediaPredicate::equalTo(property::kPlaylistPersistentID,
                                                                      persistentID)},
                                             Grouping::kPlaylist),
                          persistentID, std::move(properties)) {}

std::optional<UniversalIdentifier> MediaPlaylist::universalIdentifier() const {
  // The grouping is fixed by the kind, so it does not depend on the query as a collection's does.
  return UniversalIdentifier(UniversalIdentifier::Kind::Playlist, pid_, Grouping::kPlaylist);
}

std::string MediaPlaylist::description() const {
  return format("<MediaPlaylist %p persistentID=%llu name=%@>", this, pid_, name());
}

// --- predicates ---

MediaPredicate MediaPredicate::equalTo(std::string property, Value value) {
  MediaPredicate p;
  p.property = std::move(property);
  p.value = std::move(value);
  return p;
}

MediaPredicate MediaPredicate::containsText(std::string property, std::string text) {
  MediaPredicate p;
  p.property = std::move(property);
  p.value = Value(std::move(text));
  p.comparison = Comparison::ContainsText;
  return p;
}

// Leaves property and value unset, which is why matches() and predicateJSON() ask isCompound()
// before reading them.
MediaPredicate MediaPredicate::either(std::vector<MediaPredicate> predicates) {
  MediaPredicate p;
  p.anyOf = std::move(predicates);
  return p;
}

bool MediaPredicate::matches(const MediaEntity& entity) const {
  if (isCompound()) {
    // One matching alternative is enough, and the rest are not tried.
    for (const auto& p : anyOf) {
      if (p.matches(entity)) return true;
    }
    return false;
  }
  const Value actual = entity.valueForProperty(property);
  if (comparison == Comparison::ContainsText) {
    const auto* text = actual.asString();
    const auto* needle = value.asString();
    // Both sides must be strings: an absent or numeric property does not match, not even an empty
    // needle.
    return text && needle && containsIgnoringCaseAndDiacritics(*text, *needle);
  }
  if (actual.isNull()) {
    // An absent flag reads as false, an absent number as 0.
    if (value.isBool()) return !*value.asBool();
    if (value.isNumber()) return value.asInt64() == 0;
    // Absent text equals nothing, so a test for an empty string does not match an entity that
    // lacks the property, and neither does a test for null.
    return false;
  }
  return valuesEqual(actual, value);
}

std::string MediaPredicate::description() const { return predicateJSON(*this).dump(); }

// --- queries ---

MediaQuery::MediaQuery(std::vector<MediaPredicate> predicates, std::optional<int64_t> grouping)
    : predicates_(std::move(predicates)), grouping_(grouping) {}

MediaQueryRef MediaQuery::create(std::vector<MediaPredicate> predicates, std::optional<int64_t> grouping) {
  return std::make_shared<MediaQuery>(std::move(predicates), grouping);
}

MediaQueryRef MediaQuery::songsQuery() {
  return create({MediaPredicate::equalTo(property::kMediaType, MediaType::kMusic)}, Grouping::kTitle);
}
MediaQueryRef MediaQuery::audiobooksQuery() {
  return create({MediaPredicate::equalTo(property::kMediaType, MediaType::kAudiobook)}, Grouping::kAudiobook);
}
// Has no predicate: the grouping alone asks for playlists.
MediaQueryRef MediaQuery::playlistsQuery() { return create({}, Grouping::kPlaylist); }
MediaQueryRef MediaQuery::albumsQuery() {
  return create({MediaPredicate::equalTo(property::kMediaType, MediaType::kMusic)}, Grouping::kAlbum);
}

MediaQueryRef MediaQuery::queryWithItems(std::vector<MediaItemRef> items) {
  auto q = create();
  // Set even for an empty list, which keeps "exactly these none" apart from a query without
  // explicit items.
  q->explicitItems_ = std::move(items);
  return q;
}

// One switch for the whole process, not for a single query.
void MediaQuery::setFilteringDisabled(bool disabled) { filteringDisabledFlag() = disabled; }
bool MediaQuery::filteringDisabled() { return filteringDisabledFlag(); }

// Changes to the copy's terms leave this query alone, but the item objects in an explicit list are
// shared by both.
MediaQueryRef MediaQuery::copy() const { return std::make_shared<MediaQuery>(*this); }

void MediaQuery::setOrdering(std::string property, bool ascending) {
  // There is one ordering at a time; a second call replaces the first.
  ordering_ = std::make_pair(std::move(property), ascending);
}

std::vector<MediaItemRef> MediaQuery::items() const {
  // Nothing is kept in the query, so each call asks the library again and may see a changed
  // result.
  return MediaLibrary::shared()->itemsForQuery(*this);
}

std::vector<MediaItemCollectionRef> MediaQuery::collections() const {
  return MediaLibrary::shared()->collectionsForQuery(*this);
}

// JSON objects keep their keys sorted, so equal terms give equal bytes, though the order of
// predicates counts. The ordering is not among the terms written.
Data MediaQuery::encodedData() const {
  nlohmann::json j;
  nlohmann::json predicates = nlohmann::json::array();
  for (const auto& p : predicates_) predicates.push_back(predicateJSON(p));
  j["predicates"] = predicates;
  if (grouping_) j["grouping"] = *grouping_;
  j["ignoresSystemFilterPredicates"] = ignoresSystemFilterPredicates_;
  j["includesNonLibraryEntities"] = includesNonLibraryEntities_;
  // The key is absent without explicit items and an empty array for an empty list, so the two stay
  // distinct.
  if (explicitItems_) {
    nlohmann::json pids = nlohmann::json::array();
    // A null item is written as 0 to keep the positions of the others.
    for (const auto& item : *explicitItems_) pids.push_back(item ? item->persistentID() : 0);
    j["items"] = pids;
  }
  return dataFromString(j.dump());
}

std::string MediaQuery::description() const {
  return format("<MediaQuery %p %s>", this, stringFromData(encodedData()));
}

// --- the library ---

platform::Slot<MediaLibrary>& MediaLibrary::slot() {
  // Made at the first call and shared from then on; the factory supplies the empty library.
  static platform::Slot<MediaLibrary> slot("MediaLibrary", [] { return std::make_shared<EmptyLibrary>(); });
  return slot;
}

}  // namespace platform::medialibrary
