/*
 * Declares sixteen accessibility categories, each pairing a target class named by string with
 * methods to add to it. The Category template turns two string constants of a derived class into
 * the virtual answers className() and safeCategoryTargetClassName(), so a class here supplies just
 * its constants and its hooks. installMethods() hands the methods to a CategoryInstaller, while
 * _accessibilityPerformValidations(), where declared, works on a Validator that records what the
 * host lacks. allCategories() exposes the objects as shared pointers to const, so both hooks are
 * const and the classes carry no instance data; whatever a category must remember belongs on the
 * target object.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/accessibility/runtime.h"
#include "platform/accessibility/uikit.h"

// The bundle's safe categories over the health screens' classes. Each adds its methods to
// its target class when installed; a method that overrides one of the host's reaches the
// host's own implementation through the HostImplementation it is given.

namespace welnixui {

using platform::accessibility::CategoryInstaller;
using platform::accessibility::Validator;

// A category's class name and target, fixed per class.
template <typename Self>
class Category : public platform::accessibility::SafeCategory {
 public:
  // Self is still incomplete while Category<Self> is being instantiated as its base. Reading
  // Self::kClassName works here because a member function body is compiled later, once Self is
  // complete; using it in a declaration at class level of this template would not compile. A
  // derived class that leaves out either constant fails to build.
  std::string className() const override { return Self::kClassName; }
  std::string safeCategoryTargetClassName() const override { return Self::kTargetClassName; }
};

// Every category of the bundle, in the order they are installed.
const std::vector<std::shared_ptr<const platform::accessibility::SafeCategory>>& allCategories();

}  // namespace welnixui


// The pattern repeated below: the class passes itself to Category, names itself and its target,
// and is final, so no further class can inherit its constants and answer with the wrong name.
class _WXMedicalIDMultilineStringCellAccessibility final : public welnixui::Category<_WXMedicalIDMultilineStringCellAccessibility> {
 public:
  // This text, not the C++ type name, is what className() returns and what the install test
  // compares. Renaming the type alone leaves the reported name as it was, so type, string and test
  // list have to change together.
  static constexpr const char* kClassName = "_WXMedicalIDMultilineStringCellAccessibility";
  // The target is given as text, so this header needs no declaration of the host's class. The
  // compiler therefore can't notice a misspelt or renamed target.
  static constexpr const char* kTargetClassName = "_WXMedicalIDMultilineStringCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

class WXMedicalIDEditorNameAndPhotoCellAccessibility final : public welnixui::Category<WXMedicalIDEditorNameAndPhotoCellAccessibility> {
 public:
  static constexpr const char* kClassName = "WXMedicalIDEditorNameAndPhotoCellAccessibility";
  static constexpr const char* kTargetClassName = "WXMedicalIDEditorNameAndPhotoCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

class WXMedicalIDEditorMultilineStringCellAccessibility final : public welnixui::Category<WXMedicalIDEditorMultilineStringCellAccessibility> {
 public:
  static constexpr const char* kClassName = "WXMedicalIDEditorMultilineStringCellAccessibility";
  static constexpr const char* kTargetClassName = "WXMedicalIDEditorMultilineStringCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

// The cell answers for the switch held in its _switch member: value, traits and activation point
// are the switch's. With bounds of 0, 0, 40, 20 on the switch, the cell's activation point is 20,
// 10. A host without that member gets no value rather than an error.
class WXSwitchTableViewCellAccessibility final : public welnixui::Category<WXSwitchTableViewCellAccessibility> {
 public:
  static constexpr const char* kClassName = "WXSwitchTableViewCellAccessibility";
  static constexpr const char* kTargetClassName = "WXSwitchTableViewCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

class WXMedicalIDEditorPickerCellAccessibility final : public welnixui::Category<WXMedicalIDEditorPickerCellAccessibility> {
 public:
  static constexpr const char* kClassName = "WXMedicalIDEditorPickerCellAccessibility";
  static constexpr const char* kTargetClassName = "WXMedicalIDEditorPickerCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

class WXMedicalIDViewControllerAccessibility final : public welnixui::Category<WXMedicalIDViewControllerAccessibility> {
 public:
  static constexpr const char* kClassName = "WXMedicalIDViewControllerAccessibility";
  static constexpr const char* kTargetClassName = "WXMedicalIDViewController";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

// The target is the toolkit's own text field class, not one of the health screens' cells, so its
// name doesn't follow the pattern of target name plus suffix. It declares no validations of its
// own and keeps what the base class does for them.
class UITextFieldAccessibility__Welnix__Panelo final : public welnixui::Category<UITextFieldAccessibility__Welnix__Panelo> {
 public:
  static constexpr const char* kClassName = "UITextFieldAccessibility__Welnix__Panelo";
  // The name comes from the toolkit's constant instead of a literal. It must stay usable in a
  // constant expression, because this member is constexpr.
  static constexpr const char* kTargetClassName = platform::accessibility::uikit::kTextField;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

// Sending _showPicker to this cell must still reach the host's picker when other members of the
// host are absent; the incomplete host test relies on it.
class WXMedicalIDEditorWeightCellAccessibility final : public welnixui::Category<WXMedicalIDEditorWeightCellAccessibility> {
 public:
  static constexpr const char* kClassName = "WXMedicalIDEditorWeightCellAccessibility";
  static constexpr const char* kTargetClassName = "WXMedicalIDEditorWeightCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

class WXMedicalIDEditorHeightCellAccessibility final : public welnixui::Category<WXMedicalIDEditorHeightCellAccessibility> {
 public:
  static constexpr const char* kClassName = "WXMedicalIDEditorHeightCellAccessibility";
  static constexpr const char* kTargetClassName = "WXMedicalIDEditorHeightCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

// Names a unit from its text: "mi" gives Miles, "km" gives Kilometres, and "lb" gives no answer.
// The name for a display type first asks the host for its unit, and a wrong kind of object or an
// exception there also ends in no answer.
class WXUnitPreferenceControllerAccessibility final : public welnixui::Category<WXUnitPreferenceControllerAccessibility> {
 public:
  static constexpr const char* kClassName = "WXUnitPreferenceControllerAccessibility";
  static constexpr const char* kTargetClassName = "WXUnitPreferenceController";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

// The target is a bar button item that is made an element of its own, with the label Profile, the
// button trait and a circular path as wide as its bounds. Like the text field category, it
// declares no validations.
class WXProfileBarButtonItemAccessibility final : public welnixui::Category<WXProfileBarButtonItemAccessibility> {
 public:
  static constexpr const char* kClassName = "WXProfileBarButtonItemAccessibility";
  static constexpr const char* kTargetClassName = "WXProfileBarButtonItem";
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

// Offers the collection found at _contextView._collectionView as the cell's accessibility child.
// When the path leads nowhere the answer is an empty list, so callers can still read it as a list.
class WXDisplayTypeContextTableViewCellAccessibility final : public welnixui::Category<WXDisplayTypeContextTableViewCellAccessibility> {
 public:
  static constexpr const char* kClassName = "WXDisplayTypeContextTableViewCellAccessibility";
  static constexpr const char* kTargetClassName = "WXDisplayTypeContextTableViewCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

// Joins value, unit and date into one spoken value, with a range such as 60-80 read as "60 to 80".
// It also offers an action that stands in for the info button, present while that button is
// showing.
class WXDisplayTypeContextCollectionViewCellAccessibility final : public welnixui::Category<WXDisplayTypeContextCollectionViewCellAccessibility> {
 public:
  static constexpr const char* kClassName = "WXDisplayTypeContextCollectionViewCellAccessibility";
  static constexpr const char* kTargetClassName = "WXDisplayTypeContextCollectionViewCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

class WXMedicalIDNoValueTableViewCellAccessibility final : public welnixui::Category<WXMedicalIDNoValueTableViewCellAccessibility> {
 public:
  static constexpr const char* kClassName = "WXMedicalIDNoValueTableViewCellAccessibility";
  static constexpr const char* kTargetClassName = "WXMedicalIDNoValueTableViewCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

// Relies on the host's inputTextField. If the host lacks it, validation records a failure naming
// the member, and the category is installed all the same.
class WXMedicalIDEditorCellAccessibility final : public welnixui::Category<WXMedicalIDEditorCellAccessibility> {
 public:
  static constexpr const char* kClassName = "WXMedicalIDEditorCellAccessibility";
  static constexpr const char* kTargetClassName = "WXMedicalIDEditorCell";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};

// The zoom level of the graph decides both how a date is spoken and which unit segments are
// counted in. The category also wraps two redraw methods: the host's version runs, then stored
// chart elements are dropped and the screen reader is told the layout changed.
class WXGraphViewAccessibility final : public welnixui::Category<WXGraphViewAccessibility> {
 public:
  static constexpr const char* kClassName = "WXGraphViewAccessibility";
  static constexpr const char* kTargetClassName = "WXGraphView";
  void _accessibilityPerformValidations(welnixui::Validator& validator) const override;
  void installMethods(welnixui::CategoryInstaller& installer) const override;
};
