#pragma once

// A struct of facilities is written as one list, so a facility added is one line, and none
// can be read in force yet left unchecked. The struct's header names the list (a macro whose
// lines end in backslashes; a comment on a line is a /* */ one):
//
//   #define VK_SOME_FACILITIES(required, optional)
//     /* Where the durations go. */
//     required(platform::powerlog::PowerLog, powerLog, platform::powerlog::shared())
//     required(platform::keybag::KeyBag, keyBag)
//     optional(platform::accounts::AccountStore, accountStore)
//
//   struct VKSomeFacilities {
//     VESK_FACILITIES(VKSomeFacilities, VK_SOME_FACILITIES)
//   };
//
// and its .cpp, which includes each facility's header, defines both functions with
// VESK_DEFINE_FACILITIES(VKSomeFacilities, VK_SOME_FACILITIES). A line names the facility's
// type, the member holding it and, where `Type::shared()` is not it, the expression that
// answers the one in force. A `required` member left empty stops requireAll() naming the
// struct and the member; an `optional` one may be missing (what a host may lack).

#include <memory>
#include <type_traits>

#include "platform/runtime/wiring.h"

namespace platform {

// Shares a facility that lives at least as long as whoever holds it (the process's own,
// or a test's for the test) without owning it.
template <typename T>
std::shared_ptr<T> unowned(T& facility) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &facility);
}

// The facility `read` answers, as a struct of facilities holds it: a shared_ptr as it is,
// the process's own instance (a reference) without owning it.
template <typename T, typename Read>
std::shared_ptr<T> facilityInForce(Read read) {
  decltype(auto) found = read();
  if constexpr (std::is_convertible_v<decltype(found), std::shared_ptr<T>>) {
    return found;
  } else {
    return unowned<T>(found);
  }
}

template <typename T>
std::shared_ptr<T> facilityInForce() {
  return facilityInForce<T>([]() -> decltype(auto) { return T::shared(); });
}

}  // namespace platform

// The lines of a list, as members, as reads of the ones in force, and as checks.
#define VESK_FACILITY_DECLARE(Type, member, ...) std::shared_ptr<Type> member;
#define VESK_FACILITY_READ(Type, member, ...) \
  facilities.member = ::platform::facilityInForce<Type>(__VA_OPT__([]() -> decltype(auto) { return __VA_ARGS__; }));
#define VESK_FACILITY_REQUIRE(Type, member, ...) VESK_REQUIRE_WIRED(kOwner, member);
#define VESK_FACILITY_UNCHECKED(Type, member, ...)

// The struct's body: one std::shared_ptr member per line of LIST, `static Owner inForce()`
// and `void requireAll() const`.
#define VESK_FACILITIES(Owner, LIST)                 \
  LIST(VESK_FACILITY_DECLARE, VESK_FACILITY_DECLARE) \
  static Owner inForce();                            \
  void requireAll() const;

// In the struct's .cpp: inForce() reads every member from the facility in force;
// requireAll() stops the process naming the first required one missing, in list order.
#define VESK_DEFINE_FACILITIES(Owner, LIST)                 \
  Owner Owner::inForce() {                                  \
    Owner facilities;                                       \
    LIST(VESK_FACILITY_READ, VESK_FACILITY_READ)            \
    return facilities;                                      \
  }                                                         \
  void Owner::requireAll() const {                          \
    [[maybe_unused]] constexpr const char* kOwner = #Owner; \
    LIST(VESK_FACILITY_REQUIRE, VESK_FACILITY_UNCHECKED)    \
  }
