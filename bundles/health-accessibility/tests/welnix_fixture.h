/*
 * Gives the WelnixUI tests a common ground: a known string table written to a temporary bundle
 * folder, and a fixture that rebuilds the simulated runtime around it. SetUp resets the global
 * state, creates the host classes, registers the bundle and lastly installs the categories, while
 * TearDown undoes what would leak into the next test. Tests then create objects with make and read
 * spoken answers with text.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "bundles/health-accessibility/AXWelnixUIFunctions.h"
#include "bundles/health-accessibility/AXWelnixUIGlue.h"
#include "platform/accessibility/calendar.h"
#include "platform/accessibility/runtime.h"
#include "platform/accessibility/sim/health_host.h"
#include "platform/accessibility/sim/screen_reader.h"
#include "platform/accessibility/uikit.h"
#include "platform/bundle/bundle.h"
#include "platform/files/files.h"
#include "platform/locale/locale.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace welnixui_test {

using namespace platform::accessibility;

// These texts differ from the keys and from the raw blood type strings, so a test can tell a real
// lookup from a fallback: "AB pos" can only come from this table.
inline const std::map<std::string, std::string>& testTexts() {
  static const std::map<std::string, std::string> texts = {
      {"blood.type.a.positive", "A pos"},   {"blood.type.a.negative", "A neg"},
      {"blood.type.b.positive", "B pos"},   {"blood.type.b.negative", "B neg"},
      {"blood.type.ab.positive", "AB pos"}, {"blood.type.ab.negative", "AB neg"},
      {"blood.type.o.positive", "O pos"},   {"blood.type.o.negative", "O neg"},
      {"medical.id.photo", "Photo"},        {"medicalid.edit.photo.hint", "Edit it"},
      {"add.photo", "Add photo"},           {"miles", "Miles"},
      {"kilometers", "Kilometres"},         {"nav.view.profile.button", "Profile"},
      {"value.range", "%@ to %@"},          {"show.info", "Show info"},
  };
  return texts;
}

// Writes the bundle's string table into a bundle folder of the temporary directory.
inline platform::BundleRef writeTestBundle(const platform::testing::TempDir& dir) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
  // Keys and values go into the XML unescaped, so a text added to testTexts() must not contain "&"
  // or "<".
  for (const auto& [key, value] : testTexts()) xml += "<key>" + key + "</key><string>" + value + "</string>";
  xml += "</dict></plist>";
  auto path = dir.file("WelnixUI.axbundle");
  platform::files::createDirectories(path + "/en.lproj");
  platform::files::writeFileAtomically(path + "/en.lproj/Accessibility.strings", platform::Data(xml.begin(), xml.end()));
  return platform::Bundle::bundleWithPath(path);
}

// A fresh runtime with the simulated health host, the bundle found through its entry class
// and installed, a recording screen reader and the calendar in UTC.
class WelnixTest : public ::testing::Test {
 protected:
  // initialize: run the entry of the bundle linked into the test; a test that loads the
  // built library runs the library's entry itself.
  explicit WelnixTest(std::set<std::string> omit = {}, bool initialize = true)
      : omit_(std::move(omit)), initialize_(initialize) {}

  // The order matters: the reset comes before the host defines its classes, and the categories are
  // installed after the classes and the bundle they look up exist.
  void SetUp() override {
    platform::accessibility::testing::reset();
    host_ = std::make_unique<sim::SimulatedHealthHost>(omit_);
    reader_ = std::make_unique<sim::SimulatedScreenReader>();
    locale_ = std::make_unique<platform::locale::sim::SimulatedLocale>();
    platform::Bundle::registerBundleForClass("AXWelnixUIGlue", writeTestBundle(dir_));
    // The code under test remembers the bundle it found. Forgetting it makes the next lookup find
    // the folder registered just above, not the one of an earlier test.
    welnixui::testing::forgetBundle();
    previousZone_ = Calendar::setFixedTimeZoneOffset(0);
    if (initialize_) AXWelnixUIGlue::accessibilityInitializeBundle();
  }

  // The time zone, bundle registry and remembered bundle are global to the process, so they are
  // put back here. The temporary folder itself goes later, with dir_.
  void TearDown() override {
    Calendar::setFixedTimeZoneOffset(previousZone_);
    platform::bundle::testing::reset();
    welnixui::testing::forgetBundle();
  }

  ObjectRef make(const std::string& cls) { return host_->make(cls); }

  std::set<std::string> omit_;
  bool initialize_;
  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir dir_;
  std::unique_ptr<sim::SimulatedHealthHost> host_;
  std::unique_ptr<sim::SimulatedScreenReader> reader_;
  std::unique_ptr<platform::locale::sim::SimulatedLocale> locale_;
  std::optional<int32_t> previousZone_;
};

inline std::string text(const Any& value) { return value.asText().value_or("<none>"); }

}  // namespace welnixui_test
