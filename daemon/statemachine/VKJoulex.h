#pragma once

#include <string>

// Records how long each pairing step took, from an entry into "unpaired" to the next
// entry into "paired" or "unpaired", and sends the recording to the power log.
class VKJoulex {
 public:
  static void logState_withEvent(const std::string& state, const std::string& event);
  // Forgets a recording in progress (tests).
  static void reset();
};
