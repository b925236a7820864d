#include "daemon/statemachine/VKRecoveryManager.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/foundation/VKPowerAssertion.h"
#include "daemon/foundation/testing/ScopedFoundationProcessObjects.h"
#include "daemon/statemachine/VKRecoveryStepOperation.h"
#include "platform/dispatch/semaphore.h"
#include "platform/files/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"
#include "platform/time/clock.h"

namespace {

// How a scripted step behaves when started, by its label.
struct Script {
  // 0 means the step is already done; a positive number is the time limit in seconds, so a silent
  // step with 5 times out at 5 s.
  double returns = 0;         // what start() answers
  // Calls stepFinished() before start() returns, whatever start() then answers.
  bool reportInStart = false;
  // 0 still goes through another queue, so it differs from reportInStart; the negative default
  // means no later report at all.
  double reportAfter = -1;    // seconds after start() to report, if >= 0
  double blockInStart = 0;    // seconds start() blocks
  // Class names, not labels: a step waits for a class of step.
  std::vector<std::string> dependsOn;
};

// The defaults describe a silent step: behave(5) neither reports nor blocks, so only its 5 s limit
// can end it.
Script behave(double returns, bool reportInStart = false, double reportAfter = -1, double blockInStart = 0,
              std::vector<std::string> dependsOn = {}) {
  Script s;
  s.returns = returns;
  s.reportInStart = reportInStart;
  s.reportAfter = reportAfter;
  s.blockInStart = blockInStart;
  s.dependsOn = std::move(dependsOn);
  return s;
}

// Steps, the delegate and the test body write and read this from different threads, so every
// access to entries, scripts and base goes through the mutex.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  std::map<std::string, Script> scripts;
  int64_t base = 0;
  // Each entry carries the whole seconds of virtual time since the test began.
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    // The division drops fractions, so an event at 4.9 s is written as "@4". The mutex is not
    // recursive: a caller must not hold it here.
    entries.push_back(e + " @" + std::to_string((platform::Clock::monotonicNanos() - base) / platform::Clock::kNanosPerSecond));
  }
  // Returns a copy, so a test can search it without holding the lock while late work still adds
  // entries.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  // Counts entries that begin with the prefix. The time suffix is thus ignored: "invalidate later"
  // matches "invalidate later @4".
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& e : entries) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

// A local static, so every instance of the step template and the delegate share one journal, built
// at first use.
Journal& journal() {
  static Journal j;
  return j;
}

// A scripted stand-in for the recovery steps, under the names a recovery file may hold.
template <const char* Name>
class ScriptedStep : public VKRecoveryStep {
 public:
  explicit ScriptedStep(std::string label = {}) : label(std::move(label)) {}
  std::string className() const override { return Name; }
  std::string description() const override { return this->className() + ":" + label; }
  // The cast alone would let a quick-switch step pass as a plain one, since it derives from it;
  // comparing the virtual class names keeps the two apart even with equal labels.
  bool isEqual(const VKRecoveryStep& other) const override {
    auto* o = dynamic_cast<const ScriptedStep*>(&other);
    return o && o->className() == className() && o->label == label;
  }
  // Only the label is stored. A decoded step finds its script again through the label, so
  // behaviour is never part of the file.
  void encodeWithCoder(platform::KeyedArchiver& coder) const override { coder.encodeString_forKey(label, "label"); }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder) {
    return std::make_shared<ScriptedStep>(coder.decodeStringForKey("label").value_or(""));
  }
  // Follows the script in a fixed order: note the start, block, report at once, schedule a later
  // report, answer. Several of these may be set together, as the "twice" script does.
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override {
    // Works on a copy because script() must have released the journal's mutex before add() takes
    // it.
    Script s = script();
    journal().add("start " + label);
    // Nobody signals this semaphore, so the wait lasts its full limit and holds the calling thread
    // for that much virtual time.
    if (s.blockInStart > 0) platform::DispatchSemaphore::create(0)->wait(
        static_cast<int64_t>(s.blockInStart * platform::Clock::kNanosPerSecond));
    // Captured below as well, which keeps the step alive, and with it the raw this pointer, until
    // the delayed report has run.
    auto self = shared_from_this();
    if (s.reportInStart) operation->stepFinished(self);
    if (s.reportAfter >= 0) {
      // The report must not keep the operation alive. If it is gone by then, the report is still
      // journalled but reaches nobody.
      std::weak_ptr<VKRecoveryManagerStepDelegate> weak = operation;
      platform::DispatchQueue::create("test.step.work")->after(
          static_cast<int64_t>(s.reportAfter * platform::Clock::kNanosPerSecond), [weak, self, this] {
            journal().add("report " + label);
            if (auto op = weak.lock()) op->stepFinished(self);
          });
    }
    return s.returns;
  }
  bool implements_timeoutHandler() const override { return true; }
  void timeoutHandler() override { journal().add("timeoutHandler " + label); }
  bool implements_invalidate() const override { return true; }
  void invalidate() override { journal().add("invalidate " + label); }
  // Follows the script of the moment, so a step's script must be in place before the manager asks
  // for dependencies.
  bool implements_dependencies() const override { return !script().dependsOn.empty(); }
  std::vector<std::string> dependencies() const override { return script().dependsOn; }

  std::string label;

 private:
  // A label without a script gets the default: start() answers 0 and nothing else happens. Tests
  // that never run their steps can therefore skip scripting them.
  Script script() const {
    std::lock_guard<std::mutex> lock(journal().mutex);
    auto it = journal().scripts.find(label);
    return it == journal().scripts.end() ? Script{} : it->second;
  }
};

