/*
 * Models a small Objective-C style runtime: named classes with methods, instance variables,
 * properties and protocols, and objects that receive messages through send(). Lookups start at the
 * object's class and walk up its superclasses. Safe categories wait in a table by name until
 * ValidationManager installs them on their target class through CategoryInstaller, which hands
 * each new method the implementation it covers. The runtime, the table and the manager are
 * process-wide, and a new runtime is filled with the UIKit classes before it is handed out.
 */
#include "platform/accessibility/runtime.h"

#include <cstdio>
#include <exception>

#include "platform/accessibility/uikit.h"
#include "platform/log/log.h"

namespace platform::accessibility {
namespace {

LogRef axLog() { return Log::create("com.orvix.platform", "accessibility"); }

// Changes ASCII letters only, so a name starting with any other byte is kept as it is.
std::string capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and empty text gives one empty part.
// safeValueForKey relies on this to refuse such paths. The parts are views into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// --- AttributedString, Any -------------------------------------------------------------

void AttributedString::addAttribute(std::string key, Value value, size_t location, size_t length) {
  if (location > string.size()) return;
  // The check above keeps the subtraction from wrapping. In a string of 10, location 7 with length
  // 5 is cut to length 3; location 10 is accepted with length 0.
  length = std::min(length, string.size() - location);
  attributes.push_back({location, length, std::move(key), std::move(value)});
}

Any::Any(ObjectRef o) {
  // A null reference is not stored, so the value keeps its default state instead of holding a null
  // object.
  if (o) v_ = std::move(o);
}

// Only numbers and booleans convert; text such as "YES" gives nullopt, not false.
std::optional<bool> Any::asBool() const {
  if (auto b = std::get_if<bool>(&v_)) return *b;
  if (auto i = std::get_if<int64_t>(&v_)) return *i != 0;
  if (auto d = std::get_if<double>(&v_)) return *d != 0;
  return std::nullopt;
}

std::optional<int64_t> Any::asInteger() const {
  if (auto b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (auto i = std::get_if<int64_t>(&v_)) return *i;
  if (auto d = std::get_if<double>(&v_)) {
    // Converting NaN or a number out of range to an integer is undefined, so NaN becomes 0 and
    // large values are pinned. The limit 9.2e18 lies just inside the int64_t range of about
    // 9.22e18; fractions are cut off towards zero.
    if (!(*d == *d)) return 0;
    if (*d >= 9.2e18) return INT64_MAX;
    if (*d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> Any::asDouble() const {
  if (auto b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
  // Integers beyond 2^53 may be rounded here, as a double cannot hold them all exactly.
  if (auto i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// Attributes are dropped; asAttributedText is the counterpart that keeps them, and gives plain
// text an empty attribute list.
std::optional<std::string> Any::asText() const {
  if (auto s = std::get_if<std::string>(&v_)) return *s;
  if (auto a = std::get_if<AttributedString>(&v_)) return a->string;
  return std::nullopt;
}

std::optional<AttributedString> Any::asAttributedText() const {
  if (auto s = std::get_if<std::string>(&v_)) return AttributedString{*s, {}};
  if (auto a = std::get_if<AttributedString>(&v_)) return *a;
  return std::nullopt;
}

ObjectRef Any::asObject() const {
  if (auto o = std::get_if<ObjectRef>(&v_)) return *o;
  return nullptr;
}

std::optional<platform::Date> Any::asDate() const {
  if (auto d = std::get_if<platform::Date>(&v_)) return *d;
  return std::nullopt;
}
std::optional<Rect> Any::asRect() const {
  if (auto r = std::get_if<Rect>(&v_)) return *r;
  return std::nullopt;
}
std::optional<Point> Any::asPoint() const {
  if (auto p = std::get_if<Point>(&v_)) return *p;
  return std::nullopt;
}
std::optional<Path> Any::asPath() const {
  if (auto p = std::get_if<Path>(&v_)) return *p;
  return std::nullopt;
}
// The pointer refers into this value, so it is only good until the value is changed or destroyed.
const Any::List* Any::asList() const& { return std::get_if<List>(&v_); }

std::string Any::description() const {
  if (isNone()) return "none";
  if (auto b = std::get_if<bool>(&v_)) return *b ? "YES" : "NO";
  if (auto i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v_)) return std::to_string(*d);
  if (auto t = asText()) return *t;
  if (auto o = asObject()) return o->description();
  if (auto d = asDate()) return d->description();
  // Lists are described element by element through this same method, so nested lists come out
  // nested, as in "( 1, ( 2, 3 ) )".
  if (auto l = asList()) {
    std::string out = "(";
    for (size_t n = 0; n < l->size(); ++n) out += (n ? ", " : " ") + (*l)[n].description();
    return out + " )";
  }
  return "<value>";
}

bool operator==(const Any& a, const Any& b) { return a.v_ == b.v_; }

void PrintTo(const Any& value, std::ostream* os) { *os << value.description(); }

const char* typeName(Type type) {
  switch (type) {
    case Type::Void: return "void";
    case Type::Object: return "object";
    case Type::Bool: return "bool";
    case Type::Integer: return "integer";
    case Type::UnsignedInteger: return "unsigned integer";
    case Type::Float: return "float";
    case Type::Rect: return "rect";
    case Type::Point: return "point";
    case Type::Transform: return "affine transform";
    case Type::DrawingContext: return "drawing context";
  }
  return "?";
}

// --- Class -------------------------------------------------------------------------------

Class::Class(std::string name, ClassRef superclass) : name_(std::move(name)), superclass_(std::move(superclass)) {}

// Compares identity, unlike the overload by name: a class from before a runtime reset is not the
// same as its namesake defined afterwards.
bool Class::isKindOfClass(const Class& other) const {
  for (const Class* c = this; c; c = c->superclass_.get()) {
    if (c == &other) return true;
  }
  return false;
}

bool Class::isKindOfClass(std::string_view name) const {
  for (const Class* c = this; c; c = c->superclass_.get()) {
    if (c->name_ == name) return true;
  }
  return false;
}

// Replaces a method of the same selector in this class only. A superclass's method stays in place
// and is merely hidden, because lookup finds this one first.
void Class::addMethod(Method method) {
  auto selector = method.selector;
  methods_[selector] = std::move(method);
}

// Leaves superclasses out, which lets CategoryInstaller tell an implementation of the class itself
// from an inherited one.
const Method* Class::ownMethod(std::string_view selector) const {
  auto it = methods_.find(selector);
  return it == methods_.end() ? nullptr : &it->second;
}

const Method* Class::instanceMethod(std::string_view selector) const {
  for (const Class* c = this; c; c = c->superclass_.get()) {
    if (auto m = c->ownMethod(selector)) return m;
  }
  return nullptr;
}

void Class::addIvar(std::string name, std::string typeName) { ivars_[std::move(name)] = std::move(typeName); }

std::optional<std::string> Class::ivarType(std::string_view name) const {
  for (const Class* c = this; c; c = c->superclass_.get()) {
    auto it = c->ivars_.find(name);
    if (it != c->ivars_.end()) return it->second;
  }
  return std::nullopt;
}

// A property "title" becomes the instance variable "_title", the getter "title" and, unless
// read-only, the setter "setTitle:". The accessors are ordinary methods, so a category can replace
// them.
void Class::addProperty(std::string name, std::string typeName, bool readOnly) {
  auto ivarName = "_" + name;
  addIvar(ivarName, typeName);
  // The getter's result is declared as Object whatever `typeName` says, and signature validations
  // compare against that. The declared type itself is found through propertyType and ivarType.
  addMethod({name, Type::Object, {}, [ivarName](const ObjectRef& self, const Args&) { return self->ivar(ivarName); }});
  if (!readOnly) {
    addMethod({"set" + capitalized(name) + ":", Type::Void, {Type::Object},
               [ivarName](const ObjectRef& self, const Args& args) {
                 // A setter sent without an argument clears the variable to none instead of
                 // reading past the list.
                 self->setIvar(ivarName, args.empty() ? Any() : args[0]);
                 return Any();
               }});
  }
  // The name is moved from only here, after the accessors above have used it.
  properties_[std::move(name)] = std::move(typeName);
}

std::optional<std::string> Class::propertyType(std::string_view name) const {
  for (const Class* c = this; c; c = c->superclass_.get()) {
    auto it = c->properties_.find(name);
    if (it != c->properties_.end()) return it->second;
  }
  return std::nullopt;
}

void Class::addProtocol(std::string name) { protocols_.insert(std::move(name)); }

bool Class::conformsToProtocol(std::string_view name) const {
  for (const Class* c = this; c; c = c->superclass_.get()) {
    if (c->protocols_.count(name)) return true;
  }
  return false;
}

// --- Runtime -----------------------------------------------------------------------------

namespace {
Runtime*& runtimeSlot() {
  static Runtime* runtime = nullptr;
  return runtime;
}
std::mutex& runtimeSlotMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
}  // namespace

Runtime& Runtime::shared() {
  // The lock is held while the classes are registered, so no other thread sees a half-filled
  // runtime. registerClasses must work on the reference it is given: calling Runtime::shared()
  // from there would lock the same mutex twice.
  std::lock_guard lock(runtimeSlotMutex());
  auto& slot = runtimeSlot();
  if (!slot) {
    slot = new Runtime;
    uikit::registerClasses(*slot);
  }
  return *slot;
}

ClassRef Runtime::defineClass(const std::string& name, const std::string& superclassName) {
  std::lock_guard lock(mutex_);
  auto it = classes_.find(name);
  // An existing class is returned unchanged and `superclassName` is ignored, so defining a class
  // twice does no harm but cannot change its parent.
  if (it != classes_.end()) return it->second;
  ClassRef super;
  if (!superclassName.empty()) {
    auto s = classes_.find(superclassName);
    // Superclasses have to be defined first; an unknown one gives null and nothing is added.
    if (s == classes_.end()) return nullptr;
    super = s->second;
  }
  auto cls = std::make_shared<Class>(name, super);
  classes_.emplace(name, cls);
  return cls;
}

ClassRef Runtime::classNamed(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : it->second;
}

// References obtained from Runtime::shared() before this call are no longer valid after it and
// must be fetched again.
void resetRuntimeForTesting() {
  std::lock_guard lock(runtimeSlotMutex());
  auto& slot = runtimeSlot();
  // Objects made under the old runtime keep their classes alive.
  delete slot;
  slot = new Runtime;
  uikit::registerClasses(*slot);
}

// --- Object ------------------------------------------------------------------------------

Object::Object(ClassRef cls) : class_(std::move(cls)) {}

ObjectRef Object::create(std::string_view className) {
  auto cls = Runtime::shared().classNamed(className);
  // An unknown class name gives a null object, which send() and safeValueForKey() accept and
  // answer with none.
  if (!cls) return nullptr;
  return std::make_shared<Object>(std::move(cls));
}

Any Object::ivar(std::string_view name) const {
  auto it = ivars_.find(name);
  return it == ivars_.end() ? Any() : it->second;
}

void Object::setIvar(const std::string& name, Any value) { ivars_[name] = std::move(value); }

Any Object::associatedObject(std::string_view key) const {
  auto it = associated_.find(key);
  return it == associated_.end() ? Any() : it->second;
}

void Object::setAssociatedObject(const std::string& key, Any value) {
  // Storing none removes the key, as setting a nil association does in Objective-C.
  if (value.isNone()) {
    associated_.erase(key);
  } else {
    associated_[key] = std::move(value);
  }
}

void Object::addSubview(const ObjectRef& view) {
  if (!view || view.get() == this) return;
  // The view leaves its old parent first, so it is in one list of subviews at a time. Adding it
  // again to the same parent moves it to the end.
  if (auto old = view->superview()) {
    std::erase(old->subviews_, view);
  }
  // The link up is weak and the list down is strong, so parent and child do not keep each other
  // alive.
  view->superview_ = weak_from_this();
  subviews_.push_back(view);
}

std::string Object::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + address + ">";
}

// --- Messaging and reads -----------------------------------------------------------------

Any send(const ObjectRef& receiver, std::string_view selector, const Args& args) {
  // A message to nil answers none without a log, as in Objective-C; a selector nobody implements
  // also answers none, but is logged.
  if (!receiver) return Any();
  const Method* method = receiver->objectClass()->instanceMethod(selector);
  if (!method || !method->imp) {
    axLog()->logError("%{public}s does not respond to %{public}s", receiver->className(), std::string(selector));
    return Any();
  }
  // The method may be replaced while it runs (a category installed from inside it).
  Imp imp = method->imp;
  return imp(receiver, args);
}

bool respondsToSelector(const ObjectRef& receiver, std::string_view selector) {
  return receiver && receiver->objectClass()->instanceMethod(selector) != nullptr;
}

// Walks a path such as "cell.title" one component at a time. Each is tried as a method without
// arguments, then as an instance variable of that name, then as one with a leading underscore.
// Every step but the last must yield an object; a number or none midway, an unknown name or an
// empty component ends the read with none and no log.
Any safeValueForKey(const ObjectRef& object, std::string_view keyPath) {
  Any current(object);
  for (auto component : split(keyPath, '.')) {
    auto obj = current.asObject();
    if (!obj || component.empty()) return Any();
    const Method* method = obj->objectClass()->instanceMethod(component);
    // A method that takes arguments is passed over here, so an instance variable of the same name
    // can still be read.
    if (method && method->arguments.empty()) {
      current = send(obj, component);
      continue;
    }
    // Asks for the declaration and not the value: a declared variable that was never set reads as
    // none, and one set without a declaration is not found.
    if (obj->objectClass()->ivarType(component)) {
      current = obj->ivar(component);
      continue;
    }
    auto underscored = "_" + std::string(component);
    if (obj->objectClass()->ivarType(underscored)) {
      current = obj->ivar(underscored);
      continue;
    }
    return Any();
  }
  return current;
}

ObjectRef safeCast(const Any& value, std::string_view className, bool* failed) {
  // `failed` tells the two null results apart: none is a legitimate absence and leaves it false,
  // while a value of another kind sets it and is logged.
  if (failed) *failed = false;
  if (value.isNone()) return nullptr;
  auto obj = value.asObject();
  if (obj && obj->isKindOfClass(className)) return obj;
  if (failed) *failed = true;
  axLog()->logError("Safe cast failed: %{public}s is not a %{public}s",
                    obj ? obj->className() : std::string("non-object value"), std::string(className));
  return nullptr;
}

bool performSafely(const std::function<void()>& block) {
  // An empty function counts as success, since nothing was run that could throw.
  if (!block) return true;
  try {
    block();
    return true;
  } catch (const std::exception& e) {
    axLog()->logError("Exception in a safe block: %{public}s", std::string(e.what()));
  } catch (...) {
    axLog()->logError("Exception in a safe block");
  }
  return false;
}

// Skips parts that are empty or not text, so "Mail", none, "" and "3 new" give "Mail, 3 new". With
// nothing left the result is none, not an empty string.
Any joinLabels(const std::vector<Any>& parts) {
  std::string out;
  bool any = false;
  for (const auto& part : parts) {
    auto text = part.asText();
    if (!text || text->empty()) continue;
    if (any) out += ", ";
    out += *text;
    any = true;
  }
  return any ? Any(out) : Any();
}

// Takes key paths separated by commas, such as "title, detail.text". An object contributes its
// accessibilityLabel and text contributes itself; other values, numbers included, are left out.
Any labelForKeys(const ObjectRef& object, std::string_view keyList) {
  std::vector<Any> labels;
  for (auto key : split(keyList, ',')) {
    auto value = safeValueForKey(object, trimmed(key));
    if (auto obj = value.asObject()) {
      labels.push_back(send(obj, "accessibilityLabel"));
    } else if (value.asText()) {
      labels.push_back(value);
    }
  }
  return joinLabels(labels);
}

// The width is the circle's diameter: its bounding square starts at the origin.
Path circlePathWithWidth(double width) { return Path{Rect{0, 0, width, width}, true}; }

// --- Safe categories -----------------------------------------------------------------------

bool Validator::check(bool ok, std::string_view cls, std::string what) {
  // A failure is recorded and the caller gets the result back, so the remaining validations of a
  // category still run and are reported together.
  if (!ok) failures_.push_back(std::string(cls) + ": " + what);
  return ok;
}

bool Validator::validateClass_hasInstanceVariable_withType(std::string_view cls, std::string_view ivar,
                                                           std::string_view type) {
  auto c = Runtime::shared().classNamed(cls);
  auto declared = c ? c->ivarType(ivar) : std::nullopt;
  // A missing class, a missing variable and a different type all end in the same failure text.
  // Types are compared as exact text, and inherited variables count.
  return check(declared && *declared == type, cls,
               "instance variable " + std::string(ivar) + " of type " + std::string(type));
}

bool Validator::validateClass_hasInstanceMethod_withFullSignature(std::string_view cls, std::string_view selector,
                                                                  Type result, const std::vector<Type>& arguments) {
  auto c = Runtime::shared().classNamed(cls);
  const Method* m = c ? c->instanceMethod(selector) : nullptr;
  // The result and the arguments must match in type, number and order; a method inherited from a
  // superclass is accepted.
  return check(m && m->result == result && m->arguments == arguments, cls, "method " + std::string(selector));
}

bool Validator::validateClass_hasProperty_withType(std::string_view cls, std::string_view property,
                                                   std::string_view type) {
  auto c = Runtime::shared().classNamed(cls);
  auto declared = c ? c->propertyType(property) : std::nullopt;
  return check(declared && *declared == type, cls,
               "property " + std::string(property) + " of type " + std::string(type));
}

bool Validator::validateClass_conformsToProtocol(std::string_view cls, std::string_view protocol) {
  auto c = Runtime::shared().classNamed(cls);
  return check(c && c->conformsToProtocol(protocol), cls, "protocol " + std::string(protocol));
}

bool Validator::validateClass_isKindOfClass(std::string_view cls, std::string_view other) {
  auto c = Runtime::shared().classNamed(cls);
  return check(c && c->isKindOfClass(other), cls, "kind of " + std::string(other));
}

void CategoryInstaller::addMethod(const std::string& selector, CategoryImp imp, Type result,
                                  std::vector<Type> arguments) {
  if (!target_ || !imp) return;
  const Method* own = target_->ownMethod(selector);
  const Method* existing = target_->instanceMethod(selector);
  Method method;
  method.selector = selector;
  // An existing signature wins over the one passed in, so replacing a method does not change what
  // validations and safeValueForKey see. The passed types count only for a selector that is new to
  // the class and its superclasses.
  method.result = existing ? existing->result : result;
  method.arguments = existing ? existing->arguments : std::move(arguments);
  // The host's own implementation: the target's own as it was, else whatever its
  // superclasses answer at the time of the call.
  Imp ownImp = own ? own->imp : Imp();
  std::weak_ptr<Class> super = target_->superclass();
  method.imp = [imp = std::move(imp), ownImp, super, selector](const ObjectRef& self, const Args& args) {
    // Holds `self` and `selector` by reference, so a category may call `host` only while its own
    // implementation is running and must not store it.
    HostImplementation host = [&self, ownImp, super, &selector](const Args& hostArgs) -> Any {
      if (ownImp) return ownImp(self, hostArgs);
      auto s = super.lock();
      const Method* inherited = s ? s->instanceMethod(selector) : nullptr;
      // With no implementation to fall back on, the host call answers none, so a category can add
      // a wholly new method and still call `host`.
      if (!inherited || !inherited->imp) return Any();
      Imp i = inherited->imp;
      return i(self, hostArgs);
    };
    return imp(self, args, host);
  };
  target_->addMethod(std::move(method));
}

SafeCategoryTable& SafeCategoryTable::shared() {
  static SafeCategoryTable* table = new SafeCategoryTable;
  return *table;
}

void SafeCategoryTable::registerCategory(std::shared_ptr<const SafeCategory> category) {
  if (!category) return;
  std::lock_guard lock(mutex_);
  // Registering a second category under the same name replaces the first; methods already
  // installed from the first are not touched.
  categories_[category->className()] = std::move(category);
}

std::shared_ptr<const SafeCategory> SafeCategoryTable::categoryNamed(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = categories_.find(name);
  return it == categories_.end() ? nullptr : it->second;
}

void SafeCategoryTable::removeAllForTesting() {
  std::lock_guard lock(mutex_);
  categories_.clear();
}

namespace {
std::shared_ptr<ValidationManager>& managerSlot() {
  static auto* slot = new std::shared_ptr<ValidationManager>(std::make_shared<ValidationManager>());
  return *slot;
}
bool& validationSwitch() {
  static bool on = true;
  return on;
}
}  // namespace

// Returns a shared reference, so a caller that still holds the old manager when testing::reset()
// swaps it keeps a valid one.
std::shared_ptr<ValidationManager> ValidationManager::shared() { return managerSlot(); }

bool ValidationManager::shouldPerformValidationChecks() { return validationSwitch(); }
void ValidationManager::setShouldPerformValidationChecks(bool on) { validationSwitch() = on; }

void ValidationManager::setValidationTargetName(std::string name) { validationTargetName_ = std::move(name); }
void ValidationManager::setOverrideProcessName(std::string name) { overrideProcessName_ = std::move(name); }
void ValidationManager::setDebugBuild(bool debug) { debugBuild_ = debug; }

void ValidationManager::performValidations_withPreValidationHandler_postValidationHandler_safeCategoryInstallationHandler(
    const std::function<bool()>& validations, const std::function<bool(ValidationManager&)>& preValidation,
    const std::function<void()>& postValidation, const std::function<void(ValidationManager&)>& installation) {
  // Without a pre-validation handler the checks are off, but the post-validation and installation
  // handlers run all the same.
  checksOn_ = preValidation ? preValidation(*this) : false;
  if (checksOn_ && validations) {
    checksRan_ = true;
    validations();
  }
  if (postValidation) postValidation();
  // Runs while checksOn_ is still set, so each category installed from this handler is validated
  // first. The flag is cleared afterwards, and later installs outside such a call skip the checks.
  if (installation) installation(*this);
  checksOn_ = false;
}

bool ValidationManager::installSafeCategory_canInteractWithTargetClass(const std::string& categoryName,
                                                                       bool canInteract) {
  auto category = SafeCategoryTable::shared().categoryNamed(categoryName);
  if (!category) {
    axLog()->logError("No safe category %{public}s", categoryName);
    return false;
  }
  auto target = Runtime::shared().classNamed(category->safeCategoryTargetClassName());
  if (!target) {
    axLog()->logError("Safe category %{public}s: no class %{public}s", categoryName,
                      category->safeCategoryTargetClassName());
    return false;
  }
  if (checksOn_) {
    checksRan_ = true;
    Validator validator;
    // Validated before installMethods, so the checks see the target class without this category's
    // own methods.
    category->_accessibilityPerformValidations(validator);
    for (const auto& failure : validator.failures()) {
      axLog()->logError("Validation of %{public}s failed: %{public}s", categoryName, failure);
      // Failures are logged and kept, but do not stop the installation; false is returned only
      // when the category or its target class is missing.
      failures_.push_back(categoryName + ": " + failure);
    }
  }
  CategoryInstaller installer(target);
  category->installMethods(installer);
  installed_.push_back(categoryName);
  return true;
}

// --- Screen reader -----------------------------------------------------------------------

platform::Slot<ScreenReader>& ScreenReader::slot() {
  static platform::Slot<ScreenReader> slot("ScreenReader", [] { return std::make_shared<ScreenReader>(); });
  return slot;
}

void postNotification(Notification notification, const Any& argument) {
  ScreenReader::shared()->postNotification(notification, argument);
}

void setFirstResponderChangedNotificationsEnabled(bool enabled) {
  ScreenReader::shared()->setFirstResponderChangedNotificationsEnabled(enabled);
}

namespace testing {
void reset() {
  // Installed categories go away with the old classes, as their methods live there. The table is
  // emptied too, so a test has to register its categories again before installing them.
  resetRuntimeForTesting();
  SafeCategoryTable::shared().removeAllForTesting();
  managerSlot() = std::make_shared<ValidationManager>();
  validationSwitch() = true;
}
}  // namespace testing

}  // namespace platform::accessibility
