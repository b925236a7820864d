#include "daemon/core/VKDaemonProcess.h"

int main(int argc, char** argv) { return veskregistrydMain(argc, argv); }
