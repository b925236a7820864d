#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/date.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

// The accessibility runtime: a small dynamic object model of the host's classes (classes
// with instance variables, properties, protocols and methods looked up by selector), safe
// categories that add methods to named host classes at load time and reach the host's own
// implementations, the validator and validation manager, safe casts and reads by key,
// associated objects, the label join, and the screen reader's notifications.
//
// Host code and bundles use it on the main thread.
namespace platform::accessibility {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const AffineTransform&) const = default;
};
// A focus outline: a rectangle, or the oval (a circle for a square) inside it.
struct Path {
  Rect bounds;
  bool oval = false;
  bool operator==(const Path&) const = default;
};

// Speech tokens of attributed text.
inline constexpr const char* kTokenLiteralText = "AXTokenLiteralText";                    // bool
inline constexpr const char* kTokenAlternateInterpretation = "AXTokenAlternateInterpretation";  // string
inline constexpr const char* kTokenClockTime = "AXTokenClockTime";                        // bool

struct TextAttribute {
  size_t location = 0;
  size_t length = 0;
  std::string key;
  Value value;
  bool operator==(const TextAttribute&) const = default;
};

// Text with attributes over byte ranges, in the order they were added.
struct AttributedString {
  std::string string;
  std::vector<TextAttribute> attributes;

  void addAttribute(std::string key, Value value, size_t location, size_t length);
  bool operator==(const AttributedString&) const = default;
};

class Object;
using ObjectRef = std::shared_ptr<Object>;

// A value passed to, stored in or answered by host objects. None is the empty value.
class Any {
 public:
  using List = std::vector<Any>;

  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool b) : v_(b) {}
  Any(int n) : v_(int64_t{n}) {}
  Any(int64_t n) : v_(n) {}
  Any(uint64_t n) : v_(static_cast<int64_t>(n)) {}
  Any(double d) : v_(d) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(AttributedString s) : v_(std::move(s)) {}
  Any(ObjectRef o);  // a null object is none
  Any(platform::Date d) : v_(d) {}
  Any(Rect r) : v_(r) {}
  Any(Point p) : v_(p) {}
  Any(AffineTransform t) : v_(t) {}
  Any(Path p) : v_(p) {}
  Any(List l) : v_(std::move(l)) {}

  bool isNone() const { return std::holds_alternative<std::monostate>(v_); }
  bool isObject() const { return std::holds_alternative<ObjectRef>(v_); }

  // Bool, integer and double read as each other; nullopt for anything else.
  std::optional<bool> asBool() const;
  std::optional<int64_t> asInteger() const;
  std::optional<double> asDouble() const;
  // Plain or attributed text.
  std::optional<std::string> asText() const;
  // Attributed text as it is; plain text without attributes.
  std::optional<AttributedString> asAttributedText() const;
  bool isAttributedText() const { return std::holds_alternative<AttributedString>(v_); }
  ObjectRef asObject() const;
  std::optional<platform::Date> asDate() const;
  std::optional<Rect> asRect() const;
  std::optional<Point> asPoint() const;
  std::optional<Path> asPath() const;
  // Points into this value, so not offered on a temporary.
  const List* asList() const&;
  const List* asList() const&& = delete;

  // "none", the text, "<ClassName: 0x...>", and so on.
  std::string description() const;

  friend bool operator==(const Any& a, const Any& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, AttributedString, ObjectRef,
               platform::Date, Rect, Point, AffineTransform, Path, List>
      v_;
};

// For test failure messages.
void PrintTo(const Any& value, std::ostream* os);

using Args = std::vector<Any>;

// Types in signatures and declarations.
enum class Type { Void, Object, Bool, Integer, UnsignedInteger, Float, Rect, Point, Transform, DrawingContext };
const char* typeName(Type type);

using Imp = std::function<Any(const ObjectRef& self, const Args& args)>;

struct Method {
  std::string selector;
  Type result = Type::Void;
  std::vector<Type> arguments;
  Imp imp;
};

class Class;
using ClassRef = std::shared_ptr<Class>;

class Class : public std::enable_shared_from_this<Class> {
 public:
  Class(std::string name, ClassRef superclass);

  const std::string& name() const { return name_; }
  const ClassRef& superclass() const { return superclass_; }
  // Itself or a subclass of it.
  bool isKindOfClass(const Class& other) const;
  bool isKindOfClass(std::string_view name) const;

  // Replaces an own method of the same selector.
  void addMethod(Method method);
  // Own or inherited; nullptr when no class of the chain has it.
  const Method* instanceMethod(std::string_view selector) const;
  const Method* ownMethod(std::string_view selector) const;

