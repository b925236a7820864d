#include "daemon/core/VKDaemonProcess.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "daemon/core/VKDaemonFacilities.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKStartUpMemory.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/simulatedpeer/VKSimulatedPeerBridge.h"
#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/bluetooth/sim/air.h"
#include "platform/device/property_list.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/log/batching.h"

namespace {

// Plays the phone on the in-process radio and messaging simulations through a control
// socket; never on unless asked.
constexpr const char* kSimulatedPeerOption = "--simulated-peer";

constexpr const char* kProjectVersion = "VeskRegistry-536.4";
constexpr const char* kBuildVersion = "41";

constexpr const char* kBuildConfiguration[] = {
    "Build Configuration: VESKREGISTRY_XXXXXXXXX 0",
    "Build Configuration: VESKREGISTRY_NOT_Deskor 1",
    "Build Configuration: VESKREGISTRY_WATCH 1",
    "Build Configuration: VESKREGISTRY_PHONE 0",
    "Build Configuration: VK_CLASSIC_PAIRING 0",
    "Build Configuration: VESKREGISTRY_BUILD_DAEMON 1",
    "Build Configuration: VESKREGISTRY_SIMULATED_PAIRING 0",
    "Build Configuration: VESKREGISTRY_EMBEDDED 1",
    "Build Configuration: VKREGISTRYCLIENT_DEBUG 0",
    "Build Configuration: VKREGISTRYSERVER_DEBUG 1",
    "Build Configuration: VKQLNCALL_DEBUG 0",
    "Build Configuration: VKLOCALPROPERTY_DEBUG 0",
    "Build Configuration: VKDISCOVERY_DEBUG 0",
    "Build Configuration: VK_YYYYYYYYYY 0",
};

// An unprivileged user cannot write the system paths, so a run by hand gets a fresh
// private directory unless one was named.
void chooseDirectoriesForUnprivilegedRun() {
  if (geteuid() == 0 || platform::paths::anyDirectoryExplicitlySet()) return;
  char pattern[] = "/tmp/veskregistryd.XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) {
    std::perror("veskregistryd: cannot create a temporary state directory");
    std::exit(1);
  }
  const std::string base(dir);
  platform::paths::setStateDirectory(base + "/DeviceRegistry.state");
  platform::paths::setPreferencesDirectory(base + "/Preferences");
  platform::paths::setRunDirectory(base + "/run");
  platform::paths::setLibraryDirectory(base + "/Library");
  std::fprintf(stderr, "veskregistryd: not root, using %s\n", base.c_str());
}

// Directories an earlier build made with looser modes are closed to other users before
// anything is written into them. A link or a directory of another user is left alone.
void makeExistingDirectoriesOwnerOnly() {
  for (const std::string& dir : {platform::paths::stateDirectory(), platform::paths::preferencesDirectory(),
                                 platform::paths::runDirectory()}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
      std::fprintf(stderr, "veskregistryd: cannot make %s owner-only: %s\n", dir.c_str(), std::strerror(errno));
  }
}

// Signals are taken by one thread with sigwait, so no daemon code ever runs inside a
// signal handler; the rest of the process never sees them.
void blockTerminationSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
}

// SIGTERM takes down what the daemon shows and the process keeps serving; SIGINT stops
// it cleanly. The thread waits for signals for the life of the process.
void startSignalThread(sigset_t set, std::shared_ptr<VKPairingDaemon> daemon) {
  std::thread([set, daemon] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) return;
      if (signal == SIGTERM) {
        VKQueue::registryDaemonQueue()->dispatchAsync([daemon] {
          vk_daemon_log()->logDefault("Received signal %d, dismissing what is shown", SIGTERM);
          if (daemon) daemon->sigTerm();
        });
        continue;
      }
      VKQueue::registryDaemonQueue()->dispatchAsync([signal] {
        vk_daemon_log()->logDefault("Received signal %d, stopping", signal);
        platform::stopMain();
      });
      return;
    }
  }).detach();
}

// Start-up logs some 170 lines within a few milliseconds; held and written together they
// cost a few writes instead of one each. Once settled, every line goes out on its own.
void holdLogLinesUntilSettled() {
  // Every module's transactions report to the one logger of the process: nothing to hand in.
  const auto& logger = VKOSTransactionLogger::sharedInstance();
  auto previous = logger->setDroppedHandler(nullptr);
  logger->setDroppedHandler([previous = std::move(previous), settled = false]() mutable {
    if (!settled) {
      settled = true;
      platform::setStandardErrorBatching(false);
    }
    if (previous) previous();
  });
}

}  // namespace

std::string VKTestsFilePath() {
  return platform::files::joinPath(VKDataFilePaths::pathToVeskRegistryStateDirectory(), "tests.plist");
}

