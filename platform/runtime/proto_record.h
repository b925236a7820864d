#pragma once

// The shared machinery of hand-written protocol-buffer records. A record class lists
// its fields once, in a table of member pointers (`fields()`), and RecordBase derives
// from it everything records do alike: parse, serialise, dictionary form, description,
// equality, hash, copy and merge. The accessor macros at the end give each field the
// getter, setter and presence accessors that callers use.
//
// Field types and their wire form:
//   int32_t, int64_t, uint32_t, uint64_t, bool   varint
//   double                                       64-bit, little-endian
//   float                                        32-bit, little-endian
//   std::optional<std::string>, std::optional<Data>  length-delimited; present when set
//   std::shared_ptr<R>                           embedded record; present when non-null
//   std::vector<std::shared_ptr<R>>              repeated embedded record
// A scalar either has a presence bit or is always written (kAlways).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/runtime/data.h"
#include "platform/runtime/proto_wire.h"
#include "platform/runtime/value.h"

namespace platform::proto {

class Record;

// A record class as a value: its name and a factory.
struct RecordClass {
  const char* name;
  std::shared_ptr<Record> (*make)();
};

// The common interface of every record.
class Record {
 public:
  virtual ~Record() = default;

  virtual const char* className() const = 0;
  // Reads fields until the reader's end or an end-group tag; false on malformed input.
  virtual bool readFrom(Reader& reader) = 0;
  virtual void writeTo(Writer& writer) const = 0;
  // The encoded size in bytes, as writeTo writes it.
  virtual size_t byteSize() const = 0;
  // The encoded bytes, in a buffer of exactly their size.
  Data data() const;
  virtual Value::Dictionary dictionaryRepresentation() const = 0;
  // "<Class: 0x...> { field = value; }"; fields that hold keys show only that they are
  // present.
  virtual std::string description() const = 0;
  // Same class, and field by field the same presence and, where present, equal values.
  virtual bool isEqual(const Record& other) const = 0;
  bool isEqual(const std::shared_ptr<const Record>& other) const {
    return other && isEqual(*other);
  }
  virtual size_t hash() const = 0;
};

inline constexpr int kAlways = -1;

// How `hash` mixes a scalar, and what `copyTo` copies.
struct ServiceRecordStyle {
  // Value times 2654435761 in the full word; a double is first clamped to an integer.
  static constexpr bool kLow32Hash = false;
  // Only the present fields go over (the target keeps the rest); lists are replaced.
  static constexpr bool kCopyAllFields = false;
};
struct MetricRecordStyle {
  // Low 32 bits times 0x9E3779B1 modulo 2^32.
  static constexpr bool kLow32Hash = true;
  // Every field and flag goes over.
  static constexpr bool kCopyAllFields = true;
};

namespace detail {

template <auto M>
struct MemberOf;
template <class C, class T, T C::*M>
struct MemberOf<M> {
  using Class = C;
  using Type = T;
};

template <class T>
struct IsRecordPtr : std::false_type {};
template <class R>
struct IsRecordPtr<std::shared_ptr<R>> : std::true_type {
  using Element = R;
};
template <class T>
struct IsRecordList : std::false_type {};
template <class R>
struct IsRecordList<std::vector<std::shared_ptr<R>>> : std::true_type {
  using Element = R;
};

template <class T>
inline constexpr bool kIsScalar =
    std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, bool> || std::is_same_v<T, double> ||
    std::is_same_v<T, float>;

template <class T>
constexpr uint32_t wireTypeOf() {
  if constexpr (std::is_same_v<T, double>) return kWireFixed64;
  else if constexpr (std::is_same_v<T, float>) return kWireFixed32;
  else if constexpr (kIsScalar<T>) return kWireVarint;
  else return kWireLengthDelimited;
}

// A double reduced to an integer with defined results for NaN and out-of-range values.
int64_t clampToInt64(double d);
std::string baseDescription(const char* className, const void* self);
std::string describeDictionary(const Value::Dictionary& dict);
size_t hashBytes(const void* data, size_t n);
const std::string& emptyString();
const Data& emptyData();

}  // namespace detail

// A record class's field table, built once at compile time. Walking the constant table
// lets the compiler fold every field number, name and flag into the code.
template <class D>
inline constexpr auto kFieldTable = D::fields();

// One row of a record's field table.
template <auto M>
struct Field {
  using Type = typename detail::MemberOf<M>::Type;
  static constexpr auto member = M;
  static constexpr uint32_t wireType = detail::wireTypeOf<Type>();
  uint32_t number;
  const char* name;
  int hasBit;
  bool secret;         // holds a key: descriptions show only that it is present
  bool alwaysWritten;  // a string or bytes field written (empty) even when absent
};

// A field; a scalar without a presence bit is always written.
template <auto M>
constexpr Field<M> field(uint32_t number, const char* name, int hasBit = kAlways) {
  return Field<M>{number, name, hasBit, false, false};
}
// A field that holds a key.
template <auto M>
constexpr Field<M> secretField(uint32_t number, const char* name, int hasBit = kAlways) {
  return Field<M>{number, name, hasBit, true, false};
}
// A string or bytes field that the peer expects in every record.
template <auto M>
constexpr Field<M> requiredField(uint32_t number, const char* name) {
  static_assert(std::is_same_v<typename Field<M>::Type, std::optional<std::string>> ||
                std::is_same_v<typename Field<M>::Type, std::optional<Data>>);
  return Field<M>{number, name, kAlways, false, true};
}

template <class D, class Style = ServiceRecordStyle>
class RecordBase : public Record {
 public:
  // A record parsed from bytes, or nullptr when they are malformed.
  static std::shared_ptr<D> initWithData(const Data& data) {
    return initWithBytes(data.data(), data.size());
  }
  static std::shared_ptr<D> initWithBytes(const uint8_t* bytes, size_t size) {
    auto record = std::make_shared<D>();
    Reader reader(bytes, size);
    if (!record->parseFields(reader)) return nullptr;
    return record;
  }
  static const RecordClass& recordClass() {
    static const RecordClass cls{D::kClassName,
                                 [] { return std::shared_ptr<Record>(std::make_shared<D>()); }};
    return cls;
  }

