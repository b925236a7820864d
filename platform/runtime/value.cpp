/*
 * Implements a tagged value over a variant: one total order, numeric reads that clamp, typed
 * access and a text form. The order compares types first and contents second, recursing through
 * containers and errors, and both == and < are derived from it, so they cannot disagree. The
 * variant's index doubles as the type tag, which drives the switches and range checks below.
 * Containers sit behind shared pointers to const, so they are not changed once boxed.
 */
#include "platform/runtime/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/runtime/error.h"

namespace platform {

namespace {

// Doubles order totally so that sets and dictionary keys stay well-formed: NaN sorts
// after every number and equals itself; -0 equals +0.
int compareDoubles(double a, double b) {
  bool an = std::isnan(a), bn = std::isnan(b);
  // At least one side is NaN here, so an == bn means that both are. For NaN against 1.0 the result
  // is 1, and with the sides swapped it is -1.
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

template <typename T>
int compareScalars(const T& a, const T& b) {
  // Needs only operator<, so it also serves the UUID byte arrays, which compare lexicographically.
  // Doubles must not come through here: NaN is neither below nor above a number and would count as
  // equal to it.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Declared early because errors, values and ranges call one another: an error's userInfo is a
// range of Values, and a Value may hold an error.
template <typename Container>
int compareRanges(const Container& a, const Container& b);

int compareValues(const Value& a, const Value& b);
int compareElements(uint8_t a, uint8_t b) { return compareScalars(a, b); }

int compareErrors(const ErrorRef& a, const ErrorRef& b) {
  // Settles the same object and two nulls at once. After it at most one side is null, and the null
  // sorts first.
  if (a == b) return 0;
  if (!a || !b) return a ? 1 : -1;
  // The first difference decides, in the order domain, code, userInfo. String compare may return
  // any nonzero number, so it is reduced to -1 or 1.
  if (int c = a->domain().compare(b->domain())) return c < 0 ? -1 : 1;
  if (int c = compareScalars(a->code(), b->code())) return c;
  return compareRanges(a->userInfo(), b->userInfo());
}

int compareElements(const Value& a, const Value& b) { return compareValues(a, b); }
int compareElements(const std::pair<const Value, Value>& a,
                    const std::pair<const Value, Value>& b) {
  // The key goes first, and the value counts only when the keys match: {a: 1, b: 9} sorts below
  // {a: 2, b: 0} because a already differs in value.
  if (int c = compareValues(a.first, b.first)) return c;
  return compareValues(a.second, b.second);
}

// The compareElements overloads have to stand above this template, because a uint8_t argument
// brings in no namespace to search when it is instantiated. Sets and dictionaries must iterate in
// sorted order, or equal contents could compare as different.
template <typename Container>
int compareRanges(const Container& a, const Container& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (int c = compareElements(*ia, *ib)) return c;
  }
  if (ia == a.end() && ib == b.end()) return 0;
  // One range is a prefix of the other, and the shorter sorts first: {1} comes before {1, 2}.
  return ia == a.end() ? -1 : 1;
}

template <typename T>
T clampDouble(double d) {
  // Converting NaN to an integer is undefined, and NaN would pass both bound tests below, so it is
  // handled first.
  if (std::isnan(d)) return 0;
  // The bounds as doubles: max() of a 64-bit type rounds up to 2^63 / 2^64, so compare
  // with >= to stay inside the range.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  // For uint64_t the lower bound is 0, so negative numbers become 0.
  if (d <= lo) return std::numeric_limits<T>::min();
  if (d >= hi) return std::numeric_limits<T>::max();
  // Strictly inside the bounds the cast is defined and cuts toward zero, so -1.9 gives -1.
  return static_cast<T>(d);
}

std::string formatDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // such as 0.1. It adds no terminator, so res.ptr marks the end.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Kept apart from formatDouble because the shortest form depends on the type: 0.1f prints as 0.1,
// but widened to double it would print as 0.10000000149011612.
std::string formatFloat(float f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, res.ptr);
}

bool needsQuotes(const std::string& s) {
  // An empty string is quoted so that it stays visible in a longer description.
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '$' || c == '.' || c == '/' || c == ':' || c == '-';
    if (!plain) return true;
  }
  return false;
}

std::string quoted(const std::string& s) {
  if (!needsQuotes(s)) return s;
  std::string out = "\"";
  // Escapes quotes, backslashes, newlines, tabs and carriage returns; other bytes pass through
  // unchanged, including those of non-ASCII text.
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

int compareValues(const Value& a, const Value& b) {
  // From here on both sides have the same type, which is what makes the unchecked dereferences in
  // the switch valid.
  if (a.type() != b.type()) return a.type() < b.type() ? -1 : 1;
  switch (a.type()) {
    case Value::Type::Null: return 0;
    case Value::Type::Bool: return compareScalars(*a.asBool(), *b.asBool());
    case Value::Type::Int8:
    case Value::Type::Int16:
    case Value::Type::Int32:
    case Value::Type::Int64: return compareScalars(*a.asInt64(), *b.asInt64());
    case Value::Type::UInt8:
    case Value::Type::UInt16:
    case Value::Type::UInt32:
    // Unsigned types are read as uint64, because asInt64 clamps and would make two different
    // values above the int64 maximum look equal.
    case Value::Type::UInt64: return compareScalars(*a.asUInt64(), *b.asUInt64());
    case Value::Type::Float:
    case Value::Type::Double: return compareDoubles(*a.asDouble(), *b.asDouble());
    case Value::Type::String: {
      int c = a.asString()->compare(*b.asString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Type::Data: return compareRanges(*a.asData(), *b.asData());
    case Value::Type::Date:
      return compareDoubles(a.asDate()->timeIntervalSinceReferenceDate(),
                            b.asDate()->timeIntervalSinceReferenceDate());
    case Value::Type::UUID: return compareScalars(a.asUUID()->bytes(), b.asUUID()->bytes());
    case Value::Type::Error: return compareErrors(a.asError(), b.asError());
    case Value::Type::Array: return compareRanges(*a.asArray(), *b.asArray());
    case Value::Type::Set: return compareRanges(*a.asSet(), *b.asSet());
    case Value::Type::Dictionary: return compareRanges(*a.asDictionary(), *b.asDictionary());
  }
  return 0;
}

}  // namespace

Value::Value(ErrorRef e) {
  // A null reference leaves the variant in its default, null state, so a Value built here with
  // type Error has an object behind it. Ordering and description() call into that object.
  if (e) v_ = std::move(e);
}
// Copying the variant copies only the pointer, so Values can share one container cheaply; const
// keeps one holder from changing it for the others.
Value::Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
Value::Value(Set s) : v_(std::make_shared<const Set>(std::move(s))) {}
Value::Value(Dictionary d) : v_(std::make_shared<const Dictionary>(std::move(d))) {}

// The enumerators must stay in the same order as the variant's alternatives. Moving one without
// the other would mislabel stored values, and the order also sets how types sort.
Value::Type Value::type() const { return static_cast<Type>(v_.index()); }

bool Value::isInteger() const {
  Type t = type();
  // Relies on the integer types being contiguous in the enumeration, with Float and Double
  // following them for isNumber.
  return t >= Type::Int8 && t <= Type::UInt64;
}

bool Value::isNumber() const {
  Type t = type();
  return t >= Type::Int8 && t <= Type::Double;
}

std::optional<bool> Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  // The readings clamp differently, -1 being -1 signed but 0 unsigned, and one nonzero reading is
  // enough.
  if (isInteger()) return *asInt64() != 0 || *asUInt64() != 0;
  // Tests the double rather than an integer reading, so 0.5 is true although asInt64 gives 0. NaN
  // is false.
  if (auto d = asDouble(); d && isNumber()) return !std::isnan(*d) && *d != 0;
  return std::nullopt;
}

std::optional<int64_t> Value::asInt64() const {
  return std::visit(
      [](const auto& x) -> std::optional<int64_t> {
        using T = std::decay_t<decltype(x)>;
        // bool has to be tested first, since C++ counts it among the integral types.
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_integral_v<T>) {
          uint64_t u = x;
          // Compared as unsigned before the cast, so 2^64-1 gives the int64 maximum instead of
          // wrapping to -1.
          return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                     ? std::numeric_limits<int64_t>::max()
                     : static_cast<int64_t>(u);
        } else if constexpr (std::is_floating_point_v<T>) {
          return clampDouble<int64_t>(static_cast<double>(x));
        } else {
          return std::nullopt;
        }
      },
      v_);
}

std::optional<uint64_t> Value::asUInt64() const {
  return std::visit(
      [](const auto& x) -> std::optional<uint64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          // Negative numbers stop at 0; a plain cast would turn -1 into 2^64-1.
          return x < 0 ? 0 : static_cast<uint64_t>(x);
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<uint64_t>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          return clampDouble<uint64_t>(static_cast<double>(x));
        } else {
          return std::nullopt;
        }
      },
      v_);
}

