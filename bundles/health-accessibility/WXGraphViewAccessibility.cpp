// The graph view, switch cells, unit names, the profile button and the display-type
// context cells.
#include "bundles/health-accessibility/AXWelnixUIFunctions.h"
#include "bundles/health-accessibility/WelnixUICategories.h"
#include "platform/accessibility/calendar.h"
#include "platform/runtime/format.h"

using namespace platform::accessibility;
namespace uk = platform::accessibility::uikit;

namespace {

// The getter, the setter and clearElements() share this key, so all three work on the same stored
// value.
constexpr const char* kChartElementsKey = "WXGraphViewAccessibility.chartElements";

// A missing argument reads as an empty Any, so a short argument list is never indexed past its
// end.
Any arg(const Args& args, size_t n) { return n < args.size() ? args[n] : Any(); }

// Empty when the bundle cannot be found; a key the table lacks gives an empty text instead, which
// is still a value.
Any localized(const char* key) {
  auto text = accessibilityLocalizedString(key);
  return text ? Any(*text) : Any();
}

// The graph view's zoom level; a receiver that is not a graph view counts as zoom 0.
uint64_t zoomLevel(const ObjectRef& self) {
  if (!safeCast(Any(self), WXGraphViewAccessibility::kTargetClassName)) return 0;
  // A missing or non-integer zoom reads as 0 and a negative one is raised to 0, so the cast to
  // unsigned cannot wrap to a huge zoom.
  auto zoom = safeValueForKey(self, "xAxisDateZoom").asInteger().value_or(0);
  return zoom < 0 ? 0 : static_cast<uint64_t>(zoom);
}

// The unit in which numberOfSegments() counts. Zooms 1 and 2 both count days, matching the long
// date that stringForZoomAndDate() speaks for them.
CalendarUnit unitForZoom(uint64_t zoom) {
  switch (zoom) {
    case 0: return CalendarUnit::Month;
    case 1:
    case 2: return CalendarUnit::Day;
    case 3: return CalendarUnit::Hour;
    case 4: return CalendarUnit::Minute;
    default: return CalendarUnit::Year;
  }
}

// The zoom picks the wording: month name at 0, full date at 1 and 2, clock time at 3 and 4,
// nothing above that. A value that is no date also gives an empty answer.
Any stringForZoomAndDate(const ObjectRef& self, const Any& dateValue) {
  auto date = dateValue.asDate();
  if (!date) return Any();
  auto calendar = Calendar::current();
  auto zoom = zoomLevel(self);
  switch (zoom) {
    case 0: return calendar.monthName(*date);
    case 1:
    case 2: return calendar.longDate(*date);
    case 3:
    case 4: {
      AttributedString time{calendar.shortTime(*date), {}};
      // The mark covers the whole string from offset 0, so "9:41" gets a mark of length 4.
      time.addAttribute(kTokenClockTime, true, 0, time.string.size());
      return time;
    }
    default: return Any();
  }
}

// Both dates are moved back to the start of their unit before the difference is taken, so the
// result counts unit boundaries and not full units elapsed. At zoom 3, 10:50 to 12:10 becomes
// 10:00 to 12:00 and gives 2, though only 80 minutes lie between them.
uint64_t numberOfSegments(const ObjectRef& self, const Any& startValue, const Any& endValue) {
  auto zoom = zoomLevel(self);
  // Tested before the dates, so a zoom above 4 gives one segment even when a date is missing.
  if (zoom > 4) return 1;
  auto start = startValue.asDate(), end = endValue.asDate();
  if (!start || !end) return 0;
  auto calendar = Calendar::current();
  auto unit = unitForZoom(zoom);
  auto count = calendar.componentsBetween(unit, calendar.startOfUnit(unit, *start), calendar.startOfUnit(unit, *end));
  // An end before the start counts as 0 and not as a huge unsigned number.
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

// Drops the stored elements, tells the enclosing table cell to clear its children and announces
// the layout change last, so a screen reader that asks again finds neither of the old sets.
void clearElements(const ObjectRef& self) {
  self->setAssociatedObject(kChartElementsKey, Any());
  for (auto view = self->superview(); view; view = view->superview()) {
    // Only the innermost cell is told; a graph outside any table cell walks up to the top and
    // sends nothing.
    if (view->isKindOfClass(uk::kTableViewCell)) {
      performSafely([&] { send(view, "_accessibilityClearChildren"); });
      break;
    }
  }
  postNotification(Notification::LayoutChanged);
}

// Returns one part more than there are minus signs: "60" gives one part, "60-80" two and "1-2-3"
// three. An empty text gives one empty part.
std::vector<std::string> splitAtMinus(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) return parts;
    start = dash + 1;
  }
}

