#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mediaui/kit.h"
#include "platform/mediaui/screens.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

namespace platform::mediaui {

class Application;

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual bool application_didFinishLaunchingWithOptions(Application& app, const Value& options) = 0;
  virtual bool application_openURL_options(Application& app, const std::string& url, const Value& options) {
    return false;
  }
  virtual void applicationDidBecomeActive(Application& app) {}
  virtual void applicationDidEnterBackground(Application& app) {}
  virtual void applicationWillEnterForeground(Application& app) {}
  virtual std::shared_ptr<ViewController> windowRootViewController() const { return nullptr; }
};

class SnapshotDelegate {
 public:
  virtual ~SnapshotDelegate() = default;
  virtual void returnToPrimaryUI() = 0;
  virtual std::shared_ptr<ViewController> currentSnapshotCapableUI() = 0;
};

class SnapshotCoordinator {
 public:
  explicit SnapshotCoordinator(std::weak_ptr<SnapshotDelegate> delegate) : delegate_(std::move(delegate)) {}
  std::shared_ptr<SnapshotDelegate> delegate() const { return delegate_.lock(); }

 private:
  std::weak_ptr<SnapshotDelegate> delegate_;
};

// Runs steps once the pending snapshot updates are done (on the main queue).
class SnapshotManager {
 public:
  static SnapshotManager& shared();
  void performAfterPendingUpdates(std::function<void()> block);
  int requests() const { return requests_; }

 private:
  int requests_ = 0;
};

struct PrewarmConfiguration {
  int32_t options = 0;
  std::function<ViewControllerRef()> nowPlayingViewControllerFactory;
  std::function<void()> customPrewarm;
};

class Prewarmer {
 public:
  static Prewarmer& shared();
  // Runs the custom step on the main queue, later.
  void prewarmWithConfiguration(PrewarmConfiguration configuration);
  std::vector<int32_t> requestedOptions() const { return options_; }
  void clear() { options_.clear(); }

 private:
  std::vector<int32_t> options_;
};

struct PlaybackControllerErrorHandler {
  int32_t type = 0;
};

// The shared store artwork data source's URL session settings.
struct StoreArtworkDataSource {
  static StoreArtworkDataSource& shared();
  int32_t cachePolicy = 0;
  std::string cachePath;
};

// The application object: its state, its delegate, background tasks and the test facility
// that drives performance tests. Main queue only.
class Application : public std::enable_shared_from_this<Application>, public SlotAccessors<Application> {
 public:
  virtual ~Application() = default;
  virtual std::string className() const { return "Application"; }

  // nullptr: a fresh one at the next shared(). Returns the one it replaces.
  static Slot<Application>& slot();

  ApplicationState applicationState() const { return state_; }
  void setApplicationState(ApplicationState state) { state_ = state; }
  std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
  void setSnapshotDelegate(std::shared_ptr<SnapshotCoordinator> c) { snapshot_ = std::move(c); }
  const std::shared_ptr<SnapshotCoordinator>& snapshotDelegate() const { return snapshot_; }

  // Lifecycle, as the system drives it.
  bool launch(const Value& options = {});
  bool openURL(const std::string& url, const Value& options = {});
  void becomeActive();
  void enterBackground();
  void enterForeground();
  void receiveMemoryWarning();

  BackgroundTaskIdentifier beginBackgroundTaskWithName_expirationHandler(const std::string& name,
                                                                         std::function<void()> expiration);
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  std::vector<std::string> runningBackgroundTasks() const;
  void expireBackgroundTasks();

  // Test facility.
  bool launchedToTest() const { return launchedToTest_; }
  void setLaunchedToTest(bool on) { launchedToTest_ = on; }
  virtual bool runTest_options(const std::string& name, const Value& options) { return false; }
  void finishedTest(const std::string& name);
  void failedTest(const std::string& name);
  std::vector<std::string> testReports() const { return reports_; }
  // Runs the block `iterations` times, one after another; each run gets a completion.
  void runTest_iterations_block(const std::string& name, int64_t iterations,
                                std::function<void(int64_t iteration, std::function<void()> done)> block);
  void runScrollTest(const std::string& name, const Value& options, const std::string& target);
  std::vector<std::string> scrollTests() const { return scrolls_; }
  bool shouldRecordExtendedLaunchTime() const { return recordExtendedLaunch_; }
  void setShouldRecordExtendedLaunchTime(bool on) { recordExtendedLaunch_ = on; }
  std::string launchTestName() const { return launchTestName_; }
  void setLaunchTestName(std::string name) { launchTestName_ = std::move(name); }
  bool isMinimalConfiguration() const { return minimal_; }
  void setMinimalConfiguration(bool on) { minimal_ = on; }

 private:
  void runIteration(std::shared_ptr<std::function<void(int64_t, std::function<void()>)>> block,
                    int64_t iteration, int64_t total);
  ApplicationState state_ = ApplicationState::Inactive;
  std::shared_ptr<ApplicationDelegate> delegate_;
  std::shared_ptr<SnapshotCoordinator> snapshot_;
  BackgroundTaskIdentifier nextTask_ = 1;
  std::map<BackgroundTaskIdentifier, std::pair<std::string, std::function<void()>>> tasks_;
  bool launchedToTest_ = false;
  std::vector<std::string> reports_;
  std::vector<std::string> scrolls_;
  bool recordExtendedLaunch_ = true;
  std::string launchTestName_ = "Launch";
  bool minimal_ = false;
};

// Named application and delegate classes, made by name only from this table.
void registerApplicationClass(const std::string& name, std::function<std::shared_ptr<Application>()> factory);
void registerApplicationDelegateClass(const std::string& name,
                                      std::function<std::shared_ptr<ApplicationDelegate>()> factory);
// Makes the application and its delegate by class name and launches it; the caller runs
// the main queue afterwards. Returns 0, or 1 when a class is unknown.
int applicationMain(int argc, char** argv, const std::string& principalClassName,
                    const std::string& delegateClassName);

}  // namespace platform::mediaui
