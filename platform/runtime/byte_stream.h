#pragma once

// Byte streams, read and written in chunks. The in-memory ones take their input from a
// buffer and collect their output in one, up to an optional capacity.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/runtime/data.h"

namespace platform {

class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual void open() {}
  virtual void close() {}
  // Bytes read into the buffer; 0 at the end, negative on a read error.
  virtual ptrdiff_t read(uint8_t* buffer, size_t maxLength) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void open() {}
  virtual void close() {}
  // Bytes taken, possibly fewer than offered; 0 when none fit, negative on an error.
  virtual ptrdiff_t write(const uint8_t* bytes, size_t length) = 0;
};

class MemoryInputStream : public InputStream {
 public:
  explicit MemoryInputStream(Data data) : data_(std::move(data)) {}
  ptrdiff_t read(uint8_t* buffer, size_t maxLength) override {
    size_t n = std::min(maxLength, data_.size() - offset_);
    n = std::min(n, size_t(std::numeric_limits<ptrdiff_t>::max()));
    if (n > 0) std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return static_cast<ptrdiff_t>(n);
  }

 private:
  Data data_;
  size_t offset_ = 0;
};

class MemoryOutputStream : public OutputStream {
 public:
  explicit MemoryOutputStream(size_t capacity = std::numeric_limits<size_t>::max()) : capacity_(capacity) {}
  ptrdiff_t write(const uint8_t* bytes, size_t length) override {
    size_t n = std::min(length, capacity_ - data_.size());
    n = std::min(n, size_t(std::numeric_limits<ptrdiff_t>::max()));
    data_.insert(data_.end(), bytes, bytes + n);
    return static_cast<ptrdiff_t>(n);
  }
  const Data& data() const { return data_; }

 private:
  size_t capacity_;
  Data data_;
};

}  // namespace platform
