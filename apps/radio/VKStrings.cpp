/*
 * Supplies the localized texts for screens without content and manages the retry button on a
 * content-unavailable view. The view itself holds the button as an associated object, which is how
 * adding, removing and sizing find it again. Button height and message spacing both depend on the
 * device variant, and the sizing function adds the button's actual frame height so the reported
 * height leaves room for it.
 */
#include "apps/radio/VKStrings.h"

#include "platform/mediaui/ui.h"

using platform::mediaui::Button;
using platform::mediaui::ContentUnavailableView;
using platform::mediaui::Size;

std::string VKLocalizedString(const std::string& key, const std::string& defaultValue) {
  return platform::mediaui::StringTable::main().localizedString(key, defaultValue);
}

std::string VKErrorStrings::offlineTitle() { return VKLocalizedString("OFFLINE_TITLE", "No Internet"); }

std::string VKErrorStrings::offlineMessage() {
  if (platform::mediaui::deviceHasCapability("wapi")) {
    return VKLocalizedString("OFFLINE_MESSAGE_WLAN", "To play Radio, connect to a WLAN or cellular network.");
  }
  return VKLocalizedString("OFFLINE_MESSAGE_WIFI", "To play Radio, connect to a Wi-Fi or cellular network.");
}

std::string VKErrorStrings::genericErrorMessage() {
  return VKLocalizedString("GENERIC_ERROR_MESSAGE", "We\u2019ve run into a problem");
}

namespace {
constexpr const char* kRetryButtonKey = "vk_retryButton";

double retryButtonHeight() {
  switch (platform::mediaui::deviceVariant()) {
    case 0: return platform::mediaui::leadingForBodyTextStyle(75);
    case 1:
    case 2: return platform::mediaui::leadingForBodyTextStyle(80);
    case 3: return platform::mediaui::leadingForBodyTextStyle(88);
    default: return 0;
  }
}

double messageSpacing() {
  switch (platform::mediaui::deviceVariant()) {
    case 0: return 40;
    case 1:
    case 2:
    case 3: return 46;
    default: return 0;
  }
}
}  // namespace

// Null when no button is stored. The cast is unchecked, so nothing but a Button may be stored
// under this key.
std::shared_ptr<Button> vk_retryButton(const ContentUnavailableView& view) {
  return std::static_pointer_cast<Button>(view.associatedObject(kRetryButtonKey));
}

void _setRetryButton(ContentUnavailableView& view, std::shared_ptr<Button> button) {
  view.setAssociatedObject(kRetryButtonKey, std::move(button));
}

void vk_addRetryButtonWithTarget_action(ContentUnavailableView& view, std::function<void()> action) {
  // A second call keeps the first button along with its action.
  if (vk_retryButton(view)) return;
  double height = retryButtonHeight();
  auto button = std::make_shared<Button>();
  // Sits on the bottom edge: in a view 200 high, a button 40 high gets y = 160, and a scrolling
  // message gets a first inset of -20.
  button->frame = {0, view.bounds.height - height, view.bounds.width, height};
  button->flexibleWidth = true;
  button->flexibleTopMargin = true;
  button->title = VKLocalizedString("TRY_AGAIN_BUTTON_TITLE", "Try Again");
  button->action = std::move(action);
  view.subviews.push_back(button);
  _setRetryButton(view, button);
  if (view.messageInScrollView) view.messageScrollViewContentInset = {-0.5 * height, 0, 0, 0};
}

void vk_removeRetryButton(ContentUnavailableView& view) {
  if (auto button = vk_retryButton(view)) view.removeSubview(button);
  _setRetryButton(view, nullptr);
  if (view.messageInScrollView) view.messageScrollViewContentInset = {};
}

// On variant 0, a message 60 high with a button 75 high gives 60 + 40 + 75 = 175.
Size vk_sizeThatFits(const ContentUnavailableView& view, Size size) {
  Size label = view.messageFittingSize;
  double height = label.height + messageSpacing();
  if (auto button = vk_retryButton(view)) height += button->frame.height;
  return {label.width, height};
}