// Named arrays because a string literal cannot be a template argument. Each name makes a separate
// step type with its own decode function to register.
constexpr char kBackup[] = "VKRecoveryStepBackup";
constexpr char kDisable[] = "VKRecoveryStepDisableDaemons";
constexpr char kMXRStart[] = "VKRecoveryStepMXRUnpairStart";
constexpr char kMXRStartQS[] = "VKRecoveryStepMXRUnpairStartQS";
using Backup = ScriptedStep<kBackup>;
using Disable = ScriptedStep<kDisable>;
using MXRStart = ScriptedStep<kMXRStart>;

// The quick-switch variant is a subclass of the plain one.
class MXRStartQS : public MXRStart {
 public:
  using MXRStart::MXRStart;
  std::string className() const override { return kMXRStartQS; }
  // Answers to both names, so looking up or removing the plain class also finds quick-switch
  // steps.
  bool isKindOfClass(std::string_view name) const override { return name == kMXRStartQS || name == kMXRStart; }
  // Hides the inherited decode, which would build a plain step and lose the subclass on loading.
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder) {
    return std::make_shared<MXRStartQS>(coder.decodeStringForKey("label").value_or(""));
  }
  bool implements_migrateWithDictionary() const override { return true; }
  // Takes part only if a bluetoothUUID is given. The change is made on the step itself, so there
  // is no replacement object to return; "qs" becomes "migrated:" and the UUID.
  Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) override {
    auto it = parameters.find(platform::Value("bluetoothUUID"));
    if (it == parameters.end()) return {};
    label = "migrated:" + it->second.asUUID()->string();
    return {Migration::kChangedInPlace, nullptr};
  }
};

class Delegate : public VKRecoveryManagerDelegate {
 public:
  bool implements_recoveryManagerDidBeginRecovery() const override { return true; }
  // Asking the manager here checks two things: that the run already counts as active when its
  // begin is announced, and that a synchronous call from the delegate's queue does not hang.
  void recoveryManagerDidBeginRecovery(VKRecoveryManager& manager) override {
    journal().add("begin");
    // The delegate may use the manager synchronously from its callbacks.
    journal().add(manager.isRecoveryActive() ? "active" : "inactive");
  }
  bool implements_recoveryManagerDidEndRecovery() const override { return true; }
  void recoveryManagerDidEndRecovery(VKRecoveryManager&) override { journal().add("end"); }
  bool implements_recoveryManager_activeStateDidChange() const override { return true; }
  void recoveryManager_activeStateDidChange(VKRecoveryManager&, bool active) override {
    journal().add(active ? "activeStateDidChange YES" : "activeStateDidChange NO");
  }
};

