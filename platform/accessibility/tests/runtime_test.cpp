/*
 * Checks the runtime from a caller's side: categories laid over host methods, reads and casts that
 * tolerate bad input, the validator's record of failures, and calendar arithmetic. The runtime
 * tests share process-wide class tables, so their fixture resets them around each test. The
 * calendar test stands outside that fixture and restores the time zone offset itself.
 */
#include "platform/accessibility/runtime.h"

#include <gtest/gtest.h>

#include "platform/accessibility/calendar.h"
#include "platform/accessibility/uikit.h"
#include "platform/testing/log_capture.h"

namespace platform::accessibility {
namespace {

// Resetting at both ends keeps classes and categories defined by one test from reaching the next,
// whichever tests ran before.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset(); }
  void TearDown() override { testing::reset(); }
};

// Wraps whatever the host answers in "category(...)", so a result shows both that the category ran
// and what lay beneath it. The three selectors cover a method of the class itself, one from its
// superclass and one that neither defines.
class TraceCategory final : public SafeCategory {
 public:
  std::string className() const override { return "ChildAccessibility"; }
  std::string safeCategoryTargetClassName() const override { return "Child"; }
  void installMethods(CategoryInstaller& installer) const override {
    for (const char* selector : {"own", "inherited", "absent"}) {
      installer.addMethod(selector, [](const ObjectRef&, const Args& args, const HostImplementation& host) {
        auto answer = host(args);
        return Any("category(" + answer.asText().value_or("none") + ")");
      });
    }
  }
};

TEST_F(RuntimeTest, CategoryMethodsReachTheHostsOwnImplementation) {
  auto& rt = Runtime::shared();
  auto parent = rt.defineClass("Parent", uikit::kObject);
  auto child = rt.defineClass("Child", "Parent");
  parent->addMethod({"inherited", Type::Object, {}, [](const ObjectRef&, const Args&) { return Any("parent"); }});
  child->addMethod({"own", Type::Object, {Type::Object}, [](const ObjectRef&, const Args& args) {
                      return Any("child " + args.at(0).asText().value_or(""));
                    }});
  SafeCategoryTable::shared().registerCategory(std::make_shared<TraceCategory>());
  auto manager = ValidationManager::shared();
  // Installs by the category's own name, not the target's. The second name was never registered,
  // so it is refused.
  EXPECT_TRUE(manager->installSafeCategory_canInteractWithTargetClass("ChildAccessibility", true));
  EXPECT_FALSE(manager->installSafeCategory_canInteractWithTargetClass("NotInTheTable", true));

  auto object = Object::create("Child");
  EXPECT_EQ(send(object, "own", {"x"}), Any("category(child x)"));
  // The category passed no signature, so this checks that the host method's argument types are
  // kept after installation.
  EXPECT_EQ(child->ownMethod("own")->arguments, std::vector<Type>{Type::Object});
  EXPECT_EQ(send(object, "inherited"), Any("category(parent)"));
  // With no host method below, host(args) gives an empty value, which the category turns into
  // "none".
  EXPECT_EQ(send(object, "absent"), Any("category(none)"));
  // The superclass's implementation is the one of the time of the call.
  parent->addMethod({"inherited", Type::Object, {}, [](const ObjectRef&, const Args&) { return Any("later"); }});
  EXPECT_EQ(send(object, "inherited"), Any("category(later)"));
  // Instances of the parent are untouched.
  EXPECT_EQ(send(Object::create("Parent"), "inherited"), Any("later"));
}

TEST_F(RuntimeTest, ReadsByKeyAndSafeCastsNeverFail) {
  platform::testing::LogCapture logs;
  auto view = uikit::makeView(uikit::kView);
  auto label = uikit::makeLabel("hello");
  Runtime::shared().classNamed(uikit::kView)->addIvar("_child", uikit::kLabel);
  view->setIvar("_child", label);
  EXPECT_EQ(safeValueForKey(view, "_child.text"), Any("hello"));
  // A key without the underscore finds the same variable, and each further part of the path is
  // read from the object found so far.
  EXPECT_EQ(safeValueForKey(view, "child.text"), Any("hello"));
  EXPECT_EQ(safeValueForKey(view, "_child.isHidden"), Any(false));
  EXPECT_TRUE(safeValueForKey(view, "_child.nothing").isNone());
  EXPECT_TRUE(safeValueForKey(nullptr, "text").isNone());
  EXPECT_TRUE(send(nullptr, "text").isNone());
  EXPECT_TRUE(send(view, "noSuchSelector").isNone());

  // Starts as true so that the next check proves a successful cast clears the flag, rather than
  // leaving it alone.
  bool failed = true;
  EXPECT_EQ(safeCast(Any(label), uikit::kView, &failed), label);
  EXPECT_FALSE(failed);
  // An empty value gives null without counting as a failure; a value of the wrong kind gives null
  // and does count.
  EXPECT_EQ(safeCast(Any(), uikit::kLabel, &failed), nullptr);
  EXPECT_FALSE(failed);
  EXPECT_EQ(safeCast(Any(view), uikit::kLabel, &failed), nullptr);
  EXPECT_TRUE(failed);
  EXPECT_EQ(safeCast(Any("text"), uikit::kLabel, &failed), nullptr);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(logs.contains("Safe cast failed"));

  EXPECT_FALSE(performSafely([] { throw std::runtime_error("host"); }));
  EXPECT_TRUE(performSafely([] {}));
  // Empty values and empty texts are skipped, so no stray separators appear; plain and attributed
  // texts are joined alike.
  EXPECT_EQ(joinLabels({Any(), Any(""), Any("a"), Any(AttributedString{"b", {}})}), Any("a, b"));
  EXPECT_TRUE(joinLabels({Any(), Any("")}).isNone());
  EXPECT_EQ(labelForKeys(view, "_child, missing"), Any("hello"));
}

TEST_F(RuntimeTest, ValidatorChecksEachKindOfMember) {
  Validator v;
  EXPECT_TRUE(v.validateClass_hasInstanceVariable_withType(uikit::kLabel, "_text", uikit::kAnyObject));
  EXPECT_FALSE(v.validateClass_hasInstanceVariable_withType(uikit::kLabel, "_text", uikit::kButton));
  EXPECT_TRUE(v.validateClass_hasInstanceMethod_withFullSignature(uikit::kLabel, "setText:", Type::Void, {Type::Object}));
  EXPECT_FALSE(v.validateClass_hasInstanceMethod_withFullSignature(uikit::kLabel, "setText:", Type::Object, {Type::Object}));
  EXPECT_TRUE(v.validateClass_hasProperty_withType(uikit::kLabel, "text", uikit::kAnyObject));
  EXPECT_TRUE(v.validateClass_isKindOfClass(uikit::kLabel, uikit::kView));
  EXPECT_FALSE(v.validateClass_isKindOfClass(uikit::kView, uikit::kLabel));
  EXPECT_FALSE(v.validateClass_conformsToProtocol("NoSuchClass", uikit::kPickerViewDelegateProtocol));
  // One failure for each of the four checks above that returned false: wrong variable type, wrong
  // result type, wrong ancestry and unknown class.
  EXPECT_EQ(v.failures().size(), 4u);
}

TEST(AccessibilityCalendar, UnitsStartAndCountInTheCurrentZone) {
  // The offset is global to the process, so the previous one is kept and put back on the last
  // line.
  auto previous = Calendar::setFixedTimeZoneOffset(-5 * 3600);
  auto calendar = Calendar::current();
  // 2027-03-01 03:30 UTC is 2027-02-28 22:30 five hours west.
  auto date = platform::Date::fromUnixTime(1803871800);
  EXPECT_EQ(calendar.monthName(date), "February");
  EXPECT_EQ(calendar.longDate(date), "February 28, 2027");
  EXPECT_EQ(calendar.shortTime(date), "22:30");
  EXPECT_EQ(calendar.startOfUnit(CalendarUnit::Month, date).timeIntervalSince1970(), 1801458000);  // Feb 1 05:00 UTC
  // Local midnight on 28 February is 05:00 UTC, five hours after the UTC day begins.
  EXPECT_EQ(calendar.startOfUnit(CalendarUnit::Day, date).timeIntervalSince1970(), 1803790800);
  auto later = date.dateByAddingTimeInterval(2 * 3600);  // 00:30 on 1 March
  // The two dates are two hours apart, yet one month is counted, because both are first cut back
  // to their month's start: 1 February and 1 March.
  EXPECT_EQ(calendar.componentsBetween(CalendarUnit::Month, calendar.startOfUnit(CalendarUnit::Month, date),
                                       calendar.startOfUnit(CalendarUnit::Month, later)),
            1);
  // Unrounded dates count whole units: two hours back is no full day, even across midnight, but it
  // is -2 hours.
  EXPECT_EQ(calendar.componentsBetween(CalendarUnit::Day, later, date), 0);
  EXPECT_EQ(calendar.componentsBetween(CalendarUnit::Hour, later, date), -2);
  Calendar::setFixedTimeZoneOffset(previous);
}

}  // namespace
}  // namespace platform::accessibility
