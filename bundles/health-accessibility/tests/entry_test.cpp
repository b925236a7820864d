/*
 * Checks how the bundle is loaded: which categories get installed and in what order, whether
 * validation runs, and what happens when the host or the wiring is incomplete. The tests read
 * their results from a ValidationManager, either the shared one or one handed in through
 * AXWelnixUIFacilities. The first test and the incomplete host test call no entry themselves and
 * rely on the fixture having loaded the bundle, while others reset that state or ask the fixture
 * not to load it.
 */
#include "bundles/health-accessibility/tests/welnix_fixture.h"
#include "platform/testing/unwired.h"

namespace welnixui_test {
namespace {

TEST_F(WelnixTest, InstallsEveryCategoryInTableOrderAfterNamingTheTarget) {
  auto manager = ValidationManager::shared();
  // Vectors compare element by element, so a category moved within the table fails here just as a
  // missing one does. A new category needs a line here at its place and a higher count in the
  // tests that expect 16.
  const std::vector<std::string> expected = {
      "_WXMedicalIDMultilineStringCellAccessibility",
      "WXMedicalIDEditorNameAndPhotoCellAccessibility",
      "WXMedicalIDEditorMultilineStringCellAccessibility",
      "WXSwitchTableViewCellAccessibility",
      "WXMedicalIDEditorPickerCellAccessibility",
      "WXMedicalIDViewControllerAccessibility",
      "UITextFieldAccessibility__Welnix__Panelo",
      "WXMedicalIDEditorWeightCellAccessibility",
      "WXMedicalIDEditorHeightCellAccessibility",
      "WXUnitPreferenceControllerAccessibility",
      "WXProfileBarButtonItemAccessibility",
      "WXDisplayTypeContextTableViewCellAccessibility",
      "WXDisplayTypeContextCollectionViewCellAccessibility",
      "WXMedicalIDNoValueTableViewCellAccessibility",
      "WXMedicalIDEditorCellAccessibility",
      "WXGraphViewAccessibility",
  };
  EXPECT_EQ(manager->installedCategories(), expected);
  EXPECT_EQ(manager->validationTargetName(), "WelnixUI");
  EXPECT_EQ(manager->overrideProcessName(), "WelnixUI");
  EXPECT_FALSE(manager->debugBuild());
  EXPECT_TRUE(manager->checksRan());
  // The simulated host has every member the categories rely on.
  EXPECT_EQ(manager->validationFailures(), std::vector<std::string>{});
}

TEST_F(WelnixTest, ChecksFollowTheRuntimeSwitch) {
  // The fixture has already loaded the bundle with checks on, so that state is dropped first. The
  // switch must be off before the entry runs, because the entry is where it is consulted.
  platform::accessibility::testing::reset();
  sim::SimulatedHealthHost host;
  ValidationManager::setShouldPerformValidationChecks(false);
  AXWelnixUIGlue::accessibilityInitializeBundle();
  auto manager = ValidationManager::shared();
  // Switching checks off skips the validation alone: the process name is still set and the sixteen
  // categories still go in.
  EXPECT_FALSE(manager->checksRan());
  EXPECT_EQ(manager->overrideProcessName(), "WelnixUI");
  EXPECT_EQ(manager->installedCategories().size(), 16u);
}

class WelnixIncompleteHostTest : public WelnixTest {
 protected:
  // Each string holds a class and one of its members, parted by a space, which the simulated host
  // is to leave out.
  WelnixIncompleteHostTest()
      : WelnixTest({"WXGraphView _dataAreaRect", "WXSwitchTableViewCell _switch", "WXMedicalIDEditorCell inputTextField"}) {}
};

TEST_F(WelnixIncompleteHostTest, AHostLackingMembersStillLoadsTheBundle) {
  auto manager = ValidationManager::shared();
  EXPECT_EQ(manager->installedCategories().size(), 16u);
  const auto& failures = manager->validationFailures();
  // Looks for the member's name anywhere in any failure, so the test doesn't depend on the wording
  // or order of the messages.
  auto mentions = [&](const std::string& what) {
    return std::any_of(failures.begin(), failures.end(), [&](const auto& f) { return f.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(mentions("_dataAreaRect"));
  EXPECT_TRUE(mentions("_switch"));
  EXPECT_TRUE(mentions("inputTextField"));

  // The categories work on nothing where the host has nothing.
  auto cell = make("WXSwitchTableViewCell");
  EXPECT_TRUE(send(cell, "accessibilityValue").isNone());
  auto picker = make("WXMedicalIDEditorWeightCell");
  send(picker, "_showPicker");
  EXPECT_EQ(picker->ivar("sim.pickerShown"), Any(true));
}

class WelnixHandedFacilitiesTest : public WelnixTest {
 protected:
  // The second argument keeps the fixture from loading the bundle. Otherwise the shared manager
  // would already list categories, and the check that it stays empty would fail.
  WelnixHandedFacilitiesTest() : WelnixTest({}, false) {}
};

TEST_F(WelnixHandedFacilitiesTest, InstallsThroughTheValidationManagerItIsHanded) {
  // This is a copy, so replacing its manager leaves the facilities in force untouched.
  auto facilities = AXWelnixUIFacilities::inForce();
  facilities.validationManager = std::make_shared<ValidationManager>();
  AXWelnixUIGlue::installCategories(facilities);
  EXPECT_EQ(facilities.validationManager->installedCategories().size(), 16u);
  EXPECT_EQ(facilities.validationManager->validationTargetName(), "WelnixUI");
  EXPECT_EQ(facilities.validationManager->validationFailures(), std::vector<std::string>{});
  EXPECT_TRUE(ValidationManager::shared()->installedCategories().empty());
  // The methods answer on host objects even though the shared manager knows nothing of the
  // install.
  EXPECT_EQ(text(send(make("WXProfileBarButtonItem"), "accessibilityLabel")), "Profile");
}

TEST(AXWelnixUIFacilitiesDeathTest, AnUnwiredFacilityStopsTheEntryWithItsName) {
  // In this style the test program is started afresh for each death check instead of only being
  // forked, which avoids trouble with threads that are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each row pairs a facility's name with its member pointer, so the facility left out can be
  // matched with the name expected in the message. A facility added to the struct needs a row here
  // to be covered.
  platform::testing::expectEachLeftOutNamed(AXWelnixUIFacilities::inForce(), "AXWelnixUIFacilities", {
      {"validationManager", &AXWelnixUIFacilities::validationManager},
      {"categoryTable", &AXWelnixUIFacilities::categoryTable},
  });
}

}  // namespace
}  // namespace welnixui_test
