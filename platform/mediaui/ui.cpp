/*
 * Holds small services that the media UI's screens share: rectangle overlap, a table of localized
 * strings, questions about the device, and an in-memory record of usage events. The string table
 * and the metrics reporter are process-wide objects whose methods lock their own mutex, and they
 * hand out copies so that results stay valid after the lock is released. Device questions go to
 * the device attributes service and fall back to a plain default when there is no usable answer.
 */
#include "platform/mediaui/ui.h"

#include <algorithm>
#include <atomic>

#include "platform/deviceattributes/deviceattributes.h"
#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/store/json.h"
#include "platform/system/system.h"

namespace platform::mediaui {

// {0, 0, 10, 10} and {6, 4, 10, 10} overlap from (6, 4) to (10, 10), which gives {6, 4, 4, 6}.
// Rectangles that merely touch count as not overlapping and give a default Rect.
Rect Rect::intersection(const Rect& o) const {
  double x1 = std::max(x, o.x), y1 = std::max(y, o.y);
  double x2 = std::min(x + width, o.x + o.width), y2 = std::min(y + height, o.y + o.height);
  if (x2 <= x1 || y2 <= y1) return Rect{};
  return Rect{x1, y1, x2 - x1, y2 - y1};
}

StringTable& StringTable::main() {
  static StringTable* table = new StringTable();
  return *table;
}

std::string StringTable::localizedString(const std::string& key, const std::string& defaultValue) const {
  std::lock_guard lock(mutex_);
  auto it = strings_.find(key);
  return it == strings_.end() ? defaultValue : it->second;
}

void StringTable::setString(const std::string& key, std::string text) {
  std::lock_guard lock(mutex_);
  strings_[key] = std::move(text);
}

void StringTable::clear() {
  std::lock_guard lock(mutex_);
  strings_.clear();
}

// Merges the file's strings into the table: keys it contains are overwritten, others stay. Returns
// false and leaves the table unchanged if the file is absent or is not a JSON object.
bool StringTable::loadFile(const std::string& path) {
  static auto log = Log::create("com.orvix.platform.mediaui", "strings");
  auto data = files::readFileOrTreatAsAbsent(path, log);
  if (!data) return false;
  auto value = store::decodeJSON(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  const auto* dict = value ? value->asDictionary() : nullptr;
  if (!dict) {
    files::logFileTreatedAsAbsent(log, path, "not a JSON object of strings", LogLevel::Error);
    return false;
  }
  // Taken only after reading and decoding, so lookups are not held up by file access. They see the
  // table either before or after the whole merge.
  std::lock_guard lock(mutex_);
  for (const auto& [k, v] : *dict) {
    // Entries whose value is not a string are skipped, and the load still succeeds.
    if (k.isString() && v.isString()) strings_[*k.asString()] = *v.asString();
  }
  return true;
}

namespace {
std::atomic<int> gVariant{1};
}

int deviceVariant() { return gVariant.load(); }
void setDeviceVariant(int variant) { gVariant.store(variant); }

// An unknown capability and an answer that is not a boolean both count as false.
bool deviceHasCapability(const std::string& capability) {
  auto answer = deviceattributes::DeviceAttributes::shared()->copyAnswer(capability);
  return answer && answer->asBool().value_or(false);
}

std::string deviceName() {
  auto answer = deviceattributes::DeviceAttributes::shared()->copyAnswer(deviceattributes::key::kUserAssignedDeviceName);
  const std::string* s = answer ? answer->asString() : nullptr;
  // Copies the text, since `s` points into `answer`, which ends with this function.
  return s ? *s : std::string();
}

double leadingForBodyTextStyle(double base) { return base; }

bool isStoreDemoMode() { return system::isDemoModeEnabled(); }

MetricsReporter& MetricsReporter::shared() {
  static MetricsReporter* reporter = new MetricsReporter();
  return *reporter;
}

void MetricsReporter::recordLaunchWithURLType(int32_t type) {
  std::lock_guard lock(mutex_);
  // Events without an item index store -1, which keeps them apart from index 0. A launch has no
  // origin and stores 0, as the other events do for a null origin.
  events_.push_back({"launch", type, -1, 0});
}

void MetricsReporter::recordBrowseWithViewType_origin(int32_t viewType, const mediaplayer::OriginRef& origin) {
  std::lock_guard lock(mutex_);
  events_.push_back({"browse", viewType, -1, origin ? origin->uniqueIdentifier() : 0});
}

void MetricsReporter::recordPlaybackStartWithViewType_index_origin(int32_t viewType, int64_t index,
                                                                   const mediaplayer::OriginRef& origin) {
  std::lock_guard lock(mutex_);
  events_.push_back({"playbackStart", viewType, index, origin ? origin->uniqueIdentifier() : 0});
}

std::vector<MetricsReporter::Event> MetricsReporter::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void MetricsReporter::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace platform::mediaui
