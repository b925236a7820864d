#pragma once

// Memory that only the daemon's start-up used. Once it has settled, the pages of its
// program image and its libraries (code and constants, never written) stop being mapped
// and free heap goes back to the system; what later work runs faults in again from the
// page cache.
void VKReleaseStartUpMemory();

// Releases it once, at the first drop of the keep-alive (the end of the first settling).
void VKReleaseStartUpMemoryWhenSettled();