  const char* className() const override { return D::kClassName; }
  bool readFrom(Reader& reader) override { return parseFields(reader); }
  void writeTo(Writer& writer) const override { writeFields(writer); }
  size_t byteSize() const override { return sizeFields(); }
  Value::Dictionary dictionaryRepresentation() const override { return dictionary(false); }
  std::string description() const override {
    return detail::baseDescription(D::kClassName, this) + " " +
           detail::describeDictionary(dictionary(true));
  }
  using Record::isEqual;
  bool isEqual(const Record& other) const override {
    if (typeid(other) != typeid(D)) return false;
    return equalFields(static_cast<const D&>(other));
  }
  size_t hash() const override {
    size_t h = 0;
    forEachField([&](const auto& f) { h ^= hashField(f); });
    return h;
  }

  // A deep copy: embedded records and list elements are copied too.
  std::shared_ptr<D> copy() const {
    auto c = std::make_shared<D>();
    copyTo(*c);
    return c;
  }
  void copyTo(D& target) const {
    if (static_cast<const void*>(&target) == static_cast<const void*>(this)) return;
    forEachField([&](const auto& f) { copyField(f, target); });
    if constexpr (Style::kCopyAllFields) target._has = _has;
  }
  // Present fields of `other` overwrite this record's; embedded records merge; list
  // elements are appended (as copies, so the two records never share an element).
  void mergeFrom(const D& other) {
    forEachField([&](const auto& f) { mergeField(f, other); });
  }

