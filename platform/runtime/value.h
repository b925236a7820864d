#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/runtime/data.h"
#include "platform/runtime/date.h"
#include "platform/runtime/uuid.h"

namespace platform {

class Error;
using ErrorRef = std::shared_ptr<const Error>;

// The dynamic value of property dictionaries, user info, preferences, plists and
// archives. Integer widths and signedness are kept, because the property codec and
// the archives tell them apart. Equality and ordering are by type, then by value.
class Value {
 public:
  enum class Type {
    Null, Bool,
    Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
    Float, Double,
    String, Data, Date, UUID, Error,
    Array, Set, Dictionary,
  };

  using Array = std::vector<Value>;
  using Set = std::set<Value>;
  using Dictionary = std::map<Value, Value>;  // ordered by key: deterministic logs and files

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Any integral type maps onto the stored width of the same size and signedness.
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>,
                             int> = 0>
  Value(T n) : v_(widen(n)) {}
  Value(float f) : v_(f) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(platform::Data d) : v_(std::move(d)) {}
  Value(platform::Date d) : v_(d) {}
  Value(platform::UUID u) : v_(u) {}
  Value(ErrorRef e);  // a null ErrorRef makes a null Value
  Value(Array a);
  Value(Set s);
  Value(Dictionary d);

  Type type() const;
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const;  // any of the eight integer types
  bool isNumber() const;   // integer, float or double (not bool)
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isUUID() const { return type() == Type::UUID; }
  bool isError() const { return type() == Type::Error; }
  bool isArray() const { return type() == Type::Array; }
  bool isSet() const { return type() == Type::Set; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Numeric reads convert between number types (and bool, as 0/1) with clamping;
  // nullopt when the value is not a number or bool.
  std::optional<bool> asBool() const;
  std::optional<int64_t> asInt64() const;
  std::optional<uint64_t> asUInt64() const;
  std::optional<double> asDouble() const;
  // Typed reads: nullptr / nullopt when the type differs.
  const std::string* asString() const;
  const platform::Data* asData() const;
  std::optional<platform::Date> asDate() const;
  std::optional<platform::UUID> asUUID() const;
  ErrorRef asError() const;
  const Array* asArray() const;
  const Set* asSet() const;
  const Dictionary* asDictionary() const;

  // Dictionary lookup by string key; nullptr when not a dictionary or absent.
  const Value* get(std::string_view key) const;
  const Value* get(const Value& key) const;
  // Without these a literal or std::string key would be ambiguous between the two above.
  const Value* get(const char* key) const { return get(std::string_view(key)); }
  const Value* get(const std::string& key) const { return get(std::string_view(key)); }

  // Debug text in the platform's plist-like style: numbers plain, strings quoted when
  // needed, arrays "( a, b )", dictionaries "{ key = value; }".
  std::string description() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator<(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  template <typename T>
  static auto widen(T n) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return static_cast<int8_t>(n);
      else if constexpr (sizeof(T) == 2) return static_cast<int16_t>(n);
      else if constexpr (sizeof(T) == 4) return static_cast<int32_t>(n);
      else return static_cast<int64_t>(n);
    } else {
      if constexpr (sizeof(T) == 1) return static_cast<uint8_t>(n);
      else if constexpr (sizeof(T) == 2) return static_cast<uint16_t>(n);
      else if constexpr (sizeof(T) == 4) return static_cast<uint32_t>(n);
      else return static_cast<uint64_t>(n);
    }
  }

  // Containers are shared and immutable once built, so copies are cheap.
  using ArrayBox = std::shared_ptr<const Array>;
  using SetBox = std::shared_ptr<const Set>;
  using DictionaryBox = std::shared_ptr<const Dictionary>;

  std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
               uint32_t, uint64_t, float, double, std::string, platform::Data,
               platform::Date, platform::UUID, ErrorRef, ArrayBox, SetBox, DictionaryBox>
      v_;
};

}  // namespace platform
