// VeskRadio on the simulated platform: a scripted store server with a small catalogue, a
// simulated media player and network. It launches the app, carries out each step named on
// the command line (a "radio" URL to open, or --tap N to select the Nth item of the screen
// on top, --menu N to choose the Nth menu item of the top-level screen) and prints what the app shows after each.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "apps/radio/VKApplication.h"
#include "apps/radio/VKScreens.h"
#include "apps/radio/VKStoreRequestCache.h"
#include "platform/dispatch/queue.h"
#include "platform/files/paths.h"
#include "platform/log/log.h"
#include "platform/mediaplayer/sim/simulated_media_player.h"
#include "platform/mediaui/application.h"
#include "platform/networkmonitor/sim/simulated_network.h"
#include "platform/store/sim/simulated_store.h"

namespace {

// The reserved .invalid domain never resolves, so these addresses can only be answered by the
// pages scripted below.
constexpr const char* kCatalogueHost = "https://catalogue.invalid/radio/";

std::string url(const char* path) { return std::string(kCatalogueHost) + path; }

// Fills the simulated store before launch. The bag's "radioTab" entry gives the app its four
// starting addresses, and each must match a setPage() address exactly. Pages list only
// identifiers, which are looked up in the station table they all carry: "recent" lists 2 then 1,
// so it stands for Night Jazz followed by Morning Mix.
void scriptCatalogue(platform::store::sim::SimulatedStore& store) {
  using platform::Value;
  Value::Dictionary tab{{Value("recent"), Value(url("recent"))},
                        {Value("featured"), Value(url("featured"))},
                        {Value("thrumbo1ForWatch"), Value(url("live"))},
                        {Value("radioStationsMain"), Value(url("main"))}};
  store.setBag(Value(Value::Dictionary{{Value("radioTab"), Value(tab)}}));
  // A fragment, not a complete JSON document: one key with its value and no outer braces. Each
  // page below puts it after a comma and then closes the object with "}", so it must neither begin
  // nor end with a comma.
  const char* stations = R"("storePlatformData": {"lockup": {"results": {
      "1": {"id": "1", "name": "Morning Mix", "radioId": "ra.101"},
      "2": {"id": "2", "name": "Night Jazz", "radioId": "ra.102"},
      "3": {"id": "3", "name": "Indie Hour", "radioId": "ra.103"},
      "9": {"id": "9", "name": "Live One", "radioId": "ra.1000000001"}}}})";
  store.setPage(url("featured"), std::string(R"({"contentIds": [{"id": "1"}, {"id": "2"}, {"id": "3"}], )") + stations + "}");
  store.setPage(url("recent"), std::string(R"({"contentIds": [{"id": "2"}, {"id": "1"}], )") + stations + "}");
  // The show runs from 2000 to 2999, so it is on the air whatever the date of the run.
  store.setPage(url("live"), std::string(R"({"pageData": {"liveURLData": {"stationId": "9", "upcomingShows": [
      {"title": "The Long Show", "startTime": "2000-01-01T00:00:00Z", "endTime": "2999-01-01T00:00:00Z"}]}}, )") +
      stations + "}");
  // The raw string is split around url() so that the link is built the same way as the address of
  // the genre page scripted next; tapping Jazz then finds that page.
  store.setPage(url("main"), std::string(R"({"pageData": {"fcStructure": {"model": {"children": [
      {"fcKind": 388, "content": [{"contentId": "1"}, {"contentId": "3"}]},
      {"fcKind": 391, "links": [{"label": "Jazz", "url": ")") + url("genre/20") + R"("}]}]}}}, )" + stations + "}");
  store.setPage(url("genre/20"), std::string(R"({"pageData": {"tamoIds": ["2"]}, )") + stations + "}");
}

void usage() {
  std::fprintf(stderr,
               "usage: VeskRadio [--documents DIR] [--prefs DIR] [--offline] [--no-account] [--subscriber]\n"
               "                 [--strings FILE] [--verbose] [radio://... | --tap N | --menu N | --foreground]...\n");
}

// One action from the command line. The value stays as text until the step runs; for "foreground"
// it is empty.
struct Step {
  std::string kind;  // "url", "tap", "menu", "foreground"
  std::string value;
};

using ApplicationRef = std::shared_ptr<platform::mediaui::Application>;