  // Static-dispatch forms of readFrom / writeTo, used for embedded records.
  bool parseFields(Reader& r) {
    while (r.hasMoreData()) {
      uint32_t number, wireType;
      if (!r.readTag(&number, &wireType)) return false;
      if (wireType == kWireEndGroup) break;
      bool known = std::apply(
          [&](const auto&... f) { return (readField(f, number, wireType, r) || ...); },
          kFieldTable<D>);
      // A known number with another wire type is treated as an unknown field.
      if (!known && !r.skipField(number, wireType)) return false;
      if (r.hasError()) return false;
    }
    return !r.hasError();
  }
  void writeFields(Writer& w) const {
    static_assert(ascending(), "fields must be listed in ascending field number");
    forEachField([&](const auto& f) { writeField(f, w); });
  }
  size_t sizeFields() const {
    size_t n = 0;
    forEachField([&](const auto& f) { n += sizeField(f); });
    return n;
  }

 protected:
  bool hasBit(int bit) const { return (_has >> bit) & 1; }
  void setHasBit(int bit, bool on) {
    if (on) _has |= uint64_t{1} << bit;
    else _has &= ~(uint64_t{1} << bit);
  }

  uint64_t _has = 0;

 private:
  template <class, class> friend class RecordBase;

  static constexpr bool ascending() {
    return std::apply(
        [](const auto&... f) {
          uint32_t numbers[] = {0, f.number...};
          for (size_t i = 1; i < sizeof...(f); ++i)
            if (numbers[i + 1] <= numbers[i]) return false;
          return true;
        },
        kFieldTable<D>);
  }

  const D& self() const { return static_cast<const D&>(*this); }
  D& self() { return static_cast<D&>(*this); }

  template <class F>
  void forEachField(F&& fn) const {
    std::apply([&](const auto&... f) { (fn(f), ...); }, kFieldTable<D>);
  }

  template <class FieldT>
  bool present(const FieldT& f) const {
    using T = typename FieldT::Type;
    const T& v = self().*FieldT::member;
    if constexpr (detail::kIsScalar<T>) return f.hasBit == kAlways || hasBit(f.hasBit);
    else if constexpr (detail::IsRecordList<T>::value) return !v.empty();
    else return static_cast<bool>(v);
  }

  template <class FieldT>
  bool readField(const FieldT& f, uint32_t number, uint32_t wireType, Reader& r) {
    if (f.number != number || FieldT::wireType != wireType) return false;
    using T = typename FieldT::Type;
    T& v = self().*FieldT::member;
    if constexpr (std::is_same_v<T, int32_t>) r.readInt32(&v);
    else if constexpr (std::is_same_v<T, int64_t>) r.readInt64(&v);
    else if constexpr (std::is_same_v<T, uint32_t>) r.readUInt32(&v);
    else if constexpr (std::is_same_v<T, uint64_t>) r.readUInt64(&v);
    else if constexpr (std::is_same_v<T, bool>) r.readBool(&v);
    else if constexpr (std::is_same_v<T, double>) r.readDouble(&v);
    else if constexpr (std::is_same_v<T, float>) r.readFloat(&v);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      // Read in place: a later occurrence reuses the earlier one's buffer.
      if (!v) v.emplace();
      if (!r.readString(&*v)) v.reset();
    } else if constexpr (std::is_same_v<T, std::optional<Data>>) {
      if (!v) v.emplace();
      if (!r.readBytes(&*v)) v.reset();
    } else if constexpr (detail::IsRecordPtr<T>::value) {
      // A later occurrence replaces an earlier one.
      auto m = std::make_shared<typename detail::IsRecordPtr<T>::Element>();
      if (r.readEmbedded([&](Reader& sub) { return m->parseFields(sub); })) v = std::move(m);
    } else if constexpr (detail::IsRecordList<T>::value) {
      auto m = std::make_shared<typename detail::IsRecordList<T>::Element>();
      if (r.readEmbedded([&](Reader& sub) { return m->parseFields(sub); }))
        v.push_back(std::move(m));
    } else {
      static_assert(sizeof(T) == 0, "unsupported field type");
    }
    if constexpr (detail::kIsScalar<T>) {
      if (f.hasBit != kAlways && !r.hasError()) _has |= uint64_t{1} << f.hasBit;
    }
    return true;
  }

