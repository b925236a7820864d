#pragma once

// Keyed archives with secure coding.
//
// An archive is a tagged tree (JSON text, see docs/archive-format.md): object nodes carry
// their class name and their fields by key, and every scalar carries its type. Encoding is
// deterministic: the same objects give the same bytes.
//
// Decoding never trusts a class name in the input. Every object node is checked against
// the allow-list of the decode call that reaches it (elements of arrays and values of
// dictionaries included) and is then rebuilt only through the ClassTable. Missing,
// truncated, ill-typed, too deeply nested or disallowed input yields no object and an
// error in ArchiveError's domain; nothing is thrown out of this API.
//
//   class Step : public platform::SecureCoding {
//    public:
//     std::string className() const override { return "Step"; }
//     void encodeWithCoder(platform::KeyedArchiver& coder) const override {
//       coder.encodeString_forKey(name_, "name");
//     }
//     static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder) {
//       auto step = std::make_shared<Step>();
//       step->name_ = coder.decodeStringForKey("name").value_or("");
//       return step;
//     }
//     // After decode: the initializer cannot see members declared below it.
//     static constexpr platform::ClassDescriptor kDescriptor{"Step", &decode};
//    private:
//     std::string name_;
//   };
//
// Within a decode function, a value of the wrong type fails the whole archive: the call
// answers its default, and the root call answers no object and the error.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/runtime/class_table.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform {

class KeyedArchiver;

// An object that can be written to and rebuilt from a keyed archive.
class SecureCoding {
 public:
  virtual ~SecureCoding() = default;
  // The name the archive stores; the class's ClassDescriptor is registered under it.
  virtual std::string className() const = 0;
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

using SecureCodingRef = std::shared_ptr<SecureCoding>;
// Allowed class names of one decode call.
using ClassNames = std::set<std::string, std::less<>>;

namespace ArchiveError {
inline constexpr const char* kDomain = "platform.KeyedArchive";
enum Code : int64_t {
  kCorrupt = 1,             // not an archive: empty, truncated, not JSON, malformed envelope
  kUnsupportedVersion = 2,  // an archive of a format version this build does not read
  kIllTyped = 3,            // a node malformed, or not of the type the caller asked for
  kDisallowedClass = 4,     // an object of a class outside the call's allow-list
  kUnknownClass = 5,        // an allowed class that the class table does not hold
  kTooDeep = 6,             // nesting beyond kMaxDepth (also catches cycles when encoding)
  kNotFound = 7,            // no root object where one is required
  kClassFailed = 8,         // a class's decode function failed without saying why
  kEncodeFailed = 9,        // the objects could not be archived
};
}  // namespace ArchiveError

// The class names of plain values in an allow-list (decodeValueOfClasses_forKey): every
// number and bool is a Number. An error is allowed as a whole, its user info with it.
namespace ValueClass {
inline constexpr const char* kNull = "Null";
inline constexpr const char* kNumber = "Number";
inline constexpr const char* kString = "String";
inline constexpr const char* kData = "Data";
inline constexpr const char* kDate = "Date";
inline constexpr const char* kUUID = "UUID";
inline constexpr const char* kError = "Error";
inline constexpr const char* kArray = "Array";
inline constexpr const char* kSet = "Set";
inline constexpr const char* kDictionary = "Dictionary";
// The name of a value's own kind.
const char* of(const Value& value);
}  // namespace ValueClass

inline constexpr int kArchiveFormatVersion = 1;
// Deepest nesting of nodes (objects, collections, errors) that either side accepts.
inline constexpr int kArchiveMaxDepth = 100;

class KeyedArchiver {
 public:
  // The archive of one root object; nullopt and *error when it cannot be archived.
  static std::optional<Data> archivedDataWithRootObject(
      const std::shared_ptr<const SecureCoding>& root, ErrorRef* error = nullptr);
  // The archive of a plain value tree (preferences, state files).
  static std::optional<Data> archivedDataWithRootValue(const Value& root,
                                                       ErrorRef* error = nullptr);

  // A null object is stored as a null node and decodes as nullptr.
  void encodeObject_forKey(const std::shared_ptr<const SecureCoding>& object,
                           const std::string& key);
  void encodeValue_forKey(const Value& value, const std::string& key);
  void encodeInt32_forKey(int32_t value, const std::string& key);
  void encodeInt64_forKey(int64_t value, const std::string& key);
  void encodeBool_forKey(bool value, const std::string& key);
  void encodeDouble_forKey(double value, const std::string& key);
  void encodeString_forKey(const std::string& value, const std::string& key);
  void encodeUUID_forKey(const UUID& value, const std::string& key);
  void encodeDate_forKey(const Date& value, const std::string& key);
  void encodeData_forKey(const Data& value, const std::string& key);
  // A null error is stored as a null node.
  void encodeError_forKey(const ErrorRef& value, const std::string& key);