class VKRecoveryManagerTest : public ::testing::Test {
 protected:
  // The stand-ins carry real step names, so they live in a class table of their own.
  static platform::ClassTable& table() {
    static platform::ClassTable t;
    return t;
  }
  static VKRecoveryManagerRef load(const std::string& path, const std::optional<platform::UUID>& id) {
    return VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(path, id, "test",
                                                                          VKStateMachineFacilities::inForce(), table());
  }
  // The manager's own class is registered too, because the root object of a recovery file is the
  // manager itself.
  static void SetUpTestSuite() {
    auto& table = VKRecoveryManagerTest::table();
    table.registerClass(VKRecoveryManager::kDescriptor);
    table.registerClass({kBackup, &Backup::decode});
    table.registerClass({kDisable, &Disable::decode});
    table.registerClass({kMXRStart, &MXRStart::decode});
    table.registerClass({kMXRStartQS, &MXRStartQS::decode});
  }
  // The shared journal outlives each test, so it is reset here. base is set under the lock that
  // add() holds when it reads it, and makes every test count from @0.
  VKRecoveryManagerTest() {
    dir_.usePlatformDirectories();
    std::lock_guard<std::mutex> lock(journal().mutex);
    journal().entries.clear();
    journal().scripts.clear();
    journal().base = platform::Clock::monotonicNanos();
  }
  // Runs before the members are destroyed, so work still queued finds the directory, the log and
  // the delegate in place.
  ~VKRecoveryManagerTest() override { env_.runUntilIdle(); }
  void script(const std::string& label, Script s) {
    std::lock_guard<std::mutex> lock(journal().mutex);
    journal().scripts[label] = s;
  }
  // The delegate and its queue are set before any step is added, so no callback of a later run is
  // missed.
  VKRecoveryManagerRef managerWithDelegate() {
    auto m = VKRecoveryManager::initWithPath(path_, VKStateMachineFacilities::inForce());
    m->setDelegate(delegate_);
    m->setDelegateQueue(delegateQueue_);
    return m;
  }
  // Gives descriptions in list order, oldest first: class name and label, as in
  // "VKRecoveryStepBackup:a".
  std::vector<std::string> labels(const VKRecoveryManagerRef& m) {
    std::vector<std::string> out;
    for (const auto& s : m->recoverySteps()) out.push_back(s->description());
    return out;
  }

  // Declared first and therefore destroyed last, after the objects that use its queues and clock.
  // path_ likewise relies on dir_ standing above it.
  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir dir_;
  platform::testing::LogCapture log_;
  std::string path_ = dir_.file("state/RecoveryManager.archive");
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
  platform::DispatchQueueRef delegateQueue_ = platform::DispatchQueue::create("test.delegate");
};

TEST_F(VKRecoveryManagerTest, AddingWritesTheFileOnceAndIgnoresDuplicatesAndAddsWhileRequested) {
  auto m = VKRecoveryManager::initWithPath(path_, VKStateMachineFacilities::inForce());
  m->addRecoveryStep(std::make_shared<Backup>("a"));
  ASSERT_TRUE(platform::files::fileExists(path_));
  auto first = platform::files::readFile(path_);
  // A different object, equal by class and label: duplicates are found with isEqual(), not by
  // pointer.
  m->addRecoveryStep(std::make_shared<Backup>("a"));
  EXPECT_TRUE(log_.contains("not adding recovery step VKRecoveryStepBackup:a, already in list"));
  // Having nothing to write counts as success, and the bytes on disk stay as they were.
  EXPECT_TRUE(m->writeRecoveryDatabase());
  EXPECT_TRUE(log_.contains("Recovery manager has not changed"));
  EXPECT_EQ(platform::files::readFile(path_), first);

  // The request is saved without an explicit write; the manager loaded below sees it. From here on
  // the list takes no additions.
  m->setRecoveryRequested(true);
  m->addRecoveryStep(std::make_shared<Disable>("b"));
  EXPECT_TRUE(log_.contains("ignoring, because recovery has begun"));
  EXPECT_EQ(labels(m), std::vector<std::string>{"VKRecoveryStepBackup:a"});

  auto loaded = load(path_, std::nullopt);
  EXPECT_TRUE(loaded->isRecoveryRequested());
  EXPECT_EQ(labels(loaded), std::vector<std::string>{"VKRecoveryStepBackup:a"});
  EXPECT_TRUE(log_.contains("existing file " + path_ + " loaded"));
}

