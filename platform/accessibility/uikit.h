#pragma once

#include "platform/accessibility/runtime.h"

// The UI kit's classes as the accessibility runtime sees them: the root object with the
// accessibility attributes every object answers, views, labels, text views and fields,
// buttons, switches, pickers, tables and collections, view controllers, navigation and
// bar button items, images and custom actions.
//
// Declared types of instance variables and properties are class names, or "@" for any
// object.
namespace platform::accessibility::uikit {

inline constexpr const char* kObject = "Object";
// A text as an object, so that it can carry accessibility attributes of its own.
inline constexpr const char* kString = "String";
inline constexpr const char* kView = "UIView";
inline constexpr const char* kLabel = "UILabel";
inline constexpr const char* kTextView = "UITextView";
inline constexpr const char* kTextField = "UITextField";
inline constexpr const char* kButton = "UIButton";
inline constexpr const char* kSwitch = "UISwitch";
inline constexpr const char* kPickerView = "UIPickerView";
inline constexpr const char* kImage = "UIImage";
inline constexpr const char* kTableView = "UITableView";
inline constexpr const char* kTableViewCell = "UITableViewCell";
inline constexpr const char* kCollectionView = "UICollectionView";
inline constexpr const char* kCollectionViewCell = "UICollectionViewCell";
inline constexpr const char* kViewController = "UIViewController";
inline constexpr const char* kTableViewController = "UITableViewController";
inline constexpr const char* kNavigationItem = "UINavigationItem";
inline constexpr const char* kBarButtonItem = "UIBarButtonItem";
inline constexpr const char* kCustomAction = "UIAccessibilityCustomAction";

inline constexpr const char* kPickerViewDelegateProtocol = "UIPickerViewDelegate";
inline constexpr const char* kTableViewDataSourceProtocol = "UITableViewDataSource";

inline constexpr const char* kAnyObject = "@";

// The boolean that keeps a cell out of the screen reader's elements while it shows an
// insert-style edit control.
inline constexpr const char* kShouldNotBeAnElementIfInsertEditStyle =
    "accessibilityShouldNotBeAnElementIfInsertEditStyle";

// Defines the classes in the runtime (done by Runtime::shared()).
void registerClasses(Runtime& runtime);

// Conveniences for hosts and tests: a new object of the class with a few members set.
ObjectRef makeLabel(const std::string& text);
ObjectRef makeString(const std::string& text);
// The text of a String object, or the text itself.
std::optional<std::string> textOf(const Any& value);
ObjectRef makeView(std::string_view className);

}  // namespace platform::accessibility::uikit
