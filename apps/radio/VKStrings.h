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
class _VKEmptyContentLoader : public platform::mediaui::ContentLoader {
 public:
  std::string className() const override { return "_VKEmptyContentLoader"; }
  bool isLoadingContent() const override { return false; }
  bool hasFinishedLoadingContent() const override { return true; }
  void setNeedsReloadContent() override {}
  void reloadContentIfNeeded() override {}
  static std::shared_ptr<platform::mediaui::ContentLoader> emptyContentLoader() {
    return std::make_shared<_VKEmptyContentLoader>();
  }
};

// The retry button of a content-unavailable view.
std::shared_ptr<platform::mediaui::Button> vk_retryButton(const platform::mediaui::ContentUnavailableView& view);
void vk_addRetryButtonWithTarget_action(platform::mediaui::ContentUnavailableView& view, std::function<void()> action);
void vk_removeRetryButton(platform::mediaui::ContentUnavailableView& view);
platform::mediaui::Size vk_sizeThatFits(const platform::mediaui::ContentUnavailableView& view, platform::mediaui::Size size);
void _setRetryButton(platform::mediaui::ContentUnavailableView& view, std::shared_ptr<platform::mediaui::Button> button);
