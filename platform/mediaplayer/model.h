#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::mediaplayer {

// What names a model object in the catalogue.
struct ModelIdentifiers {
  std::string radioStationStringID;
  std::string contentItemID;
  bool operator==(const ModelIdentifiers&) const = default;
  bool empty() const { return radioStationStringID.empty() && contentItemID.empty(); }
  std::string description() const;
};

// An artwork request: the token names the picture, the crop style how it is cut.
struct ArtworkCatalog {
  std::string token;
  std::string cropStyle;
  std::string description() const { return "<ArtworkCatalog token: " + token + ">"; }
};
using ArtworkCatalogRef = std::shared_ptr<const ArtworkCatalog>;

class ModelObject {
 public:
  virtual ~ModelObject() = default;
  virtual std::string className() const { return "ModelObject"; }
  virtual std::string description() const;

  const ModelIdentifiers& identifiers() const { return identifiers_; }
  void setIdentifiers(ModelIdentifiers identifiers) { identifiers_ = std::move(identifiers); }

 private:
  ModelIdentifiers identifiers_;
};
using ModelObjectRef = std::shared_ptr<ModelObject>;

// A radio station of the catalogue. Its artwork is made when first asked for.
class RadioStation : public ModelObject {
 public:
  std::string className() const override { return "RadioStation"; }
  std::string description() const override;

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& editorNotes() const { return editorNotes_; }
  void setEditorNotes(std::string notes) { editorNotes_ = std::move(notes); }
  const std::string& shortEditorNotes() const { return shortEditorNotes_; }
  void setShortEditorNotes(std::string notes) { shortEditorNotes_ = std::move(notes); }
  bool isFlagshipLiveStation() const { return flagshipLiveStation_; }
  void setFlagshipLiveStation(bool on) { flagshipLiveStation_ = on; }

  void setArtworkCatalogBlock(std::function<ArtworkCatalogRef()> block);
  ArtworkCatalogRef artworkCatalog() const;

 private:
  std::string name_;
  std::string editorNotes_;
  std::string shortEditorNotes_;
  bool flagshipLiveStation_ = false;
  mutable std::mutex artworkMutex_;
  std::function<ArtworkCatalogRef()> artworkBlock_;
  mutable std::optional<ArtworkCatalogRef> artwork_;
};
using RadioStationRef = std::shared_ptr<RadioStation>;

struct IndexPath {
  int64_t section = 0;
  int64_t item = 0;
  bool operator==(const IndexPath&) const = default;
};

// The four questions a lazily built sectioned collection asks of its source.
class SectionedCollectionDataSource {
 public:
  virtual ~SectionedCollectionDataSource() = default;
  virtual uint64_t numberOfSections() const = 0;
  virtual ModelObjectRef sectionAtIndex(uint64_t index) const = 0;
  virtual uint64_t numberOfItemsInSection(uint64_t section) const = 0;
  virtual ModelObjectRef itemAtIndexPath(const IndexPath& path) const = 0;
};

// Items are built by the source each time they are asked for, never up front.
class LazySectionedCollection {
 public:
  explicit LazySectionedCollection(std::shared_ptr<const SectionedCollectionDataSource> source)
      : source_(std::move(source)) {}
  uint64_t numberOfSections() const { return source_ ? source_->numberOfSections() : 0; }
  uint64_t numberOfItemsInSection(uint64_t section) const {
    return source_ && section < numberOfSections() ? source_->numberOfItemsInSection(section) : 0;
  }
  ModelObjectRef itemAtIndexPath(const IndexPath& path) const;
  uint64_t totalItemCount() const;
  // The item at a position counted across sections; nullptr past the end.
  ModelObjectRef itemAtGlobalIndex(uint64_t index) const;
  ModelObjectRef lastItem() const;
  const std::shared_ptr<const SectionedCollectionDataSource>& dataSource() const { return source_; }

 private:
  std::shared_ptr<const SectionedCollectionDataSource> source_;
};
using LazySectionedCollectionRef = std::shared_ptr<const LazySectionedCollection>;

}  // namespace platform::mediaplayer