  template <class FieldT>
  void writeField(const FieldT& f, Writer& w) const {
    using T = typename FieldT::Type;
    const T& v = self().*FieldT::member;
    if constexpr (detail::kIsScalar<T>) {
      if (!present(f)) return;
      if constexpr (std::is_same_v<T, int32_t>) w.writeInt32(f.number, v);
      else if constexpr (std::is_same_v<T, int64_t>) w.writeInt64(f.number, v);
      else if constexpr (std::is_same_v<T, uint32_t>) w.writeUInt32(f.number, v);
      else if constexpr (std::is_same_v<T, uint64_t>) w.writeUInt64(f.number, v);
      else if constexpr (std::is_same_v<T, bool>) w.writeBool(f.number, v);
      else if constexpr (std::is_same_v<T, double>) w.writeDouble(f.number, v);
      else w.writeFloat(f.number, v);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (v) w.writeString(f.number, *v);
      else if (f.alwaysWritten) w.writeBytes(f.number, nullptr, 0);
    } else if constexpr (std::is_same_v<T, std::optional<Data>>) {
      if (v) w.writeBytes(f.number, *v);
      else if (f.alwaysWritten) w.writeBytes(f.number, nullptr, 0);
    } else if constexpr (detail::IsRecordPtr<T>::value) {
      if (!v) return;
      size_t mark = w.beginEmbedded(f.number);
      v->writeFields(w);
      w.endEmbedded(mark);
    } else {
      for (const auto& e : v) {
        if (!e) continue;
        size_t mark = w.beginEmbedded(f.number);
        e->writeFields(w);
        w.endEmbedded(mark);
      }
    }
  }

  // Mirrors writeField.
  template <class FieldT>
  size_t sizeField(const FieldT& f) const {
    using T = typename FieldT::Type;
    const T& v = self().*FieldT::member;
    const size_t tag = varintSize(static_cast<uint64_t>(f.number) << 3);
    if constexpr (detail::kIsScalar<T>) {
      if (!present(f)) return 0;
      if constexpr (std::is_same_v<T, double>) return tag + 8;
      else if constexpr (std::is_same_v<T, float>) return tag + 4;
      else if constexpr (std::is_same_v<T, bool>) return tag + 1;
      else if constexpr (std::is_same_v<T, int32_t>)
        return tag + varintSize(static_cast<uint64_t>(static_cast<int64_t>(v)));
      else return tag + varintSize(static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                         std::is_same_v<T, std::optional<Data>>) {
      if (v) return tag + varintSize(v->size()) + v->size();
      return f.alwaysWritten ? tag + 1 : 0;
    } else if constexpr (detail::IsRecordPtr<T>::value) {
      if (!v) return 0;
      const size_t len = v->sizeFields();
      return tag + varintSize(len) + len;
    } else {
      size_t n = 0;
      for (const auto& e : v) {
        if (!e) continue;
        const size_t len = e->sizeFields();
        n += tag + varintSize(len) + len;
      }
      return n;
    }
  }

  Value::Dictionary dictionary(bool forDescription) const {
    Value::Dictionary d;
    forEachField([&](const auto& f) {
      using T = typename std::decay_t<decltype(f)>::Type;
      if (!present(f)) return;
      const T& v = self().*std::decay_t<decltype(f)>::member;
      Value key(f.name);
      if (forDescription && f.secret) {
        d.emplace(std::move(key), Value("<redacted>"));
      } else if constexpr (detail::kIsScalar<T>) {
        d.emplace(std::move(key), Value(v));
      } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                           std::is_same_v<T, std::optional<Data>>) {
        d.emplace(std::move(key), Value(*v));
      } else if constexpr (detail::IsRecordPtr<T>::value) {
        d.emplace(std::move(key), Value(v->dictionary(forDescription)));
      } else {
        Value::Array a;
        a.reserve(v.size());
        for (const auto& e : v)
          if (e) a.emplace_back(e->dictionary(forDescription));
        d.emplace(std::move(key), Value(std::move(a)));
      }
    });
    return d;
  }

