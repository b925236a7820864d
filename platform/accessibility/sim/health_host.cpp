/*
 * Defines simulated host classes in the shared runtime and builds objects of them. The constructor
 * stores the omitted names, then runs defineClasses through a Definer, which skips those members
 * and wraps each host method so that a call is logged, and may throw, before its body answers. The
 * wrappers and the host object share one State, which the wrappers reach weakly, so recording ends
 * with the host. Scripted answers live in "sim." instance variables of the objects, and make()
 * gives new objects their subviews.
 */
#include "platform/accessibility/sim/health_host.h"

#include <mutex>
#include <stdexcept>

#include "platform/accessibility/uikit.h"

namespace platform::accessibility::sim {

using namespace uikit;

// Shared by the host object and the method wrappers. The mutex guards calls and throwing; omit is
// filled once, before any class is defined, and is read without the lock.
struct SimulatedHealthHost::State {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::set<std::string> throwing;
  std::set<std::string> omit;

  // Logs first and throws second, so a call that fails still shows in calls(). The throwing set is
  // searched by selector alone, whatever the class.
  void record(const std::string& cls, const std::string& selector) {
    bool fail;
    {
      std::lock_guard lock(mutex);
      calls.push_back(cls + " " + selector);
      fail = throwing.count(selector) > 0;
    }
    // The answer was copied out under the lock, so the exception is built and thrown with the
    // mutex already free.
    if (fail) throw std::runtime_error("host failure in " + selector);
  }
};

namespace {

// Lets a method body read its argument without checking the count: a call with no arguments yields
// an empty value.
Any first(const Args& args) { return args.empty() ? Any() : args[0]; }

class Definer {
 public:
  Definer(std::shared_ptr<SimulatedHealthHost::State> state) : state_(std::move(state)) {}

  // Classes are defined whatever omit holds; omission applies to members alone.
  ClassRef define(const std::string& name, const std::string& super) {
    return Runtime::shared().defineClass(name, super);
  }
  bool omitted(const ClassRef& cls, const std::string& member) const {
    // The key is the class name, one space and the member exactly as spelled in defineClasses,
    // colons included: "WXMedicalIDEditorNameAndPhotoCell setPhoto:" drops that one method and
    // keeps photo.
    return state_->omit.count(cls->name() + " " + member) > 0;
  }
  void ivar(const ClassRef& cls, const std::string& name, const std::string& type) {
    if (!omitted(cls, name)) cls->addIvar(name, type);
  }
  void property(const ClassRef& cls, const std::string& name, const std::string& type = kAnyObject) {
    if (!omitted(cls, name)) cls->addProperty(name, type);
  }
  // A recorded host method; `body` computes the answer.
  void method(const ClassRef& cls, const std::string& selector, Type result, std::vector<Type> arguments,
              std::function<Any(const ObjectRef&, const Args&)> body = {}) {
    if (omitted(cls, selector)) return;
    // The runtime keeps this closure with the class, so a strong pointer here would hold the State
    // alive after the host is destroyed. Once the weak pointer has expired, the method still
    // answers through its body but neither records nor throws.
    std::weak_ptr<SimulatedHealthHost::State> weak = state_;
    // The name of the defining class is captured, so a call on an instance of a subclass that
    // inherits the method is logged under the class that declared it.
    auto className = cls->name();
    cls->addMethod({selector, result, std::move(arguments),
                    [weak, className, selector, body](const ObjectRef& self, const Args& args) -> Any {
                      // A throw from record leaves the body unrun: with setPhoto: set to throw,
                      // the call is logged but _photo keeps its old value.
                      if (auto s = weak.lock()) s->record(className, selector);
                      return body ? body(self, args) : Any();
                    }});
  }
  void protocol(const ClassRef& cls, const std::string& name) {
    if (!omitted(cls, name)) cls->addProtocol(name);
  }

