// The built library loaded into this process as the accessibility runtime loads it, and
// driven only through the names it exports: its categories go into this process's
// runtime, because library and host share one platform library.
#include <dlfcn.h>

#include "bundles/health-accessibility/tests/welnix_fixture.h"
#include "platform/accessibility/bundle_loader.h"

namespace welnixui_test {
namespace {

class LoadedWelnixTest : public WelnixTest {
 protected:
  LoadedWelnixTest() : WelnixTest({}, false) {}

  void SetUp() override {
    WelnixTest::SetUp();
    // The loaded library keeps the bundle it first found for the life of the process, as on
    // the host, so every test that loads it registers the same one.
    platform::Bundle::registerBundleForClass("AXWelnixUIGlue", processBundle());
    // Loaded bundles stay for the life of the process, as on the host.
    library_ = dlopen(WELNIXUI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  static platform::BundleRef processBundle() {
    static platform::testing::TempDir dir;
    static platform::BundleRef bundle = writeTestBundle(dir);
    return bundle;
  }
  template <typename F>
  F entry(const char* name) {
    auto f = reinterpret_cast<F>(dlsym(library_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  void* library_ = nullptr;
};

TEST_F(LoadedWelnixTest, EntryInstallsTheCategoriesIntoTheHostRuntime) {
  auto initialize = entry<void (*)()>("AXWelnixUIGlue_accessibilityInitializeBundle");
  ASSERT_NE(initialize, nullptr);
  initialize();
  auto manager = ValidationManager::shared();
  EXPECT_EQ(manager->installedCategories().size(), 16u);
  EXPECT_EQ(manager->validationTargetName(), "WelnixUI");
  EXPECT_EQ(manager->validationFailures(), std::vector<std::string>{});

  // The host's own objects now answer through the loaded categories, with the texts of
  // the bundle the host registered.
  auto profile = Object::create("WXProfileBarButtonItem");
  profile->setIvar("_bounds", Rect{0, 0, 32, 30});
  EXPECT_EQ(send(profile, "accessibilityTraits"), Any(kTraitButton));
  EXPECT_EQ(text(send(profile, "accessibilityLabel")), "Profile");
}

TEST_F(LoadedWelnixTest, RuntimeLoaderRunsTheEntryOfTheNamedClass) {
  platform::ErrorRef error;
  EXPECT_FALSE(platform::accessibility::loadAccessibilityBundle(WELNIXUI_LIBRARY_PATH, "NoSuchGlue", &error));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::accessibility::kBundleErrorDomain, platform::accessibility::kErrorBundleEntryMissing));
  EXPECT_TRUE(ValidationManager::shared()->installedCategories().empty());
  ASSERT_TRUE(platform::accessibility::loadAccessibilityBundle(WELNIXUI_LIBRARY_PATH, "AXWelnixUIGlue", &error));
  EXPECT_FALSE(error);
  EXPECT_EQ(ValidationManager::shared()->installedCategories().size(), 16u);
  EXPECT_FALSE(platform::accessibility::loadAccessibilityBundle("/nonexistent/libWelnixUI.so", "AXWelnixUIGlue", &error));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::accessibility::kBundleErrorDomain, platform::accessibility::kErrorBundleNotLoadable));
}

TEST_F(LoadedWelnixTest, ExportedFunctionsAnswerFromTheHostBundle) {
  auto localized = entry<std::optional<std::string> (*)(const std::string&)>("accessibilityLocalizedString");
  auto bloodType = entry<std::string (*)(int64_t)>("accessibiityStringForBloodType");
  auto spoken = entry<std::optional<AttributedString> (*)(const std::optional<std::string>&,
                                                          const std::optional<std::string>&)>(
      "AXBloodTypeStringFromString");
  ASSERT_TRUE(localized && bloodType && spoken);
  EXPECT_EQ(localized("miles"), "Miles");
  EXPECT_EQ(bloodType(5), "AB pos");
  EXPECT_EQ(bloodType(9), "");
  auto answer = spoken(std::string("Blood Type, AB-"), std::string("AB-"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->string, "blood type, ab-");
  EXPECT_FALSE(spoken(std::string("AB"), std::string("AB")));
}

}  // namespace
}  // namespace welnixui_test
