/*
 * Keeps secrets as items in one JSON file and asks the key bag whether an item may be added or
 * read at that moment. Nothing is cached: a call that reaches the store takes its mutex and loads
 * the whole file, and add and deleteMatching then write the whole list back. Within one hold of
 * the mutex, load must come before save, because load notes whether the file was damaged and save
 * acts on that. The change notification follows a successful write, after the mutex is released.
 */
#include "platform/keychain/keychain.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/keybag/keybag.h"
#include "platform/notify/notify.h"
#include "platform/runtime/base64.h"

namespace platform::keychain {
namespace {

using json = nlohmann::json;

constexpr const char* kFormatName = "vesk.keychain";
constexpr int kFormatVersion = 1;

// These names are written to disk and must stay in step with accessibilityFromName: a name it
// doesn't know makes the whole store undecodable.
const char* accessibilityName(Accessibility a) {
  switch (a) {
    case Accessibility::WhenUnlocked:
      return "whenUnlocked";
    case Accessibility::AfterFirstUnlock:
      return "afterFirstUnlock";
    case Accessibility::Always:
      return "always";
  }
  // A value outside the enum is written as the strictest protection.
  return "whenUnlocked";
}

std::optional<Accessibility> accessibilityFromName(const std::string& name) {
  if (name == "whenUnlocked") return Accessibility::WhenUnlocked;
  if (name == "afterFirstUnlock") return Accessibility::AfterFirstUnlock;
  if (name == "always") return Accessibility::Always;
  return std::nullopt;
}

// Asks the key bag in force at each call, so the answer for one item can change between calls. A
// value outside the enum is refused.
bool readableNow(Accessibility a) {
  auto keyBag = keybag::KeyBag::shared();
  switch (a) {
    case Accessibility::WhenUnlocked:
      return keyBag->lockState() == keybag::LockState::Unlocked;
    case Accessibility::AfterFirstUnlock:
      return keyBag->hasUnlockedSinceBoot();
    case Accessibility::Always:
      return true;
  }
  return false;
}

// Label and protection are not part of the name: two items that differ in label alone are
// duplicates.
bool sameName(const Attributes& a, const Attributes& b) {
  return a.accessGroup == b.accessGroup && a.account == b.account && a.synchronizable == b.synchronizable;
}

bool matches(const Query& q, const Attributes& a) {
  if (q.label && *q.label != a.label) return false;
  if (q.accessGroup && *q.accessGroup != a.accessGroup) return false;
  if (q.noAccount && a.account) return false;
  // Compares optionals, so an item without an account never matches a query that names one. A
  // query with both account and noAccount therefore matches nothing, while one with no field set
  // matches every item.
  if (q.account && a.account != q.account) return false;
  return true;
}

}  // namespace

platform::LogRef keychainLog() { return Log::create("com.orvix.platform", "keychain"); }

// All or nothing: one bad item rejects the whole store, so callers never work from a partial list
// that a later save would make permanent.
std::optional<std::vector<StoredItem>> decodeStore(const Data& bytes) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next line
  // catches.
  json root = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  auto format = root.find("format");
  auto version = root.find("version");
  auto items = root.find("items");
  if (format == root.end() || !format->is_string() || format->get<std::string>() != kFormatName) return std::nullopt;
  if (version == root.end() || !version->is_number_integer() || version->get<int64_t>() != kFormatVersion) {
    return std::nullopt;
  }
  if (items == root.end() || !items->is_array()) return std::nullopt;
  std::vector<StoredItem> out;
  for (const auto& item : *items) {
    if (!item.is_object()) return std::nullopt;
    // Gives null both for a missing key and for one that isn't a string, so the single check below
    // covers both. The pointer refers into the parsed document and is not owned.
    auto str = [&](const char* key) -> const json* {
      auto it = item.find(key);
      return it != item.end() && it->is_string() ? &*it : nullptr;
    };
    const json* label = str("label");
    const json* group = str("accessGroup");
    const json* accessible = str("accessible");
    const json* value = str("value");
    auto sync = item.find("synchronizable");
    if (!label || !group || !accessible || !value || sync == item.end() || !sync->is_boolean()) return std::nullopt;
    StoredItem stored;
    stored.attributes.label = label->get<std::string>();
    stored.attributes.accessGroup = group->get<std::string>();
    stored.attributes.synchronizable = sync->get<bool>();
    auto protection = accessibilityFromName(accessible->get<std::string>());
    if (!protection) return std::nullopt;
    stored.attributes.accessible = *protection;
    // A missing account is valid and stays unset, which is a different name from an empty string;
    // an account of another type rejects the store.
    if (auto account = item.find("account"); account != item.end()) {
      if (!account->is_string()) return std::nullopt;
      stored.attributes.account = account->get<std::string>();
    }
    auto decoded = base64Decode(value->get<std::string>());
    if (!decoded) return std::nullopt;
    stored.value = std::move(*decoded);
    // Keeps the rule that add() enforces, that no two items share a name, for files read from disk
    // as well.
    for (const auto& earlier : out) {
      if (sameName(earlier.attributes, stored.attributes)) return std::nullopt;
    }
    out.push_back(std::move(stored));
  }
  return out;
}

Data encodeStore(const std::vector<StoredItem>& items) {
  json list = json::array();
  for (const auto& item : items) {
    json entry = {{"label", item.attributes.label},
                  {"accessGroup", item.attributes.accessGroup},
                  {"synchronizable", item.attributes.synchronizable},
                  {"accessible", accessibilityName(item.attributes.accessible)},
                  {"value", base64Encode(item.value)}};
    if (item.attributes.account) entry["account"] = *item.attributes.account;
    list.push_back(std::move(entry));
  }
  json root = {{"format", kFormatName}, {"version", kFormatVersion}, {"items", std::move(list)}};
  // Labels and accounts are the callers' strings; never fail on bad UTF-8.
  std::string text = root.dump(-1, ' ', false, json::error_handler_t::replace);
  return dataFromString(text);
}