 private:
  std::shared_ptr<SimulatedHealthHost::State> state_;
};

void defineClasses(Definer& d) {
  // Medical ID, displayed.
  auto multiline = d.define("_WXMedicalIDMultilineStringCell", kTableViewCell);
  d.property(multiline, "titleLabel");
  d.property(multiline, "detailLabel");
  // Replaces the table cell's initialiser without calling it, so _reuseIdentifier is not stored
  // for this class; the other two initialisers defined below behave alike.
  d.method(multiline, "initWithStyle:reuseIdentifier:", Type::Object, {Type::Integer, Type::Object},
           [](const ObjectRef& self, const Args&) { return Any(self); });

  auto noValue = d.define("WXMedicalIDNoValueTableViewCell", kTableViewCell);
  d.property(noValue, "addValueLabel");

  // Medical ID, editor.
  auto editor = d.define("WXMedicalIDEditorCell", kTableViewCell);
  d.property(editor, "label");
  d.property(editor, "formattedValue");
  d.property(editor, "inputTextField");

  auto namePhoto = d.define("WXMedicalIDEditorNameAndPhotoCell", kTableViewCell);
  d.ivar(namePhoto, "_editPhotoButton", kButton);
  d.method(namePhoto, "photo", Type::Object, {}, [](const ObjectRef& self, const Args&) { return self->ivar("_photo"); });
  d.method(namePhoto, "setPhoto:", Type::Void, {Type::Object}, [](const ObjectRef& self, const Args& args) {
    // Uses the same variable that photo reads. It is set on the object without being declared on
    // the class through ivar.
    self->setIvar("_photo", first(args));
    return Any();
  });
  d.method(namePhoto, "initWithStyle:reuseIdentifier:", Type::Object, {Type::Integer, Type::Object},
           [](const ObjectRef& self, const Args&) { return Any(self); });

  auto editorMultiline = d.define("WXMedicalIDEditorMultilineStringCell", kTableViewCell);
  d.ivar(editorMultiline, "_labelLabel", kLabel);
  d.ivar(editorMultiline, "_placeholderLabel", kLabel);
  d.ivar(editorMultiline, "_textView", kTextView);
  d.method(editorMultiline, "initWithStyle:reuseIdentifier:", Type::Object, {Type::Integer, Type::Object},
           [](const ObjectRef& self, const Args&) { return Any(self); });
  d.method(editorMultiline, "setLabel:", Type::Void, {Type::Object}, [](const ObjectRef& self, const Args& args) {
    // Writes the label's variable directly rather than sending setText:. If the object has no
    // _labelLabel, as when it was not built by make(), the call changes nothing.
    if (auto label = self->ivar("_labelLabel").asObject()) label->setIvar("_text", first(args));
    return Any();
  });
  d.method(editorMultiline, "setPlaceholder:", Type::Void, {Type::Object}, [](const ObjectRef& self, const Args& args) {
    if (auto label = self->ivar("_placeholderLabel").asObject()) label->setIvar("_text", first(args));
    return Any();
  });
  // The placeholder shows only while there is no value.
  d.method(editorMultiline, "setStringValue:", Type::Void, {Type::Object}, [](const ObjectRef& self, const Args& args) {
    self->setIvar("_stringValue", first(args));
    auto text = first(args).asText();
    // Works from the text, not from the mere presence of a value: "Ann" hides the placeholder,
    // while an empty text or no value shows it again.
    if (auto label = self->ivar("_placeholderLabel").asObject()) label->setIvar("_hidden", text && !text->empty());
    if (auto view = self->ivar("_textView").asObject()) view->setIvar("_text", first(args));
    return Any();
  });
  d.method(editorMultiline, "stringValue", Type::Object, {},
           [](const ObjectRef& self, const Args&) { return self->ivar("_stringValue"); });

  // Shared by the picker, weight and height cells. It opens nothing; it leaves a flag on the
  // object that a test can read.
  auto showPicker = [](const ObjectRef& self, const Args&) {
    self->setIvar("sim.pickerShown", true);
    return Any();
  };
  auto pickerCell = d.define("WXMedicalIDEditorPickerCell", "WXMedicalIDEditorCell");
  d.ivar(pickerCell, "_picker", kPickerView);
  d.method(pickerCell, "_showPicker", Type::Void, {}, showPicker);
  d.protocol(pickerCell, kPickerViewDelegateProtocol);
  d.method(pickerCell, "pickerView:titleForRow:forComponent:", Type::Object, {Type::Object, Type::Integer, Type::Integer},
           [](const ObjectRef& self, const Args& args) -> Any {
             // Held in a local so that the list stays alive while titles points to it.
             auto scripted = self->ivar("sim.titles");
             const auto* titles = scripted.asList();
             // The arguments are picker, row, component, so the row is the second; the component
             // is ignored. A missing or non-integer row becomes -1 and fails the range check. With
             // two titles, row 1 gives the second and row 2 gives nothing.
             auto row = args.size() > 1 ? args[1].asInteger().value_or(-1) : -1;
             if (!titles || row < 0 || row >= static_cast<int64_t>(titles->size())) return Any();
             auto text = (*titles)[static_cast<size_t>(row)].asText();
             return text ? Any(makeString(*text)) : Any();
           });
  // These cells have a picker but, unlike the picker cell above, get no row-title method and no
  // delegate protocol.
  for (const char* name : {"WXMedicalIDEditorWeightCell", "WXMedicalIDEditorHeightCell"}) {
    auto cell = d.define(name, "WXMedicalIDEditorCell");
    d.ivar(cell, "_picker", kPickerView);
    d.method(cell, "_showPicker", Type::Void, {}, showPicker);
  }

  auto screen = d.define("WXMedicalIDViewController", kTableViewController);
  d.protocol(screen, kTableViewDataSourceProtocol);
  d.method(screen, "viewWillAppear:", Type::Void, {Type::Bool});
  d.method(screen, "tableView:cellForRowAtIndexPath:", Type::Object, {Type::Object, Type::Object},
           [](const ObjectRef& self, const Args& args) -> Any {
             auto scripted = self->ivar("sim.cells");
             const auto* cells = scripted.asList();
             // The index path is expected as a plain integer, although the signature declares an
             // object; any other kind of value becomes -1 and answers no cell.
             auto row = args.size() > 1 ? args[1].asInteger().value_or(-1) : -1;
             if (!cells || row < 0 || row >= static_cast<int64_t>(cells->size())) return Any();
             return (*cells)[static_cast<size_t>(row)];
           });

  // Charts, settings and summaries.
  auto switchCell = d.define("WXSwitchTableViewCell", kTableViewCell);
  d.ivar(switchCell, "_switch", kSwitch);

  auto unit = d.define("WXUnit", kObject);
  d.property(unit, "unitString");
  auto units = d.define("WXUnitPreferenceController", kObject);
  // The argument is ignored, so one controller answers the same unit for every display type.
  d.method(units, "unitForDisplayType:", Type::Object, {Type::Object},
           [](const ObjectRef& self, const Args&) { return self->ivar("sim.unit"); });

  d.define("WXProfileBarButtonItem", kBarButtonItem);

  auto contextView = d.define("WXDisplayTypeContextView", kView);
  d.ivar(contextView, "_collectionView", kCollectionView);
  auto contextCell = d.define("WXDisplayTypeContextTableViewCell", kTableViewCell);
  d.ivar(contextCell, "_contextView", "WXDisplayTypeContextView");

  auto collectionCell = d.define("WXDisplayTypeContextCollectionViewCell", kCollectionViewCell);
  d.method(collectionCell, "infoButtonTapped:", Type::Void, {Type::Object});
  for (const char* name : {"_titleLabel", "_valueLabel", "_unitLabel", "_dateLabel"}) d.ivar(collectionCell, name, kLabel);
  d.ivar(collectionCell, "_infoButton", kButton);

  auto graph = d.define("WXGraphView", kView);
  d.property(graph, "xAxisDateZoom");
  d.property(graph, "delegate");
  d.property(graph, "detailView");
  // Not among the names make() fills, so a test has to set a render view itself.
  d.ivar(graph, "_renderView", "UIView<WXGraphRenderer>");
  d.method(graph, "_updateGraphViewConfigurationIfNecessary", Type::Void, {});
  d.method(graph, "_dataAreaRect", Type::Rect, {}, [](const ObjectRef&, const Args&) { return Any(Rect{}); });
  d.method(graph, "_xAxisCoordinateTransform", Type::Transform, {},
           [](const ObjectRef&, const Args&) { return Any(AffineTransform{}); });
  d.method(graph, "_valueForXAxisLocation:", Type::Object, {Type::Float});
  d.method(graph, "_renderSeriesWithContext:secondaryRenderContext:chartRect:", Type::Void,
           {Type::DrawingContext, Type::Object, Type::Rect});
  d.method(graph, "zoomScale", Type::Float, {}, [](const ObjectRef&, const Args&) { return Any(1.0); });
  d.method(graph, "contentOffset", Type::Point, {}, [](const ObjectRef&, const Args&) { return Any(Point{}); });

  auto displayType = d.define("WXDisplayType", kObject);
  d.method(displayType, "wx_interactiveChartsFormatterForTimeScope:", Type::Object, {Type::Integer});
  auto formatter = d.define("WXInteractiveChartDataFormatter", kObject);
  d.method(formatter, "formattedSelectedRangeLabelDataWithChartData:", Type::Object, {Type::Object});
  for (const char* name : {"majorFont", "minorFont", "displayType", "unitController"}) d.property(formatter, name);
  auto rangeData = d.define("WXSelectedRangeData", kObject);
  d.method(rangeData, "attributedString", Type::Object, {});
  d.method(rangeData, "statisticsType", Type::Integer, {}, [](const ObjectRef&, const Args&) { return Any(0); });
  auto graphController = d.define("WXGraphViewController", kViewController);
  d.property(graphController, "graphViewDelegateProxy");
}

}  // namespace

SimulatedHealthHost::SimulatedHealthHost(std::set<std::string> omit) : state_(std::make_shared<State>()) {
  // Must come before defineClasses, because omitted() is consulted once, while a member is being
  // defined; a later change would remove nothing.
  state_->omit = std::move(omit);
  Definer definer(state_);
  defineClasses(definer);
}

// Releasing the State ends recording and throwing, but the classes stay defined in the runtime.
SimulatedHealthHost::~SimulatedHealthHost() = default;

std::vector<std::string> SimulatedHealthHost::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

void SimulatedHealthHost::clearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

// Applies to every class here that defines the selector: "initWithStyle:reuseIdentifier:" makes
// three cell classes throw. The setting survives clearCalls(), and repeating it has no further
// effect.
void SimulatedHealthHost::setThrowing(const std::string& selector, bool throws) {
  std::lock_guard lock(state_->mutex);
  if (throws) {
    state_->throwing.insert(selector);
  } else {
    state_->throwing.erase(selector);
  }
}

ObjectRef SimulatedHealthHost::make(const std::string& className) const {
  auto object = Object::create(className);
  if (!object) return nullptr;
  auto cls = object->objectClass();
  // Fill each declared view-typed instance variable with a view of that class, as the
  // host's initialiser would, and put it in the view tree.
  static const char* kFilled[] = {"_editPhotoButton", "_labelLabel", "_placeholderLabel", "_textView", "_picker",
                                  "_switch", "_titleLabel", "_valueLabel", "_unitLabel", "_dateLabel",
                                  "_infoButton", "_collectionView"};
  for (const char* name : kFilled) {
    // A name the class does not declare, or that was omitted, has no type and is skipped, so
    // omitting "WXSwitchTableViewCell _switch" gives a cell without a switch.
    auto type = cls->ivarType(name);
    if (!type) continue;
    if (auto view = Object::create(*type)) {
      object->setIvar(name, view);
      object->addSubview(view);
    }
  }
  if (cls->ivarType("_contextView")) {
    // Built through make() rather than Object::create, so that the nested view gets its own
    // _collectionView. The recursion stops there, because that class declares no _contextView.
    auto context = make("WXDisplayTypeContextView");
    object->setIvar("_contextView", context);
    object->addSubview(context);
  }
  return object;
}

}  // namespace platform::accessibility::sim
