// The medical-ID screen and its editor.
#include "bundles/health-accessibility/AXWelnixUIFunctions.h"
#include "bundles/health-accessibility/WelnixUICategories.h"

using namespace platform::accessibility;
namespace uk = platform::accessibility::uikit;

namespace {

Any arg(const Args& args, size_t n) { return n < args.size() ? args[n] : Any(); }

Any localized(const char* key) {
  auto text = accessibilityLocalizedString(key);
  return text ? Any(*text) : Any();
}

Any labelOf(const Any& value) { return send(value.asObject(), "accessibilityLabel"); }

// A text, or the text of a text object.
std::optional<std::string> textOf(const Any& value) { return uk::textOf(value); }

// Searches depth first: a child is tested before its own subviews, and its whole branch is
// finished before the next sibling. The starting view itself is not tested, and a null view gives
// nullptr.
ObjectRef firstDescendantOfClass(const ObjectRef& view, std::string_view className) {
  if (!view) return nullptr;
  for (const auto& child : view->subviews()) {
    if (child->isKindOfClass(className)) return child;
    if (auto found = firstDescendantOfClass(child, className)) return found;
  }
  return nullptr;
}

// Host's own with the same arguments, then the accessibility load step; answers what the
// host answered (an initialiser answers the object).
void hostThenLoad(CategoryInstaller& installer, const std::string& selector, const std::string& then) {
  // The lambda keeps its own copy of then, because the installed method outlives the string made
  // for this call. The load step is sent to self and its answer is dropped.
  installer.addMethod(selector, [then](const ObjectRef& self, const Args& args, const HostImplementation& host) {
    // The host must run first: the load step reads views and values that an initialiser or setter
    // has only just put in place.
    auto result = host(args);
    send(self, then);
    return result;
  });
}

Any constant(Any value) { return value; }

// The picker opening of the picker, weight and height cells.
void installShowPicker(CategoryInstaller& installer) {
  // The text field is told that a new value replaces the old one before the picker opens, so the
  // first change made in the picker already falls under that rule. A cell without such a field
  // still opens its picker.
  installer.addMethod(
      "_showPicker",
      [](const ObjectRef& self, const Args&, const HostImplementation& host) {
        bool failed = false;
        if (auto field = safeCast(safeValueForKey(self, "inputTextField"), uk::kTextField, &failed)) {
          send(field, "_accessibilitySetValueChangeReplacesValue:", {true});
        }
        // Both closures capture by reference, which holds because AXMoveFocusToPicker() calls them
        // before it returns and its delayed step captures neither. The picker is read inside a
        // closure so that the lookup happens after the host has shown it.
        AXMoveFocusToPicker([&host] { host({}); }, [&self] { return safeValueForKey(self, "_picker").asObject(); });
        return Any();
      },
      Type::Void);
}

// A cell that is one button element, read as the labels under `keys`.
void installLabelledButton(CategoryInstaller& installer, const char* keys) {
  // keys is kept as a bare pointer, so a caller must pass text that lives as long as the installed
  // method; both callers here pass literals.
  installer.addMethod("accessibilityLabel", [keys](const ObjectRef& self, const Args&, const HostImplementation&) {
    return labelForKeys(self, keys);
  });
  installer.addMethod("isAccessibilityElement",
                      [](const ObjectRef&, const Args&, const HostImplementation&) { return constant(true); });
  installer.addMethod("accessibilityTraits", [](const ObjectRef&, const Args&, const HostImplementation& host) {
    // The button trait is added to the host's traits with a bitwise or, so the bits the host set
    // survive; an unreadable answer counts as no traits.
    return Any(host({}).asInteger().value_or(0) | kTraitButton);
  });
}

}  // namespace

// --- Displayed cells ---------------------------------------------------------------------

void _WXMedicalIDMultilineStringCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_hasProperty_withType(kTargetClassName, "titleLabel", uk::kAnyObject);
  v.validateClass_hasProperty_withType(kTargetClassName, "detailLabel", uk::kAnyObject);
}

