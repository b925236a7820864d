/*
 * Handles the wire-format cases the inline code passes on: longer varints, larger tags, unknown
 * values and buffer growth. A read moves p_ only once its bytes are checked, and failures go
 * through fail(), which leaves nothing more to read. Skipping recurses between skipField and
 * skipGroup, bounded by depth_. Writer's cur_ and end_ point into buf_, so a resize must rebuild
 * both.
 */
#include "platform/runtime/proto_wire.h"

#include <algorithm>

namespace platform::proto {

bool Reader::readVarintFast(uint64_t* out) {
  // At least ten bytes remain, so no bounds check per byte.
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = p_[i];
    // Low groups come first: AC 02 gives 0x2c | (2 << 7) = 300.
    result |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      p_ += i + 1;
      *out = result;
      return true;
    }
  }
  return fail();  // more than ten bytes
}

bool Reader::readVarintSlow(uint64_t* out) {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ + i >= end_) return fail();
    uint8_t b = p_[i];
    result |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      p_ += i + 1;
      *out = result;
      return true;
    }
  }
  return fail();
}

bool Reader::readTagSlow(uint32_t* field, uint32_t* wireType) {
  uint64_t key;
  if (!readVarint(&key)) return false;
  uint64_t number = key >> 3;
  // Checked at 64 bits, since narrowing first could turn an oversized number into a valid one.
  if (number == 0 || number > kMaxFieldNumber) return fail();
  *field = static_cast<uint32_t>(number);
  *wireType = static_cast<uint32_t>(key & 7);
  return true;
}

bool Reader::skipGroup(uint32_t field) {
  if (depth_ + 1 > kMaxRecursionDepth) return fail();
  ++depth_;
  while (true) {
    uint32_t f, wt;
    // Input ending before the end tag fails here, so an unclosed group is an error.
    if (!readTag(&f, &wt)) break;
    if (wt == kWireEndGroup) {
      if (f != field) fail();
      break;
    }
    if (!skipField(f, wt)) break;
  }
  --depth_;
  return !error_;
}

bool Reader::skipField(uint32_t field, uint32_t wireType) {
  switch (wireType) {
    case kWireVarint: {
      uint64_t v;
      return readVarint(&v);
    }
    case kWireFixed64:
      if (remaining() < 8) return fail();
      p_ += 8;
      return true;
    case kWireLengthDelimited: {
      const uint8_t* d;
      size_t n;
      return readLengthDelimited(&d, &n);
    }
    case kWireStartGroup:
      return skipGroup(field);
    case kWireFixed32:
      if (remaining() < 4) return fail();
      p_ += 4;
      return true;
    default:
      return fail();
  }
}

bool Writer::grow(size_t n) {
  if (bounded_) {
    overflowed_ = true;
    return false;
  }
  // Taken before the resize, which may move the storage cur_ points into.
  size_t used = size();
  size_t want = std::max<size_t>({used + n, buf_.size() * 2, 64});
  buf_.resize(want);
  cur_ = buf_.data() + used;
  end_ = buf_.data() + buf_.size();
  return true;
}

void Writer::writeVarintSlow(uint64_t v) {
  // Room for the longest varint, or else for exactly this one: an exactly sized buffer
  // must not grow for its last few bytes.
  if (end_ - cur_ < 10 && !ensure(varintSize(v))) return;
  uint8_t* p = cur_;
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  cur_ = p;
}

// For len 300 the length needs two bytes, so the payload shifts from mark + 1 to mark + 2 and AC
// 02 goes in at mark.
void Writer::moveUpForLength(size_t mark, size_t len) {
  size_t lenSize = varintSize(len);
  if (!ensure(lenSize - 1)) return;
  // Read after ensure, which may reallocate.
  uint8_t* base = buf_.data();
  std::memmove(base + mark + lenSize, base + mark + 1, len);
  uint8_t* p = base + mark;
  uint64_t v = len;
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p = static_cast<uint8_t>(v);
  cur_ += lenSize - 1;
}

}  // namespace platform::proto
