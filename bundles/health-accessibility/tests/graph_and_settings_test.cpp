/*
 * Drives the graph, context cell, unit, switch and profile button categories by sending selectors
 * to simulated host objects and checking the answers. Setup goes through the objects' own setters
 * or instance variables, and the answers come back wrapped in Any, where no value and an empty
 * list are different results. The recorded host calls and screen reader notifications show whether
 * an override still reaches the host and what it announces. Both are cleared just before the step
 * under test where setup could have added entries.
 */
#include "bundles/health-accessibility/tests/welnix_fixture.h"

namespace welnixui_test {
namespace {

// 2027-01-31 23:00:00 UTC and two hours later.
const platform::Date kJan31At2300 = platform::Date::fromUnixTime(1801436400);
// The pair lies two hours apart but crosses an hour, a day and a month boundary, so one pair can
// serve each zoom level.
const platform::Date kFeb1At0100 = kJan31At2300.dateByAddingTimeInterval(2 * 3600);

// Zoom 0 speaks the month, 1 and 2 the full date, 3 and 4 the time of day, and 5 gives no answer.
TEST_F(WelnixTest, GraphDatesAreSpokenByZoomLevel) {
  auto graph = make("WXGraphView");
  const auto date = kJan31At2300.dateByAddingTimeInterval(-9 * 3600 + 5 * 60);  // 14:05
  struct Case {
    int zoom;
    std::optional<std::string> spoken;
    bool clockTime;
  };
  const std::vector<Case> cases = {
      {0, "January", false},          {1, "January 31, 2027", false}, {2, "January 31, 2027", false},
      {3, "14:05", true},             {4, "14:05", true},             {5, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zoom);
    send(graph, "setXAxisDateZoom:", {c.zoom});
    auto spoken = send(graph, "_accessibilityStringForCurrentZoomAndDate:", {date});
    EXPECT_EQ(spoken.asText(), c.spoken);
    // A clock time must come as attributed text with one mark over all five characters of "14:05".
    // The other answers must carry no attributes, and the absent answer at zoom 5 passes that
    // check as well.
    if (c.clockTime) {
      auto attributed = spoken.asAttributedText();
      ASSERT_TRUE(attributed);
      EXPECT_EQ(attributed->attributes,
                (std::vector<TextAttribute>{{0, 5, kTokenClockTime, true}}));
    } else {
      EXPECT_FALSE(spoken.isAttributedText());
    }
  }
}

TEST_F(WelnixTest, SegmentsCountWholeUnitsBetweenTheStartsOfTheZoomsUnit) {
  auto graph = make("WXGraphView");
  // From 23:00 to 01:00 is 2 hours at zoom 3 and 120 minutes at zoom 4. Zoom 1 counts the one
  // change of day and zoom 0 the one change of month, though just two hours pass. Zoom 7 shows
  // that a level outside the handled ones yields 1.
  const std::vector<std::pair<int, int64_t>> cases = {{3, 2}, {4, 120}, {1, 1}, {0, 1}, {7, 1}};
  for (const auto& [zoom, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(zoom));
    send(graph, "setXAxisDateZoom:", {zoom});
    EXPECT_EQ(send(graph, "_accessibilityNumberOfSegmentsFrom:toDate:", {kJan31At2300, kFeb1At0100}), Any(expected))
        << "zoom " << zoom;
  }
  // 23:40 and 00:10 lie in hours that start 23:00 and 00:00.
  send(graph, "setXAxisDateZoom:", {3});
  // The times are thirty minutes apart, so counting whole hours between them directly would give
  // 0. Moving each back to the start of its hour first gives one hour.
  EXPECT_EQ(send(graph, "_accessibilityNumberOfSegmentsFrom:toDate:",
                 {kJan31At2300.dateByAddingTimeInterval(40 * 60), kJan31At2300.dateByAddingTimeInterval(70 * 60)}),
            Any(1));
}

TEST_F(WelnixTest, EveryRedrawDropsTheChartElementsAndTellsTheScreenReader) {
  // The graph sits two levels below the cell, so finding the cell takes a walk up the parents and
  // not just a look at the direct one.
  auto cell = uikit::makeView(uikit::kTableViewCell);
  auto container = uikit::makeView(uikit::kView);
  auto graph = make("WXGraphView");
  cell->addSubview(container);
  container->addSubview(graph);

  int expectedClears = 0;
  for (const auto& [selector, args] : std::vector<std::pair<std::string, Args>>{
           {"_renderSeriesWithContext:secondaryRenderContext:chartRect:", {Any(), Any(), Any(Rect{0, 0, 10, 10})}},
           {"_updateGraphViewConfigurationIfNecessary", {}}}) {
    SCOPED_TRACE(selector);
    // Something must be stored before the redraw, or the later check for no elements would pass
    // without proving anything.
    send(graph, "_accessibilitySetChartElements:", {Any(Any::List{uikit::makeView(uikit::kView)})});
    auto stored = send(graph, "_accessibilityChartElements");
    ASSERT_TRUE(stored.asList());
    // Cleared after the elements are stored, so what is recorded from here on comes from the
    // redraw alone.
    reader_->clear();
    host_->clearCalls();
    send(graph, selector, args);
    // The override must call the host's implementation once and nothing else on the host; without
    // that call the graph would no longer draw.
    EXPECT_EQ(host_->calls(), std::vector<std::string>{"WXGraphView " + selector});
    EXPECT_TRUE(send(graph, "_accessibilityChartElements").isNone());
    // The count lives on the cell and carries over between the two rounds, so it is 1 after the
    // first redraw and 2 after the second. A redraw must clear the cell's children exactly once.
    EXPECT_EQ(cell->ivar("ax.clearChildrenCount"), Any(++expectedClears));
    ASSERT_EQ(reader_->notifications().size(), 1u);
    EXPECT_EQ(reader_->notifications()[0].notification, Notification::LayoutChanged);
    // The notification names no element, so the screen reader isn't directed to a particular one.
    EXPECT_TRUE(reader_->notifications()[0].argument.isNone());
  }

  // Outside any cell the screen reader is still told.
  auto loose = make("WXGraphView");
  // With no cell above the graph there is nothing to clear, and that must not cut the method short
  // before the notification.
  reader_->clear();
  send(loose, "_updateGraphViewConfigurationIfNecessary");
  EXPECT_EQ(reader_->notifications().size(), 1u);
}

TEST_F(WelnixTest, ContextCellValuesSpeakRangesUnitsAndDates) {
  auto cell = make("WXDisplayTypeContextCollectionViewCell");
  // Text is set on the labels the cell holds, since the spoken value is built from what those
  // labels show.
  auto setText = [&](const char* ivar, const char* text) { send(cell->ivar(ivar).asObject(), "setText:", {text}); };
  setText("_titleLabel", "Heart Rate");
  setText("_unitLabel", "bpm");
  setText("_dateLabel", "Today");
  // A value that splits at the dash into exactly two parts is read as a range. With three parts,
  // as in 60-70-80, or none, as in 72, it is spoken as written. Unit and date follow, separated by
  // commas.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"60-80", "60 to 80, bpm, Today"},
      {"60-70-80", "60-70-80, bpm, Today"},
      {"-5", " to 5, bpm, Today"},
      {"72", "72, bpm, Today"},
  };
  for (const auto& [value, spoken] : cases) {
    SCOPED_TRACE(::testing::PrintToString(value));
    setText("_valueLabel", value.c_str());
    EXPECT_EQ(text(send(cell, "accessibilityValue")), spoken) << value;
  }
  EXPECT_EQ(text(send(cell, "accessibilityLabel")), "Heart Rate");
  EXPECT_EQ(send(cell, "isAccessibilityElement"), Any(true));
}

TEST_F(WelnixTest, TheInfoActionExistsOnlyWhileTheInfoButtonShows) {
  auto cell = make("WXDisplayTypeContextCollectionViewCell");
  auto button = cell->ivar("_infoButton").asObject();
  auto actions = send(cell, "accessibilityCustomActions");
  ASSERT_TRUE(actions.asList());
  ASSERT_EQ(actions.asList()->size(), 1u);
  auto action = actions.asList()->front().asObject();
  EXPECT_EQ(text(safeValueForKey(action, "name")), "Show info");
  // The action points back at the cell and names _axShowInfo, so activating it runs the same
  // method the test sends directly below.
  EXPECT_EQ(safeValueForKey(action, "target").asObject(), cell);
  EXPECT_EQ(text(safeValueForKey(action, "selector")), "_axShowInfo");

  host_->clearCalls();
  EXPECT_EQ(send(cell, "_axShowInfo"), Any(true));
  EXPECT_EQ(host_->calls(), std::vector<std::string>{"WXDisplayTypeContextCollectionViewCell infoButtonTapped:"});
  // The action reports success even when the host's handler throws, so the exception must be
  // caught on the way and not reach the sender.
  host_->setThrowing("infoButtonTapped:", true);
  EXPECT_EQ(send(cell, "_axShowInfo"), Any(true));

  auto children = send(cell, "_accessibilityUserTestingChildren");
  ASSERT_TRUE(children.asList());
  // The button is offered here as a child of its own, apart from the custom action that stands for
  // it.
  EXPECT_EQ(*children.asList(), Any::List{button});

  send(button, "setHidden:", {true});
  actions = send(cell, "accessibilityCustomActions");
  // A hidden button leaves an empty list, not an absent one; dereferencing the list relies on
  // that.
  EXPECT_EQ(*actions.asList(), Any::List{});
  // Something that is not a button counts as hidden.
  cell->setIvar("_infoButton", uikit::makeLabel("i"));
  actions = send(cell, "accessibilityCustomActions");
  EXPECT_EQ(*actions.asList(), Any::List{});
}

TEST_F(WelnixTest, UnitsHaveSpokenNamesOnlyForMilesAndKilometres) {
  auto controller = make("WXUnitPreferenceController");
  // Builds a unit that holds nothing but its text, which is enough because the spoken name is
  // chosen from _unitString.
  auto unit = [](const char* text) {
    auto u = Object::create("WXUnit");
    u->setIvar("_unitString", text);
    return u;
  };
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"mi", "Miles"}, {"km", "Kilometres"}, {"lb", std::nullopt}};
  for (const auto& [unitText, name] : cases) {
    SCOPED_TRACE(::testing::PrintToString(unitText));
    EXPECT_EQ(send(controller, "accessibilityNameForUnit:", {unit(unitText.c_str())}).asText(), name) << unitText;
    // The simulated host returns sim.unit as the unit of a display type, so the second lookup must
    // end in the same name as asking for the unit directly.
    controller->setIvar("sim.unit", unit(unitText.c_str()));
    EXPECT_EQ(send(controller, "accessibilityNameForDisplayType:", {Object::create("WXDisplayType")}).asText(), name);
  }
  controller->setIvar("sim.unit", "mi");  // not a unit object
  EXPECT_TRUE(send(controller, "accessibilityNameForDisplayType:", {Any()}).isNone());
  controller->setIvar("sim.unit", unit("mi"));
  // The unit is valid again at this point, so the missing answer can come only from the host's
  // exception.
  host_->setThrowing("unitForDisplayType:", true);
  EXPECT_TRUE(send(controller, "accessibilityNameForDisplayType:", {Any()}).isNone());
}

