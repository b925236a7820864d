/*
 * Exercises the accessibility answers of the Medical ID rows, editor cells, pickers and screen
 * against a simulated host. Each test makes host objects by class name, feeds them through the
 * host's own setters or ivars, then sends the accessibility selectors and compares the answers.
 * Ivars starting with "sim." are the knobs and records of the simulation, such as the cells a
 * table returns or whether a picker was opened. Focus and notification state is read from the
 * recording screen reader, and host_ records which host methods ran.
 */
#include "bundles/health-accessibility/tests/welnix_fixture.h"

namespace welnixui_test {
namespace {

// Covers three shapes of row: a blood type, which gives attributed text in lower case, an ordinary
// detail, which gives plain text in its own case, and no detail at all.
TEST_F(WelnixTest, DisplayedRowsSpeakTitleAndDetailAsOneElementWithBloodTypesReadAsSuch) {
  auto cell = make("_WXMedicalIDMultilineStringCell");
  auto textView = uikit::makeView(uikit::kTextView);
  auto container = uikit::makeView(uikit::kView);
  container->addSubview(textView);
  cell->addSubview(container);
  // The text view sits two levels below the cell, inside a plain container, and is in place before
  // the init message. It must be found through the view tree, otherwise it would stay a second
  // element beside the row.
  send(cell, "initWithStyle:reuseIdentifier:", {0, "row"});
  EXPECT_EQ(send(textView, "isAccessibilityElement"), Any(false));

  // The title takes part in the blood type answer too: "Blood Type" and "AB-" come back joined and
  // lowered as "blood type, ab-".
  send(cell, "setTitleLabel:", {uikit::makeLabel("Blood Type")});
  send(cell, "setDetailLabel:", {uikit::makeLabel("AB-")});
  auto label = send(cell, "accessibilityLabel");
  ASSERT_TRUE(label.isAttributedText());
  EXPECT_EQ(text(label), "blood type, ab-");

  // The same cell is reused, so this also shows that the attributed answer is worked out again
  // from the current labels and not kept from the earlier detail.
  send(cell, "setTitleLabel:", {uikit::makeLabel("Allergies")});
  send(cell, "setDetailLabel:", {uikit::makeLabel("None")});
  label = send(cell, "accessibilityLabel");
  EXPECT_FALSE(label.isAttributedText());
  EXPECT_EQ(text(label), "Allergies, None");

  // An empty Any stands for a detail label that was taken away. The title must then stand alone,
  // without a trailing comma.
  send(cell, "setDetailLabel:", {Any()});
  EXPECT_EQ(text(send(cell, "accessibilityLabel")), "Allergies");
}

// The button's label, hint and traits all depend on the photo the cell holds at the moment of
// asking, so the test walks from no photo to a photo and back.
TEST_F(WelnixTest, ThePhotoButtonSaysWhetherItAddsOrShowsThePhoto) {
  auto cell = make("WXMedicalIDEditorNameAndPhotoCell");
  auto button = cell->ivar("_editPhotoButton").asObject();
  ASSERT_TRUE(button);
  send(cell, "initWithStyle:reuseIdentifier:", {0, "photo"});
  EXPECT_EQ(text(send(button, "accessibilityLabel")), "Add photo");
  EXPECT_EQ(send(button, "accessibilityTraits"), Any(kTraitButton));

  // The image brings its own label, which is expected after the bundle's word for a photo: "Photo"
  // and "A smiling face" give "Photo, A smiling face".
  auto photo = Object::create(uikit::kImage);
  send(photo, "setAccessibilityLabel:", {"A smiling face"});
  send(cell, "setPhoto:", {photo});
  EXPECT_EQ(text(send(button, "accessibilityLabel")), "Photo, A smiling face");
  EXPECT_EQ(text(send(button, "accessibilityHint")), "Edit it");
  // The image trait is added to the button trait and does not replace it, since the photo can
  // still be pressed.
  EXPECT_EQ(send(button, "accessibilityTraits"), Any(kTraitButton | kTraitImage));
  EXPECT_EQ(send(cell, "_accessibilityIgnoreInternalLabels"), Any(true));

  // Something that is not an image counts as no photo.
  for (const Any& notAPhoto : {Any(), Any(uikit::makeLabel("photo"))}) {
    // The first turn removes the real photo set above, so label, hint and traits must all fall
    // back. The second turn passes a label object, which is a valid object of the wrong class.
    send(cell, "setPhoto:", {notAPhoto});
    EXPECT_EQ(text(send(button, "accessibilityLabel")), "Add photo");
    EXPECT_TRUE(send(button, "accessibilityHint").isNone());
    EXPECT_EQ(send(button, "accessibilityTraits"), Any(kTraitButton));
  }
  // The host's own setter ran each time.
  auto calls = host_->calls();
  // One call with the image and two from the loop make three. A category that swallowed the setter
  // for a wrong argument would give fewer.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WXMedicalIDEditorNameAndPhotoCell setPhoto:"), 3);
}

// The text view is the one element that speaks for the cell, so the cell and its two inner labels
// must step aside, or the same words would be read more than once.
TEST_F(WelnixTest, EditorTextCellsSpeakThroughTheirTextViewWithThePlaceholderOnlyWhileShown) {
  auto cell = make("WXMedicalIDEditorMultilineStringCell");
  send(cell, "initWithStyle:reuseIdentifier:", {0, "text"});
  auto textView = cell->ivar("_textView").asObject();
  EXPECT_EQ(send(cell->ivar("_labelLabel").asObject(), "isAccessibilityElement"), Any(false));
  EXPECT_EQ(send(cell->ivar("_placeholderLabel").asObject(), "isAccessibilityElement"), Any(false));
  EXPECT_EQ(send(cell, "isAccessibilityElement"), Any(false));
  EXPECT_TRUE(send(cell, "accessibilityLabel").isNone());

  send(cell, "setLabel:", {"Notes"});
  EXPECT_EQ(text(send(textView, "accessibilityLabel")), "Notes");
  send(cell, "setPlaceholder:", {"Add notes"});
  EXPECT_EQ(text(send(textView, "accessibilityLabel")), "Notes, Add notes");
  // Entering a value hides the placeholder, so the label drops from "Notes, Add notes" to "Notes".
  // Setting an empty string below counts as no value and brings the placeholder back.
  send(cell, "setStringValue:", {"Takes aspirin"});
  EXPECT_EQ(text(send(textView, "accessibilityLabel")), "Notes");
  send(cell, "setStringValue:", {""});
  EXPECT_EQ(text(send(textView, "accessibilityLabel")), "Notes, Add notes");
}

TEST_F(WelnixTest, OpeningAPickerMovesTheFocusAndBloodTypeTitlesAreSpokenAsBloodTypes) {
  for (const char* cls : {"WXMedicalIDEditorPickerCell", "WXMedicalIDEditorWeightCell", "WXMedicalIDEditorHeightCell"}) {
    SCOPED_TRACE(cls);
    // The reader is shared by the three turns, so focus left by the previous cell class has to be
    // cleared before this one is judged.
    reader_->clear();
    auto cell = make(cls);
    auto field = uikit::makeView(uikit::kTextField);
    send(cell, "setInputTextField:", {field});
    send(cell, "_showPicker");
    EXPECT_EQ(cell->ivar("sim.pickerShown"), Any(true));
    EXPECT_EQ(send(field, "_accessibilityValueChangeReplacesValue"), Any(true));
    EXPECT_EQ(reader_->focusedElement(), cell->ivar("_picker").asObject());
    // Opening the picker switches first responder notifications off for a while. They must be on
    // again once 1.5 simulated seconds have passed, which advance() covers without real waiting.
    EXPECT_FALSE(reader_->firstResponderChangedNotificationsEnabled());
    env_.advance(1.5);
    EXPECT_TRUE(reader_->firstResponderChangedNotificationsEnabled());
  }

  auto cell = make("WXMedicalIDEditorPickerCell");
  // Row 0 is a blood type and row 1 is not, so one picker shows both answers: the visible text
  // stays "AB+" while the spoken label is the attributed "ab+", and "Not set" gets no label of its
  // own.
  cell->setIvar("sim.titles", Any::List{"AB+", "Not set"});
  auto picker = cell->ivar("_picker");
  auto bloodType = send(cell, "pickerView:titleForRow:forComponent:", {picker, 0, 0});
  EXPECT_EQ(uikit::textOf(bloodType), "AB+");
  auto spoken = send(bloodType.asObject(), "accessibilityLabel");
  ASSERT_TRUE(spoken.isAttributedText());
  EXPECT_EQ(text(spoken), "ab+");
  auto other = send(cell, "pickerView:titleForRow:forComponent:", {picker, 1, 0});
  EXPECT_TRUE(send(other.asObject(), "accessibilityLabel").isNone());

  // Another picker of the cell keeps its titles' own labels.
  auto otherPicker = uikit::makeView(uikit::kPickerView);
  // The row is again 0, whose title is "AB+", so the missing label can come from nothing but the
  // picker being a different object than the cell's _picker.
  auto title = send(cell, "pickerView:titleForRow:forComponent:", {otherPicker, 0, 0});
  EXPECT_TRUE(send(title.asObject(), "accessibilityLabel").isNone());

  // A host that throws gives no title and does not stop the process.
  host_->setThrowing("pickerView:titleForRow:forComponent:", true);
  EXPECT_TRUE(send(cell, "pickerView:titleForRow:forComponent:", {picker, 0, 0}).isNone());
}

// The field is only an extra for the picker. With a label in its place the value flag stays false,
// yet the picker must still open and take the focus.
TEST_F(WelnixTest, APickerCellWithoutATextFieldStillOpensItsPicker) {
  auto cell = make("WXMedicalIDEditorPickerCell");
  auto notAField = uikit::makeLabel("weight");
  send(cell, "setInputTextField:", {notAField});
  send(cell, "_showPicker");
  EXPECT_EQ(cell->ivar("sim.pickerShown"), Any(true));
  EXPECT_EQ(send(notAField, "_accessibilityValueChangeReplacesValue"), Any(false));
  EXPECT_EQ(reader_->focusedElement(), cell->ivar("_picker").asObject());
}

TEST_F(WelnixTest, TheMedicalIDScreenHidesInsertControlsAndSpeaksItsTitleAsAHeader) {
  auto screen = make("WXMedicalIDViewController");
  auto table = uikit::makeView(uikit::kTableView);
  auto visible = make("WXMedicalIDNoValueTableViewCell");
  send(table, "setVisibleCells:", {Any(Any::List{visible})});
  send(screen, "setTableView:", {table});
  auto item = Object::create(uikit::kNavigationItem);
  auto title = uikit::makeLabel("Medical ID");
  send(item, "setTitleView:", {title});
  send(screen, "setNavigationItem:", {item});

  const Any flagKey(uikit::kShouldNotBeAnElementIfInsertEditStyle);
  // The flag is read before and after viewWillAppear:, which proves that the screen sets it on
  // cells already visible and that it does not start out true.
  EXPECT_EQ(send(visible, "_accessibilityBoolValueForKey:", {flagKey}), Any(false));
  send(screen, "viewWillAppear:", {true});
  EXPECT_EQ(send(visible, "_accessibilityBoolValueForKey:", {flagKey}), Any(true));
  EXPECT_EQ(text(send(title, "accessibilityLabel")), "Medical ID");
  EXPECT_EQ(send(title, "accessibilityTraits"), Any(kTraitHeader));

  auto rowCell = make("WXMedicalIDEditorCell");
  // Cells that scroll in later get the flag when the table asks for them. The very object the host
  // returned must come back, and row 5 of a list with one cell must give none.
  screen->setIvar("sim.cells", Any::List{rowCell});
  EXPECT_EQ(send(screen, "tableView:cellForRowAtIndexPath:", {table, 0}).asObject(), rowCell);
  EXPECT_EQ(send(rowCell, "_accessibilityBoolValueForKey:", {flagKey}), Any(true));
  EXPECT_TRUE(send(screen, "tableView:cellForRowAtIndexPath:", {table, 5}).isNone());
}

// A label stands where the table belongs and a button where the title label belongs. Neither may
// be touched, and the host's own viewWillAppear: must still run exactly once.
TEST_F(WelnixTest, TheMedicalIDScreenSkipsWhatIsMissingOrOfTheWrongClass) {
  auto screen = make("WXMedicalIDViewController");
  send(screen, "setTableView:", {uikit::makeLabel("not a table")});
  auto item = Object::create(uikit::kNavigationItem);
  auto titleButton = uikit::makeView(uikit::kButton);
  send(item, "setTitleView:", {titleButton});
  send(screen, "setNavigationItem:", {item});
  send(screen, "viewWillAppear:", {true});
  EXPECT_EQ(send(titleButton, "accessibilityTraits"), Any(0));
  EXPECT_EQ(host_->calls(), std::vector<std::string>{"WXMedicalIDViewController viewWillAppear:"});
}

// This applies to a bare text field outside any Medical ID cell. Text that is no blood type, such
// as "72 kg", must come back unchanged as a plain value.
TEST_F(WelnixTest, AnyTextFieldWhoseTextIsABloodTypeSpeaksItAsOne) {
  auto field = uikit::makeView(uikit::kTextField);
  send(field, "setText:", {"AB-"});
  auto value = send(field, "accessibilityValue");
  ASSERT_TRUE(value.isAttributedText());
  EXPECT_EQ(text(value), "ab-");
  send(field, "setText:", {"72 kg"});
  EXPECT_EQ(send(field, "accessibilityValue"), Any("72 kg"));
}

TEST_F(WelnixTest, NoValueAndEditorCellsAreButtonsLabelledByTheirKeys) {
  auto noValue = make("WXMedicalIDNoValueTableViewCell");
  // A trait set beforehand must survive: the expected answer is the selected trait combined with
  // the button trait.
  send(noValue, "setAccessibilityTraits:", {kTraitSelected});
  send(noValue, "setAddValueLabel:", {uikit::makeLabel("Add allergies")});
  EXPECT_EQ(text(send(noValue, "accessibilityLabel")), "Add allergies");
  EXPECT_EQ(send(noValue, "isAccessibilityElement"), Any(true));
  EXPECT_EQ(send(noValue, "accessibilityTraits"), Any(kTraitSelected | kTraitButton));

  auto editor = make("WXMedicalIDEditorCell");
  send(editor, "setLabel:", {"Weight"});
  EXPECT_EQ(text(send(editor, "accessibilityLabel")), "Weight");
  send(editor, "setFormattedValue:", {"72 kg"});
  EXPECT_EQ(text(send(editor, "accessibilityLabel")), "Weight, 72 kg");
  EXPECT_EQ(send(editor, "isAccessibilityElement"), Any(true));
  EXPECT_EQ(send(editor, "accessibilityTraits"), Any(kTraitButton));
  // A cell without an add value label answers none, not an empty string.
  EXPECT_TRUE(send(make("WXMedicalIDNoValueTableViewCell"), "accessibilityLabel").isNone());
}

}  // namespace
}  // namespace welnixui_test