TEST_F(VKRecoveryManagerTest, StepsAddedTogetherAreWrittenOnceAndDuplicatesAmongThemAreSkipped) {
  auto m = VKRecoveryManager::initWithPath(path_, VKStateMachineFacilities::inForce());
  m->addRecoveryStep(std::make_shared<Backup>("a"));
  log_.clear();
  // Of the five entries "a" is already listed, the first "b" and "c" are new, the null is passed
  // over, and the second "b" repeats the first. That gives two refusals and one write.
  m->addRecoverySteps({std::make_shared<Backup>("a"), std::make_shared<Disable>("b"), nullptr,
                       std::make_shared<Disable>("b"), std::make_shared<MXRStart>("c")});
  EXPECT_EQ(log_.count("Recovery manager has actually changed, so writing"), 1u);
  EXPECT_EQ(log_.count("not adding recovery step"), 2u);
  const std::vector<std::string> expected{"VKRecoveryStepBackup:a", "VKRecoveryStepDisableDaemons:b",
                                          "VKRecoveryStepMXRUnpairStart:c"};
  EXPECT_EQ(labels(m), expected);
  EXPECT_EQ(labels(load(path_, std::nullopt)), expected);

  // Nothing new, nothing written.
  log_.clear();
  m->addRecoverySteps({std::make_shared<Disable>("b")});
  EXPECT_EQ(log_.count("so writing"), 0u);

  // Removing several at once is one write as well.
  m->addRecoveryStep(std::make_shared<MXRStartQS>("qs"));
  log_.clear();
  // Takes both "c" and its subclass step "qs", in a single write.
  m->removeRecoveryStepClass(kMXRStart);
  EXPECT_EQ(log_.count("so writing"), 1u);
  EXPECT_EQ(labels(load(path_, std::nullopt)), (std::vector<std::string>{"VKRecoveryStepBackup:a", "VKRecoveryStepDisableDaemons:b"}));

  m->setRecoveryRequested(true);
  m->addRecoverySteps({std::make_shared<Backup>("late")});
  EXPECT_EQ(labels(m).size(), 2u);
}

TEST_F(VKRecoveryManagerTest, AnEmptyManagerRemovesItsFileUnlessRequested) {
  auto m = VKRecoveryManager::initWithPath(path_, VKStateMachineFacilities::inForce());
  m->addRecoveryStep(std::make_shared<Backup>("a"));
  // An equal step is enough to complete the listed one. As it was the last, the file goes too.
  m->markStepAsComplete(std::make_shared<Backup>("a"));
  EXPECT_FALSE(platform::files::fileExists(path_));

  // A request must survive a restart even with no steps listed, so the file comes back to hold it.
  m->setRecoveryRequested(true);
  EXPECT_TRUE(m->isRecoveryRequested());
  ASSERT_TRUE(platform::files::fileExists(path_));
  auto loaded = load(path_, std::nullopt);
  EXPECT_TRUE(loaded->isRecoveryRequested());
  EXPECT_FALSE(loaded->containsSteps());
}

TEST_F(VKRecoveryManagerTest, LoadingADamagedFileGivesAnEmptyManagerAndTheGivenDeviceIDWins) {
  const auto archived = platform::UUID::random();
  const auto given = platform::UUID::random();
  auto m = VKRecoveryManager::initWithPath(path_, VKStateMachineFacilities::inForce());
  m->setDeviceID(archived);
  m->addRecoveryStep(std::make_shared<Backup>("a"));
  EXPECT_EQ(load(path_, std::nullopt)->deviceID(), archived);
  EXPECT_EQ(load(path_, given)->deviceID(), given);

  // Bytes that are no archive. Loading must still give a usable manager, with no steps and the id
  // passed in.
  ASSERT_TRUE(platform::files::writeFileAtomically(path_, platform::Data{'{', 'x'}));
  auto damaged = load(path_, given);
  EXPECT_FALSE(damaged->containsSteps());
  EXPECT_EQ(damaged->deviceID(), given);
  EXPECT_TRUE(log_.contains("VKRecovery: Failed to unarchive with error"));
  EXPECT_TRUE(platform::files::fileExists(path_));  // left until this manager writes
}

