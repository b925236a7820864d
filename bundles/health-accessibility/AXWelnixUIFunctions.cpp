/*
 * Turns keys, blood-type numbers and written blood types into text the screen reader can speak,
 * and moves focus to a picker. Lookups share one bundle object, found on first use and kept under
 * a mutex until it is forgotten. The written-type check decides whether a text gets an attributed
 * form, whose offsets count in the lowercased text it carries. The focus move turns
 * first-responder notifications off and queues the step that turns them on again.
 */
#include "bundles/health-accessibility/AXWelnixUIFunctions.h"

#include <mutex>
#include <set>

#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"

namespace {

constexpr const char* kEntryClassName = "AXWelnixUIGlue";
constexpr const char* kStringsTable = "Accessibility";
constexpr const char* kBloodTypeSign = "BloodType";
constexpr double kFirstResponderHoldSeconds = 1.5;

// Allocated and never freed, so a lookup during process exit still finds a live mutex; the bundle
// reference and the type set below are kept the same way.
std::mutex& bundleMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
platform::BundleRef& cachedBundle() {
  static auto* bundle = new platform::BundleRef;
  return *bundle;
}

// A failed lookup leaves the cache empty, so the next call tries again.
platform::BundleRef welnixBundle() {
  std::lock_guard lock(bundleMutex());
  auto& cached = cachedBundle();
  if (!cached) cached = platform::Bundle::bundleForClass(kEntryClassName);
  return cached;
}

const std::set<std::string>& writtenBloodTypes() {
  static const auto* types = new std::set<std::string>{"a+", "a-", "b+", "b-", "ab+", "ab-", "o+", "o-"};
  return *types;
}

// Changes ASCII letters byte for byte, so the length and every offset match the input.
std::string lowercased(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::optional<std::string> accessibilityLocalizedString(const std::string& key) {
  auto bundle = welnixBundle();
  if (!bundle) return std::nullopt;
  return bundle->localizedStringForKey_value_table(key, "", kStringsTable);
}

std::string accessibiityStringForBloodType(int64_t bloodType) {
  static constexpr const char* kKeys[] = {
      "blood.type.a.positive",  "blood.type.a.negative",  "blood.type.b.positive", "blood.type.b.negative",
      "blood.type.ab.positive", "blood.type.ab.negative", "blood.type.o.positive", "blood.type.o.negative",
  };
  // Numbering starts at 1, so 1 reads kKeys[0] and 8 reads kKeys[7]; 0 and 9 stop here before the
  // array is indexed.
  if (bloodType < 1 || bloodType > 8) return "";
  return accessibilityLocalizedString(kKeys[bloodType - 1]).value_or("");
}

bool AXIsBloodTypeString(const std::optional<std::string>& candidate) {
  return candidate && writtenBloodTypes().count(lowercased(*candidate)) > 0;
}

std::optional<platform::accessibility::AttributedString> AXBloodTypeStringFromString(const std::optional<std::string>& text,
                                                                          const std::optional<std::string>& candidate) {
  if (!text || !candidate) return std::nullopt;
  auto lowerText = lowercased(*text);
  auto lowerCandidate = lowercased(*candidate);
  if (!AXIsBloodTypeString(lowerCandidate) || lowerText.size() < lowerCandidate.size()) return std::nullopt;

  platform::accessibility::AttributedString spoken{lowerText, {}};
  // For the text "Blood type AB-" and the candidate "AB-", found is 11, the literal mark covers 2
  // letters from there and the minus at 13 gets the sign mark.
  auto found = lowerText.find(lowerCandidate);
  if (found == std::string::npos) return std::nullopt;
  // The letters without the sign are read one by one.
  spoken.addAttribute(platform::accessibility::kTokenLiteralText, true, found, lowerCandidate.size() - 1);
  auto minus = lowerText.rfind('-');
  if (minus != std::string::npos) {
    spoken.addAttribute(platform::accessibility::kTokenAlternateInterpretation, kBloodTypeSign, minus, 1);
  }
  return spoken;
}

void AXMoveFocusToPicker(const std::function<void()>& show, const std::function<platform::accessibility::ObjectRef()>& picker) {
  // Notifications go off before show() can bring up a new first responder, and the picker is asked
  // for after show(), so one created by showing is found.
  platform::accessibility::setFirstResponderChangedNotificationsEnabled(false);
  if (show) show();
  auto pickerView = picker ? picker() : nullptr;
  platform::accessibility::postNotification(platform::accessibility::Notification::LayoutChanged, pickerView);
  platform::DispatchQueue::main()->after(static_cast<int64_t>(kFirstResponderHoldSeconds * 1e9), [] {
    platform::accessibility::setFirstResponderChangedNotificationsEnabled(true);
  });
}

namespace welnixui::testing {
void forgetBundle() {
  std::lock_guard lock(bundleMutex());
  cachedBundle().reset();
}
}  // namespace welnixui::testing