  template <typename T>
  void encodeArrayOfObjects_forKey(const std::vector<std::shared_ptr<T>>& objects,
                                   const std::string& key) {
    std::vector<std::shared_ptr<const SecureCoding>> list(objects.begin(), objects.end());
    encodeObjectList(list, key);
  }
  template <typename T>
  void encodeDictionaryOfObjects_forKey(const std::map<std::string, std::shared_ptr<T>>& objects,
                                        const std::string& key) {
    std::vector<std::pair<Value, std::shared_ptr<const SecureCoding>>> pairs;
    for (const auto& [k, v] : objects) pairs.emplace_back(Value(k), v);
    encodeObjectPairs(pairs, key);
  }
  template <typename T>
  void encodeDictionaryOfObjects_forKey(const std::map<UUID, std::shared_ptr<T>>& objects,
                                        const std::string& key) {
    std::vector<std::pair<Value, std::shared_ptr<const SecureCoding>>> pairs;
    for (const auto& [k, v] : objects) pairs.emplace_back(Value(k), v);
    encodeObjectPairs(pairs, key);
  }

  // Makes the whole archive fail with this error (the first one is kept).
  void failWithError(ErrorRef error);
  ErrorRef error() const;

  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;
  ~KeyedArchiver();

 private:
  struct State;
  KeyedArchiver(State* state, nlohmann::json* fields, int depth);

  void encodeObjectList(const std::vector<std::shared_ptr<const SecureCoding>>& objects,
                        const std::string& key);
  void encodeObjectPairs(
      const std::vector<std::pair<Value, std::shared_ptr<const SecureCoding>>>& pairs,
      const std::string& key);
  bool encodeObjectNode(const std::shared_ptr<const SecureCoding>& object, nlohmann::json& out);
  // False, with the archive failed where it was not already, when a container may not open here.
  bool mayOpenContainer();
  // An element of the key's container: a missing one fails the archive.
  bool encodeElementNode(const std::shared_ptr<const SecureCoding>& object, const std::string& key,
                         nlohmann::json& out);
  void put(const std::string& key, nlohmann::json node);

  State* state_;
  nlohmann::json* fields_;
  int depth_;
};

// What the caller of one decode hands the classes' decode functions, one value per type:
// what the objects they rebuild are made with but the archive does not hold (a module's
// facilities). The values must outlive the decode call.
class DecodingContext {
 public:
  template <typename T>
  DecodingContext& set(const T& value) {
    values_[std::type_index(typeid(T))] = &value;
    return *this;
  }
  template <typename T>
  const T* find() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second);
  }

 private:
  std::map<std::type_index, const void*> values_;
};

class KeyedUnarchiver {
 public:
  // The root object, if its class is one of `allowed`; nullptr and *error otherwise.
  static SecureCodingRef unarchivedObjectOfClasses(const ClassNames& allowed, const Data& data,
                                                   ErrorRef* error = nullptr,
                                                   const ClassTable& table = ClassTable::shared(),
                                                   const DecodingContext* context = nullptr);
  // The root object as T (a root of an allowed class that is not a T fails as ill-typed).
  template <typename T>
  static std::shared_ptr<T> unarchivedObjectOfClass(std::string_view className, const Data& data,
                                                    ErrorRef* error = nullptr,
                                                    const ClassTable& table = ClassTable::shared(),
                                                    const DecodingContext* context = nullptr) {
    SecureCodingRef object =
        unarchivedObjectOfClasses(ClassNames{std::string(className)}, data, error, table, context);
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (object && !typed && error) *error = wrongClassError(className);
    return typed;
  }
  // A plain value tree; any object node in it fails as a disallowed class.
  static std::optional<Value> unarchivedValue(const Data& data, ErrorRef* error = nullptr);
  // A plain value tree whose every value, element and key is of a ValueClass in `allowed`.
  static std::optional<Value> unarchivedValueOfClasses(const ClassNames& allowed, const Data& data,
                                                       ErrorRef* error = nullptr);

  bool containsValueForKey(const std::string& key) const;

  // The caller's value of type T for this decode; nullptr when it handed none.
  template <typename T>
  const T* context() const {
    const DecodingContext* all = decodingContext();
    return all ? all->find<T>() : nullptr;
  }