std::optional<double> Value::asDouble() const {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (std::is_arithmetic_v<T>) {
          // 64-bit integers beyond 2^53 may round, as 2^64-1 does to 2^64.
          return static_cast<double>(x);
        } else {
          return std::nullopt;
        }
      },
      v_);
}

// The pointer leads into this Value's own storage, so it is good only until the Value is assigned
// to or destroyed.
const std::string* Value::asString() const { return std::get_if<std::string>(&v_); }
const platform::Data* Value::asData() const { return std::get_if<platform::Data>(&v_); }

std::optional<platform::Date> Value::asDate() const {
  if (auto* d = std::get_if<platform::Date>(&v_)) return *d;
  return std::nullopt;
}

std::optional<platform::UUID> Value::asUUID() const {
  if (auto* u = std::get_if<platform::UUID>(&v_)) return *u;
  return std::nullopt;
}

ErrorRef Value::asError() const {
  if (auto* e = std::get_if<ErrorRef>(&v_)) return *e;
  return nullptr;
}

const Value::Array* Value::asArray() const {
  if (auto* a = std::get_if<ArrayBox>(&v_)) return a->get();
  return nullptr;
}

const Value::Set* Value::asSet() const {
  if (auto* s = std::get_if<SetBox>(&v_)) return s->get();
  return nullptr;
}