TEST_F(WelnixTest, SwitchCellsActAsTheirSwitchAndTheProfileButtonIsRound) {
  auto cell = make("WXSwitchTableViewCell");
  auto toggle = cell->ivar("_switch").asObject();
  // The centre of these bounds is 20, 10, which is the activation point expected of the cell
  // below.
  send(toggle, "setBounds:", {Rect{0, 0, 40, 20}});
  send(toggle, "setOn:", {true});
  EXPECT_EQ(send(cell, "isAccessibilityElement"), Any(true));
  // An on switch is reported as the text "1", not as a number or a boolean.
  EXPECT_EQ(send(cell, "accessibilityValue"), Any("1"));
  EXPECT_EQ(send(cell, "accessibilityTraits"), send(toggle, "accessibilityTraits"));
  EXPECT_EQ(send(cell, "accessibilityActivationPoint"), Any(Point{20, 10}));

  auto profile = Object::create("WXProfileBarButtonItem");
  profile->setIvar("_bounds", Rect{0, 0, 32, 30});
  EXPECT_EQ(send(profile, "isAccessibilityElement"), Any(true));
  EXPECT_EQ(send(profile, "accessibilityTraits"), Any(kTraitButton));
  EXPECT_EQ(text(send(profile, "accessibilityLabel")), "Profile");
  // The bounds are 32 wide and 30 high on purpose: the unequal sides show that the circle is sized
  // by the width.
  EXPECT_EQ(send(profile, "accessibilityPath"), Any(circlePathWithWidth(32)));
}

TEST_F(WelnixTest, ContextTableCellsExposeTheirInnerCollection) {
  auto cell = make("WXDisplayTypeContextTableViewCell");
  // The key path goes through two members, and the collection must exist first, or the comparison
  // below would have nothing to match.
  auto collection = safeValueForKey(cell, "_contextView._collectionView");
  ASSERT_TRUE(collection.isObject());
  auto children = send(cell, "_accessibilityChildren");
  EXPECT_EQ(*children.asList(), Any::List{collection});
  // Removing the context view breaks the path at its first step. The cell then answers with an
  // empty list instead of failing or listing an empty value.
  cell->setIvar("_contextView", Any());
  children = send(cell, "_accessibilityChildren");
  EXPECT_EQ(*children.asList(), Any::List{});
}

}  // namespace
}  // namespace welnixui_test
