#pragma once

#include <memory>
#include <string>

#include "platform/mediaui/content_loader.h"
#include "platform/mediaui/kit.h"

// A text of the app's main string table, or its English default.
std::string VKLocalizedString(const std::string& key, const std::string& defaultValue);

// Texts shown when content is unavailable.
struct VKErrorStrings {
  static std::string offlineTitle();
  static std::string offlineMessage();  // asks the "wapi" capability each time
  static std::string genericErrorMessage();
};

// A loader that shows nothing and never loads, for offline screens.
class _VKEmptyContentLoader : public platform::ui::ContentLoader {
 public:
  std::string className() const override { return "_VKEmptyContentLoader"; }
  bool isLoadingContent() const override { return false; }
  bool hasFinishedLoadingContent() const override { return true; }
  void setNeedsReloadContent() override {}
  void reloadContentIfNeeded() override {}
  static std::shared_ptr<platform::ui::ContentLoader> emptyContentLoader() {
    return std::make_shared<_VKEmptyContentLoader>();
  }
};

// The retry button of a content-unavailable view.
std::shared_ptr<platform::ui::Button> vk_retryButton(const platform::ui::ContentUnavailableView& view);
void vk_addRetryButtonWithTarget_action(platform::ui::ContentUnavailableView& view, std::function<void()> action);
void vk_removeRetryButton(platform::ui::ContentUnavailableView& view);
platform::ui::Size vk_sizeThatFits(const platform::ui::ContentUnavailableView& view, platform::ui::Size size);
void _setRetryButton(platform::ui::ContentUnavailableView& view, std::shared_ptr<platform::ui::Button> button);
