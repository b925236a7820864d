/*
 * Runs the recovery step that erases the device against simulated services, so each request can be
 * inspected instead of carried out. The fixture builds temporary directories, a log capture and a
 * simulated erase service, and gives tests a helper that fires the trigger on a separate queue
 * while virtual time is advanced. Tests enter either through start, which obeys the enabling flag,
 * or straight through obliterationTrigger, which does not need it. They then read the recorded
 * requests, the erase options and the log to see what was asked for, in what setting, and through
 * which set of services.
 */
#include "daemon/statemachine/VKRecoveryStepObliterate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "daemon/statemachine/testing/RecordingStepOperation.h"
#include "daemon/statemachine/testing/StateMachineTestObjects.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/deviceerase/deviceerase.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

class VKRecoveryStepObliterateTest : public ::testing::Test {
 protected:
  // Work still queued may use the simulated services, so it is drained here in the destructor
  // body, before the members are destroyed.
  ~VKRecoveryStepObliterateTest() override { env_.runUntilIdle(); }

  // Runs a trigger on a queue of its own (it blocks) and lets virtual time pass.
  void trigger(const std::shared_ptr<VKRecoveryStepObliterate>& step, const std::string& reason,
               double seconds = 0) {
    // The trigger may wait for the eSIM erase, and blocking the test's own thread would leave
    // nobody to advance the clock. The first drain lets the trigger reach its wait, the advance
    // moves time, and the second drain runs what that released.
    auto queue = platform::DispatchQueue::create("test.trigger");
    queue->async([step, reason] { step->obliterationTrigger(reason); });
    env_.runUntilIdle();
    if (seconds > 0) env_.advance(seconds);
    env_.runUntilIdle();
  }
  // Returns a marker instead of failing when there is no such erase or no such key, so a failed
  // comparison shows which of the two was missing. Values that are not strings come back as their
  // description.
  std::string option(size_t index, const char* key) {
    auto all = erase_.obliterations();
    if (index >= all.size()) return "(none)";
    auto it = all[index].find(platform::Value(key));
    if (it == all[index].end()) return "(absent)";
    if (auto s = it->second.asString()) return *s;
    return it->second.description();
  }
  size_t count(const std::string& request) {
    size_t n = 0;
    for (const auto& r : erase_.requests()) n += r == request;
    return n;
  }

  // Declaration order matters from here down: members are built top to bottom and destroyed in
  // reverse. The environment comes first so that it outlives everything that queues work on it.
  platform::testing::TaskEnvironment env_;
  // The directories point into the temporary one before the helper takes its preferences.
  struct Directories {
    // The dir member is already constructed when this body runs, so the redirection takes effect
    // while the fixture is still initializing its members.
    Directories() { dir.usePlatformDirectories(); }
    platform::testing::TempDir dir;
  } directories_;
  platform::testing::TempDir& dir_ = directories_.dir;
  platform::testing::LogCapture log_;
  platform::system::sim::SimulatedSystem system_;
  StateMachineTestObjects stateMachine_;
  // These references point into stateMachine_, so they must stay declared after it.
  const VKStateMachineFacilities& facilities_ = stateMachine_.facilities();
  platform::deviceattributes::sim::SimulatedDeviceAttributes& attributes_ = stateMachine_.deviceAttributes();
  platform::deviceerase::sim::SimulatedDeviceErase& erase_ = stateMachine_.deviceErase();
  std::shared_ptr<RecordingStepOperation> operation_ = std::make_shared<RecordingStepOperation>();
  std::string statePath_ = dir_.file("registry");
};

TEST_F(VKRecoveryStepObliterateTest, IdentityIsTheStatePathAndArchivingKeepsFlagsAndMessageButNotKeepESim) {
  auto a = VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(statePath_, facilities_);
  auto b = VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(statePath_, facilities_);
  auto elsewhere =
      VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(statePath_ + "2", facilities_);
  auto pathless = VKRecoveryStepObliterate::init(facilities_),
       otherPathless = VKRecoveryStepObliterate::init(facilities_);
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*elsewhere));
  // Without a path a step equals only itself: two pathless steps differ, and so do a pathless step
  // and one with a path.
  EXPECT_TRUE(pathless->isEqual(*pathless));
  EXPECT_FALSE(pathless->isEqual(*otherPathless));
  EXPECT_FALSE(pathless->isEqual(*a));

  a->setObliterationEnabled();
  a->setBrickEnabled();
  a->setPreserveESimEnabled();
  a->obliterationMessageAdd("unpairAPI");
  EXPECT_EQ(a->description(), "VKRecoveryStepObliterate ObliterationEnabled: YES BrickEnabled: YES DeviceRegistryStatePath: " +
                                  statePath_ + " PreserveESimEnabled: YES");
  // The table tells the unarchiver which classes it can build, so the step classes must be
  // registered before decoding.
  platform::ClassTable table;
  VKRegisterRecoveryStepClasses(table);
  platform::ErrorRef error;
  auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(a, &error);
  ASSERT_TRUE(bytes);
  auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKRecoveryStepObliterate>(
      VKRecoveryStepObliterate::kClassName, *bytes, &error, table);
  ASSERT_TRUE(back) << (error ? error->description() : "");
  EXPECT_TRUE(back->isObliterationEnabled());
  EXPECT_TRUE(back->isBrickEnabled());
  EXPECT_FALSE(back->isPreserveESimEnabled()) << "keep-eSIM is not persisted";
  EXPECT_FALSE(back->hasAlreadyObliterated());
  // Each added part is stored with a slash after it, so the text that the trigger appends later
  // needs no separator of its own.
  EXPECT_EQ(back->_obliterationMessage(), "unpairAPI/");
  EXPECT_TRUE(back->isEqual(*a));
}