  bool equalFields(const D& o) const {
    return std::apply([&](const auto&... f) { return (equalField(f, o) && ...); }, kFieldTable<D>);
  }
  template <class FieldT>
  bool equalField(const FieldT& f, const D& o) const {
    using T = typename FieldT::Type;
    const T& a = self().*FieldT::member;
    const T& b = o.*FieldT::member;
    if constexpr (detail::kIsScalar<T>) {
      if (f.hasBit == kAlways) return a == b;
      bool pa = hasBit(f.hasBit), pb = o.hasBit(f.hasBit);
      return pa == pb && (!pa || a == b);
    } else if constexpr (detail::IsRecordPtr<T>::value) {
      if (!a || !b) return !a && !b;
      return a->equalFields(*b);
    } else if constexpr (detail::IsRecordList<T>::value) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i] || !b[i]) {
          if (a[i] || b[i]) return false;
        } else if (!a[i]->equalFields(*b[i])) {
          return false;
        }
      }
      return true;
    } else {
      return a == b;
    }
  }

  template <class FieldT>
  size_t hashField(const FieldT& f) const {
    using T = typename FieldT::Type;
    const T& v = self().*FieldT::member;
    if (!present(f)) return 0;
    if constexpr (detail::kIsScalar<T>) {
      uint64_t n;
      if constexpr (std::is_floating_point_v<T>) n = static_cast<uint64_t>(detail::clampToInt64(v));
      else if constexpr (std::is_signed_v<T>) n = static_cast<uint64_t>(static_cast<int64_t>(v));
      else n = static_cast<uint64_t>(v);
      if constexpr (Style::kLow32Hash)
        return static_cast<uint32_t>(static_cast<uint32_t>(n) * 0x9E3779B1u);
      else
        return static_cast<size_t>(n * 2654435761ull);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                         std::is_same_v<T, std::optional<Data>>) {
      return detail::hashBytes(v->data(), v->size());
    } else if constexpr (detail::IsRecordPtr<T>::value) {
      return v->hash();
    } else {
      size_t h = 0;
      for (const auto& e : v) h = h * 31 + (e ? e->hash() : 0);
      return h;
    }
  }

  template <class FieldT>
  void copyField(const FieldT& f, D& target) const {
    using T = typename FieldT::Type;
    const T& v = self().*FieldT::member;
    T& t = target.*FieldT::member;
    if constexpr (detail::kIsScalar<T>) {
      if (Style::kCopyAllFields || f.hasBit == kAlways) {
        t = v;
      } else if (hasBit(f.hasBit)) {
        t = v;
        target.setHasBit(f.hasBit, true);
      }
    } else if constexpr (detail::IsRecordPtr<T>::value) {
      if (v) t = v->copy();
      else if (Style::kCopyAllFields) t = nullptr;
    } else if constexpr (detail::IsRecordList<T>::value) {
      t.clear();
      t.reserve(v.size());
      for (const auto& e : v)
        if (e) t.push_back(e->copy());
    } else {
      if (v || Style::kCopyAllFields) t = v;
    }
  }

  template <class FieldT>
  void mergeField(const FieldT& f, const D& o) {
    using T = typename FieldT::Type;
    const T& v = o.*FieldT::member;
    T& t = self().*FieldT::member;
    if constexpr (detail::kIsScalar<T>) {
      if (f.hasBit == kAlways) {
        t = v;
      } else if (o.hasBit(f.hasBit)) {
        t = v;
        setHasBit(f.hasBit, true);
      }
    } else if constexpr (detail::IsRecordPtr<T>::value) {
      if (!v) return;
      if (t && t != v) t->mergeFrom(*v);
      else if (!t) t = v->copy();
    } else if constexpr (detail::IsRecordList<T>::value) {
      size_t n = v.size();  // `o` may be this record
      t.reserve(t.size() + n);
      for (size_t i = 0; i < n; ++i)
        if (v[i]) t.push_back(v[i]->copy());
    } else {
      if (v) t = v;
    }
  }
};

}  // namespace platform::proto

