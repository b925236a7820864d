#pragma once

namespace platform {

// While batching is on, standard-error lines are held in memory and leave together, in
// one write: when the process's dispatch work runs dry, at once with an error or fault
// line, when 16 KiB are held, with the next line once the oldest has waited 50 ms, at
// flushStandardErrorLog(), when batching ends, and at exit(). Sinks, syslog and the
// test capture are not held.
void setStandardErrorBatching(bool enabled);
// Writes the held lines; cheap when none are held.
void flushStandardErrorLog();
// The same from places that hold locks a sink might take: gives up while another thread
// is delivering a record (whose own triggers, and the next dry run, carry the lines on).
void flushStandardErrorLogUnlessBusy();

}  // namespace platform
