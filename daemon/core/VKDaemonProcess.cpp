#include "daemon/core/VKDaemonProcess.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/files/paths.h"

namespace {

constexpr const char* kProjectVersion = "VeskRegistry-536.4";
constexpr const char* kBuildVersion = "41";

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
  std::fprintf(stderr, "veskregistryd: not root, using %s\n", base.c_str());
}

// Signals are taken by one thread with sigwait, so no daemon code ever runs inside a
// signal handler; the rest of the process never sees them.
void blockTerminationSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
}

void startSignalThread(sigset_t set) {
  std::thread([set] {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return;
    VKQueue::registryDaemonQueue()->dispatchAsync([signal] {
      vk_daemon_log()->logDefault("Received signal %d, stopping", signal);
      platform::stopMain();
    });
  }).detach();
}

// The start-up of the daemon's foundation: the named queues, with the gate queues
// held, under the "init" keep-alive until it is done.
void startFoundation() {
  auto init = VKOSTransaction::transactionWithName("init");
  VKQueue::registryDaemonQueue()->dispatchAsync([init] {
    VKQueue::qlnPairingQueue();  // created suspended
    VKQueue::firstUnlockQueue()->suspend();
    VKQueue::delayPairingRequestQueue()->suspend();
    VKQueue::switchCompletionBlockQueue();
    VKQueue::nearbyWatchBulletinQueue();
    vk_daemon_log()->logDefault("Foundation started; state directory %{public}@",
                                platform::paths::stateDirectory());
  });
}

}  // namespace

int veskregistrydMain(int argc, char** argv) {
  sigset_t signals;
  blockTerminationSignals(&signals);

  platform::ErrorRef error;
  const auto rest = platform::paths::applyCommandLineOptions(argc, argv, &error);
  if (!rest || !rest->empty()) {
    std::fprintf(stderr, "veskregistryd: %s\n",
                 rest ? ("unexpected argument " + rest->front()).c_str()
                      : error->localizedDescription().c_str());
    std::fprintf(stderr,
                 "usage: veskregistryd [--state-dir DIR] [--prefs-dir DIR] [--run-dir DIR]\n");
    return 2;
  }
  chooseDirectoriesForUnprivilegedRun();

  vk_daemon_log()->logError(
      "veskregistryd restarted. \"%{public}s\" \"%{public}s\" internalInstall=%{public}@ (%{public}@)",
      kProjectVersion, kBuildVersion, "NO", "Full-Featured Daemon");

  startSignalThread(signals);
  startFoundation();
  platform::runMain();
  vk_daemon_log()->logDefault("veskregistryd stopped");
  return 0;
}