void _WXMedicalIDMultilineStringCellAccessibility::installMethods(CategoryInstaller& installer) const {
  hostThenLoad(installer, "initWithStyle:reuseIdentifier:", "_accessibilityLoadAccessibilityInformation");
  installer.addMethod("_accessibilityLoadAccessibilityInformation",
                      [](const ObjectRef& self, const Args&, const HostImplementation& host) {
                        host({});
                        // The detail is spoken through the cell; its text view would say it twice.
                        if (auto textView = firstDescendantOfClass(self, uk::kTextView)) {
                          send(textView, "setIsAccessibilityElement:", {false});
                        }
                        return Any();
                      },
                      Type::Void);
  installer.addMethod("accessibilityLabel", [](const ObjectRef& self, const Args&, const HostImplementation&) {
    auto detail = labelOf(safeValueForKey(self, "detailLabel"));
    auto joined = joinLabels({labelOf(safeValueForKey(self, "titleLabel")), detail});
    // The detail decides whether this is a blood type, and the search runs in the joined text.
    // With "Blood type" and "O-" the whole label comes back in lower case, the "o" read as a
    // letter and the minus as a blood-type sign. A detail such as "Peanuts" gives the plain joined
    // label.
    if (auto spoken = AXBloodTypeStringFromString(joined.asText(), detail.asText())) return Any(*spoken);
    return joined;
  });
}

void WXMedicalIDNoValueTableViewCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_hasProperty_withType(kTargetClassName, "addValueLabel", uk::kAnyObject);
}

void WXMedicalIDNoValueTableViewCellAccessibility::installMethods(CategoryInstaller& installer) const {
  installLabelledButton(installer, "addValueLabel");
}

// --- Editor cells ------------------------------------------------------------------------

void WXMedicalIDEditorCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_hasInstanceMethod_withFullSignature(kTargetClassName, "label", Type::Object);
  v.validateClass_hasInstanceMethod_withFullSignature(kTargetClassName, "formattedValue", Type::Object);
}

void WXMedicalIDEditorCellAccessibility::installMethods(CategoryInstaller& installer) const {
  // The order of the keys is the order of speech: the name of the field, then its value.
  installLabelledButton(installer, "label, formattedValue");
}

void WXMedicalIDEditorNameAndPhotoCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_hasInstanceVariable_withType(kTargetClassName, "_editPhotoButton", uk::kButton);
  v.validateClass_hasInstanceMethod_withFullSignature(kTargetClassName, "photo", Type::Object);
  v.validateClass_hasInstanceMethod_withFullSignature(kTargetClassName, "setPhoto:", Type::Void, {Type::Object});
}

void WXMedicalIDEditorNameAndPhotoCellAccessibility::installMethods(CategoryInstaller& installer) const {
  // Loading at creation covers a cell that has not been given a photo; loading again after
  // setPhoto: moves the button between its two descriptions when a photo is set or removed.
  hostThenLoad(installer, "initWithStyle:reuseIdentifier:", "_accessibilityLoadAccessibilityInformation");
  hostThenLoad(installer, "setPhoto:", "_accessibilityLoadAccessibilityInformation");
  installer.addMethod("_accessibilityIgnoreInternalLabels",
                      [](const ObjectRef&, const Args&, const HostImplementation&) { return constant(true); });
  installer.addMethod(
      "_accessibilityLoadAccessibilityInformation",
      [](const ObjectRef& self, const Args&, const HostImplementation& host) {
        host({});
        // No photo, or a value that is not an image, fails the cast and takes the add-photo
        // branch.
        auto photo = safeCast(safeValueForKey(self, "photo"), uk::kImage);
        auto button = safeValueForKey(self, "_editPhotoButton").asObject();
        if (photo) {
          // The two traits are combined, so the button is announced as both button and image. The
          // label joins the fixed photo text with the image's own label.
          send(button, "setAccessibilityTraits:", {kTraitButton | kTraitImage});
          send(button, "setAccessibilityLabel:", {joinLabels({localized("medical.id.photo"), labelOf(photo)})});
          send(button, "setAccessibilityHint:", {localized("medicalid.edit.photo.hint")});
        } else {
          send(button, "setAccessibilityTraits:", {kTraitButton});
          // The hint is cleared because the same button may still carry the edit hint of a photo
          // that has since been removed.
          send(button, "setAccessibilityHint:", {Any()});
          send(button, "setAccessibilityLabel:", {localized("add.photo")});
        }
        return Any();
      },
      Type::Void);
}

void WXMedicalIDEditorMultilineStringCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_hasInstanceVariable_withType(kTargetClassName, "_labelLabel", uk::kLabel);
  v.validateClass_hasInstanceVariable_withType(kTargetClassName, "_placeholderLabel", uk::kLabel);
  v.validateClass_hasInstanceVariable_withType(kTargetClassName, "_textView", uk::kTextView);
  for (const char* setter : {"setLabel:", "setPlaceholder:", "setStringValue:"}) {
    v.validateClass_hasInstanceMethod_withFullSignature(kTargetClassName, setter, Type::Void, {Type::Object});
  }
  v.validateClass_hasInstanceMethod_withFullSignature(kTargetClassName, "stringValue", Type::Object);
}

