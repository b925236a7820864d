#pragma once

// For the death tests of a facilities struct: leaving any one member out must stop
// requireAll() with the struct's and the member's name. Header-only, as it needs gtest.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform::testing {

// One member a case leaves out: the name requireAll() reports it by, and the member.
template <typename Facilities>
struct LeftOut {
  template <typename Member>
  LeftOut(const char* name, Member Facilities::*member)
      : name(name), unwire([member](Facilities& facilities) { facilities.*member = nullptr; }) {}

  const char* name;
  std::function<void(Facilities&)> unwire;
};

// `whole` passes requireAll(); each copy of it with one of `members` left out dies naming it.
template <typename Facilities>
void expectEachLeftOutNamed(const Facilities& whole, std::string_view structName,
                            std::initializer_list<LeftOut<Facilities>> members) {
  whole.requireAll();
  for (const auto& member : members) {
    SCOPED_TRACE(member.name);
    Facilities facilities = whole;
    member.unwire(facilities);
    EXPECT_DEATH(facilities.requireAll(), std::string(structName) + ": " + member.name + " is not wired");
  }
}

}  // namespace platform::testing
