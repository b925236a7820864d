// fake-root-helper: answers the privileged helper's nine operations on its socket in the
// run directory, doing nothing but recording and logging each request, so that the
// daemon can be run by hand without the real helper.
//
//   fake-root-helper [--run-dir DIR] [--flagged-for-recovery] [--fail OPERATION]...
//
// The daemon accepts only a helper running as the privileged user; to run both as an
// ordinary user, start the daemon with VESK_PRIVILEGED_UID set to that user's id.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/foundation/VKRootCommander.h"
#include "daemon/foundation/testing/FakeRootHelper.h"
#include "platform/dispatch/queue.h"
#include "platform/files/paths.h"
#include "platform/log/log.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fake-root-helper [--run-dir DIR] [--flagged-for-recovery] "
               "[--fail OPERATION]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread leaves them to sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  platform::ErrorRef error;
  auto rest = platform::paths::applyCommandLineOptions(argc, argv, &error);
  if (!rest) return usage();

  auto helper = FakeRootHelper::create();
  for (size_t i = 0; i < rest->size(); ++i) {
    const std::string& arg = (*rest)[i];
    if (arg == "--flagged-for-recovery") {
      helper->setFlaggedForRecovery(true);
    } else if (arg == "--fail" && i + 1 < rest->size()) {
      helper->setError((*rest)[++i],
                       platform::Error::withDescription("com.orvix.fakeroothelper", 1,
                                                        "Failed by request"));
    } else {
      return usage();
    }
  }
  // Only the daemon's own user (or the privileged one) may use it.
  helper->setAllowedClientUsers({::getuid(), 0});
  helper->setRequestObserver([](const FakeRootHelper::Call& call) {
    std::fprintf(stderr, "fake-root-helper: %s %s\n", call.operation.c_str(),
                 call.arguments.description().c_str());
  });

  if (!helper->listen(VKRootCommander::kServiceName, &error)) {
    std::fprintf(stderr, "fake-root-helper: cannot listen: %s\n",
                 error ? error->localizedDescription().c_str() : "unknown error");
    return 1;
  }
  std::fprintf(stderr, "fake-root-helper: listening on %s\n",
               platform::ipc::socketPathForService(VKRootCommander::kServiceName).c_str());

  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "fake-root-helper: served %zu requests\n", helper->calls().size());
  return 0;
}