void WXMedicalIDEditorMultilineStringCellAccessibility::installMethods(CategoryInstaller& installer) const {
  // The cell itself is no element and has no label, so the text view inside it can be reached; the
  // cell's name is put on that text view instead.
  installer.addMethod("isAccessibilityElement",
                      [](const ObjectRef&, const Args&, const HostImplementation&) { return constant(false); });
  installer.addMethod("accessibilityLabel",
                      [](const ObjectRef&, const Args&, const HostImplementation&) { return Any(); });
  hostThenLoad(installer, "initWithStyle:reuseIdentifier:", "_accessibilityLoadAccessibilityInformation");
  installer.addMethod("_accessibilityLoadAccessibilityInformation",
                      [](const ObjectRef& self, const Args&, const HostImplementation& host) {
                        host({});
                        // Both labels stop being elements because their text is folded into the
                        // text view's label; left as elements they would be spoken a second time.
                        send(safeValueForKey(self, "_labelLabel").asObject(), "setIsAccessibilityElement:", {false});
                        send(safeValueForKey(self, "_placeholderLabel").asObject(), "setIsAccessibilityElement:", {false});
                        return Any();
                      },
                      Type::Void);
  // These setters may change the texts or the visibility the label is built from, so the text
  // view's label is built again after each of them.
  for (const char* setter : {"setLabel:", "setPlaceholder:", "setStringValue:"}) {
    hostThenLoad(installer, setter, "_accessibilityUpdateTextViewLabel");
  }
  installer.addMethod("_accessibilityUpdateTextViewLabel",
                      [](const ObjectRef& self, const Args&, const HostImplementation&) {
                        // A visible placeholder is joined after the label text; once it is hidden
                        // this stays empty and the label text stands alone. If isHidden cannot be
                        // read, the placeholder counts as visible.
                        Any placeholder;
                        if (!safeValueForKey(self, "_placeholderLabel.isHidden").asBool().value_or(false)) {
                          placeholder = safeValueForKey(self, "_placeholderLabel.text");
                        }
                        auto label = joinLabels({safeValueForKey(self, "_labelLabel.text"), placeholder});
                        send(safeValueForKey(self, "_textView").asObject(), "setAccessibilityLabel:", {label});
                        return Any();
                      },
                      Type::Void);
}

// --- Pickers -------------------------------------------------------------------------------

void WXMedicalIDEditorPickerCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_hasInstanceMethod_withFullSignature(kTargetClassName, "_showPicker", Type::Void);
  v.validateClass_conformsToProtocol(kTargetClassName, uk::kPickerViewDelegateProtocol);
  v.validateClass_hasInstanceMethod_withFullSignature(kTargetClassName, "pickerView:titleForRow:forComponent:",
                                                      Type::Object, {Type::Object, Type::Integer, Type::Integer});
  v.validateClass_hasInstanceVariable_withType(kTargetClassName, "_picker", uk::kPickerView);
  v.validateClass_isKindOfClass(kTargetClassName, "WXMedicalIDEditorCell");
  v.validateClass_hasInstanceMethod_withFullSignature("WXMedicalIDEditorCell", "inputTextField", Type::Object);
}

void WXMedicalIDEditorPickerCellAccessibility::installMethods(CategoryInstaller& installer) const {
  installShowPicker(installer);
  installer.addMethod("pickerView:titleForRow:forComponent:",
                      [](const ObjectRef& self, const Args& args, const HostImplementation& host) {
                        Any title;
                        // title is declared outside the guarded call, so it stays empty if the
                        // host does not finish and the steps below still have a value to work on.
                        performSafely([&] { title = host(args); });
                        auto pickerView = arg(args, 0).asObject();
                        // Other pickers of this cell class keep their own labels.
                        if (pickerView && pickerView == safeValueForKey(self, "_picker").asObject()) {
                          auto text = textOf(title);
                          // The title serves as both text and candidate, so only a row that is a
                          // blood type and nothing else gets a spoken form: "AB-" gives "ab-" with
                          // 2 letters marked literal and the minus at offset 2 marked as the sign.
                          // For other titles an empty label is sent.
                          auto spoken = AXBloodTypeStringFromString(text, text);
                          send(title.asObject(), "setAccessibilityLabel:", {spoken ? Any(*spoken) : Any()});
                        }
                        return title;
                      });
}