TEST_F(VKRecoveryManagerTest, RemovalByClassTakesSubclassesAndCompletionWorksWhileRequested) {
  auto m = VKRecoveryManager::initWithPath(path_, VKStateMachineFacilities::inForce());
  m->addRecoveryStep(std::make_shared<MXRStart>("plain"));
  m->addRecoveryStep(std::make_shared<Backup>("a"));
  m->addRecoveryStep(std::make_shared<MXRStartQS>("qs"));
  // With two matches the newest wins: "qs" was added after "plain" and answers to the plain name
  // as well.
  EXPECT_EQ(m->objectForKeyedSubscript(kMXRStart)->description(), "VKRecoveryStepMXRUnpairStartQS:qs");
  // The numbers count down to the newest step: of three, the oldest shows 3 and the newest 1.
  EXPECT_EQ(m->description(), platform::format("VKRecoveryManager[%p]: (null)\n3 VKRecoveryStepMXRUnpairStart:plain\n"
                                               "2 VKRecoveryStepBackup:a\n1 VKRecoveryStepMXRUnpairStartQS:qs",
                                               m.get()));
  m->removeRecoveryStepClass(kMXRStart);
  EXPECT_EQ(labels(m), std::vector<std::string>{"VKRecoveryStepBackup:a"});

  m->addRecoveryStep(std::make_shared<Disable>("d"));
  m->setRecoveryRequested(true);
  // Once recovery is requested, removal by class changes nothing, while completing a step still
  // takes it off the list.
  m->removeRecoveryStepClass(kDisable);
  EXPECT_EQ(labels(m).size(), 2u);
  m->markStepAsComplete(std::make_shared<Disable>("d"));
  EXPECT_EQ(labels(m), std::vector<std::string>{"VKRecoveryStepBackup:a"});
}

TEST_F(VKRecoveryManagerTest, MovingTheFileOnlyWhenStepsAreListedAndNeverOverAnotherFile) {
  auto m = VKRecoveryManager::initWithPath(path_, VKStateMachineFacilities::inForce());
  const std::string other = dir_.file("state/Other.archive");
  // With no steps there is nothing to move, so only the path changes.
  m->setRecoveryStepsPath(other);
  EXPECT_EQ(m->recoveryStepsPath(), other);

  m->addRecoveryStep(std::make_shared<Backup>("a"));
  // Puts a foreign file in the way. The move fails and the manager keeps its old path, so path and
  // file still belong together.
  ASSERT_TRUE(platform::files::writeFileAtomically(path_, platform::Data{'x'}));
  m->setRecoveryStepsPath(path_);
  EXPECT_EQ(m->recoveryStepsPath(), other);
  EXPECT_TRUE(log_.contains("VKRecovery: Failed to move recovery steps"));

  platform::files::removeFile(path_);
  m->setRecoveryStepsPath(path_);
  EXPECT_EQ(m->recoveryStepsPath(), path_);
  EXPECT_TRUE(platform::files::fileExists(path_));
  EXPECT_FALSE(platform::files::fileExists(other));
}

TEST_F(VKRecoveryManagerTest, MigrationChangesStepsThatTakePartAndRewritesTheFile) {
  auto m = VKRecoveryManager::initWithPath(path_, VKStateMachineFacilities::inForce());
  m->addRecoveryStep(std::make_shared<Backup>("a"));
  // A backup step has no migration, so by itself it gives no reason to migrate.
  EXPECT_FALSE(m->shouldMigrateRecoveryManagerQS());
  m->addRecoveryStep(std::make_shared<MXRStartQS>("qs"));
  EXPECT_TRUE(m->shouldMigrateRecoveryManagerQS());
  const auto uuid = platform::UUID::random();
  m->migrateRecoveryManagerQSWithBTUUID(uuid);
  auto loaded = load(path_, std::nullopt);
  EXPECT_EQ(labels(loaded), (std::vector<std::string>{"VKRecoveryStepBackup:a",
                                                      "VKRecoveryStepMXRUnpairStartQS:migrated:" + uuid.string()}));
}

