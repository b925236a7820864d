#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/assistanthost/assistanthost.h"

namespace platform::assistanthost::sim {

// A simulated security service: while it lives, createSecurityConnection() makes
// connections to it. Procedure 1 turns bytes B into "#" + B, procedure 2 undoes that
// (an input without the mark is an error). Answers come on a global queue, later, never
// inside the call. Thread-safe.
class SimulatedSecurityService {
 public:
  SimulatedSecurityService();

  // What procedure 1 answers for an identifier.
  static Data hashOf(const std::string& identifier);

  // Scripting, per input text (the UTF-8 identifier for procedure 1, the raw hashed
  // bytes as text for procedure 2).
  void failInput(const std::string& input);        // answers with an error
  void setLatency(const std::string& input, double seconds);  // virtual time
  void neverAnswer(const std::string& input);
  // Procedure 2 answers these bytes for the input instead of the recovered text.
  void setRecoveredBytes(const std::string& input, Data bytes);

  struct Call {
    int32_t procedure = 0;
    Data input;
  };
  std::vector<Call> calls() const;
  size_t connectionCount() const;

  class Backend;

 private:
  platform::InstalledBackend<SecurityService, Backend> backend_;
};

}  // namespace platform::assistanthost::sim