// Accessor macros: each declares the field's member and its accessors, and leaves the
// class in its public section.

// An optional scalar with a presence bit: the setter raises the flag, setHas sets or
// clears it without touching the value.
#define VK_PROTO_OPTIONAL(T, name, Name, bit)                         \
 public:                                                              \
  T name() const { return _##name; }                                  \
  void set##Name(T v) {                                               \
    _##name = v;                                                      \
    this->setHasBit((bit), true);                                     \
  }                                                                   \
  bool has##Name() const { return this->hasBit(bit); }                \
  void setHas##Name(bool on) { this->setHasBit((bit), on); }          \
                                                                      \
 private:                                                             \
  T _##name{};                                                        \
                                                                      \
 public:

// A scalar that is always written.
#define VK_PROTO_REQUIRED(T, name, Name)  \
 public:                                  \
  T name() const { return _##name; }      \
  void set##Name(T v) { _##name = v; }    \
                                          \
 private:                                 \
  T _##name{};                            \
                                          \
 public:

// A string: present when set; the getter gives "" when absent, std::nullopt clears it.
#define VK_PROTO_STRING(name, Name)                                                      \
 public:                                                                                 \
  const std::string& name() const {                                                      \
    return _##name ? *_##name : ::platform::proto::detail::emptyString();                \
  }                                                                                      \
  void set##Name(std::optional<std::string> v) { _##name = std::move(v); }               \
  bool has##Name() const { return _##name.has_value(); }                                 \
                                                                                         \
 private:                                                                                \
  std::optional<std::string> _##name;                                                    \
                                                                                         \
 public:

// Bytes: present when set; the getter gives empty data when absent.
#define VK_PROTO_BYTES(name, Name)                                                       \
 public:                                                                                 \
  const ::platform::Data& name() const {                                                 \
    return _##name ? *_##name : ::platform::proto::detail::emptyData();                  \
  }                                                                                      \
  void set##Name(std::optional<::platform::Data> v) { _##name = std::move(v); }          \
  bool has##Name() const { return _##name.has_value(); }                                 \
                                                                                         \
 private:                                                                                \
  std::optional<::platform::Data> _##name;                                               \
                                                                                         \
 public:

// An embedded record: present when non-null.
#define VK_PROTO_MESSAGE(T, name, Name)                                  \
 public:                                                                 \
  const std::shared_ptr<T>& name() const { return _##name; }             \
  void set##Name(std::shared_ptr<T> v) { _##name = std::move(v); }       \
  bool has##Name() const { return static_cast<bool>(_##name); }          \
                                                                         \
 private:                                                                \
  std::shared_ptr<T> _##name;                                            \
                                                                         \
 public:

// A repeated embedded record. `add` ignores nullptr; `AtIndex` out of range gives
// nullptr; `Type` is the element class.
#define VK_PROTO_REPEATED(T, name, Name)                                          \
 public:                                                                          \
  const std::vector<std::shared_ptr<T>>& name() const { return _##name; }         \
  void set##Name(std::vector<std::shared_ptr<T>> v) { _##name = std::move(v); }   \
  void clear##Name() { _##name.clear(); }                                         \
  void add##Name(std::shared_ptr<T> v) {                                          \
    if (v) _##name.push_back(std::move(v));                                       \
  }                                                                               \
  size_t name##Count() const { return _##name.size(); }                           \
  std::shared_ptr<T> name##AtIndex(size_t i) const {                              \
    return i < _##name.size() ? _##name[i] : nullptr;                             \
  }                                                                               \
  static const ::platform::proto::RecordClass& name##Type() {                     \
    return T::recordClass();                                                      \
  }                                                                               \
                                                                                  \
 private:                                                                         \
  std::vector<std::shared_ptr<T>> _##name;                                        \
                                                                                  \
 public:

