#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The deliverable loads on its own and answers through the names it exports.
TEST(WelnixUILibrary, LoadsAndExportsItsEntryAndFunctions) {
  void* library = dlopen(WELNIXUI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "_ZN14AXWelnixUIGlue29accessibilityInitializeBundleEv"), nullptr);
  using IsBloodType = bool (*)(const std::optional<std::string>&);
  auto isBloodType = reinterpret_cast<IsBloodType>(
      dlsym(library, "_Z19AXIsBloodTypeStringRKSt8optionalINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEE"));
  ASSERT_NE(isBloodType, nullptr);
  EXPECT_TRUE(isBloodType(std::string("Ab-")));
  EXPECT_FALSE(isBloodType(std::string("ab")));
  EXPECT_NE(dlsym(library, "_Z27AXBloodTypeStringFromStringRKSt8optionalINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEES8_"),
            nullptr);
  // Loaded bundles stay for the life of the process, as on the host.
}

}  // namespace
