/*
 * Exercises the bundle's free functions: text for blood types, lookup of localized strings,
 * marking up written blood types for speech, and moving focus to a picker. The string tests depend
 * on a bundle registered for the entry class and cached after it is found. The focus test runs on
 * the fixture's clock, so delays pass by advancing it rather than by waiting.
 */
#include "bundles/health-accessibility/tests/welnix_fixture.h"

namespace welnixui_test {
namespace {

// Numbers 1 to 8 run through A, B, AB and O, positive before negative. Zero and the values just
// outside the range, 9 and -1, give an empty string.
TEST_F(WelnixTest, BloodTypeNumbersSpeakTheirKeysText) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, ""},       {1, "A pos"}, {2, "A neg"},  {3, "B pos"}, {4, "B neg"},
      {5, "AB pos"}, {6, "AB neg"}, {7, "O pos"}, {8, "O neg"}, {9, ""}, {-1, ""},
  };
  for (const auto& [number, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(number));
    EXPECT_EQ(accessibiityStringForBloodType(number), expected) << number;
  }
}

TEST_F(WelnixTest, LocalizedStringsComeFromTheBundleOfTheEntryClass) {
  EXPECT_EQ(accessibilityLocalizedString("show.info"), "Show info");
  EXPECT_EQ(accessibilityLocalizedString("no.such.key"), "");

  // Found once, the bundle is kept; while it cannot be found, each call looks again.
  platform::bundle::testing::reset();
  EXPECT_EQ(accessibilityLocalizedString("show.info"), "Show info");
  // Registration was already reset, but the cached bundle hid that until now. With the cache gone
  // too, lookup gives nullopt, unlike an unknown key in a bundle that is found, which gives an
  // empty string. The blood type function turns that nullopt into an empty string.
  welnixui::testing::forgetBundle();
  EXPECT_EQ(accessibilityLocalizedString("show.info"), std::nullopt);
  EXPECT_EQ(accessibiityStringForBloodType(1), "");
  platform::Bundle::registerBundleForClass("AXWelnixUIGlue", writeTestBundle(dir_));
  EXPECT_EQ(accessibilityLocalizedString("add.photo"), "Add photo");
}

// One row of input and expected result. The marks are compared in order, so they must be listed as
// the function produces them.
struct SpokenCase {
  std::optional<std::string> text, candidate;
  std::optional<std::string> spoken;  // nullopt: no answer
  std::vector<TextAttribute> marks;
};

TEST_F(WelnixTest, WrittenBloodTypesAreSpokenWithLiteralLettersAndTheLastMinus) {
  // "Blood Type, " takes up offsets 0 to 11, so the two letters start at 12 and the sign sits at
  // 14.
  const TextAttribute abLetters{12, 2, kTokenLiteralText, true};
  // Text is lowercased, the letters are marked literal, and a minus gets a second mark while a
  // plus gets none. In "A-1, b-" the minus at 1 is passed over and the one at 6 is marked. A
  // missing sign, a trailing space, a candidate absent from the text or a null on either side
  // gives no answer.
  const std::vector<SpokenCase> cases = {
      {"Blood Type, AB-", "AB-", "blood type, ab-", {abLetters, {14, 1, kTokenAlternateInterpretation, "BloodType"}}},
      {"O+", "O+", "o+", {{0, 1, kTokenLiteralText, true}}},
      {"A-1, b-", "b-", "a-1, b-", {{5, 1, kTokenLiteralText, true}, {6, 1, kTokenAlternateInterpretation, "BloodType"}}},
      {"Blood Type, AB+", "ab+", "blood type, ab+", {abLetters}},
      {"A", "A", std::nullopt, {}},
      {"AB", "AB", std::nullopt, {}},
      {"ab+ ", "ab+ ", std::nullopt, {}},
      {"Allergies, None", "a+", std::nullopt, {}},
      {"a", "a+", std::nullopt, {}},
      {std::nullopt, "a+", std::nullopt, {}},
      {"a+", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)") + " / " + c.candidate.value_or("(none)"));
    auto spoken = AXBloodTypeStringFromString(c.text, c.candidate);
    // Stops the test on a mismatch, so the lines after the continue never dereference an empty
    // optional.
    ASSERT_EQ(spoken.has_value(), c.spoken.has_value());
    if (!spoken) continue;
    EXPECT_EQ(spoken->string, *c.spoken);
    EXPECT_EQ(spoken->attributes, c.marks);
  }
  EXPECT_TRUE(AXIsBloodTypeString("AB-"));
  EXPECT_FALSE(AXIsBloodTypeString("ab"));
}

TEST_F(WelnixTest, FocusMovesToTheShownPickerAndTheFirstResponderIsHeldBackForASecondAndAHalf) {
  std::vector<std::string> steps;
  auto picker = uikit::makeView(uikit::kPickerView);
  // The picker is asked for through a callback because it may not exist until the first callback
  // has shown it; the recorded steps fix that order.
  AXMoveFocusToPicker([&] { steps.push_back("show"); },
                      [&] {
                        steps.push_back("picker");
                        return picker;
                      });
  EXPECT_EQ(steps, (std::vector<std::string>{"show", "picker"}));
  EXPECT_EQ(reader_->focusedElement(), picker);
  ASSERT_EQ(reader_->notifications().size(), 1u);
  EXPECT_EQ(reader_->notifications()[0].notification, Notification::LayoutChanged);
  EXPECT_FALSE(reader_->firstResponderChangedNotificationsEnabled());

  // Checks both sides of the limit: at 1.4 seconds notifications are still held back, and at 1.5
  // they are on again.
  env_.advance(1.4);
  EXPECT_FALSE(reader_->firstResponderChangedNotificationsEnabled());
  env_.advance(0.1);
  EXPECT_TRUE(reader_->firstResponderChangedNotificationsEnabled());
  // Exactly one switch off and one switch on, so nothing turned them on early or twice.
  EXPECT_EQ(reader_->firstResponderSwitches(), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace welnixui_test