// Names the record class; every record class starts with it.
#define VK_PROTO_RECORD(Class) \
 public:                       \
  static constexpr const char* kClassName = #Class;

// A record written as one table of its fields, so that a field's number, name, kind and
// presence bit stand in one place. The table is a macro taking a row macro:
//
//   #define VKPB_EXAMPLE_FIELDS(F) F(OPTIONAL, 1, int32_t, code, Code, 0) F(STRING, 2, domain, Domain)
//   class VKPBExample final : public platform::proto::RecordBase<VKPBExample> {
//     VK_PROTO_RECORD_FIELDS(VKPBExample, VKPB_EXAMPLE_FIELDS)
//   };
//
// A row is its kind and field number, then the arguments of that kind's accessor macro:
//   OPTIONAL(n, T, name, Name, bit)  REQUIRED(n, T, name, Name)
//   STRING(n, name, Name)            BYTES(n, name, Name)
//   MESSAGE(n, T, name, Name)        REPEATED(n, T, name, Name)
//   ALWAYS_STRING(n, name, Name)     a string written (empty) even when absent
//   SECRET_BYTES(n, name, Name)      bytes that hold a key
#define VK_PROTO_RECORD_FIELDS(Class, TABLE)                          \
  VK_PROTO_RECORD(Class)                                              \
  TABLE(VK_PROTO_TABLE_MEMBER_)                                       \
 public:                                                              \
  static constexpr auto fields() {                                    \
    using S = Class;                                                  \
    return std::tuple_cat(TABLE(VK_PROTO_TABLE_ROW_) std::tuple<>{}); \
  }

#define VK_PROTO_ALWAYS_STRING(name, Name) VK_PROTO_STRING(name, Name)
#define VK_PROTO_SECRET_BYTES(name, Name) VK_PROTO_BYTES(name, Name)

#define VK_PROTO_TABLE_MEMBER_(kind, number, ...) VK_PROTO_##kind(__VA_ARGS__)
#define VK_PROTO_TABLE_ROW_(kind, number, ...) \
  std::make_tuple(VK_PROTO_TABLE_ROW_##kind(number, __VA_ARGS__)),

#define VK_PROTO_TABLE_ROW_OPTIONAL(n, T, name, Name, bit) \
  ::platform::proto::field<&S::_##name>(n, #name, bit)
#define VK_PROTO_TABLE_ROW_REQUIRED(n, T, name, Name) \
  ::platform::proto::field<&S::_##name>(n, #name)
#define VK_PROTO_TABLE_ROW_STRING(n, name, Name) ::platform::proto::field<&S::_##name>(n, #name)
#define VK_PROTO_TABLE_ROW_BYTES(n, name, Name) ::platform::proto::field<&S::_##name>(n, #name)
#define VK_PROTO_TABLE_ROW_MESSAGE(n, T, name, Name) \
  ::platform::proto::field<&S::_##name>(n, #name)
#define VK_PROTO_TABLE_ROW_REPEATED(n, T, name, Name) \
  ::platform::proto::field<&S::_##name>(n, #name)
#define VK_PROTO_TABLE_ROW_ALWAYS_STRING(n, name, Name) \
  ::platform::proto::requiredField<&S::_##name>(n, #name)
#define VK_PROTO_TABLE_ROW_SECRET_BYTES(n, name, Name) \
  ::platform::proto::secretField<&S::_##name>(n, #name)