TEST_F(VKRecoveryManagerTest, ARunWithoutStepsStillReportsItsBeginAndEnd) {
  auto m = managerWithDelegate();
  m->recover();
  env_.runUntilIdle();
  auto entries = journal().snapshot();
  // The whole comparison is exact: the active state is announced before the begin, and nothing
  // follows the end. The request stays set after the run.
  EXPECT_EQ(entries, (std::vector<std::string>{"activeStateDidChange YES @0", "begin @0", "active @0", "end @0"}));
  EXPECT_FALSE(m->isRecoveryActive());
  EXPECT_TRUE(m->isRecoveryRequested());
}

// Whatever way a step ends, it must be invalidated exactly once and leave the list, and one bad
// step must not hold up the others.
TEST_F(VKRecoveryManagerTest, EachCourseOfAStepEndsItOnceAndTheRunGoesOn) {
  auto m = managerWithDelegate();
  script("zero", behave(0));
  script("inStart", behave(30, true));
  script("later", behave(10, false, 4));
  script("silent", behave(5));
  script("hung", behave(1, false, -1, 30));
  // Reports inside start() and again just after it; the second report must not end the step a
  // second time.
  script("twice", behave(10, true, 0));
  for (const char* label : {"zero", "inStart", "later", "silent", "hung", "twice"})
    m->addRecoveryStep(std::make_shared<Backup>(label));
  m->recover();
  env_.runUntilIdle();
  EXPECT_EQ(journal().count("begin"), 1u);
  EXPECT_EQ(journal().count("invalidate inStart"), 1u);
  EXPECT_EQ(journal().count("invalidate twice"), 1u);
  // Goes to 30 s so that the blocked start() of "hung" returns at last and its late answer is
  // handled too.
  env_.advance(30);
  env_.runUntilIdle();

  auto entries = journal().snapshot();
  auto has = [&](const std::string& e) { return std::find(entries.begin(), entries.end(), e) != entries.end(); };
  EXPECT_TRUE(has("timeoutHandler silent @5")) << ::testing::PrintToString(entries);
  EXPECT_TRUE(has("invalidate silent @5"));
  EXPECT_TRUE(has("invalidate later @4"));
  // The start is given up at 20 s. Its answer of 1 s plays no part, since start() does not return
  // before 30 s.
  EXPECT_TRUE(has("invalidate hung @20"));
  // Only "silent" gets its timeout handler called; giving up on a blocked start does not call it.
  EXPECT_EQ(journal().count("timeoutHandler"), 1u);
  for (const char* label : {"zero", "inStart", "later", "silent", "hung", "twice"})
    EXPECT_EQ(journal().count(std::string("invalidate ") + label), 1u) << label;
  EXPECT_EQ(journal().count("end"), 1u);
  EXPECT_FALSE(m->containsSteps());
  // Either outcome will do: no file, or one that holds the request with an empty list.
  EXPECT_FALSE(platform::files::fileExists(path_) &&
               load(path_, std::nullopt)->containsSteps());
  EXPECT_TRUE(log_.contains("step start timed out: VKRecoveryStepBackup:hung"));
  EXPECT_TRUE(log_.contains("Timeout on step VKRecoveryStepBackup:silent"));
  EXPECT_TRUE(log_.contains("step completed after start: VKRecoveryStepBackup:later"));
  EXPECT_TRUE(log_.contains("step completed in start: VKRecoveryStepBackup:inStart"));
}

TEST_F(VKRecoveryManagerTest, AtMostFiveStepsRunAtOnceNewestFirst) {
  auto m = managerWithDelegate();
  for (int i = 0; i < 6; ++i) {
    // Silent steps, so each occupies its worker for the full 10 s: s5 to s1 start at 0 s, s0 at 10
    // s, and the run ends at 20 s.
    script("s" + std::to_string(i), behave(10));
    m->addRecoveryStep(std::make_shared<Backup>("s" + std::to_string(i)));
  }
  m->recover();
  env_.runUntilIdle();
  EXPECT_EQ(journal().count("start "), 5u);
  EXPECT_EQ(journal().count("start s0"), 0u);  // the oldest waits for a free worker
  env_.advance(10);
  EXPECT_EQ(journal().count("start s0"), 1u);
  env_.advance(10);
  EXPECT_EQ(journal().count("end"), 1u);
}

