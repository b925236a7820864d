/*
 * Models the application object and its lifecycle for a host process, along with the snapshot and
 * prewarm helpers. Lifecycle calls update the state, then tell the delegate, and in some cases
 * post a notification. applicationMain ties the parts together: it looks up registered factories
 * by name, installs the application in its slot, attaches the delegate, launches and activates.
 * Deferred work goes through the main dispatch queue, so it needs that queue to be run.
 */
#include "platform/mediaui/application.h"

#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/notificationcenter/notification_center.h"

namespace platform::mediaui {

SnapshotManager& SnapshotManager::shared() {
  // Allocated once and never deleted, so it stays usable while other static objects are being
  // destroyed at exit.
  static SnapshotManager* m = new SnapshotManager();
  return *m;
}

void SnapshotManager::performAfterPendingUpdates(std::function<void()> block) {
  // Counted even when the block is empty, so the count reflects calls rather than blocks run.
  ++requests_;
  if (block) DispatchQueue::main()->async(std::move(block));
}

Prewarmer& Prewarmer::shared() {
  static Prewarmer* p = new Prewarmer();
  return *p;
}

void Prewarmer::prewarmWithConfiguration(PrewarmConfiguration configuration) {
  // The options are recorded at once, whereas the custom work waits for the main queue.
  options_.push_back(configuration.options);
  if (configuration.customPrewarm) DispatchQueue::main()->async(std::move(configuration.customPrewarm));
}

StoreArtworkDataSource& StoreArtworkDataSource::shared() {
  static StoreArtworkDataSource* s = new StoreArtworkDataSource();
  return *s;
}

// The application an entry sets up is the one its screens see; after it is undone the
// next one starts fresh, with no delegate or background tasks of the last.
Slot<Application>& Application::slot() {
  static Slot<Application> slot("Application", [] { return std::make_shared<Application>(); },
                                Slot<Application>::Default::RemadeAfterInstall);
  return slot;
}

bool Application::launch(const Value& options) {
  // The local copy keeps the check and the call on the same delegate even if the delegate is
  // replaced during the call. Without a delegate the answer is false.
  auto d = delegate_;
  return d ? d->application_didFinishLaunchingWithOptions(*this, options) : false;
}

bool Application::openURL(const std::string& url, const Value& options) {
  auto d = delegate_;
  return d ? d->application_openURL_options(*this, url, options) : false;
}

void Application::becomeActive() {
  // The state changes before the delegate is told, so a delegate that reads it from the callback
  // sees the new one.
  state_ = ApplicationState::Active;
  if (auto d = delegate_) d->applicationDidBecomeActive(*this);
}

void Application::enterBackground() {
  state_ = ApplicationState::Background;
  if (auto d = delegate_) d->applicationDidEnterBackground(*this);
}

void Application::enterForeground() {
  // Coming to the foreground only reaches Inactive; becomeActive() has to follow to make it
  // Active. The delegate hears of it before the notification's observers do.
  state_ = ApplicationState::Inactive;
  if (auto d = delegate_) d->applicationWillEnterForeground(*this);
  NotificationCenter::shared()->postNotificationName_userInfo(kApplicationWillEnterForegroundNotification);
}

void Application::receiveMemoryWarning() {
  NotificationCenter::shared()->postNotificationName_userInfo(kApplicationDidReceiveMemoryWarningNotification);
}

BackgroundTaskIdentifier Application::beginBackgroundTaskWithName_expirationHandler(const std::string& name,
                                                                                   std::function<void()> expiration) {
  // Identifiers come from a counter and are not handed out again when a task ends, so a stale one
  // cannot end a newer task.
  BackgroundTaskIdentifier id = nextTask_++;
  tasks_[id] = {name, std::move(expiration)};
  return id;
}

// Ending an unknown or already ended task does nothing, and the expiration handler is dropped
// without being run.
void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) { tasks_.erase(identifier); }

