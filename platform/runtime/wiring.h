#pragma once

#include <cstdio>
#include <cstdlib>

namespace platform {

// Stops the process naming a dependency that its owner was not handed. Checked once, where
// a process entry (or a test) makes the struct of facilities it hands down, so an unwired
// dependency is a start-up failure with its name, never a null found mid-pairing.
[[noreturn]] inline void failUnwired(const char* owner, const char* name) {
  std::fprintf(stderr, "FATAL: %s: %s is not wired\n", owner, name);
  std::fflush(stderr);
  std::abort();
}

template <typename Pointer>
const Pointer& requireWired(const Pointer& pointer, const char* owner, const char* name) {
  if (!pointer) failUnwired(owner, name);
  return pointer;
}

}  // namespace platform

// Checks one field of a facilities struct: VESK_REQUIRE_WIRED("VKFoundationFacilities", keyBag).
#define VESK_REQUIRE_WIRED(owner, field) ::platform::requireWired(field, owner, #field)