TEST_F(VKRecoveryStepObliterateTest, ErasingOffEndsAtOnceWithoutErasing) {
  auto step =
      VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(statePath_, facilities_);
  // With erasing off, start returns 0 and the operation never gets a report, so a caller must not
  // wait for one. With erasing on, the next test gets 140 and exactly one report.
  EXPECT_EQ(step->start(operation_), 0);
  env_.runUntilIdle();
  EXPECT_TRUE(erase_.requests().empty());
  EXPECT_EQ(operation_->reports, 0);
}

TEST_F(VKRecoveryStepObliterateTest, TheRunErasesWithTheTokensTheReasonAndTheKeptPaths) {
  erase_.setPathsToKeep({"/var/keep/me"});
  auto step =
      VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(statePath_, facilities_);
  step->setObliterationEnabled();
  step->setPreserveESimEnabled();
  step->obliterationMessageAdd("unpairAPI");
  step->obliterationMessageAdd("keepESim");
  EXPECT_EQ(step->start(operation_), 140);
  env_.runUntilIdle();
  EXPECT_EQ(operation_->reports, 1);
  // The two added parts come first, in the order they were added, and the reason that start passes
  // to the trigger comes last.
  EXPECT_EQ(option(0, "ObliterationMessage"), "unpairAPI/keepESim/VeskRegistry recovery");
  EXPECT_EQ(option(0, "ObliterationType"), "ObliterateDataPartition");
  auto options = erase_.obliterations()[0];
  EXPECT_EQ(options.at(platform::Value("DisplayProgressBar")), platform::Value(true));
  EXPECT_EQ(options.at(platform::Value("IgnoreMissingPath")), platform::Value(true));
  // Arrays compare in order: the two fixed paths come first, then those the erase service wants
  // kept.
  EXPECT_EQ(options.at(platform::Value("ExclusionPaths")),
            platform::Value(platform::Value::Array{platform::Value("/var/mobile/Media/Zuvio_Control/Zuvio/FirstTime"),
                                                   platform::Value("/var/mobile/Media/Zuvio_Control/Zuvio/ShowWarranty"),
                                                   platform::Value("/var/keep/me")}));
  EXPECT_EQ(count("eraseESim"), 0u) << "keep-eSIM on";
  EXPECT_FALSE(log_.contains("VKRecovery: Deleting ESim"));
  // The baseband erase depends on the HasTelephony attribute, which this test leaves unset. The
  // next test sets it and expects the request.
  EXPECT_EQ(count("eraseBaseband 1"), 0u) << "no telephony";
  EXPECT_TRUE(step->hasAlreadyObliterated());
}

TEST_F(VKRecoveryStepObliterateTest, ESimAndBasebandAreErasedFirstAndASlowESimEraseDoesNotStopTheErase) {
  attributes_.setAnswer("HasTelephony", platform::Value(true));
  erase_.setESimEraseSeconds(200);
  auto step =
      VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(statePath_, facilities_);
  // Only bricking is turned on. The trigger erases without the obliteration flag, which matters to
  // start alone, and the brick flag changes the type of erase.
  step->setBrickEnabled();
  // The simulated eSIM erase takes 200 seconds but the step gives up earlier. At 119 seconds it is
  // still waiting; at 121, after the advance below, it has logged the timeout and gone on.
  trigger(step, "pairFail", 119);
  EXPECT_TRUE(erase_.obliterations().empty()) << "still waiting for the eSIM profiles";
  env_.advance(2);
  env_.runUntilIdle();
  EXPECT_TRUE(log_.contains("VKRecovery: Timeout deleting ESim"));
  EXPECT_EQ(count("eraseBaseband 1"), 1u);
  EXPECT_EQ(count("resetModem 1"), 1u);
  ASSERT_EQ(erase_.obliterations().size(), 1u);
  EXPECT_EQ(option(0, "ObliterationType"), "ObliterationTypeWipeAndBrick");
  EXPECT_EQ(option(0, "ObliterationMessage"), "pairFail");
  // The clock is now at 119 + 2 + 100 = 221 seconds, past the 200 the eSIM erase needs, so it is
  // over before the delay is changed for the second step.
  env_.advance(100);  // the slow eSIM erase finishes in the background

  erase_.setESimEraseSeconds(0);
  auto quick = VKRecoveryStepObliterate::init(facilities_);
  trigger(quick, "r");
  EXPECT_TRUE(log_.contains("VKRecovery: ESim deletion complete"));
}