  // Instance variables with the class name (or "id") of their type.
  void addIvar(std::string name, std::string typeName);
  std::optional<std::string> ivarType(std::string_view name) const;  // own or inherited

  // A property: its type, a getter reading the instance variable "_<name>" and, unless
  // read-only, a setter "set<Name>:" writing it.
  void addProperty(std::string name, std::string typeName, bool readOnly = false);
  std::optional<std::string> propertyType(std::string_view name) const;

  void addProtocol(std::string name);
  bool conformsToProtocol(std::string_view name) const;

 private:
  std::string name_;
  ClassRef superclass_;
  std::map<std::string, Method, std::less<>> methods_;
  std::map<std::string, std::string, std::less<>> ivars_;
  std::map<std::string, std::string, std::less<>> properties_;
  std::set<std::string, std::less<>> protocols_;
};

// The process's classes.
class Runtime {
 public:
  // Made on first use with the UI kit's classes (uikit.h).
  static Runtime& shared();

  // The class of that name, made under the superclass when new (nullptr when the
  // superclass is named but unknown).
  ClassRef defineClass(const std::string& name, const std::string& superclassName = {});
  ClassRef classNamed(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ClassRef, std::less<>> classes_;
};

// An instance of a host class: instance variables (and property values) by name,
// associated values by key, and its place in the view tree.
class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(ClassRef cls);
  // nullptr for a class the runtime does not know.
  static ObjectRef create(std::string_view className);

  const ClassRef& objectClass() const { return class_; }
  const std::string& className() const { return class_->name(); }
  bool isKindOfClass(std::string_view name) const { return class_->isKindOfClass(name); }

  // Raw storage; none when unset.
  Any ivar(std::string_view name) const;
  void setIvar(const std::string& name, Any value);

  Any associatedObject(std::string_view key) const;
  void setAssociatedObject(const std::string& key, Any value);

  ObjectRef superview() const { return superview_.lock(); }
  const std::vector<ObjectRef>& subviews() const { return subviews_; }
  void addSubview(const ObjectRef& view);

  std::string description() const;

 private:
  ClassRef class_;
  std::map<std::string, Any, std::less<>> ivars_;
  std::map<std::string, Any, std::less<>> associated_;
  std::weak_ptr<Object> superview_;
  std::vector<ObjectRef> subviews_;
};

// Calls the receiver's method. Sending to nullptr, or a selector the receiver's class does
// not have, answers none (the latter is logged).
Any send(const ObjectRef& receiver, std::string_view selector, const Args& args = {});
bool respondsToSelector(const ObjectRef& receiver, std::string_view selector);

// The runtime's safe value for a key path ("a.b"): each component reads a method without
// arguments of that name, else the instance variable of that name, else "_" + name. None
// when anything on the way is missing.
Any safeValueForKey(const ObjectRef& object, std::string_view keyPath);

// A safe cast: the object when the value is one of that class; otherwise nullptr, with
// *failed set when a value was there but of another class (logged; never fatal).
ObjectRef safeCast(const Any& value, std::string_view className, bool* failed = nullptr);

// Runs the block; an exception it throws is caught and logged. False when one was.
bool performSafely(const std::function<void()>& block);

// The label join: the texts that are present and not empty, joined with ", "; none when
// there are none.
Any joinLabels(const std::vector<Any>& parts);
// The label of a key list ("label, formattedValue"): each key read by safeValueForKey,
// objects by their accessibilityLabel, texts as they are; then the label join.
Any labelForKeys(const ObjectRef& object, std::string_view keyList);

// A focus outline round within a square of the given width.
Path circlePathWithWidth(double width);

// --- Safe categories -------------------------------------------------------------------

// The host's own implementation of the selector a category method overrides, bound to the
// receiver. Answers none when the host has none.
using HostImplementation = std::function<Any(const Args& args)>;
using CategoryImp = std::function<Any(const ObjectRef& self, const Args& args, const HostImplementation& host)>;

class Validator {
 public:
  bool validateClass_hasInstanceVariable_withType(std::string_view cls, std::string_view ivar,
                                                  std::string_view typeName);
  bool validateClass_hasInstanceMethod_withFullSignature(std::string_view cls, std::string_view selector,
                                                         Type result, const std::vector<Type>& arguments = {});
  bool validateClass_hasProperty_withType(std::string_view cls, std::string_view property,
                                          std::string_view typeName);
  bool validateClass_conformsToProtocol(std::string_view cls, std::string_view protocol);
  bool validateClass_isKindOfClass(std::string_view cls, std::string_view other);

