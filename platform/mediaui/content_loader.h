/*
 * Defines a base loader that answers as empty content, and a subclass that fills it from model
 * requests. The base's flat-index helpers are built on its virtual counts and item lookup, so a
 * subclass that overrides those gets the helpers too. The delegate is held weakly and needs
 * another owner. A request loader must itself be owned by a shared_ptr, because its queued work
 * finds it again through weak_from_this.
 */
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/mediaplayer/model.h"
#include "platform/runtime/error.h"
#include "platform/store/model_request.h"

namespace platform::mediaui {

class ContentLoader;

// For one load the calls come in this order: the requests are asked for, loading will begin, the
// response was updated, loading did finish. With the default bodies a load ends at once with no
// content.
class ContentLoaderDelegate {
 public:
  virtual ~ContentLoaderDelegate() = default;
  // nullopt: nothing to load.
  virtual std::optional<std::vector<store::ModelRequestRef>> modelRequestsForContentLoader(ContentLoader* loader) {
    return std::nullopt;
  }
  virtual void contentLoaderWillBeginLoadingContent(ContentLoader& loader) {}
  // Responses and errors are already stored and isLoadingContent is false by now, so the new
  // content can be read from here.
  virtual void contentLoaderDidFinishLoadingContent(ContentLoader& loader) {}
  virtual void contentLoader_didUpdateModelResponseWithChangeDetails(ContentLoader& loader, bool hasChangeDetails) {}
};

// The content a screen shows, as sections of model objects. Main queue only.
class ContentLoader : public std::enable_shared_from_this<ContentLoader> {
 public:
  virtual ~ContentLoader() = default;
  virtual std::string className() const { return "ContentLoader"; }
  virtual bool isLoadingContent() const { return false; }
  virtual bool hasFinishedLoadingContent() const { return false; }
  virtual std::optional<std::vector<ErrorRef>> errors() const { return std::nullopt; }
  virtual void setNeedsReloadContent() {}
  virtual void reloadContentIfNeeded() {}
  virtual std::vector<store::ModelResponseRef> modelResponses() const { return {}; }
  // The helpers below trust these counts, so overrides of the two counts and itemAtIndexPath must
  // agree with one another.
  virtual uint64_t numberOfSections() const { return 0; }
  virtual uint64_t numberOfItemsInSection(uint64_t section) const { return 0; }
  virtual mediaplayer::ModelObjectRef itemAtIndexPath(const mediaplayer::IndexPath& path) const { return nullptr; }

  uint64_t totalItemCount() const;
  mediaplayer::ModelObjectRef itemAtGlobalIndex(uint64_t index) const;
  // The count is checked first, so an empty section gives nullptr without a lookup of item 0.
  mediaplayer::ModelObjectRef firstItemInSection(uint64_t section) const {
    return numberOfItemsInSection(section) > 0 ? itemAtIndexPath({static_cast<int64_t>(section), 0}) : nullptr;
  }

  // Gives nullptr once the delegate is gone. Keep the result in a local while calling it, which
  // also holds the delegate alive.
  std::shared_ptr<ContentLoaderDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<ContentLoaderDelegate>& d) { delegate_ = d; }
  bool backgroundContentUpdatingEnabled() const { return backgroundUpdating_; }
  void setBackgroundContentUpdatingEnabled(bool on) { backgroundUpdating_ = on; }

 private:
  std::weak_ptr<ContentLoaderDelegate> delegate_;
  bool backgroundUpdating_ = false;
};
using ContentLoaderRef = std::shared_ptr<ContentLoader>;

// Loads the requests its delegate names, all of them, and shows their results one after
// another. An invalidated response makes it load again.
class ModelRequestContentLoader : public ContentLoader {
 public:
  std::string className() const override { return "ModelRequestContentLoader"; }
  bool isLoadingContent() const override { return loading_; }
  // Stays true after the first finished load, also during later reloads and when requests failed.
  bool hasFinishedLoadingContent() const override { return finished_; }
  std::optional<std::vector<ErrorRef>> errors() const override { return errors_; }
  void setNeedsReloadContent() override;
  void reloadContentIfNeeded() override;
  // Returns a copy, which a later reload does not change.
  std::vector<store::ModelResponseRef> modelResponses() const override { return responses_; }
  uint64_t numberOfSections() const override;
  uint64_t numberOfItemsInSection(uint64_t section) const override;
  mediaplayer::ModelObjectRef itemAtIndexPath(const mediaplayer::IndexPath& path) const override;
  // Counts loads started, including those that had no requests.
  int loadCount() const { return loadCount_; }

 private:
  void finishLoad(uint64_t generation, std::vector<store::ModelResponseRef> responses, std::vector<ErrorRef> errors);
  // The response and section inside it that a section index of the loader names.
  bool locate(uint64_t section, store::ModelResponseRef& response, uint64_t& inner) const;

  // Starts true, so the first reloadContentIfNeeded loads without a prior setNeedsReloadContent.
  bool needsReload_ = true;
  // True while a reload block waits on the main queue.
  bool reloadScheduled_ = false;
  bool loading_ = false;
  bool finished_ = false;
  // Raised at the start of each load; finishLoad ignores results that carry another number.
  uint64_t generation_ = 0;
  int loadCount_ = 0;
  // In request order and without nulls. Replaced only when a load finishes, so the old content
  // stays readable during a reload.
  std::vector<store::ModelResponseRef> responses_;
  // nullopt, not an empty list, when the last load had no errors.
  std::optional<std::vector<ErrorRef>> errors_;
};

}  // namespace platform::mediaui