std::optional<uint32_t> VKBootSleepDurationFromTestsFile(const std::string& path) {
  if (!platform::files::fileExists(path)) return std::nullopt;
  const auto plist = platform::device::readPropertyListFile(path);
  if (!plist || !plist->isDictionary()) return std::nullopt;
  const platform::Value* duration = plist->get("BootSleepDuration");
  if (!duration || !duration->isNumber()) return std::nullopt;
  const double seconds = duration->asDouble().value_or(0);
  if (!(seconds >= 1)) return std::nullopt;  // NaN and fractions below one second included
  return seconds >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

void VKRunBootSleepIfRequested(bool internalInstall, const std::string& path,
                               const std::function<void(uint32_t)>& sleeper) {
  if (!internalInstall) return;
  const auto seconds = VKBootSleepDurationFromTestsFile(path);
  if (!seconds) return;
  vk_daemon_log()->logError("VeskRegistry Daemon: Sleeping for %u seconds because of BootSleepDuration test",
                            *seconds);
  if (sleeper) sleeper(*seconds);
  vk_daemon_log()->logError("VeskRegistry Daemon: Time to wake up and start initializing");
}

void VKLogRestartLine(bool internalInstall) {
  vk_daemon_log()->logError(
      "veskregistryd restarted. \"%{public}s\" \"%{public}s\" internalInstall=%{public}@ (%{public}@)",
      kProjectVersion, kBuildVersion, internalInstall ? "YES" : "NO", "Full-Featured Daemon");
}

void logBuildConfiguration(bool internalInstall) {
  if (!internalInstall) return;
  for (const char* line : kBuildConfiguration) vk_daemon_log()->logDefault("%s", line);
}

// The simulated phone learns the watch's pairing state as a phone would see it on the
// watch's screen, so a script can wait for a stage instead of guessing how long it takes.
static void wireSimulatedPeer(VKSimulatedPeerBridge& bridge, const std::shared_ptr<VKPairingDaemon>& daemon) {
  std::weak_ptr<VKPairingDaemon> weak = daemon;
  bridge.queue()->sync([&] {
    bridge.setWatchStateProvider([weak](std::function<void(platform::Value::Dictionary)> reply) {
      VKQueue::registryDaemonQueue()->dispatchAsync([weak, reply] {
        platform::Value::Dictionary state;
        if (auto daemon = weak.lock()) {
          state[platform::Value(VKSimulatedPeerProtocol::kState)] = platform::Value(daemon->currentStateNameForLog());
          state[platform::Value(VKSimulatedPeerProtocol::kStatusCode)] = platform::Value(daemon->statusCode());
        }
        reply(std::move(state));
      });
    });
  });
  // A wait for a stage is woken when the daemon saves its state, not by looking again and again.
  std::weak_ptr<VKSimulatedPeerBridge> peer = bridge.shared_from_this();
  VKQueue::registryDaemonQueue()->dispatchAsync([daemon, peer] {
    daemon->setStateSavedObserver([peer] {
      if (auto bridge = peer.lock()) bridge->watchStateChanged();
    });
  });
}

int veskregistrydMain(int argc, char** argv) {
  platform::setStandardErrorBatching(true);
  sigset_t signals;
  blockTerminationSignals(&signals);

  platform::ErrorRef error;
  auto rest = platform::paths::applyCommandLineOptions(argc, argv, &error);
  const bool simulatedPeer = rest && std::erase(*rest, std::string(kSimulatedPeerOption)) > 0;
  if (!rest || !rest->empty()) {
    std::fprintf(stderr, "veskregistryd: %s\n",
                 rest ? ("unexpected argument " + rest->front()).c_str()
                      : error->localizedDescription().c_str());
    std::fprintf(stderr,
                 "usage: veskregistryd [--state-dir DIR] [--prefs-dir DIR] [--run-dir DIR] [--library-dir DIR] [%s]\n",
                 kSimulatedPeerOption);
    return 2;
  }
  chooseDirectoriesForUnprivilegedRun();
  makeExistingDirectoriesOwnerOnly();

  const bool internalInstall = _VKIsInternalInstall();
  VKRunBootSleepIfRequested(internalInstall, VKTestsFilePath(),
                            [](uint32_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
  VKLogRestartLine(internalInstall);
  logBuildConfiguration(internalInstall);

  // The messaging phone must exist before the daemon's endpoints first ask for devices.
  std::shared_ptr<VKSimulatedPeerBridge> bridge;
  if (simulatedPeer) {
    bridge = VKSimulatedPeerBridge::create(platform::bluetooth::sim::Air::shared(), geteuid());
    platform::ErrorRef listenError;
    bool listening = false;
    bridge->queue()->sync([&] { listening = bridge->listen(&listenError); });
    if (!listening) {
      std::fprintf(stderr, "veskregistryd: cannot publish the simulated peer's socket: %s\n",
                   listenError ? listenError->localizedDescription().c_str() : "unknown error");
      return 1;
    }
  }

  const VKDaemonFacilities facilities = VKDaemonFacilities::inForce();
  facilities.requireAll();
  const VKFoundationProcessObjects processObjects = VKWireProcessObjects(facilities);

  VKReleaseStartUpMemoryWhenSettled();
  holdLogLinesUntilSettled();
  vk_daemon_log()->logDefault("Creating VKPairingDaemon");
  auto daemon = VKPairingDaemon::createWithStartUpChain(facilities, processObjects);
  VKPairingDaemon::slot().install(daemon);
  vk_daemon_log()->logDefault("VKPairingDaemon created");
  if (bridge) wireSimulatedPeer(*bridge, daemon);

  startSignalThread(signals, daemon);
  platform::runMain();
  vk_daemon_log()->logDefault("veskregistryd stopped");
  if (bridge) bridge->queue()->sync([&] { bridge->cancel(); });  // its socket goes with it
  // The pool's workers may still be in the middle of a recovery step or a write: running the
  // libraries' exit handlers and static destructors under them crashed the stop. Every file
  // the daemon writes survives a kill at any point, so the process ends at once instead.
  platform::flushStandardErrorLog();
  std::fflush(nullptr);
  std::_Exit(0);
}
