#pragma once

// The process entry of veskregistryd: applies the directory settings of the command
// line and environment, logs the restart line, starts the daemon's queues and
// keep-alive bookkeeping on the registry daemon queue and serves the main queue until
// SIGINT or SIGTERM. Returns the process exit status.
int veskregistrydMain(int argc, char** argv);