  // "<class>: <what failed>", in order.
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  bool check(bool ok, std::string_view cls, std::string what);
  std::vector<std::string> failures_;
};

class CategoryInstaller;

// A safe category: its class name, its target class, its validations and its methods.
// Each category class has one descriptor, registered in SafeCategoryTable.
class SafeCategory {
 public:
  virtual ~SafeCategory() = default;
  virtual std::string className() const = 0;
  virtual std::string safeCategoryTargetClassName() const = 0;
  // The runtime's base class of every safe category.
  static std::string safeCategoryBaseClass() { return "SafeCategory"; }
  virtual void _accessibilityPerformValidations(Validator& validator) const {}
  virtual void installMethods(CategoryInstaller& installer) const = 0;
};

class CategoryInstaller {
 public:
  explicit CategoryInstaller(ClassRef target) : target_(std::move(target)) {}
  // Adds or overrides the selector on the target class. An override keeps the host's
  // signature; a new method takes the one given.
  void addMethod(const std::string& selector, CategoryImp imp, Type result = Type::Object,
                 std::vector<Type> arguments = {});

 private:
  ClassRef target_;
};

// The categories a loaded bundle offers, by class name. Nothing is installed by a name
// this table does not hold.
class SafeCategoryTable {
 public:
  static SafeCategoryTable& shared();
  void registerCategory(std::shared_ptr<const SafeCategory> category);
  std::shared_ptr<const SafeCategory> categoryNamed(std::string_view name) const;
  void removeAllForTesting();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const SafeCategory>, std::less<>> categories_;
};

class ValidationManager {
 public:
  static std::shared_ptr<ValidationManager> shared();

  // Runs pre-validation, then (when it answered YES) the validations, then
  // post-validation, then installation. While installing, the validations of each category
  // run when checks are on; failures are logged and kept, and the category is installed
  // all the same.
  void performValidations_withPreValidationHandler_postValidationHandler_safeCategoryInstallationHandler(
      const std::function<bool()>& validations,
      const std::function<bool(ValidationManager&)>& preValidation,
      const std::function<void()>& postValidation,
      const std::function<void(ValidationManager&)>& installation);

  // Looks the category up in SafeCategoryTable and adds its methods to its target class.
  // False (logged) when the category or its target class is unknown.
  bool installSafeCategory_canInteractWithTargetClass(const std::string& categoryName, bool canInteract);

  void setValidationTargetName(std::string name);
  void setOverrideProcessName(std::string name);
  void setDebugBuild(bool debug);
  const std::string& validationTargetName() const { return validationTargetName_; }
  const std::string& overrideProcessName() const { return overrideProcessName_; }
  bool debugBuild() const { return debugBuild_; }

  // The runtime's switch for performing validation checks (on by default).
  static bool shouldPerformValidationChecks();
  static void setShouldPerformValidationChecks(bool on);

  // What happened, for the host's diagnostics and tests.
  const std::vector<std::string>& installedCategories() const { return installed_; }
  const std::vector<std::string>& validationFailures() const { return failures_; }
  bool checksRan() const { return checksRan_; }

 private:
  std::string validationTargetName_;
  std::string overrideProcessName_;
  bool debugBuild_ = true;
  bool checksOn_ = false;
  bool checksRan_ = false;
  std::vector<std::string> installed_;
  std::vector<std::string> failures_;
};

// --- The screen reader -------------------------------------------------------------------

enum class Notification { LayoutChanged, ScreenChanged, Announcement };

// What the runtime tells the screen reader. The default drops everything; a simulation
// (sim/screen_reader.h) records it.
class ScreenReader : public SlotAccessors<ScreenReader> {
 public:
  virtual ~ScreenReader() = default;
  static platform::Slot<ScreenReader>& slot();

  virtual void postNotification(Notification notification, const Any& argument) {}
  virtual void setFirstResponderChangedNotificationsEnabled(bool enabled) {}
};

void postNotification(Notification notification, const Any& argument = {});
// While off, the runtime does not tell the screen reader that the first responder changed.
void setFirstResponderChangedNotificationsEnabled(bool enabled);

// Trait bits.
inline constexpr int64_t kTraitButton = 1 << 0;
inline constexpr int64_t kTraitLink = 1 << 1;
inline constexpr int64_t kTraitImage = 1 << 2;
inline constexpr int64_t kTraitSelected = 1 << 3;
inline constexpr int64_t kTraitStaticText = 1 << 6;
inline constexpr int64_t kTraitHeader = 1 << 16;

namespace testing {
// A fresh set of classes (the UI kit's), an empty category table, a new validation
// manager and the default validation switch.
void reset();
}  // namespace testing

}  // namespace platform::accessibility
