#include <malloc.h>

#include "daemon/core/VKDaemonProcess.h"

int main(int argc, char** argv) {
  // Every thread would otherwise make an arena of its own at its first allocation (an
  // address-space reservation and its set-up, a dozen times in a start) and keep its
  // free pages; the daemon's threads mostly wait, and share one arena with little
  // contention.
  ::mallopt(M_ARENA_MAX, 1);
  return veskregistrydMain(argc, argv);
}