// Prints the heading even when there is no root screen, so each step leaves a trace. The flush
// makes the text visible to a reader on a pipe before the next step begins.
void printScreen(const ApplicationRef& app, const std::string& after) {
  auto root = app->delegate() ? app->delegate()->windowRootViewController() : nullptr;
  std::printf("== %s\n", after.c_str());
  if (root) {
    for (const auto& line : root->render()) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

// The steps hold the app weakly: the entry owns it and ends it before the services it observes.
void runSteps(std::weak_ptr<platform::mediaui::Application> weakApp, std::shared_ptr<std::vector<Step>> steps,
              size_t index) {
  // The wait between acting and printing, which gives the work a step has started on the main
  // queue time to finish. A screen printed at once could still show the state before the step.
  constexpr int64_t kSettle = 300'000'000;
  auto app = weakApp.lock();
  // Running past the last step is the normal end: stopMain() lets runMain() return so that main()
  // can take things down. With no steps at all this happens right after the launch screen is
  // printed.
  if (!app || index >= steps->size()) {
    platform::stopMain();
    return;
  }
  const Step& step = (*steps)[index];
  std::string label;
  if (step.kind == "url") {
    // The order matters: opening a now-playing URL may only leave a push pending, and becoming
    // active carries it out.
    bool handled = app->openURL(step.value);
    app->becomeActive();
    label = step.value + (handled ? "" : " (not handled)");
  } else if (step.kind == "menu") {
    // The front of the stack is its bottom, so the menu is reached even while another screen
    // covers the top-level one.
    auto top = std::dynamic_pointer_cast<VKTopLevelCollectionViewController>(
        std::dynamic_pointer_cast<platform::mediaui::NavigationController>(app->delegate()->windowRootViewController())
            ->viewControllers()
            .front());
    // Text that is not a number reads as 0 and chooses the first item; a negative number becomes a
    // huge unsigned one and matches nothing.
    size_t n = static_cast<size_t>(std::atoll(step.value.c_str()));
    bool chosen = false;
    if (top && top->topLevelCollectionViewControllerShouldShowMenu(*top)) {
      size_t seen = 0;
      for (const auto& section : top->viewControllerForMenu()->sections) {
        for (const auto& item : section) {
          // Only visible items are counted, and the count runs on across sections. With two
          // visible items in the first section and three in the second, N = 3 is the second item
          // of the second section. Once an item is chosen the flag skips the rest, since a break
          // would leave only the inner loop.
          if (!item->isVisible() || chosen) continue;
          if (seen++ == n) {
            item->action(*top);
            chosen = true;
          }
        }
      }
    }
    label = "menu " + step.value + (chosen ? "" : " (no such item)");
  } else if (step.kind == "foreground") {
    app->enterBackground();
    app->enterForeground();
    app->becomeActive();
    label = "foreground";
  } else {
    // Handles "tap", the one kind left. If the top screen is not a model request screen, the
    // loader stays null, the loop never starts and the label says that nothing was there.
    auto nav = std::dynamic_pointer_cast<platform::mediaui::NavigationController>(app->delegate()->windowRootViewController());
    auto top = nav ? std::dynamic_pointer_cast<platform::mediaui::ModelRequestViewController>(nav->topViewController()) : nullptr;
    int64_t n = std::atoll(step.value.c_str());
    auto loader = top ? top->dataSource() : nullptr;
    bool tapped = false;
    // Items are numbered from 0 across all sections. On the scripted main page, with two stations
    // and then one genre link, N = 2 passes seen = 0 and 1 in section 0 and stops at section 1,
    // item 0.
    for (uint64_t s = 0, seen = 0; loader && s < loader->numberOfSections() && !tapped; ++s) {
      for (uint64_t i = 0; i < loader->numberOfItemsInSection(s); ++i, ++seen) {
        if (static_cast<int64_t>(seen) == n) {
          top->selectItemAtIndexPath({static_cast<int64_t>(s), static_cast<int64_t>(i)});
          tapped = true;
          break;
        }
      }
    }
    label = "tap " + step.value + (tapped ? "" : " (nothing there)");
  }
  // The next step is started from the queue only after this one's screen is printed, so steps
  // never overlap. The label is captured by value because this call has returned by then.
  platform::DispatchQueue::main()->after(kSettle, [weakApp, steps, index, label] {
    if (auto app = weakApp.lock()) printScreen(app, label);
    runSteps(weakApp, steps, index + 1);
  });
}

// Where the program keeps its documents, shared caches and preferences. What neither an
// option nor its environment variable names goes into one fresh temporary directory, made
// here and removed at exit, so that a run on a development machine, by any user, never
// writes the watch's own paths.
class Directories {
 public:
  // An empty name means prepare() made no directory. The error_code overload is used because a
  // failed removal must not throw out of a destructor.
  ~Directories() {
    if (temporary_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(temporary_, ignored);
  }

  // Has to run before the app looks up its paths. Each of the three places is judged separately:
  // with only --documents given, caches and preferences go to the temporary directory and the
  // documents stay where the user put them. Returns false only when the directory cannot be made.
  bool prepare(bool documentsGiven, bool prefsGiven) {
    const bool documents = documentsGiven || isSet(kVKDocumentsDirectoryVariable);
    const bool caches = isSet(kVKSharedCachesDirectoryVariable);
    const bool prefs = prefsGiven || isSet(platform::paths::kPreferencesDirectoryVariable);
    if (documents && caches && prefs) return true;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in the string's own buffer, so
    // afterwards the pattern is the real name.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/VeskRadio.XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::fprintf(stderr, "VeskRadio: cannot make a temporary directory from %s: %s\n", pattern.c_str(),
                   std::strerror(errno));
      return false;
    }
    temporary_ = pattern;
    // The final 1 overwrites: a variable that is present but empty counts as not given, and would
    // otherwise keep its empty value.
    if (!documents) setenv(kVKDocumentsDirectoryVariable, (temporary_ + "/Documents").c_str(), 1);
    if (!caches) setenv(kVKSharedCachesDirectoryVariable, (temporary_ + "/Caches").c_str(), 1);
    if (!prefs) platform::paths::setPreferencesDirectory(temporary_ + "/Preferences");
    return true;
  }
  const std::string& temporary() const { return temporary_; }

 private:
  static bool isSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
  }
  std::string temporary_;
};

}  // namespace

