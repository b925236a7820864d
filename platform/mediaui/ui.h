#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mediaplayer/playback.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform::mediaui {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  bool isEmpty() const { return width <= 0 || height <= 0; }
  Rect intersection(const Rect& other) const;
};
struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
  bool operator==(const EdgeInsets&) const = default;
};

// The app's string table: translations by key, loaded from "Localizable.json" (one JSON
// object of key -> text) in the resources directory when one is set. A key without a
// translation answers the default the caller gives.
class StringTable {
 public:
  static StringTable& main();
  std::string localizedString(const std::string& key, const std::string& defaultValue) const;
  void setString(const std::string& key, std::string text);
  void clear();
  // Reads the table; a missing or damaged file leaves it empty (logged). False then.
  bool loadFile(const std::string& path);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> strings_;
};

// The watch's screen class (0-3 on the sizes this kit knows) and the device's capabilities.
int deviceVariant();
void setDeviceVariant(int variant);
bool deviceHasCapability(const std::string& capability);  // a boolean device attribute
std::string deviceName();
// The leading of the body text style for a base value at the current text size.
double leadingForBodyTextStyle(double base);
bool isStoreDemoMode();

// Counts of what the user did, for the media UI's reporting.
class MetricsReporter {
 public:
  struct Event {
    std::string kind;  // "launch", "browse", "playbackStart"
    int32_t type = 0;  // launch-URL type or view type
    int64_t index = -1;
    int32_t originIdentifier = 0;
    bool operator==(const Event&) const = default;
  };
  static MetricsReporter& shared();
  void recordLaunchWithURLType(int32_t type);
  void recordBrowseWithViewType_origin(int32_t viewType, const mediaplayer::OriginRef& origin);
  void recordPlaybackStartWithViewType_index_origin(int32_t viewType, int64_t index, const mediaplayer::OriginRef& origin);
  std::vector<Event> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

inline constexpr const char* kApplicationWillEnterForegroundNotification = "ApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification = "ApplicationDidReceiveMemoryWarningNotification";

using BackgroundTaskIdentifier = uint64_t;
inline constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

enum class ApplicationState : int32_t { Active = 0, Inactive = 1, Background = 2 };

}  // namespace platform::mediaui