// Does no locking of its own: callers hold the mutex across load and save, so that no other call
// on this object can write between the two.
class FileKeychain::Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // The items on disk; a damaged file reads as none and is kept aside at the next write.
  std::vector<StoredItem> load() {
    // Done once per Store, at its first load and so before its first save, when it has no
    // temporary of its own in progress.
    if (!sweptTemporaries_) {
      // A writer killed mid-write leaves a whole copy of the store behind, secrets and
      // items deleted since included.
      sweptTemporaries_ = true;
      files::removeLeftoverTemporaries(path_);
    }
    damaged_ = false;
    ErrorRef error;
    auto bytes = files::readFile(path_, &error);
    if (!bytes) {
      // A missing file is the normal empty store and is not logged. Any other read failure also
      // yields no items but marks the file, so that save moves it aside instead of overwriting it.
      if (!files::isNoSuchFileError(error)) {
        files::logFileTreatedAsAbsent(keychainLog(), path_, "unreadable", LogLevel::Error);
        damaged_ = true;
      }
      return {};
    }
    auto items = decodeStore(*bytes);
    if (!items) {
      files::logFileTreatedAsAbsent(keychainLog(), path_, "not a keychain store", LogLevel::Error);
      damaged_ = true;
      return {};
    }
    return std::move(*items);
  }

  bool save(const std::vector<StoredItem>& items) {
    const std::string directory = path_.substr(0, path_.find_last_of('/'));
    ErrorRef error;
    if (!directory.empty() && !files::createDirectories(directory, 0700, &error)) {
      keychainLog()->logError("Keychain: cannot make the store's directory %{public}@", error->safeDescription());
      return false;
    }
    // Set explicitly so that a directory that already existed with wider permissions is narrowed
    // too.
    if (!directory.empty()) ::chmod(directory.c_str(), 0700);
    // Has to come before the write, which would otherwise replace the damaged file. An earlier
    // ".damaged" file is overwritten by the rename.
    if (damaged_) {
      const std::string aside = path_ + ".damaged";
      std::rename(path_.c_str(), aside.c_str());
      damaged_ = false;
    }
    if (!files::writeFileAtomically(path_, encodeStore(items), 0600, &error)) {
      keychainLog()->logError("Keychain: cannot write the store %{public}@", error->safeDescription());
      return false;
    }
    return true;
  }

  std::mutex mutex;
  // Needs no lock, as the path doesn't change after construction.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool damaged_ = false;
  bool sweptTemporaries_ = false;
};

FileKeychain::FileKeychain(std::string path) : store_(std::make_unique<Store>(std::move(path))) {}
FileKeychain::~FileKeychain() = default;
const std::string& FileKeychain::path() const { return store_->path(); }

int32_t FileKeychain::add(const Attributes& attributes, const Data& value) {
  if (attributes.accessGroup.empty()) return kStatusBadParameter;
  // Comes before the duplicate check, so adding an existing whenUnlocked item while locked gives
  // kStatusInteractionNotAllowed, not kStatusDuplicateItem, and the file isn't touched.
  if (!readableNow(attributes.accessible)) return kStatusInteractionNotAllowed;
  {
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto items = store_->load();
    for (const auto& item : items) {
      if (sameName(item.attributes, attributes)) return kStatusDuplicateItem;
    }
    // Appended at the end, which keeps the order of adding that copyMatching relies on.
    items.push_back({attributes, value});
    if (!store_->save(items)) return kStatusIOError;
  }
  // Posted outside the mutex, so a listener that calls back into the keychain can't deadlock on
  // it.
  notify::post(kChangedNotification);
  return kStatusOK;
}

int32_t FileKeychain::copyMatching(const Query& query, Data* value) {
  if (!value) return kStatusBadParameter;
  std::lock_guard<std::mutex> lock(store_->mutex);
  for (const auto& item : store_->load()) {
    if (!matches(query, item.attributes)) continue;
    // The first match decides: if it can't be read now, the call stops there, even when a later
    // match could be, and *value is left as it was.
    if (!readableNow(item.attributes.accessible)) return kStatusInteractionNotAllowed;
    *value = item.value;
    return kStatusOK;
  }
  return kStatusItemNotFound;
}

int32_t FileKeychain::deleteMatching(const Query& query) {
  {
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto items = store_->load();
    size_t before = items.size();
    std::erase_if(items, [&](const StoredItem& item) { return matches(query, item.attributes); });
    // Returns without saving when nothing matched. A damaged file loads as empty, so a delete ends
    // here and leaves that file in place.
    if (items.size() == before) return kStatusItemNotFound;
    if (!store_->save(items)) return kStatusIOError;
  }
  notify::post(kChangedNotification);
  return kStatusOK;
}

std::string Keychain::defaultStorePath() {
  return files::joinPath(files::joinPath(paths::stateDirectory(), "Keychain"), "keychain.db");
}

Slot<Keychain>& Keychain::slot() {
  // The path is worked out inside the factory, so the state directory is looked up when a default
  // keychain is made, not when the slot is.
  static Slot<Keychain> slot("Keychain", [] { return std::make_shared<FileKeychain>(defaultStorePath()); },
                             Slot<Keychain>::Default::RemadeAfterInstall);
  return slot;
}

}  // namespace platform::keychain