// Exits with 2 for a bad option, 1 when no temporary directory can be made, the app's own status
// when launching fails, and 0 otherwise.
int main(int argc, char** argv) {
  bool offline = false, account = true, subscriber = false, verbose = false;
  bool documentsGiven = false, prefsGiven = false;
  auto steps = std::make_shared<std::vector<Step>>();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--documents" && i + 1 < argc) {
      setenv(kVKDocumentsDirectoryVariable, argv[++i], 1);
      documentsGiven = true;
    } else if (a == "--prefs" && i + 1 < argc) {
      platform::paths::setPreferencesDirectory(argv[++i]);
      prefsGiven = true;
    } else if (a == "--offline") offline = true;
    else if (a == "--no-account") account = false;
    else if (a == "--subscriber") subscriber = true;
    else if (a == "--verbose") verbose = true;
    else if (a == "--tap" && i + 1 < argc) steps->push_back({"tap", argv[++i]});
    else if (a == "--menu" && i + 1 < argc) steps->push_back({"menu", argv[++i]});
    else if (a == "--strings" && i + 1 < argc) platform::mediaui::StringTable::main().loadFile(argv[++i]);
    else if (a == "--foreground") steps->push_back({"foreground", ""});
    else if (a.rfind("-", 0) == 0) {
      // An option that lacks its value also ends here: for a final "--tap" the test for a
      // following argument fails, and the leading dash is all that still matches.
      usage();
      return 2;
    } else {
      steps->push_back({"url", a});
    }
  }
  if (!verbose) platform::setStandardErrorLogging(false);
  // Declared before the simulations and therefore destroyed after them, so the temporary directory
  // outlasts them. The early returns below remove it too.
  Directories directories;
  if (!directories.prepare(documentsGiven, prefsGiven)) return 1;
  if (verbose && !directories.temporary().empty()) {
    std::fprintf(stderr, "VeskRadio: documents and preferences in %s\n", directories.temporary().c_str());
  }

  platform::store::sim::SimulatedStore store;
  scriptCatalogue(store);
  store.setInitialAccount(account ? 1001 : 0, subscriber);
  platform::mediaplayer::sim::SimulatedMediaPlayer player;
  platform::networkmonitor::sim::SimulatedNetwork network;
  // Set before launch, so an --offline run is offline from the app's first request.
  network.setReachable(!offline);

  // Made once the simulations are in force, before any object of the app exists.
  auto facilities = VKRadioFacilities::inForce();
  facilities.requireAll();
  VKStoreRequestCache::setSharedCache(
      VKStoreRequestCache::create(facilities.store, facilities.preferences, facilities.notificationCenter));
  // applicationMain() is given the two classes by name, so they must be registered first.
  VKRegisterRadioClasses(facilities);
  int status = platform::mediaui::applicationMain(argc, argv, "VKApplication", "VKAppDelegate");
  if (status != 0) return status;
  ApplicationRef app = platform::mediaui::Application::shared();
  std::weak_ptr<platform::mediaui::Application> weakApp = app;
  platform::DispatchQueue::main()->after(300'000'000, [weakApp, steps] {
    if (auto app = weakApp.lock()) printScreen(app, "launch");
    runSteps(weakApp, steps, 0);
  });
  // Blocks here while the steps run from the main queue, until runSteps() calls stopMain().
  platform::runMain();
  // The app and its cache go before the process-wide services they observe.
  app.reset();
  // The shared reference must go as well as the local one; the steps hold only weak ones, so they
  // do not keep the app alive.
  platform::mediaui::Application::install(nullptr);
  VKStoreRequestCache::setSharedCache(nullptr);
  return 0;
}