TEST_F(VKRecoveryStepObliterateTest, ASecondTriggerDoesNothingAlsoAfterThePreferenceStoppedTheErase) {
  // The preference stops the erase only together with an internal install, so both are set here.
  system_.setInternalInstall(true);
  stateMachine_.preferences()->setValue(VKRecoveryStepObliterate::kPreferencesDomain,
                                                 VKRecoveryStepObliterate::kDisableObliterationKey, platform::Value(true));
  auto step = VKRecoveryStepObliterate::init(facilities_);
  step->setPreserveESimEnabled();
  trigger(step, "first");
  EXPECT_TRUE(erase_.obliterations().empty());
  EXPECT_TRUE(log_.contains("Triggering obliteration with options"));
  // The step counts as used although nothing was erased. That is why the second call does not even
  // log its options, and the log count stays at 1.
  EXPECT_TRUE(step->hasAlreadyObliterated());
  trigger(step, "second");
  EXPECT_EQ(log_.count("Triggering obliteration with options"), 1u);

  // The preference counts only on internal installs.
  system_.setInternalInstall(false);
  // A new step is needed since the first has spent its one trigger. The preference is still on;
  // only the kind of install has changed.
  auto other = VKRecoveryStepObliterate::init(facilities_);
  other->setPreserveESimEnabled();
  other->obliterationMessageAdd("x");
  // Clearing drops the "x" added just before, which leaves the trigger's own reason as the whole
  // message.
  other->obliterationMessageClear();
  trigger(other, "third");
  ASSERT_EQ(erase_.obliterations().size(), 1u);
  EXPECT_EQ(option(0, "ObliterationMessage"), "third");
}

TEST_F(VKRecoveryStepObliterateTest, AFailedEraseIsLoggedAndTheStepStillEnds) {
  // A status other than 0 stands for failure here. The operation must still get its report, or
  // whatever waits for the step would be left hanging.
  erase_.setObliterateStatus(5);
  auto step =
      VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(statePath_, facilities_);
  step->setObliterationEnabled();
  step->setPreserveESimEnabled();
  step->start(operation_);
  env_.runUntilIdle();
  EXPECT_TRUE(log_.contains("VKRecovery: Obliteration failure"));
  EXPECT_EQ(operation_->reports, 1);
}

}  // namespace

namespace {

// The erase goes through the facilities the step was made with or its manager handed it,
// never through whichever erase service is in force when it runs.
TEST_F(VKRecoveryStepObliterateTest, ErasesThroughTheFacilitiesItWasHanded) {
  const std::string archive = dir_.file("Recovery.archive");
  {
    auto manager = VKRecoveryManager::initWithPath(archive, facilities_);
    // This step starts with an empty set of services, so it can erase only if a manager supplies
    // them.
    auto given = VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(statePath_, {});
    given->setObliterationEnabled();
    manager->addRecoveryStep(given);
  }
  // Made after the fixture's own erase service. A step that looked the service up when triggered
  // would reach this one, and its list would no longer be empty.
  platform::deviceerase::sim::SimulatedDeviceErase inForceLater;

  auto made = VKRecoveryStepObliterate::init(facilities_);
  auto given = VKRecoveryStepObliterate::init({});
  // The manager pointer is not kept, so the step must hold on to the services it was given. The
  // separate file name keeps this step out of the archive loaded below.
  VKRecoveryManager::initWithPath(dir_.file("other.archive"), facilities_)->addRecoveryStep(given);
  platform::ClassTable table;
  VKRegisterRecoveryStepClasses(table);
  // The archive has the manager itself as well as its steps, so registering the step classes alone
  // would not be enough.
  table.registerClass(VKRecoveryManager::kDescriptor);
  auto loaded = std::dynamic_pointer_cast<VKRecoveryStepObliterate>(
      VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(archive, std::nullopt, "test", facilities_, table)
          ->objectForKeyedSubscript(VKRecoveryStepObliterate::kClassName));
  ASSERT_NE(loaded, nullptr);
  struct Case {
    const char* name;
    std::shared_ptr<VKRecoveryStepObliterate> step;
  } cases[] = {{"made with them", made}, {"given to a manager", given}, {"decoded by a manager", loaded}};
  size_t erased = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.step->setPreserveESimEnabled();
    trigger(c.step, "test");
    // All three steps share one simulated service whose list keeps growing, so the expected sizes
    // are 1, 2 and 3.
    EXPECT_EQ(erase_.obliterations().size(), ++erased);
    EXPECT_TRUE(inForceLater.obliterations().empty());
  }
}

}  // namespace