const Value::Dictionary* Value::asDictionary() const {
  if (auto* d = std::get_if<DictionaryBox>(&v_)) return d->get();
  return nullptr;
}

// Builds a temporary string Value for the lookup, so only keys of type String can match.
const Value* Value::get(std::string_view key) const { return get(Value(key)); }

const Value* Value::get(const Value& key) const {
  const Dictionary* d = asDictionary();
  if (!d) return nullptr;
  // Matching uses the strict order: int32 1 does not find an entry stored under int64 1. The
  // result points into the shared dictionary and lasts as long as a Value holds it.
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

std::string Value::description() const {
  switch (type()) {
    case Type::Null: return "<null>";
    case Type::Bool: return *asBool() ? "1" : "0";
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64: return std::to_string(*asInt64());
    case Type::UInt8:
    case Type::UInt16:
    case Type::UInt32:
    case Type::UInt64: return std::to_string(*asUInt64());
    // Takes the stored float directly, since asDouble would widen it and print extra digits.
    case Type::Float: return formatFloat(std::get<float>(v_));
    case Type::Double: return formatDouble(std::get<double>(v_));
    case Type::String: return quoted(*asString());
    case Type::Data: return "<" + hexString(*asData()) + ">";
    case Type::Date: return quoted(asDate()->description());
    case Type::UUID: return asUUID()->string();
    case Type::Error: return quoted(asError()->description());
    case Type::Array:
    case Type::Set: {
      std::string out = isSet() ? "{(" : "(";
      bool first = true;
      auto add = [&](const Value& v) {
        // The first element is preceded by a space and later ones by a comma and a space. With the
        // closing space below, added only if something was printed, this gives "( 1, 2 )" but "()"
        // when empty.
        out += first ? " " : ", ";
        first = false;
        out += v.description();
      };
      if (isSet()) {
        for (const Value& v : *asSet()) add(v);
      } else {
        for (const Value& v : *asArray()) add(v);
      }
      out += first ? "" : " ";
      out += isSet() ? ")}" : ")";
      return out;
    }
    case Type::Dictionary: {
      const Dictionary& d = *asDictionary();
      if (d.empty()) return "{}";
      std::string out = "{";
      // Follows the dictionary's key order, and each pair ends in a semicolon, the last one
      // included.
      for (const auto& [k, v] : d) out += " " + k.description() + " = " + v.description() + ";";
      out += " }";
      return out;
    }
  }
  return {};
}

bool operator==(const Value& a, const Value& b) { return compareValues(a, b) == 0; }
bool operator<(const Value& a, const Value& b) { return compareValues(a, b) < 0; }

}  // namespace platform
