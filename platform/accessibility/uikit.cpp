/*
 * Defines the base UIKit classes in a runtime, with methods that mostly read and write instance
 * variables of the receiving object. Accessibility attributes are stored under "ax." keys by the
 * root class; labels, text fields and switches replace some of the getters, falling back to their
 * own content or ignoring the stored value. registerClasses must run before the make helpers,
 * which create objects of these classes and fill their variables directly.
 */
#include "platform/accessibility/uikit.h"

namespace platform::accessibility::uikit {
namespace {

Any first(const Args& args) { return args.empty() ? Any() : args[0]; }

// A stored attribute with a getter answering `fallback(self)` while unset.
void attribute(const ClassRef& cls, const std::string& getter, const std::string& setter, Type type,
               std::function<Any(const ObjectRef&)> fallback = {}) {
  // The label and text field getters in registerViews spell this key out, so a change of prefix
  // has to be made there too.
  const std::string key = "ax." + getter;
  cls->addMethod({getter, type, {}, [key, fallback](const ObjectRef& self, const Args&) {
                    auto stored = self->ivar(key);
                    // Storing an empty value counts as unset, so a setter called with nothing
                    // brings the fallback back. Without a fallback the getter answers the empty
                    // value itself.
                    if (stored.isNone() && fallback) return fallback(self);
                    return stored;
                  }});
  cls->addMethod({setter, Type::Void, {type}, [key](const ObjectRef& self, const Args& args) {
                    self->setIvar(key, first(args));
                    return Any();
                  }});
}

// Defines the root class, which the other classes here inherit from directly or through a parent.
// Label, value, hint and path have no fallback and stay empty until set; the remaining attributes
// answer a definite default.
void registerObject(Runtime& rt) {
  auto cls = rt.defineClass(kObject);
  attribute(cls, "accessibilityLabel", "setAccessibilityLabel:", Type::Object);
  attribute(cls, "accessibilityValue", "setAccessibilityValue:", Type::Object);
  attribute(cls, "accessibilityHint", "setAccessibilityHint:", Type::Object);
  attribute(cls, "accessibilityTraits", "setAccessibilityTraits:", Type::UnsignedInteger,
            [](const ObjectRef&) { return Any(0); });
  attribute(cls, "isAccessibilityElement", "setIsAccessibilityElement:", Type::Bool,
            [](const ObjectRef&) { return Any(false); });
  attribute(cls, "accessibilityActivationPoint", "setAccessibilityActivationPoint:", Type::Point,
            [](const ObjectRef&) { return Any(Point{}); });
  // Answers an empty list while unset, so a caller can walk the result without first testing for
  // an empty value.
  attribute(cls, "accessibilityCustomActions", "setAccessibilityCustomActions:", Type::Object,
            [](const ObjectRef&) { return Any(Any::List{}); });
  attribute(cls, "accessibilityPath", "setAccessibilityPath:", Type::Object);
  attribute(cls, "_accessibilityChildren", "_accessibilitySetChildren:", Type::Object,
            [](const ObjectRef&) { return Any(Any::List{}); });
  attribute(cls, "_accessibilityUserTestingChildren", "_accessibilitySetUserTestingChildren:", Type::Object,
            [](const ObjectRef&) { return Any(Any::List{}); });
  attribute(cls, "_accessibilityValueChangeReplacesValue", "_accessibilitySetValueChangeReplacesValue:",
            Type::Bool, [](const ObjectRef&) { return Any(false); });
  cls->addMethod({"_accessibilityLoadAccessibilityInformation", Type::Void, {},
                  [](const ObjectRef&, const Args&) { return Any(); }});
  cls->addMethod({"_accessibilityIgnoreInternalLabels", Type::Bool, {},
                  [](const ObjectRef&, const Args&) { return Any(false); }});
  cls->addMethod({"_accessibilitySetBoolValue:forKey:", Type::Void, {Type::Bool, Type::Object},
                  [](const ObjectRef& self, const Args& args) {
                    // The value comes first and the key second. Without a text key the call is
                    // ignored; a value that is not a boolean is stored as false.
                    auto key = args.size() > 1 ? args[1].asText() : std::nullopt;
                    if (key) self->setIvar("ax.bool." + *key, first(args).asBool().value_or(false));
                    return Any();
                  }});
  cls->addMethod({"_accessibilityBoolValueForKey:", Type::Bool, {Type::Object},
                  [](const ObjectRef& self, const Args& args) {
                    auto key = first(args).asText();
                    // A key never set and a key set to false give the same answer.
                    return key ? Any(self->ivar("ax.bool." + *key).asBool().value_or(false)) : Any(false);
                  }});
}

void registerString(Runtime& rt) {
  auto cls = rt.defineClass(kString, kObject);
  cls->addProperty("string", kAnyObject, true);
}

void registerViews(Runtime& rt) {
  auto view = rt.defineClass(kView, kObject);
  view->addMethod({"isHidden", Type::Bool, {}, [](const ObjectRef& self, const Args&) {
                     return Any(self->ivar("_hidden").asBool().value_or(false));
                   }});
  view->addMethod({"setHidden:", Type::Void, {Type::Bool}, [](const ObjectRef& self, const Args& args) {
                     // Converted to a boolean on writing, and checked again on reading because
                     // other code sets _hidden directly.
                     self->setIvar("_hidden", first(args).asBool().value_or(false));
                     return Any();
                   }});
  view->addMethod({"bounds", Type::Rect, {}, [](const ObjectRef& self, const Args&) {
                     return Any(self->ivar("_bounds").asRect().value_or(Rect{}));
                   }});
  view->addMethod({"setBounds:", Type::Void, {Type::Rect}, [](const ObjectRef& self, const Args& args) {
                     // Stored as given; bounds does the checking, and answers a default rectangle
                     // when the stored value is not one.
                     self->setIvar("_bounds", first(args));
                     return Any();
                   }});
  view->addMethod({"superview", Type::Object, {}, [](const ObjectRef& self, const Args&) {
                     return Any(self->superview());
                   }});

  auto label = rt.defineClass(kLabel, kView);
  label->addProperty("text", kAnyObject);
  // A label speaks its text unless told otherwise.
  label->addMethod({"accessibilityLabel", Type::Object, {}, [](const ObjectRef& self, const Args&) {
                      // Reads the variable that the inherited setAccessibilityLabel: writes, so
                      // the setter needs no replacement here. While nothing is stored, a label
                      // made with "hello" answers "hello".
                      auto stored = self->ivar("ax.accessibilityLabel");
                      return stored.isNone() ? self->ivar("_text") : stored;
                    }});
  label->addMethod({"isAccessibilityElement", Type::Bool, {}, [](const ObjectRef& self, const Args&) {
                      // A label counts as an element by default, where the root class answers
                      // false; a stored false still wins.
                      auto stored = self->ivar("ax.isAccessibilityElement");
                      return stored.isNone() ? Any(true) : stored;
                    }});

  auto textView = rt.defineClass(kTextView, kView);
  textView->addProperty("text", kAnyObject);

  auto textField = rt.defineClass(kTextField, kView);
  textField->addProperty("text", kAnyObject);
  // A field's text is spoken as its value, not its label; a stored value takes precedence.
  textField->addMethod({"accessibilityValue", Type::Object, {}, [](const ObjectRef& self, const Args&) {
                          auto stored = self->ivar("ax.accessibilityValue");
                          return stored.isNone() ? self->ivar("_text") : stored;
                        }});

  auto button = rt.defineClass(kButton, kView);
  button->addProperty("title", kAnyObject);

  auto toggle = rt.defineClass(kSwitch, kView);
  toggle->addProperty("on", kAnyObject);
  // Unlike the label and field getters, the three switch getters ignore stored attributes:
  // setAccessibilityTraits: still stores its argument, but this goes on answering the button
  // trait.
  toggle->addMethod({"accessibilityTraits", Type::UnsignedInteger, {}, [](const ObjectRef&, const Args&) {
                       return Any(kTraitButton);
                     }});
  toggle->addMethod({"accessibilityValue", Type::Object, {}, [](const ObjectRef& self, const Args&) {
                       // Derived from the switch's state at the time of the call, "1" for on; an
                       // unset or non-boolean state reads as off.
                       return Any(self->ivar("_on").asBool().value_or(false) ? "1" : "0");
                     }});
  toggle->addMethod({"accessibilityActivationPoint", Type::Point, {}, [](const ObjectRef& self, const Args&) {
                       // The centre of the view's own bounds, with no conversion through its
                       // superviews: origin (10, 20) and size 40 by 30 give (30, 35).
                       auto b = self->ivar("_bounds").asRect().value_or(Rect{});
                       return Any(Point{b.x + b.width / 2, b.y + b.height / 2});
                     }});

  rt.defineClass(kPickerView, kView);
  rt.defineClass(kImage, kObject);

  auto table = rt.defineClass(kTableView, kView);
  // The list is whatever was last given to setVisibleCells:, or empty; it is not worked out from
  // subviews or scrolling.
  table->addMethod({"visibleCells", Type::Object, {}, [](const ObjectRef& self, const Args&) {
                      auto cells = self->ivar("_visibleCells");
                      return cells.isNone() ? Any(Any::List{}) : cells;
                    }});
  table->addMethod({"setVisibleCells:", Type::Void, {Type::Object}, [](const ObjectRef& self, const Args& args) {
                      self->setIvar("_visibleCells", first(args));
                      return Any();
                    }});

  auto cell = rt.defineClass(kTableViewCell, kView);
  cell->addMethod({"initWithStyle:reuseIdentifier:", Type::Object, {Type::Integer, Type::Object},
                   [](const ObjectRef& self, const Args& args) {
                     // Without a second argument an identifier stored earlier is left alone.
                     // Answering self lets the caller use the result as the initialised cell.
                     if (args.size() > 1) self->setIvar("_reuseIdentifier", args[1]);
                     return Any(self);
                   }});
  cell->addMethod({"_accessibilityClearChildren", Type::Void, {}, [](const ObjectRef& self, const Args&) {
                     // Counts the calls and clears nothing: the third call stores 3, while the
                     // children stored by _accessibilitySetChildren: remain.
                     self->setIvar("ax.clearChildrenCount", self->ivar("ax.clearChildrenCount").asInteger().value_or(0) + 1);
                     return Any();
                   }});

  rt.defineClass(kCollectionView, kView);
  rt.defineClass(kCollectionViewCell, kView);
}

void registerControllers(Runtime& rt) {
  auto controller = rt.defineClass(kViewController, kObject);
  // The type is given by name, and that class is defined further down in this function.
  controller->addProperty("navigationItem", kNavigationItem);
  controller->addMethod({"viewWillAppear:", Type::Void, {Type::Bool}, [](const ObjectRef&, const Args&) {
                           return Any();
                         }});
  auto tableController = rt.defineClass(kTableViewController, kViewController);
  tableController->addProperty("tableView", kAnyObject);

  auto item = rt.defineClass(kNavigationItem, kObject);
  item->addProperty("titleView", kAnyObject);

  auto barItem = rt.defineClass(kBarButtonItem, kObject);
  // A bar button item derives from the root class, not from the view class, so it needs its own
  // bounds. It gets no setter; the value has to be placed in _bounds directly.
  barItem->addMethod({"bounds", Type::Rect, {}, [](const ObjectRef& self, const Args&) {
                        return Any(self->ivar("_bounds").asRect().value_or(Rect{}));
                      }});

  auto action = rt.defineClass(kCustomAction, kObject);
  action->addProperty("name", kAnyObject);
  action->addProperty("target", kAnyObject);
  action->addProperty("selector", kAnyObject);
}

}  // namespace

// The root class goes first because the other three functions name it as a superclass.
void registerClasses(Runtime& runtime) {
  registerObject(runtime);
  registerString(runtime);
  registerViews(runtime);
  registerControllers(runtime);
}

ObjectRef makeLabel(const std::string& text) {
  // Relies on the class being registered already, since the new object is used at once.
  auto label = Object::create(kLabel);
  label->setIvar("_text", text);
  return label;
}

ObjectRef makeString(const std::string& text) {
  auto string = Object::create(kString);
  string->setIvar("_string", text);
  return string;
}

// Accepts text in both forms used here, plain or wrapped by makeString: either form of "a" gives
// "a". Any other object, even a label holding text, gives nothing.
std::optional<std::string> textOf(const Any& value) {
  if (auto obj = value.asObject()) {
    return obj->isKindOfClass(kString) ? obj->ivar("_string").asText() : std::nullopt;
  }
  return value.asText();
}

// Sets no variables, so the getters answer their defaults until something is stored.
ObjectRef makeView(std::string_view className) { return Object::create(className); }

}  // namespace platform::accessibility::uikit
