/*
 * Tests the slot that holds a shared facility and answers a default until another is put in its
 * place. An Override replaces it for a scope, and overrides must end in reverse order. install()
 * replaces it until further notice and returns what was installed before; installing null brings
 * back the default. InstalledBackend ties an installed backend to its own lifetime. The death
 * tests check that a missing dependency or a misordered override stops the process with a message
 * naming it.
 */
#include "platform/runtime/slot.h"
#include "platform/runtime/wiring.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

namespace {

struct Facility {
  explicit Facility(std::string n) : name(std::move(n)) {}
  std::string name;
};

// The static makes this one slot per process, so a test that uses it must leave nothing installed
// and no override in force.
platform::Slot<Facility>& slot() {
  static platform::Slot<Facility> s("Facility", [] { return std::make_shared<Facility>("default"); });
  return s;
}

TEST(SlotTest, TheDefaultIsMadeOnceAndOverridesNestAndPutBackWhatTheyReplaced) {
  auto first = slot().get();
  EXPECT_EQ(first->name, "default");
  EXPECT_EQ(slot().get(), first);
  {
    platform::Slot<Facility>::Override outer(slot(), std::make_shared<Facility>("outer"));
    EXPECT_EQ(slot().get()->name, "outer");
    {
      platform::Slot<Facility>::Override inner(slot(), std::make_shared<Facility>("inner"));
      EXPECT_EQ(slot().get()->name, "inner");
    }
    EXPECT_EQ(slot().get()->name, "outer");
  }
  EXPECT_EQ(slot().get(), first);
  auto previous = slot().install(std::make_shared<Facility>("installed"));
  // The default does not count as something installed, so the first install answers null.
  EXPECT_FALSE(previous);
  EXPECT_EQ(slot().get()->name, "installed");
  EXPECT_EQ(slot().install(nullptr)->name, "installed");
  EXPECT_EQ(slot().get(), first);
}

TEST(SlotTest, ADefaultThatReadsSettingsIsMadeAgainAfterEachInstallButOutlivesOverrides) {
  int made = 0;
  // The number in the name tells which run of the factory made the object. The counter is captured
  // by reference and so is declared before the slot.
  platform::Slot<Facility> remade(
      "Remade", [&made] { return std::make_shared<Facility>("default " + std::to_string(++made)); },
      platform::Slot<Facility>::Default::RemadeAfterInstall);
  EXPECT_EQ(remade.get()->name, "default 1");
  EXPECT_EQ(remade.get()->name, "default 1");
  {
    platform::Slot<Facility>::Override override(remade, std::make_shared<Facility>("sim"));
    EXPECT_EQ(remade.get()->name, "sim");
  }
  EXPECT_EQ(remade.get()->name, "default 1");
  remade.install(std::make_shared<Facility>("installed"));
  EXPECT_EQ(remade.install(nullptr)->name, "installed");
  // Two installs have happened, yet the number is 2: the default is made again when next asked
  // for, not at each install.
  EXPECT_EQ(remade.get()->name, "default 2");
}

struct Service {
  virtual ~Service() = default;
  static platform::Slot<Service>& slot() {
    static platform::Slot<Service> s("Service", [] { return std::make_shared<Service>(); });
    return s;
  }
};
struct RecordingBackend : Service {
  std::mutex mutex;
  std::string answer = "first";
};

TEST(SlotTest, AnInstalledBackendIsInForceWhileItLivesAndIsLetGoWithIt) {
  const auto before = Service::slot().get();
  // A weak_ptr can tell that the backend was freed; a shared_ptr here would keep it alive and fail
  // the last check.
  std::weak_ptr<RecordingBackend> kept;
  {
    platform::InstalledBackend<Service, RecordingBackend> backend(std::make_shared<RecordingBackend>());
    kept = backend.get();
    EXPECT_EQ(Service::slot().get(), backend.get());
    EXPECT_EQ(backend.read(&RecordingBackend::answer), "first");
    backend.set(&RecordingBackend::answer, "second");
    EXPECT_EQ(backend->answer, "second");
  }
  EXPECT_EQ(Service::slot().get(), before);
  EXPECT_TRUE(kept.expired());
}

TEST(SlotDeathTest, AnOverrideUndoneOutOfOrderStopsTheProcessNamingTheSlot) {
  // The threadsafe style runs the test binary afresh for the dying statement instead of continuing
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // outer is undone while inner, placed after it, is still in force.
  EXPECT_DEATH(
      {
        auto outer = std::make_unique<platform::Slot<Facility>::Override>(slot(), std::make_shared<Facility>("a"));
        auto inner = std::make_unique<platform::Slot<Facility>::Override>(slot(), std::make_shared<Facility>("b"));
        outer.reset();
      },
      "Facility: an override was undone out of order");
}

}  // namespace

namespace {

struct Wired {
  std::shared_ptr<Facility> facility;
};

TEST(SlotDeathTest, AnUnwiredDependencyStopsTheProcessWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A null factory leaves the slot without a default, so required() has nothing to answer until
  // something is installed.
  platform::Slot<Facility> entryMade("EntryMade", nullptr);
  EXPECT_DEATH(entryMade.required(), "EntryMade is not wired");
  Wired wired;
  // The message holds the expression as written, wired.facility, after the name passed in.
  EXPECT_DEATH(VESK_REQUIRE_WIRED("Wired", wired.facility), "Wired: wired.facility is not wired");
  wired.facility = std::make_shared<Facility>("made");
  // Once the pointer is set, the macro yields it and can be used inside a larger expression.
  EXPECT_EQ(VESK_REQUIRE_WIRED("Wired", wired.facility)->name, "made");
  entryMade.install(wired.facility);
  EXPECT_EQ(entryMade.required(), wired.facility);
}

}  // namespace