// The info button when it shows; nullptr when hidden, missing or not a button.
ObjectRef shownInfoButton(const ObjectRef& self) {
  auto button = safeCast(safeValueForKey(self, "_infoButton"), uk::kButton);
  // A button that gives no readable isHidden answer counts as shown.
  if (!button || send(button, "isHidden").asBool().value_or(false)) return nullptr;
  return button;
}

}  // namespace

// --- Graph view ----------------------------------------------------------------------------

void WXGraphViewAccessibility::_accessibilityPerformValidations(Validator& v) const {
  // Host classes and methods are named as text here, so a renamed one shows up when the
  // validations run and not at compile time.
  const char* graph = kTargetClassName;
  v.validateClass_hasInstanceMethod_withFullSignature(graph, "_updateGraphViewConfigurationIfNecessary", Type::Void);
  v.validateClass_hasInstanceMethod_withFullSignature(graph, "_dataAreaRect", Type::Rect);
  v.validateClass_hasInstanceMethod_withFullSignature(graph, "_xAxisCoordinateTransform", Type::Transform);
  v.validateClass_hasInstanceMethod_withFullSignature(graph, "_valueForXAxisLocation:", Type::Object, {Type::Float});
  v.validateClass_hasInstanceMethod_withFullSignature(graph, "_renderSeriesWithContext:secondaryRenderContext:chartRect:",
                                                      Type::Void, {Type::DrawingContext, Type::Object, Type::Rect});
  v.validateClass_hasInstanceMethod_withFullSignature(graph, "zoomScale", Type::Float);
  v.validateClass_hasInstanceMethod_withFullSignature(graph, "contentOffset", Type::Point);
  v.validateClass_hasProperty_withType(graph, "delegate", uk::kAnyObject);
  v.validateClass_hasProperty_withType(graph, "detailView", uk::kAnyObject);
  v.validateClass_hasInstanceVariable_withType(graph, "_renderView", "UIView<WXGraphRenderer>");

  v.validateClass_hasInstanceMethod_withFullSignature("WXDisplayType", "wx_interactiveChartsFormatterForTimeScope:",
                                                      Type::Object, {Type::Integer});

  const char* formatter = "WXInteractiveChartDataFormatter";
  v.validateClass_hasInstanceMethod_withFullSignature(formatter, "formattedSelectedRangeLabelDataWithChartData:",
                                                      Type::Object, {Type::Object});
  for (const char* getter : {"majorFont", "minorFont", "displayType", "unitController"}) {
    v.validateClass_hasInstanceMethod_withFullSignature(formatter, getter, Type::Object);
  }
  for (const char* setter : {"setMajorFont:", "setMinorFont:", "setDisplayType:", "setUnitController:"}) {
    v.validateClass_hasInstanceMethod_withFullSignature(formatter, setter, Type::Void, {Type::Object});
  }

  v.validateClass_hasInstanceMethod_withFullSignature(uk::kTableViewCell, "_accessibilityClearChildren", Type::Void);
  v.validateClass_hasInstanceMethod_withFullSignature("WXSelectedRangeData", "attributedString", Type::Object);
  v.validateClass_hasInstanceMethod_withFullSignature("WXSelectedRangeData", "statisticsType", Type::Integer);
  v.validateClass_hasProperty_withType("WXGraphViewController", "graphViewDelegateProxy", uk::kAnyObject);
}