TEST_F(VKRecoveryManagerTest, ADependencyWaitsForTheNewestStepOfItsClassOnly) {
  auto m = managerWithDelegate();
  script("old", behave(100));  // never reports: ends by its timeout at 100 s
  script("new", behave(10, false, 3));
  // Names two classes. No step of the second is listed, so that one holds nothing back; of the two
  // backups only "new" counts, which reports at 3 s.
  script("dependent", behave(0, false, -1, 0, {kBackup, kMXRStart}));
  m->addRecoveryStep(std::make_shared<Backup>("old"));
  m->addRecoveryStep(std::make_shared<Backup>("new"));
  m->addRecoveryStep(std::make_shared<Disable>("dependent"));
  m->recover();
  env_.runUntilIdle();
  EXPECT_EQ(journal().count("start dependent"), 0u);
  env_.advance(3);
  EXPECT_EQ(journal().count("start dependent"), 1u);
  EXPECT_EQ(journal().count("invalidate old"), 0u);
  EXPECT_TRUE(m->isRecoveryActive());

  m->recover();  // a second recover during the run starts nothing
  // 3 + 97 brings the clock to 100 s, where "old" times out and the run can end.
  env_.advance(97);
  env_.runUntilIdle();
  EXPECT_EQ(journal().count("begin"), 1u);
  EXPECT_EQ(journal().count("end"), 1u);
  EXPECT_FALSE(m->isRecoveryActive());
}

TEST_F(VKRecoveryManagerTest, AnOperationWithoutAStepFinishesWithoutTheManager) {
  auto m = VKRecoveryManager::initWithPath(path_, VKStateMachineFacilities::inForce());
  m->addRecoveryStep(std::make_shared<Backup>("kept"));
  // With a null step the operation has nothing to start or to mark complete, so it must finish by
  // itself and leave the list alone.
  auto operation = VKRecoveryStepOperation::initWithRecoveryStep_andManager_andManagementQueue(nullptr, m, m->queue());
  auto queue = platform::OperationQueue::create("test.operations");
  queue->addOperation(operation);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(operation->isFinished());
  EXPECT_TRUE(m->containsSteps());
}

}  // namespace

namespace {

TEST_F(VKRecoveryManagerTest, ARunHoldsThePowerAssertionInForceWhenItsManagerWasMade) {
  script("later", behave(10, false, 4));
  // The first holder is the test's own; the second comes after a manager was made with it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Declared before the holder and the manager, so it is destroyed after them at the end of each
    // round.
    std::optional<ScopedFoundationProcessObjects> fresh;
    if (round == 1) {
      VKFoundationFacilities facilities;
      facilities.powerAssertions = platform::power::PowerAssertionService::shared();
      fresh.emplace(facilities);
    }
    // Taken after fresh is set up, so round 1 looks at the holder of the new process objects,
    // which is the one its manager must use.
    auto holder = VKPowerAssertion::sharedInstance();
    auto m = managerWithDelegate();
    m->addRecoveryStep(std::make_shared<Backup>("later"));
    m->recover();
    env_.runUntilIdle();
    // Checked while the step is still running; it reports at 4 s, and the assertion must be gone
    // once the run is over.
    EXPECT_NE(holder->currentAssertion(), platform::power::kNullAssertionID);
    env_.advance(4);
    env_.runUntilIdle();
    EXPECT_FALSE(m->isRecoveryActive());
    EXPECT_EQ(holder->currentAssertion(), platform::power::kNullAssertionID);
  }
}

TEST(VKRecoveryManagerDeathTest, ASynchronousCallFromItsOwnQueueStopsTheProcess) {
  // Runs the child as a fresh process instead of a bare fork, which could inherit locks held by
  // threads that no longer exist there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // containsSteps() needs the manager's queue, and the block already occupies it, so waiting would
  // never end. The process is expected to stop with this message instead.
  EXPECT_DEATH(
      {
        platform::testing::TempDir dir;
        auto m = VKRecoveryManager::initWithPath(dir.file("r.archive"), VKStateMachineFacilities::inForce());
        m->queue()->sync([&] { m->containsSteps(); });
      },
      "must not run on queue \"com.orvix.veskregistry.recoverymanager\"");
}

}  // namespace