std::vector<std::string> Application::runningBackgroundTasks() const {
  std::vector<std::string> names;
  for (const auto& [id, task] : tasks_) names.push_back(task.first);
  return names;
}

void Application::expireBackgroundTasks() {
  // Iterates over a copy because a handler may well call endBackgroundTask(), which would erase
  // the entry being visited. A handler therefore still runs if an earlier one ended its task, and
  // tasks that are not ended by their handlers stay registered.
  auto tasks = tasks_;
  for (auto& [id, task] : tasks) {
    if (task.second) task.second();
  }
}

void Application::finishedTest(const std::string& name) { reports_.push_back("finished " + name); }
void Application::failedTest(const std::string& name) { reports_.push_back("failed " + name); }

void Application::runTest_iterations_block(const std::string& name, int64_t iterations,
                                           std::function<void(int64_t, std::function<void()>)> block) {
  if (!block || iterations <= 0) return;
  // Held by shared pointer so that all iterations call the same function object, and state kept
  // inside it carries over from one to the next.
  auto shared = std::make_shared<std::function<void(int64_t, std::function<void()>)>>(std::move(block));
  runIteration(shared, 0, iterations);
}

// Runs one iteration and passes the block a callback that starts the next. With a total of 3 the
// block sees 0, 1 and 2; the callback of iteration 2 finds 2 + 1 >= 3 and stops. A block that
// never calls its callback ends the chain there.
void Application::runIteration(std::shared_ptr<std::function<void(int64_t, std::function<void()>)>> block,
                               int64_t iteration, int64_t total) {
  // Weak, so a pending iteration does not keep the application alive; once it is gone the chain
  // stops quietly. The application must be owned by a shared pointer for iterations after the
  // first to run.
  std::weak_ptr<Application> weak = weak_from_this();
  (*block)(iteration, [weak, block, iteration, total] {
    if (iteration + 1 >= total) return;
    // Going through the main queue keeps the stack flat when a block calls its callback
    // immediately, however many iterations there are.
    DispatchQueue::main()->async([weak, block, iteration, total] {
      if (auto self = weak.lock()) self->runIteration(block, iteration + 1, total);
    });
  });
}

void Application::runScrollTest(const std::string& name, const Value& options, const std::string& target) {
  scrolls_.push_back(name + " " + target);
}

namespace {
// A function-local map is built on first use, so registrations made by static initializers
// elsewhere work whatever the initialization order.
std::map<std::string, std::function<std::shared_ptr<Application>()>>& appClasses() {
  static std::map<std::string, std::function<std::shared_ptr<Application>()>> m;
  return m;
}
std::map<std::string, std::function<std::shared_ptr<ApplicationDelegate>()>>& delegateClasses() {
  static std::map<std::string, std::function<std::shared_ptr<ApplicationDelegate>()>> m;
  return m;
}
}  // namespace

void registerApplicationClass(const std::string& name, std::function<std::shared_ptr<Application>()> factory) {
  // Registering a name again replaces the earlier factory.
  appClasses()[name] = std::move(factory);
}

void registerApplicationDelegateClass(const std::string& name,
                                      std::function<std::shared_ptr<ApplicationDelegate>()> factory) {
  delegateClasses()[name] = std::move(factory);
}

int applicationMain(int argc, char** argv, const std::string& principalClassName,
                    const std::string& delegateClassName) {
  auto a = appClasses().find(principalClassName);
  auto d = delegateClasses().find(delegateClassName);
  // Both names must be registered before anything is created; otherwise the result is 1 and the
  // slot is left untouched.
  if (a == appClasses().end() || d == delegateClasses().end()) return 1;
  auto app = a->second();
  if (!app) return 1;
  // Installed before the delegate's factory runs, so a delegate that asks for the shared
  // application while being built gets this one.
  Application::install(app);
  app->setDelegate(d->second());
  app->launch();
  app->becomeActive();
  // Returns as soon as the application is active; no event loop is run here, so blocks queued on
  // the main queue are left for the caller to run.
  return 0;
}

}  // namespace platform::mediaui