// One category object serves every graph view, so the chart elements are stored on the view itself
// as an associated object and the lambdas hold no state.
void WXGraphViewAccessibility::installMethods(CategoryInstaller& installer) const {
  installer.addMethod(
      "_accessibilityStringForCurrentZoomAndDate:",
      [](const ObjectRef& self, const Args& args, const HostImplementation&) {
        return stringForZoomAndDate(self, arg(args, 0));
      },
      Type::Object, {Type::Object});
  installer.addMethod(
      "_accessibilityNumberOfSegmentsFrom:toDate:",
      [](const ObjectRef& self, const Args& args, const HostImplementation&) {
        return Any(numberOfSegments(self, arg(args, 0), arg(args, 1)));
      },
      Type::UnsignedInteger, {Type::Object, Type::Object});
  installer.addMethod("_accessibilityChartElements", [](const ObjectRef& self, const Args&, const HostImplementation&) {
    return self->associatedObject(kChartElementsKey);
  });
  installer.addMethod(
      "_accessibilitySetChartElements:",
      [](const ObjectRef& self, const Args& args, const HostImplementation&) {
        self->setAssociatedObject(kChartElementsKey, arg(args, 0));
        return Any();
      },
      Type::Void, {Type::Object});
  // Both host methods can change what the graph shows, after which the stored elements may no
  // longer fit it. The host runs first, so the clearing and the layout announcement come once its
  // new state is in place.
  for (const char* redraw : {"_renderSeriesWithContext:secondaryRenderContext:chartRect:",
                             "_updateGraphViewConfigurationIfNecessary"}) {
    installer.addMethod(redraw, [](const ObjectRef& self, const Args& args, const HostImplementation& host) {
      host(args);
      send(self, "_accessibilityClearElements");
      return Any();
    });
  }
  installer.addMethod(
      "_accessibilityClearElements",
      [](const ObjectRef& self, const Args&, const HostImplementation&) {
        clearElements(self);
        return Any();
      },
      Type::Void);
}

// --- Switch cell, units, profile button ------------------------------------------------

void WXSwitchTableViewCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_hasInstanceVariable_withType(kTargetClassName, "_switch", uk::kSwitch);
}

void WXSwitchTableViewCellAccessibility::installMethods(CategoryInstaller& installer) const {
  // The cell becomes the single element and passes on the switch's traits, value and activation
  // point, so activating the cell lands on the switch and not on the middle of the cell.
  installer.addMethod("isAccessibilityElement",
                      [](const ObjectRef&, const Args&, const HostImplementation&) { return Any(true); });
  for (const char* attribute : {"accessibilityTraits", "accessibilityValue", "accessibilityActivationPoint"}) {
    // attribute is copied as a pointer to a string literal, which lives as long as the process, so
    // each lambda can outlast the loop and still forward its own selector.
    installer.addMethod(attribute, [attribute](const ObjectRef& self, const Args&, const HostImplementation&) {
      return send(safeValueForKey(self, "_switch").asObject(), attribute);
    });
  }
}

void WXUnitPreferenceControllerAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_hasInstanceMethod_withFullSignature(kTargetClassName, "unitForDisplayType:", Type::Object,
                                                      {Type::Object});
}

void WXUnitPreferenceControllerAccessibility::installMethods(CategoryInstaller& installer) const {
  installer.addMethod(
      "accessibilityNameForUnit:",
      [](const ObjectRef&, const Args& args, const HostImplementation&) {
        // The unit string is compared exactly: "mi" and "km" get a spoken name, while any other
        // unit, or an argument without a unit string, gives an empty answer.
        auto text = safeValueForKey(arg(args, 0).asObject(), "unitString").asText();
        if (text == "mi") return localized("miles");
        if (text == "km") return localized("kilometers");
        return Any();
      },
      Type::Object, {Type::Object});
  installer.addMethod(
      "accessibilityNameForDisplayType:",
      [](const ObjectRef& self, const Args& args, const HostImplementation&) {
        Any unit;
        // unit is declared outside the guarded call, so it stays empty if that call does not
        // finish. The cast then refuses it, as it refuses any object that is not a WXUnit.
        performSafely([&] { unit = send(self, "unitForDisplayType:", {arg(args, 0)}); });
        auto checked = safeCast(unit, "WXUnit");
        if (!checked) return Any();
        return send(self, "accessibilityNameForUnit:", {checked});
      },
      Type::Object, {Type::Object});
}

void WXProfileBarButtonItemAccessibility::installMethods(CategoryInstaller& installer) const {
  installer.addMethod("isAccessibilityElement",
                      [](const ObjectRef&, const Args&, const HostImplementation&) { return Any(true); });
  installer.addMethod("accessibilityTraits",
                      [](const ObjectRef&, const Args&, const HostImplementation&) { return Any(kTraitButton); });
  installer.addMethod("accessibilityLabel", [](const ObjectRef&, const Args&, const HostImplementation&) {
    return localized("nav.view.profile.button");
  });
  installer.addMethod("accessibilityPath", [](const ObjectRef& self, const Args&, const HostImplementation&) {
    auto bounds = safeValueForKey(self, "bounds").asRect().value_or(Rect{});
    // The width alone sets the circle; bounds that cannot be read are replaced by a default Rect.
    return Any(circlePathWithWidth(bounds.width));
  });
}

