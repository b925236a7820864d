/*
 * Turns a printf-like format string and a list of already captured arguments into text, adding the
 * object conversion %@ and brace annotations for privacy and YES/NO output. formatArgs makes one
 * pass from left to right, copying literal text and parsing each directive into a Directive;
 * render then picks the output by conversion letter and by the kind of the captured argument.
 * Numbers go through snprintf with a rebuilt directive, while text, pointers and characters are
 * padded here. Because the kind comes from the argument, a letter that does not match it still
 * gives defined output.
 */
#include "platform/runtime/format.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

namespace platform {
namespace {

constexpr const char* kNull = "(null)";
constexpr const char* kPrivate = "<private>";

// One parsed directive: %[{annotations}][flags][width][.precision][length]conversion
struct Directive {
  bool isPublic = false;
  bool isPrivate = false;
  bool isBool = false;
  std::string flags;
  // Both width and precision use -1 for "not given", since 0 is a meaningful precision.
  int width = -1;
  int precision = -1;
  int lengthBits = 32;  // width the length modifier gives an integer (hh 8, h 16, none 32, l/ll/z/j/t 64)
  char conversion = 0;
};

bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Words are separated by commas and may have spaces around them, so "public, BOOL" sets both
// flags. Matching is case-sensitive, and an empty body sets nothing.
void parseAnnotations(std::string_view body, Directive& directive) {
  while (!body.empty()) {
    size_t comma = body.find(',');
    std::string_view word = trim(body.substr(0, comma));
    if (word == "public") directive.isPublic = true;
    else if (word == "private") directive.isPrivate = true;
    else if (word == "BOOL") directive.isBool = true;
    // Other annotations (type names, mask hints) change nothing here.
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
  }
}

int64_t clampToInt64(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63 as a double, one past the largest int64_t, so the comparison must
  // be >=: casting 2^63 itself would be undefined. Infinities end up at the limits too.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

uint64_t clampToUInt64(double d) {
  // Casting a negative double such as -3.5 to an unsigned type is undefined, so it becomes 0 here;
  // a negative integer wraps instead, in renderUnsigned.
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

bool isTextual(const FormatArg& a) {
  return a.kind == FormatArg::Kind::String || a.kind == FormatArg::Kind::Object;
}

// The text compared must be the one toFormatArg stores for a null object. A null char pointer is
// captured as String, so it does not count here and is redacted like other strings.
bool isNullObject(const FormatArg& a) {
  return a.kind == FormatArg::Kind::Object && a.ptr == nullptr && a.text == kNull;
}

// The argument as a number, whatever it was captured as.
bool truthy(const FormatArg& a) {
  // Decides between YES and NO for the BOOL annotation. NaN differs from zero and so counts as
  // true.
  switch (a.kind) {
    case FormatArg::Kind::Signed: return a.i != 0;
    case FormatArg::Kind::Unsigned: return a.u != 0;
    case FormatArg::Kind::Floating: return a.d != 0;
    case FormatArg::Kind::Pointer: return a.ptr != nullptr;
    case FormatArg::Kind::String:
    case FormatArg::Kind::Object: return a.ptr != nullptr || !a.text.empty();
  }
  return false;
}

int64_t asSigned(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::Signed: return a.i;
    case FormatArg::Kind::Unsigned: return static_cast<int64_t>(a.u);
    case FormatArg::Kind::Floating: return clampToInt64(a.d);
    // Reached for text as well when it is passed for a '*'; a std::string is captured without an
    // address and so gives 0.
    default: return static_cast<int64_t>(reinterpret_cast<uintptr_t>(a.ptr));
  }
}

// What %p shows: the address captured, or an integer taken as one.
const void* pointerValue(const FormatArg& a) {
  // A floating argument has neither an address nor an integer to take as one, so it shows as 0x0.
  if (a.ptr) return a.ptr;
  uintptr_t v = 0;
  if (a.kind == FormatArg::Kind::Unsigned) v = static_cast<uintptr_t>(a.u);
  else if (a.kind == FormatArg::Kind::Signed) v = static_cast<uintptr_t>(a.i);
  return reinterpret_cast<const void*>(v);
}

std::string pointerText(const void* p) {
  char buf[32];
  // Built from the integer value because the form of the C library's own %p varies between
  // platforms; null gives 0x0.
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

// Pads (or, with a precision, shortens) already-rendered text as %s would.
std::string padText(std::string text, const Directive& directive) {
  // Precision counts bytes, not characters. With precision 2, "aé" (61 C3 A9) would be cut before
  // A9, a continuation byte, so the cut moves back to 1 and "a" remains.
  if (directive.precision >= 0 && static_cast<size_t>(directive.precision) < text.size()) {
    size_t cut = static_cast<size_t>(directive.precision);
    // Never leave half a UTF-8 sequence behind.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  // Width counts bytes as well, and the fill is a space even when the flags contain '0'.
  if (directive.width > 0 && text.size() < static_cast<size_t>(directive.width)) {
    std::string pad(static_cast<size_t>(directive.width) - text.size(), ' ');
    bool left = directive.flags.find('-') != std::string::npos;
    text = left ? text + pad : pad + text;
  }
  return text;
}

// Rebuilds the directive for snprintf with the length that fits the type really passed, not the
// one written in the format: "%05.2hd" becomes "%05.2lld". A mismatch between length and value
// would be undefined behaviour.
std::string printfDirective(const Directive& directive, const char* length, char conversion) {
  std::string s = "%";
  s += directive.flags;
  if (directive.width >= 0) s += std::to_string(directive.width);
  if (directive.precision >= 0) s += "." + std::to_string(directive.precision);
  s += length;
  s += conversion;
  return s;
}

template <typename T>
std::string cformat(const std::string& fmt, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
  if (n < 0) return {};
  // The count excludes the terminating NUL, so 127 characters still fit the stack buffer; from 128
  // on the text is rendered again into a string with room for the NUL.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

// Flags and width apply to the rendered text; precision has no meaning for these.
Directive withoutPrecision(Directive directive) {
  directive.precision = -1;
  return directive;
}

std::string renderNumberAsObject(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::Signed: return std::to_string(a.i);
    case FormatArg::Kind::Unsigned: return std::to_string(a.u);
    case FormatArg::Kind::Floating: {
      char buf[64];
      // Gives the shortest text that reads back as the same double, so 0.1 stays "0.1". No NUL is
      // written, hence the length taken from r.ptr.
      auto r = std::to_chars(buf, buf + sizeof buf, a.d);
      return std::string(buf, r.ptr);
    }
    default: return pointerText(a.ptr);
  }
}

std::string renderSigned(const FormatArg& a, const Directive& directive, char conversion) {
  if (a.kind == FormatArg::Kind::Unsigned && a.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    // Too large for a signed rendering: show the value, not a wrapped one.
    return cformat(printfDirective(directive, "ll", 'u'), static_cast<unsigned long long>(a.u));
  }
  return cformat(printfDirective(directive, "ll", conversion), static_cast<long long>(asSigned(a)));
}

// For -1, %x gives ffffffff, %hhx gives ff and %lx gives sixteen f's. Only negative values are
// masked: 70000 under %hu still prints 70000. The test against 64 also avoids an undefined shift
// by the full width.
std::string renderUnsigned(const FormatArg& a, const Directive& directive, char conversion) {
  uint64_t v = 0;
  switch (a.kind) {
    case FormatArg::Kind::Signed:
      v = static_cast<uint64_t>(a.i);
      // A negative value wraps at the width its length modifier names, as in C.
      if (a.i < 0 && directive.lengthBits < 64) v &= (uint64_t{1} << directive.lengthBits) - 1;
      break;
    case FormatArg::Kind::Unsigned: v = a.u; break;
    case FormatArg::Kind::Floating: v = clampToUInt64(a.d); break;
    default: v = reinterpret_cast<uintptr_t>(a.ptr); break;
  }
  return cformat(printfDirective(directive, "ll", conversion), static_cast<unsigned long long>(v));
}

std::string renderFloating(const FormatArg& a, const Directive& directive, char conversion) {
  double d = 0;
  switch (a.kind) {
    case FormatArg::Kind::Floating: d = a.d; break;
    case FormatArg::Kind::Signed: d = static_cast<double>(a.i); break;
    case FormatArg::Kind::Unsigned: d = static_cast<double>(a.u); break;
    default: d = 0; break;
  }
  return cformat(printfDirective(directive, "", conversion), d);
}

void appendUtf8(std::string& out, uint32_t cp) {
  // Surrogates and values beyond the Unicode range have no valid UTF-8 form, so the replacement
  // character U+FFFD stands in for them.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, splits into 2, 02 and 2C, giving the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string render(const FormatArg& a, const Directive& directive, bool redactPrivate) {
  const char c = directive.conversion;
  // The annotation overrides the conversion letter, so %{BOOL}d and %{BOOL}u give the same text.
  // Precision is dropped because it would cut YES short.
  if (directive.isBool) {
    return padText(truthy(a) ? "YES" : "NO", withoutPrecision(directive));
  }
  // Strings and objects are private by default; numbers and pointers only when marked.
  bool redact = redactPrivate &&
                (directive.isPrivate || (!directive.isPublic && isTextual(a) && !isNullObject(a)));
  // When a directive carries both public and private, private wins. A null object stays visible as
  // "(null)" unless marked private.
  if (redact) return padText(kPrivate, withoutPrecision(directive));

  switch (c) {
    case '@':
    case 's':
    case 'S':
      if (isTextual(a)) return padText(a.text, directive);
      if (a.kind == FormatArg::Kind::Pointer) {
        return padText(a.ptr ? pointerText(a.ptr) : std::string(kNull), withoutPrecision(directive));
      }
      return padText(renderNumberAsObject(a), withoutPrecision(directive));
    case 'p':
      return padText(pointerText(pointerValue(a)), withoutPrecision(directive));
    case 'd':
    case 'i':
      // Text given to a numeric conversion is shown as text, not as its address.
      if (isTextual(a)) return padText(a.text, directive);
      return renderSigned(a, directive, c);
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      if (isTextual(a)) return padText(a.text, directive);
      return renderUnsigned(a, directive, c);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (isTextual(a)) return padText(a.text, directive);
      return renderFloating(a, directive, c);
    case 'c':
    case 'C': {
      if (isTextual(a)) return padText(a.text, withoutPrecision(directive));
      std::string out;
      uint64_t cp = a.kind == FormatArg::Kind::Unsigned ? a.u : static_cast<uint64_t>(asSigned(a));
      // %c keeps the low byte, so 321 prints as 'A' (65). %C checks the range before narrowing to
      // 32 bits, as 0x100000041 would otherwise turn into 'A' too; negative values are out of
      // range as well.
      if (c == 'c') out += static_cast<char>(cp & 0xFF);
      else appendUtf8(out, static_cast<uint32_t>(cp > 0x10FFFF ? 0xFFFD : cp));
      return padText(out, withoutPrecision(directive));
    }
    default:
      return {};
  }
}

// Must list the same letters as the switch in render: a letter added only here would use up an
// argument and print nothing.
bool isConversion(char c) {
  switch (c) {
    case '@': case 's': case 'S': case 'p': case 'd': case 'i': case 'u': case 'x':
    case 'X': case 'o': case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
    case 'a': case 'A': case 'c': case 'C':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args,
                       bool redactPrivate) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  // One cursor serves '*' widths, '*' precisions and values, so arguments are used in the order C
  // expects: width, precision, value.
  auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };
  // A '*' width or precision; nullopt when the argument is missing.
  auto takeInt = [&]() -> std::optional<int> {
    const FormatArg* a = take();
    if (!a) return std::nullopt;
    // The clamp bounds how much padding an argument can ask for, and keeps the later negation of a
    // negative width within int.
    return static_cast<int>(std::clamp<int64_t>(asSigned(*a), -4096, 4096));
  };

  size_t pos = 0;
  while (pos < fmt.size()) {
    size_t pct = fmt.find('%', pos);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(pos));
      break;
    }
    out.append(fmt.substr(pos, pct - pos));
    size_t p = pct + 1;
    if (p < fmt.size() && fmt[p] == '%') {
      out += '%';
      pos = p + 1;
      continue;
    }

    Directive directive;
    if (p < fmt.size() && fmt[p] == '{') {
      size_t close = fmt.find('}', p);
      if (close == std::string_view::npos) {
        // Without a closing brace the end of the directive is unknown, so everything from the '%'
        // on is copied as written.
        out.append(fmt.substr(pct));
        break;
      }
      parseAnnotations(fmt.substr(p + 1, close - p - 1), directive);
      p = close + 1;
    }
    // Flags are read before the width, so in "%05d" the 0 becomes a flag and 5 the width.
    while (p < fmt.size() && isFlag(fmt[p])) {
      // The apostrophe is accepted but not passed on, so no digit grouping happens.
      if (fmt[p] != '\'') directive.flags += fmt[p];
      ++p;
    }
    if (p < fmt.size() && fmt[p] == '*') {
      if (auto w = takeInt()) {
        if (*w < 0) directive.flags += '-';  // a negative '*' width left-justifies, as in C
        directive.width = std::abs(*w);
      }
      ++p;
    } else {
      int w = 0;
      bool any = false;
      while (p < fmt.size() && fmt[p] >= '0' && fmt[p] <= '9') {
        // Capping at every digit keeps the product small (at most 40969 before the cap), so a long
        // run of digits cannot overflow.
        w = std::min(w * 10 + (fmt[p] - '0'), 4096);
        any = true;
        ++p;
      }
      if (any) directive.width = w;
    }
    if (p < fmt.size() && fmt[p] == '.') {
      ++p;
      if (p < fmt.size() && fmt[p] == '*') {
        // A negative '*' precision counts as none, as in C.
        if (auto prec = takeInt(); prec && *prec >= 0) directive.precision = *prec;
        ++p;
      } else {
        int prec = 0;
        while (p < fmt.size() && fmt[p] >= '0' && fmt[p] <= '9') {
          prec = std::min(prec * 10 + (fmt[p] - '0'), 4096);
          ++p;
        }
        // A '.' without digits means precision 0, as in C: "%.f" prints 2.7 as 3.
        directive.precision = prec;
      }
    }
    // Length modifiers: only the integer width they imply matters, because
    // arguments arrive already typed.
    while (p < fmt.size()) {
      char m = fmt[p];
      // The first h lowers 32 to 16 and the second lowers 16 to 8.
      if (m == 'h') directive.lengthBits = directive.lengthBits == 16 ? 8 : 16;
      else if (m == 'l' || m == 'q' || m == 'z' || m == 'j' || m == 't') directive.lengthBits = 64;
      else if (m == 'L') {}
      else break;
      ++p;
    }
    if (p >= fmt.size() || !isConversion(fmt[p])) {
      // Not a directive we know (%n among them): keep the text as written.
      size_t end = p < fmt.size() ? p + 1 : p;
      // The value argument is not taken, so the next directive gets it, but arguments already read
      // for a '*' stay used.
      out.append(fmt.substr(pct, end - pct));
      pos = end;
      continue;
    }
    directive.conversion = fmt[p];
    pos = p + 1;

    const FormatArg* a = take();
    // A missing argument gives the bare marker, without width or redaction; surplus arguments are
    // ignored.
    out += a ? render(*a, directive, redactPrivate) : std::string(kNull);
  }
  return out;
}

}  // namespace platform
