#pragma once

// Protocol-buffer binary wire format: a bounds-checked reader and a growing writer.
// The reader never reads past its bytes; any malformed input sets its error flag and
// every later read fails, so a caller checks once at the end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/runtime/data.h"

// The writer's small steps are inlined into each record's write loop; left to itself the
// compiler keeps them out of line and encoding runs at half speed.
#define VK_PROTO_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace platform::proto {

enum WireType : uint32_t {
  kWireVarint = 0,
  kWireFixed64 = 1,
  kWireLengthDelimited = 2,
  kWireStartGroup = 3,
  kWireEndGroup = 4,
  kWireFixed32 = 5,
};

// Deepest nesting of embedded records and groups a reader accepts; deeper input is
// refused rather than parsed, so hostile input cannot exhaust the stack.
inline constexpr int kMaxRecursionDepth = 100;

inline constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size, int depth = 0)
      : p_(data), end_(data + size), depth_(depth) {}
  explicit Reader(const Data& data) : Reader(data.data(), data.size()) {}

  bool hasMoreData() const { return p_ < end_ && !error_; }
  bool hasError() const { return error_; }
  void setError() { error_ = true; p_ = end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  int depth() const { return depth_; }

  // A key: field number and wire type. Field number 0 and numbers beyond the
  // protocol's range are malformed.
  bool readTag(uint32_t* field, uint32_t* wireType) {
    // Field numbers below 16 take one byte: the common case, kept inline.
    if (p_ < end_ && *p_ < 0x80 && *p_ >= 0x08) {
      *field = *p_ >> 3;
      *wireType = *p_ & 7;
      ++p_;
      return true;
    }
    return readTagSlow(field, wireType);
  }

  bool readVarint(uint64_t* out) {
    if (end_ - p_ >= 10 || (p_ < end_ && *p_ < 0x80)) {
      // Fast path: the whole varint is in bounds whatever its length.
      if (*p_ < 0x80) {
        *out = *p_++;
        return true;
      }
      return readVarintFast(out);
    }
    return readVarintSlow(out);
  }
  bool readFixed64(uint64_t* out) {
    if (remaining() < 8) return fail();
    uint64_t v;
    std::memcpy(&v, p_, 8);
    p_ += 8;
    *out = littleEndian64(v);
    return true;
  }
  bool readFixed32(uint32_t* out) {
    if (remaining() < 4) return fail();
    uint32_t v;
    std::memcpy(&v, p_, 4);
    p_ += 4;
    *out = littleEndian32(v);
    return true;
  }

  bool readInt32(int32_t* out) {
    uint64_t v;
    if (!readVarint(&v)) return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  bool readInt64(int64_t* out) {
    uint64_t v;
    if (!readVarint(&v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  bool readUInt32(uint32_t* out) {
    uint64_t v;
    if (!readVarint(&v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool readUInt64(uint64_t* out) { return readVarint(out); }
  bool readBool(bool* out) {
    uint64_t v;
    if (!readVarint(&v)) return false;
    *out = v != 0;
    return true;
  }
  bool readDouble(double* out) {
    uint64_t v;
    if (!readFixed64(&v)) return false;
    std::memcpy(out, &v, 8);
    return true;
  }
  bool readFloat(float* out) {
    uint32_t v;
    if (!readFixed32(&v)) return false;
    std::memcpy(out, &v, 4);
    return true;
  }

  // The payload of a length-delimited value, in place.
  bool readLengthDelimited(const uint8_t** data, size_t* size) {
    uint64_t len;
    if (!readVarint(&len)) return false;
    if (len > remaining()) return fail();
    *data = p_;
    *size = static_cast<size_t>(len);
    p_ += len;
    return true;
  }
  bool readString(std::string* out) {
    const uint8_t* d;
    size_t n;
    if (!readLengthDelimited(&d, &n)) return false;
    out->assign(reinterpret_cast<const char*>(d), n);
    return true;
  }
  bool readBytes(Data* out) {
    const uint8_t* d;
    size_t n;
    if (!readLengthDelimited(&d, &n)) return false;
    out->assign(d, d + n);
    return true;
  }

  // Reads a length-delimited embedded record with `parse(Reader&) -> bool` on a reader
  // over its bytes, one level deeper. A failure inside fails this reader too.
  template <typename Parse>
  bool readEmbedded(Parse&& parse) {
    const uint8_t* d;
    size_t n;
    if (!readLengthDelimited(&d, &n)) return false;
    if (depth_ + 1 > kMaxRecursionDepth) return fail();
    Reader sub(d, n, depth_ + 1);
    if (!parse(sub) || sub.hasError()) return fail();
    return true;
  }

  // Skips one value of an unknown field. Groups are skipped up to their matching end
  // tag; wire types 6 and 7 and a stray end-group tag cannot be skipped.
  bool skipField(uint32_t field, uint32_t wireType);

 private:
  bool fail() {
    setError();
    return false;
  }
  bool readVarintFast(uint64_t* out);
  bool readVarintSlow(uint64_t* out);
  bool readTagSlow(uint32_t* field, uint32_t* wireType);
  bool skipGroup(uint32_t field);

  static uint64_t littleEndian64(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(v);
#else
    return v;
#endif
  }
  static uint32_t littleEndian32(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
  }

  const uint8_t* p_;
  const uint8_t* end_;
  int depth_;
  bool error_ = false;
};

inline size_t varintSize(uint64_t v) {
  // 1 + floor(bits / 7), with 0 taking one byte.
  int bits = 64 - __builtin_clzll(v | 1);
  return static_cast<size_t>((bits * 9 + 64) / 64);
}

class Writer {
 public:
  Writer() = default;
  // Starts with room for `capacity` bytes; a record's data() gives its exact size, so
  // the buffer is allocated once.
  explicit Writer(size_t capacity) : buf_(capacity) {
    cur_ = buf_.data();
    end_ = cur_ + buf_.size();
  }
  // A writer that never grows past `capacity`: a record that does not fit leaves it
  // overflowed, its bytes meaningless, instead of making it grow.
  struct Bounded {};
  Writer(size_t capacity, Bounded) : Writer(capacity) { bounded_ = true; }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  size_t size() const { return static_cast<size_t>(cur_ - buf_.data()); }
  const uint8_t* bytes() const { return buf_.data(); }
  // Empties the writer but keeps its buffer for the next record.
  void reset() {
    cur_ = buf_.data();
    overflowed_ = false;
  }
  bool overflowed() const { return overflowed_; }
  // Empties the writer and frees its buffer once it holds more than `limit` bytes.
  void trim(size_t limit) {
    reset();
    if (buf_.size() > limit) {
      Data().swap(buf_);
      cur_ = end_ = nullptr;
    }
  }
  // The bytes written so far; the writer is empty afterwards.
  Data take() {
    buf_.resize(size());
    Data out = std::move(buf_);
    buf_.clear();
    cur_ = end_ = buf_.data();
    return out;
  }

  VK_PROTO_ALWAYS_INLINE void writeVarint(uint64_t v) {
    if (v < 0x80 && cur_ < end_) {  // tags, lengths and small numbers
      *cur_++ = static_cast<uint8_t>(v);
      return;
    }
    writeVarintSlow(v);
  }
  VK_PROTO_ALWAYS_INLINE void writeTag(uint32_t field, uint32_t wireType) {
    writeVarint((static_cast<uint64_t>(field) << 3) | wireType);
  }
  VK_PROTO_ALWAYS_INLINE void writeFixed64(uint64_t v) {
    if (!ensure(8)) return;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(cur_, &v, 8);
    cur_ += 8;
  }
  VK_PROTO_ALWAYS_INLINE void writeFixed32(uint32_t v) {
    if (!ensure(4)) return;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(cur_, &v, 4);
    cur_ += 4;
  }
  VK_PROTO_ALWAYS_INLINE void writeRaw(const uint8_t* data, size_t n) {
    if (n == 0 || !ensure(n)) return;
    std::memcpy(cur_, data, n);
    cur_ += n;
  }

  // Field writers. int32 is sign-extended to 64 bits, so a negative value takes ten bytes.
  VK_PROTO_ALWAYS_INLINE void writeInt32(uint32_t field, int32_t v) {
    writeTag(field, kWireVarint);
    writeVarint(static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
  VK_PROTO_ALWAYS_INLINE void writeInt64(uint32_t field, int64_t v) {
    writeTag(field, kWireVarint);
    writeVarint(static_cast<uint64_t>(v));
  }
  VK_PROTO_ALWAYS_INLINE void writeUInt32(uint32_t field, uint32_t v) {
    writeTag(field, kWireVarint);
    writeVarint(v);
  }
  VK_PROTO_ALWAYS_INLINE void writeUInt64(uint32_t field, uint64_t v) {
    writeTag(field, kWireVarint);
    writeVarint(v);
  }
  VK_PROTO_ALWAYS_INLINE void writeBool(uint32_t field, bool v) {
    writeTag(field, kWireVarint);
    writeVarint(v ? 1 : 0);
  }
  VK_PROTO_ALWAYS_INLINE void writeDouble(uint32_t field, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    writeTag(field, kWireFixed64);
    writeFixed64(bits);
  }
  VK_PROTO_ALWAYS_INLINE void writeFloat(uint32_t field, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    writeTag(field, kWireFixed32);
    writeFixed32(bits);
  }
  VK_PROTO_ALWAYS_INLINE void writeBytes(uint32_t field, const uint8_t* data, size_t n) {
    writeTag(field, kWireLengthDelimited);
    writeVarint(n);
    writeRaw(data, n);
  }
  VK_PROTO_ALWAYS_INLINE void writeBytes(uint32_t field, const Data& d) {
    writeBytes(field, d.data(), d.size());
  }
  VK_PROTO_ALWAYS_INLINE void writeString(uint32_t field, const std::string& s) {
    writeBytes(field, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  // An embedded record: write its fields between begin and end. One byte is kept for
  // the length; a longer record moves its bytes up once it is complete.
  VK_PROTO_ALWAYS_INLINE size_t beginEmbedded(uint32_t field) {
    writeTag(field, kWireLengthDelimited);
    if (!ensure(1)) return 0;
    *cur_ = 0;
    ++cur_;
    return size() - 1;
  }
  VK_PROTO_ALWAYS_INLINE void endEmbedded(size_t mark) {
    if (overflowed_) return;
    size_t len = size() - mark - 1;
    if (len < 0x80) buf_[mark] = static_cast<uint8_t>(len);
    else moveUpForLength(mark, len);
  }

 private:
  void writeVarintSlow(uint64_t v);
  void moveUpForLength(size_t mark, size_t len);
  // False when a bounded writer has no room: it has overflowed and writes nothing more.
  VK_PROTO_ALWAYS_INLINE bool ensure(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) return grow(n);
    return true;
  }
  bool grow(size_t n);

  Data buf_;
  uint8_t* cur_ = nullptr;
  uint8_t* end_ = nullptr;
  bool bounded_ = false;
  bool overflowed_ = false;
};

}  // namespace platform::proto