  // Absent keys answer the default (0, false, nullopt, nullptr) without an error; a value
  // of another type fails the archive. Integer reads take any integer node whose value
  // fits; decodeDoubleForKey also takes integers.
  int32_t decodeInt32ForKey(const std::string& key);
  int64_t decodeInt64ForKey(const std::string& key);
  bool decodeBoolForKey(const std::string& key);
  double decodeDoubleForKey(const std::string& key);
  std::optional<std::string> decodeStringForKey(const std::string& key);
  std::optional<UUID> decodeUUIDForKey(const std::string& key);
  std::optional<Date> decodeDateForKey(const std::string& key);
  std::optional<Data> decodeDataForKey(const std::string& key);
  ErrorRef decodeErrorForKey(const std::string& key);
  // Any value tree; an object node in it fails as a disallowed class.
  std::optional<Value> decodeValueForKey(const std::string& key);
  // The same, checked against an allow-list of ValueClass names at every value, element
  // and key.
  std::optional<Value> decodeValueOfClasses_forKey(const ClassNames& allowed,
                                                   const std::string& key);

  // An object of one of `allowed`; nullptr when absent or null.
  template <typename T = SecureCoding>
  std::shared_ptr<T> decodeObjectOfClasses_forKey(const ClassNames& allowed,
                                                  const std::string& key) {
    return as<T>(decodeObject(allowed, key));
  }
  // Arrays and dictionaries of objects: every element must be a (non-null) object of one
  // of `allowed`. nullopt when absent or on failure.
  template <typename T = SecureCoding>
  std::optional<std::vector<std::shared_ptr<T>>> decodeArrayOfObjectsOfClasses_forKey(
      const ClassNames& allowed, const std::string& key) {
    auto raw = decodeObjectList(allowed, key);
    if (!raw) return std::nullopt;
    std::vector<std::shared_ptr<T>> out;
    out.reserve(raw->size());
    for (auto& object : *raw) {
      out.push_back(as<T>(std::move(object)));
      if (!out.back()) return std::nullopt;
    }
    return out;
  }
  template <typename T = SecureCoding>
  std::optional<std::map<std::string, std::shared_ptr<T>>>
  decodeDictionaryWithStringKeysOfObjectsOfClasses_forKey(const ClassNames& allowed,
                                                          const std::string& key) {
    return typedDictionary<std::string, T>(allowed, key);
  }
  template <typename T = SecureCoding>
  std::optional<std::map<UUID, std::shared_ptr<T>>>
  decodeDictionaryWithUUIDKeysOfObjectsOfClasses_forKey(const ClassNames& allowed,
                                                        const std::string& key) {
    return typedDictionary<UUID, T>(allowed, key);
  }

  // Makes the whole decoding fail with this error (the first one is kept).
  void failWithError(ErrorRef error);
  ErrorRef error() const;
  bool hasFailed() const { return error() != nullptr; }

  KeyedUnarchiver(const KeyedUnarchiver&) = delete;
  KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;
  ~KeyedUnarchiver();

 private:
  struct State;
  KeyedUnarchiver(State* state, const nlohmann::json* fields, int depth);

  static ErrorRef wrongClassError(std::string_view expected);
  const DecodingContext* decodingContext() const;
  static SecureCodingRef decodeObjectNode(State* state, const nlohmann::json& node,
                                          const ClassNames& allowed, int depth);

  template <typename T>
  std::shared_ptr<T> as(SecureCodingRef object) {
    if (!object) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) failWrongType(object->className());
    return typed;
  }
  template <typename K, typename T>
  std::optional<std::map<K, std::shared_ptr<T>>> typedDictionary(const ClassNames& allowed,
                                                                 const std::string& key) {
    auto raw = decodeObjectPairs(allowed, key, std::is_same_v<K, UUID>);
    if (!raw) return std::nullopt;
    std::map<K, std::shared_ptr<T>> out;
    for (auto& [k, object] : *raw) {
      auto typed = as<T>(std::move(object));
      if (!typed) return std::nullopt;
      if constexpr (std::is_same_v<K, UUID>) {
        out.emplace(*k.asUUID(), std::move(typed));
      } else {
        out.emplace(*k.asString(), std::move(typed));
      }
    }
    return out;
  }

  SecureCodingRef decodeObject(const ClassNames& allowed, const std::string& key);
  std::optional<std::vector<SecureCodingRef>> decodeObjectList(const ClassNames& allowed,
                                                               const std::string& key);
  std::optional<std::vector<std::pair<Value, SecureCodingRef>>> decodeObjectPairs(
      const ClassNames& allowed, const std::string& key, bool uuidKeys);
  void failWrongType(const std::string& className);
  const nlohmann::json* field(const std::string& key) const;
  // The items of the key's container node tagged `tag`; none when the key is absent, and none
  // with the decoding failed (as not `what`) when the node is another kind or nests too deeply.
  const nlohmann::json* containerItems(const std::string& key, const char* tag, const char* what);

  State* state_;
  const nlohmann::json* fields_;
  int depth_;
};

}  // namespace platform
