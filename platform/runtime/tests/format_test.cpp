/*
 * Exercises a printf-style formatter that also takes objects, mostly through tables of format,
 * arguments and expected text. argv turns C++ values into the argument list that formatArgs reads,
 * while format takes the values directly. One table covers plain rendering and another the
 * redacting mode, where text is hidden unless marked public. Pointers have their own test, since
 * their addresses are known only at run time.
 */
#include "platform/runtime/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

// An object that describes itself: %@ prints what description() returns, whether the object is
// passed by value or by shared_ptr.
struct Described {
  std::string description() const { return "Described<1>"; }
};

// A braced list evaluates the pack from left to right, so the arguments keep their written order.
template <typename... Args>
std::vector<FormatArg> argv(const Args&... args) {
  return {toFormatArg(args)...};
}

// The arguments are converted beforehand, so a row may hold more or fewer of them than its format
// has directives.
struct Case {
  const char* fmt;
  std::vector<FormatArg> args;
  std::string expected;
};

TEST(FormatTest, RendersEveryDirectiveInUse) {
  // Ties round to even: 2.25 with one digit gives 2.2 and 2.5 with none gives 2, but 0.0005 is
  // stored slightly above the half and gives 0.001. A star takes its number from the argument list
  // ahead of the value, so 4, 1, 3, 2, 1, 2.25 reads as width 4 for 1, width 3 for 2 and precision
  // 1 for 2.25. Precision on %s counts bytes: 2 keeps one two-byte character.
  const std::vector<Case> cases = {
      {"plain text", {}, "plain text"},
      {"100%%", {}, "100%"},
      {"%@", argv(std::string("hello")), "hello"},
      {"%{public}@ and %{private}@", argv(std::string("a"), std::string("b")), "a and b"},
      {"%@", argv(Described{}), "Described<1>"},
      {"%@", argv(std::make_shared<Described>()), "Described<1>"},
      {"%@", argv(std::shared_ptr<Described>()), "(null)"},
      {"%@", argv(nullptr), "(null)"},
      {"%@", argv(42), "42"},
      {"%@", argv(0.5), "0.5"},
      {"%s", argv("chars"), "chars"},
      {"%s", argv(static_cast<const char*>(nullptr)), "(null)"},
      {"%{public}s", argv(std::string_view("view")), "view"},
      {"%d %i", argv(-7, 12), "-7 12"},
      {"%ld %lld %lli", argv(int64_t{-1}, std::numeric_limits<int64_t>::min(), int64_t{5}),
       "-1 -9223372036854775808 5"},
      {"%u %lu %llu %zu",
       argv(4u, uint64_t{1} << 40, std::numeric_limits<uint64_t>::max(), size_t{3}),
       "4 1099511627776 18446744073709551615 3"},
      {"%x %lx %X", argv(255, uint64_t{0xdeadbeefcafe}, 171), "ff deadbeefcafe AB"},
      // Negative values under unsigned conversions wrap at the width the modifier names.
      {"%x %lx %u", argv(-1, -1, -2), "ffffffff ffffffffffffffff 4294967294"},
      // A value too wide for %d shows whole, not wrapped.
      {"%d", argv(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"%03d|%5d|%-5d|%+d", argv(7, 42, 42, 3), "007|   42|42   |+3"},
      {"%f", argv(1.5), "1.500000"},
      {"%1.2f %1.1f %1.3f %1.0f %.1f", argv(3.14159, 2.25, 0.0005, 2.5, 9.96),
       "3.14 2.2 0.001 2 10.0"},
      {"%f", argv(3), "3.000000"},
      {"%{BOOL}u %{BOOL}u %{BOOL}d", argv(true, false, 7), "YES NO YES"},
      {"%c%C", argv('A', 0x00E9), "A\xC3\xA9"},
      {"[%8s] [%-4s] [%.3s]", argv("ab", "x", "abcdef"), "[      ab] [x   ] [abc]"},
      // Precision never splits a multi-byte character.
      {"%.2s", argv("\xC3\xA9\xC3\xA9"), "\xC3\xA9"},
      {"[%*d] [%-*d] [%.*f]", argv(4, 1, 3, 2, 1, 2.25), "[   1] [2  ] [2.2]"},
      // Missing arguments render "(null)"; extra ones are ignored.
      {"%@ %d %p", argv(std::string("one")), "one (null) (null)"},
      {"%d", argv(1, 2), "1"},
      // Unknown directives, %n among them, stay as written and take no argument.
      {"%n %y %d", argv(5), "%n %y 5"},
      {"trailing %", {}, "trailing %"},
      {"%{public", {}, "%{public"},
  };
  for (const Case& c : cases) {
    // The row index is the distance from the table's start, which tells apart rows that share a
    // format.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(formatArgs(c.fmt, c.args), c.expected) << "format: " << c.fmt;
  }
}

TEST(FormatTest, PointersPrintAsHexWithNullAsZero) {
  int x = 0;
  auto shared = std::make_shared<Described>();
  // Room for 0x, the sixteen hex digits of a 64-bit address and the terminator.
  char expected[32];
  std::snprintf(expected, sizeof expected, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&x)));
  EXPECT_EQ(format("%p", &x), expected);
  EXPECT_EQ(format("%p", static_cast<int*>(nullptr)), "0x0");
  EXPECT_EQ(format("%p", std::shared_ptr<Described>()), "0x0");
  // A shared_ptr prints the address of the object it holds, not its own.
  std::snprintf(expected, sizeof expected, "0x%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(shared.get())));
  EXPECT_EQ(format("%p", shared), expected);
  // The class-name-and-address idiom of the log lines.
  EXPECT_EQ(format("%@[%p]", shared, shared), std::string("Described<1>[") + expected + "]");
}

TEST(FormatTest, RedactionHidesOnlyUnmarkedTextAndExplicitlyPrivateValues) {
  int x = 0;
  // Numbers stay visible unless marked private, while text and object descriptions are hidden
  // unless marked public. Null objects and missing arguments still print (null), so redaction does
  // not mask that a value was absent.
  const std::vector<Case> cases = {
      {"%@ %s", argv(std::string("secret"), "secret"), "<private> <private>"},
      {"%{public}@ %{public}s", argv(std::string("shown"), "shown"), "shown shown"},
      {"%{private}@", argv(std::string("secret")), "<private>"},
      {"%@", argv(Described{}), "<private>"},
      {"%d %lu %1.1f %x", argv(-3, 4ul, 0.5, 255), "-3 4 0.5 ff"},
      {"%{BOOL}u", argv(true), "YES"},
      {"%{private}d", argv(1234), "<private>"},
      // A nil object carries nothing to hide.
      {"%@", argv(std::shared_ptr<Described>()), "(null)"},
      {"%@ %d", argv(std::string("only")), "<private> (null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(formatArgs(c.fmt, c.args, /*redactPrivate=*/true), c.expected) << "format: " << c.fmt;
  }
  // The address changes from run to run, so this checks only that a pointer is not hidden like
  // text.
  EXPECT_NE(formatArgs("%p", argv(&x), true), "<private>");
}

}  // namespace
}  // namespace platform