namespace {
// Weight and height cells have the same needs and differ only in class name. The names checked are
// the ones installShowPicker() uses: the host's opening method, the picker that gets the focus and
// the field prepared beforehand.
void validateMeasurementCell(Validator& v, const char* cls) {
  v.validateClass_hasInstanceVariable_withType(cls, "_picker", uk::kPickerView);
  v.validateClass_hasInstanceMethod_withFullSignature(cls, "_showPicker", Type::Void);
  v.validateClass_isKindOfClass(cls, "WXMedicalIDEditorCell");
  v.validateClass_hasInstanceMethod_withFullSignature("WXMedicalIDEditorCell", "inputTextField", Type::Object);
}
}  // namespace

void WXMedicalIDEditorWeightCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  validateMeasurementCell(v, kTargetClassName);
}
void WXMedicalIDEditorWeightCellAccessibility::installMethods(CategoryInstaller& installer) const {
  installShowPicker(installer);
}
void WXMedicalIDEditorHeightCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  validateMeasurementCell(v, kTargetClassName);
}
void WXMedicalIDEditorHeightCellAccessibility::installMethods(CategoryInstaller& installer) const {
  installShowPicker(installer);
}

// --- The screen and text fields ----------------------------------------------------------

void WXMedicalIDViewControllerAccessibility::_accessibilityPerformValidations(Validator& v) const {
  v.validateClass_conformsToProtocol(kTargetClassName, uk::kTableViewDataSourceProtocol);
  v.validateClass_conformsToProtocol(kTargetClassName, uk::kTableViewDataSourceProtocol);
  v.validateClass_isKindOfClass(kTargetClassName, uk::kTableViewController);
  v.validateClass_hasInstanceMethod_withFullSignature(uk::kTableViewController, "tableView", Type::Object);
}

void WXMedicalIDViewControllerAccessibility::installMethods(CategoryInstaller& installer) const {
  // viewWillAppear: comes with each showing of the screen, so the title and the visible cells are
  // set up again every time.
  hostThenLoad(installer, "viewWillAppear:", "_accessibilityLoadAccessibilityInformation");
  installer.addMethod(
      "_accessibilityLoadAccessibilityInformation",
      [](const ObjectRef& self, const Args&, const HostImplementation& host) {
        host({});
        if (auto table = safeCast(safeValueForKey(self, "tableView"), uk::kTableView)) {
          // Cells already on screen are marked here; cells handed out later pass through
          // tableView:cellForRowAtIndexPath: below, which sends the same message. An answer that
          // is no list skips the loop.
          auto visible = send(table, "visibleCells");
          if (const auto* cells = visible.asList()) {
            for (const auto& cell : *cells) {
              send(self, "_accessibilityMakeEditingInsertStyleControlInaccessibleOnCell:", {cell});
            }
          }
        }
        if (auto item = safeCast(safeValueForKey(self, "navigationItem"), uk::kNavigationItem)) {
          if (auto title = safeCast(send(item, "titleView"), uk::kLabel)) {
            // The spoken title is taken from the label's current text, and the header trait lets
            // heading navigation stop on it. A title view that is not a label is left alone.
            send(title, "setAccessibilityLabel:", {safeValueForKey(title, "text")});
            send(title, "setAccessibilityTraits:", {kTraitHeader});
          }
        }
        return Any();
      },
      Type::Void);
  installer.addMethod("tableView:cellForRowAtIndexPath:",
                      [](const ObjectRef& self, const Args& args, const HostImplementation& host) {
                        // The host has to supply the cell before it can be marked; the same value
                        // is then returned, so the table gets what the host built.
                        auto cell = host(args);
                        send(self, "_accessibilityMakeEditingInsertStyleControlInaccessibleOnCell:", {cell});
                        return cell;
                      });
  installer.addMethod(
      "_accessibilityMakeEditingInsertStyleControlInaccessibleOnCell:",
      [](const ObjectRef&, const Args& args, const HostImplementation&) {
        // Every cell passed in gets the flag, whatever its editing style is at that moment.
        send(arg(args, 0).asObject(), "_accessibilitySetBoolValue:forKey:",
             {true, uk::kShouldNotBeAnElementIfInsertEditStyle});
        return Any();
      },
      Type::Void, {Type::Object});
}

void UITextFieldAccessibility__Welnix__Panelo::installMethods(CategoryInstaller& installer) const {
  installer.addMethod("accessibilityValue", [](const ObjectRef& self, const Args&, const HostImplementation& host) {
    auto text = textOf(safeValueForKey(self, "text"));
    // The field's whole text is both text and candidate, so "A+" is answered in its spoken form,
    // while "A+ or B+" and ordinary text fall through to the host's own value.
    if (auto spoken = AXBloodTypeStringFromString(text, text)) return Any(*spoken);
    return host({});
  });
}
