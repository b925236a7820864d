/*
 * Reads the string table from the resource folder and checks that the spoken keys have non-empty
 * texts there, so a key dropped from the table fails here and not in use.
 */
#include <gtest/gtest.h>

#include "platform/bundle/bundle.h"

namespace {

// Every key the categories speak has a text in the table the bundle ships.
TEST(WelnixUIResources, TheShippedTableHasATextForEveryKey) {
  auto bundle = platform::Bundle::bundleWithPath(WELNIXUI_RESOURCES);
  auto table = bundle->stringsTable("Accessibility", "en");
  ASSERT_TRUE(table);
  for (const char* key : {"blood.type.a.positive", "blood.type.a.negative", "blood.type.b.positive",
                          "blood.type.b.negative", "blood.type.ab.positive", "blood.type.ab.negative",
                          "blood.type.o.positive", "blood.type.o.negative", "medical.id.photo",
                          "medicalid.edit.photo.hint", "add.photo", "miles", "kilometers", "nav.view.profile.button",
                          "value.range", "show.info"}) {
    auto it = table->find(platform::Value(key));
    // The assertion ends the test on a missing key, so the next line does not dereference the end
    // iterator.
    ASSERT_NE(it, table->end()) << key;
    EXPECT_FALSE(it->second.asString()->empty()) << key;
  }
  // The range format takes exactly two texts.
  const auto& range = *table->at(platform::Value("value.range")).asString();
  size_t placeholders = 0;
  // The search resumes two characters on, past the placeholder just found; "%@ to %@" gives
  // matches at 0 and 6, hence 2.
  for (auto at = range.find("%@"); at != std::string::npos; at = range.find("%@", at + 2)) ++placeholders;
  EXPECT_EQ(placeholders, 2u);
}

}  // namespace
