/*
 * Tests localization matching, string lookup, table decoding and bundle lookup, with real files in
 * temporary directories and a simulated locale. The helpers write small XML strings tables into
 * .lproj folders, which the bundle then reads through its public methods. The lookup test changes
 * an environment variable and the shared registry, and undoes both at its end.
 */
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "platform/locale/locale.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

// The path needs a slash: without one, rfind gives npos and a directory would be created under the
// file's own name.
void writeText(const std::string& path, const std::string& text) {
  auto dir = path.substr(0, path.rfind('/'));
  files::createDirectories(dir);
  files::writeFileAtomically(path, Data(text.begin(), text.end()));
}

// Keys and values go into the XML unescaped, so entries must not contain "&" or "<".
std::string table(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (const auto& [k, v] : entries) xml += "<key>" + k + "</key><string>" + v + "</string>";
  return xml + "</dict></plist>";
}

TEST(BundleLocalizations, PreferredLanguagesPickTheBestAvailable) {
  using V = std::vector<std::string>;
  struct Case {
    V available, preferences, expected;
  };
  // The rows cover, in order: a match by language alone, exact before same language, a first
  // preference that matches nothing, the fallback to "en", the fallback to the first available, no
  // preferences, and nothing available.
  const std::vector<Case> cases = {
      {{"de", "en", "fr"}, {"fr-CH", "de"}, {"fr"}},
      {{"de", "de_CH", "en"}, {"de-CH"}, {"de_CH", "de"}},
      {{"en", "fr"}, {"ja", "fr"}, {"fr"}},
      {{"en", "fr"}, {"ja"}, {"en"}},
      {{"fr", "it"}, {"ja"}, {"fr"}},
      {{"en"}, {}, {"en"}},
      {{}, {"en"}, {}},
  };
  for (const auto& c : cases) {
    // The row number is the element's offset in the vector, so the loop has to bind by reference
    // and not copy.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(Bundle::preferredLocalizationsFromArray_forPreferences(c.available, c.preferences), c.expected);
  }
}

TEST(BundleStrings, LookupFollowsTheUsersLanguageThenTheDevelopmentLocalization) {
  testing::TempDir dir;
  locale::sim::SimulatedLocale locale;
  // No folder is named "de-DE", so "de" is picked by its language part.
  locale.setPreferredLanguages({"de-DE"});
  auto path = dir.file("Test.bundle");
  writeText(path + "/en.lproj/Localizable.strings", table({{"HELLO", "Hello"}, {"BYE", "Bye"}}));
  writeText(path + "/de.lproj/Localizable.strings", table({{"HELLO", "Hallo"}}));
  // Left unread by the German lookups below, which try only "de" and "en".
  writeText(path + "/fr.lproj/Localizable.strings", "not a property list");
  auto bundle = Bundle::bundleWithPath(path, "com.example.test");
  EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"de", "en", "fr"}));
  EXPECT_EQ(bundle->localizedStringForKey_value_table("HELLO", "", "Localizable"), "Hallo");
  // "BYE" is missing from the German table, so the English one supplies it.
  EXPECT_EQ(bundle->localizedStringForKey_value_table("BYE", "", "Localizable"), "Bye");
  EXPECT_EQ(bundle->localizedStringForKey_value_table("NONE", "fallback", "Localizable"), "fallback");
  EXPECT_EQ(bundle->localizedStringForKey_value_table("HELLO", "", "Missing"), "");

  // A damaged table counts as absent, and says so.
  testing::LogCapture logs;
  // The capture has to exist before this first French lookup, because the failed load is cached
  // and not logged again.
  locale.setPreferredLanguages({"fr"});
  EXPECT_EQ(bundle->localizedStringForKey_value_table("HELLO", "", "Localizable"), "Hello");
  EXPECT_TRUE(logs.contains("Localizable.strings"));
}

TEST(BundleStrings, TablesKeepOnlyStringValues) {
  // The integer entry "N" is dropped, leaving only "A".
  auto strings = Bundle::stringsTableFromData(
      "<plist version=\"1.0\"><dict><key>A</key><string>a</string><key>N</key><integer>3</integer></dict></plist>");
  ASSERT_TRUE(strings);
  EXPECT_EQ(*strings, (Value::Dictionary{{Value("A"), Value("a")}}));
  ErrorRef error;
  // An array is a valid property list, so this reaches the check on the root's type rather than a
  // parse error.
  EXPECT_FALSE(Bundle::stringsTableFromData("<plist version=\"1.0\"><array/></plist>", &error));
  EXPECT_TRUE(error);
}

TEST(BundleLookup, IdentifiersNameOnlyBundlesInTheBundleDirectory) {
  testing::TempDir dir;
  setenv(Bundle::kBundleDirectoryVariable, dir.file("bundles").c_str(), 1);
  files::createDirectories(dir.file("bundles/com.example.a.bundle"));
  // This directory really exists, so "../outside" below would find it if the identifier were
  // joined to the path unchecked.
  files::createDirectories(dir.file("outside.bundle"));
  auto found = Bundle::bundleWithIdentifier("com.example.a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundlePath(), dir.file("bundles/com.example.a.bundle"));
  EXPECT_EQ(found->bundleIdentifier(), "com.example.a");
  for (const char* bad : {"../outside", "", "..", "a/b"}) EXPECT_FALSE(Bundle::bundleWithIdentifier(bad)) << bad;
  EXPECT_FALSE(found->pathForResource_ofType_inDirectory_forLocalization("../x", "strings", "", ""));

  // "elsewhere" is never created, so finding this bundle shows that the registry answers without
  // looking at the disk.
  auto registered = Bundle::bundleWithPath(dir.file("elsewhere"), "com.example.b");
  Bundle::registerBundle("com.example.b", registered);
  Bundle::registerBundleForClass("SomeClass", registered);
  EXPECT_EQ(Bundle::bundleWithIdentifier("com.example.b"), registered);
  EXPECT_EQ(Bundle::bundleForClass("SomeClass"), registered);
  EXPECT_EQ(Bundle::bundleForClass("OtherClass"), nullptr);
  // The registry and the environment belong to the whole process, so entries left here would leak
  // into later tests.
  bundle::testing::reset();
  EXPECT_EQ(Bundle::bundleForClass("SomeClass"), nullptr);
  unsetenv(Bundle::kBundleDirectoryVariable);
}

}  // namespace
}  // namespace platform
