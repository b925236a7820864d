/*
 * Pins the small pieces the radio screens share: log channels, localized messages, the loader used
 * when there is nothing to load, and the retry button with its effect on layout. The message tests
 * change the simulated device or the string table and read the text again, which works because
 * both are consulted at each call. The button tests add, press, remove and measure it on a bare
 * view.
 */
#include <gtest/gtest.h>

#include "apps/radio/VKLogging.h"
#include "apps/radio/VKStrings.h"
#include "radio_fixture.h"

using namespace radio_test;
using platform::mediaui::ContentUnavailableView;

TEST(VKLogging, CategoriesNameTheirChannelsOnce) {
  EXPECT_EQ(VKLogForCategory(VKLoggingCategoryGeneral)->category(), "VeskRadio");
  EXPECT_EQ(VKLogForCategory(VKLoggingCategoryServer)->category(), "Server");
  EXPECT_EQ(VKLogForCategory(VKLoggingCategoryServer)->subsystem(), "com.orvix.veskradio");
  // Compares pointers: repeated calls return the same log object.
  EXPECT_EQ(VKLogForCategory(1).get(), VKLogForCategory(1).get());
}

TEST(VKLoggingDeathTest, CategoryOutsideTheTableStops) {
  EXPECT_DEATH(VKLogForCategory(VKLoggingCategoryCount), "category < VKLoggingCategoryCount");
}

class SharedViewsTest : public RadioFixture {};

TEST_F(SharedViewsTest, OfflineMessageFollowsTheWLANCapability) {
  EXPECT_EQ(VKErrorStrings::offlineMessage(), "To play Radio, connect to a Wi-Fi or cellular network.");
  // The device capability replaces Wi-Fi with WLAN in the message and leaves the rest alone.
  attributes.setAnswer("wapi", platform::Value(true));
  EXPECT_EQ(VKErrorStrings::offlineMessage(), "To play Radio, connect to a WLAN or cellular network.");
  EXPECT_EQ(VKErrorStrings::offlineTitle(), "No Internet");
  // The escaped bytes are the UTF-8 form of the curly apostrophe; a straight one would not match.
  EXPECT_EQ(VKErrorStrings::genericErrorMessage(), "We\xE2\x80\x99ve run into a problem");
}

TEST_F(SharedViewsTest, StringTableTranslationsWinOverDefaults) {
  platform::mediaui::StringTable::main().setString("OFFLINE_TITLE", "Kein Internet");
  EXPECT_EQ(VKErrorStrings::offlineTitle(), "Kein Internet");
  // A key the table lacks falls back to the default passed by the caller.
  EXPECT_EQ(VKLocalizedString("MISSING", "Fallback"), "Fallback");
}

TEST_F(SharedViewsTest, StringTableFileThatIsDamagedIsIgnored) {
  auto path = tmp.file("Localizable.json");
  // An unclosed array is not valid JSON. Loading reports false, and the same path can be loaded
  // once it holds a proper object.
  ASSERT_TRUE(platform::files::writeFileAtomically(path, platform::Data{'[', '1'}));
  EXPECT_FALSE(platform::mediaui::StringTable::main().loadFile(path));
  std::string good = R"({"TRY_AGAIN_BUTTON_TITLE": "Nochmal"})";
  ASSERT_TRUE(platform::files::writeFileAtomically(path, platform::Data(good.begin(), good.end())));
  EXPECT_TRUE(platform::mediaui::StringTable::main().loadFile(path));
  EXPECT_EQ(VKLocalizedString("TRY_AGAIN_BUTTON_TITLE", "Try Again"), "Nochmal");
}

TEST_F(SharedViewsTest, EmptyLoaderShowsNothingAndNeverLoads) {
  auto loader = _VKEmptyContentLoader::emptyContentLoader();
  // Even an explicit request to reload starts nothing. The loader counts as finished with zero
  // items, so a screen does not wait for it.
  loader->setNeedsReloadContent();
  loader->reloadContentIfNeeded();
  EXPECT_FALSE(loader->isLoadingContent());
  EXPECT_TRUE(loader->hasFinishedLoadingContent());
  EXPECT_EQ(loader->totalItemCount(), 0u);
}

TEST_F(SharedViewsTest, RetryButtonIsAddedOnceAndRemovedHarmlessly) {
  ContentUnavailableView view;
  int taps = 0;
  vk_addRetryButtonWithTarget_action(view, [&] { ++taps; });
  // The second call finds a button in place and changes nothing: one subview remains and a press
  // adds 1, not 10.
  vk_addRetryButtonWithTarget_action(view, [&] { taps += 10; });
  ASSERT_EQ(view.subviews.size(), 1u);
  auto button = vk_retryButton(view);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->title, "Try Again");
  // The button is 80 high and sits at the bottom of a 224 high area, so its top is at 144. The
  // message inset of -40 is half its height.
  EXPECT_EQ(button->frame, (platform::mediaui::Rect{0, 224 - 80, 184, 80}));
  EXPECT_EQ(view.messageScrollViewContentInset.top, -40);
  button->action();
  EXPECT_EQ(taps, 1);

  vk_removeRetryButton(view);
  // A second removal finds no button and must leave the view and its restored inset as they are.
  vk_removeRetryButton(view);
  EXPECT_FALSE(vk_retryButton(view));
  EXPECT_TRUE(view.subviews.empty());
  EXPECT_EQ(view.messageScrollViewContentInset, platform::mediaui::EdgeInsets{});
}

TEST_F(SharedViewsTest, SizeAddsSpacingByVariantAndTheButton) {
  struct Case {
    int variant;
    double withoutButton;
    double withButton;
  };
  // The button's share of the height depends on the variant: 155 - 80 = 75, 166 - 86 = 80 and 174
  // - 86 = 88. For variant 7 it adds nothing. The width stays 160 throughout.
  for (const Case& c : {Case{0, 80, 155}, Case{2, 86, 166}, Case{3, 86, 174}, Case{7, 40, 40}}) {
    SCOPED_TRACE(c.variant);
    platform::mediaui::setDeviceVariant(c.variant);
    ContentUnavailableView view;
    EXPECT_EQ(vk_sizeThatFits(view, {184, 224}).height, c.withoutButton);
    vk_addRetryButtonWithTarget_action(view, [] {});
    EXPECT_EQ(vk_sizeThatFits(view, {184, 224}).height, c.withButton);
    EXPECT_EQ(vk_sizeThatFits(view, {184, 224}).width, 160);
  }
}