// --- Display-type context cells ------------------------------------------------------------

void WXDisplayTypeContextTableViewCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_hasInstanceVariable_withType(kTargetClassName, "_contextView", "WXDisplayTypeContextView");
  v.validateClass_hasInstanceVariable_withType("WXDisplayTypeContextView", "_collectionView", uk::kCollectionView);
}

void WXDisplayTypeContextTableViewCellAccessibility::installMethods(CategoryInstaller& installer) const {
  installer.addMethod("_accessibilityChildren", [](const ObjectRef& self, const Args&, const HostImplementation&) {
    // The key path goes through the context view, so the cell exposes the collection view as its
    // one child. When the path ends in no object the answer is an empty list, not an empty value.
    auto collection = safeValueForKey(self, "_contextView._collectionView");
    return collection.isObject() ? Any(Any::List{collection}) : Any(Any::List{});
  });
}

void WXDisplayTypeContextCollectionViewCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_hasInstanceMethod_withFullSignature(kTargetClassName, "infoButtonTapped:", Type::Void, {Type::Object});
  for (const char* label : {"_titleLabel", "_valueLabel", "_unitLabel", "_dateLabel"}) {
    v.validateClass_hasInstanceVariable_withType(kTargetClassName, label, uk::kLabel);
  }
  v.validateClass_hasInstanceVariable_withType(kTargetClassName, "_infoButton", uk::kButton);
}

void WXDisplayTypeContextCollectionViewCellAccessibility::installMethods(CategoryInstaller& installer) const {
  installer.addMethod("isAccessibilityElement",
                      [](const ObjectRef&, const Args&, const HostImplementation&) { return Any(true); });
  installer.addMethod("accessibilityLabel", [](const ObjectRef& self, const Args&, const HostImplementation&) {
    return labelForKeys(self, "_titleLabel");
  });
  installer.addMethod("accessibilityValue", [](const ObjectRef& self, const Args&, const HostImplementation&) {
    auto label = send(safeValueForKey(self, "_valueLabel").asObject(), "accessibilityLabel");
    Any value = label;
    // The label is kept as it stands unless its text splits into exactly two parts. "60-80"
    // becomes the localized range format filled with "60" and "80", so the dash is worded as a
    // range.
    if (auto text = label.asText()) {
      auto parts = splitAtMinus(*text);
      if (parts.size() == 2) {
        auto format = accessibilityLocalizedString("value.range").value_or("");
        value = platform::formatArgs(format, {platform::toFormatArg(parts.front()), platform::toFormatArg(parts.back())});
      }
    }
    // Unit and date are joined after the value, so the cell speaks value, unit, date in that
    // order.
    return joinLabels({value, labelForKeys(self, "_unitLabel, _dateLabel")});
  });
  installer.addMethod("accessibilityCustomActions", [](const ObjectRef& self, const Args&, const HostImplementation&) {
    // No action is offered while the info button is hidden, so the screen reader offers no more
    // than the screen does.
    if (!shownInfoButton(self)) return Any(Any::List{});
    auto action = Object::create(uk::kCustomAction);
    if (!action) return Any(Any::List{});
    action->setIvar("_name", localized("show.info"));
    action->setIvar("_target", self);
    // This name must stay equal to the method installed just below, since the action finds it on
    // the target by selector.
    action->setIvar("_selector", "_axShowInfo");
    return Any(Any::List{action});
  });
  installer.addMethod(
      "_axShowInfo",
      [](const ObjectRef& self, const Args&, const HostImplementation&) {
        // The host's handler gets the info button as its sender, as it would from a tap on that
        // button.
        performSafely([&] { send(self, "infoButtonTapped:", {safeValueForKey(self, "_infoButton")}); });
        return Any(true);
      },
      Type::Bool);
  installer.addMethod("_accessibilityUserTestingChildren",
                      [](const ObjectRef& self, const Args&, const HostImplementation&) {
                        // Unlike the custom action, this lists the button even while it is hidden,
                        // since isHidden is not asked here.
                        auto button = safeValueForKey(self, "_infoButton");
                        return button.isObject() ? Any(Any::List{button}) : Any(Any::List{});
                      });
}
