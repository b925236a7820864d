#include "platform/runtime/proto_record.h"

#include <cmath>
#include <limits>

namespace platform::proto {

Data Record::data() const {
  // Most records are small: one pass into a per-thread scratch buffer and one copy of
  // the exact size. One that does not fit is sized first and encoded straight into a
  // buffer of its size, so a large record costs one pass more, not a buffer grown
  // from nothing. No record's writeTo runs outside code, so the scratch is never
  // re-entered.
  constexpr size_t kScratchBytes = 64 * 1024;
  thread_local Writer scratch(kScratchBytes, Writer::Bounded{});
  scratch.reset();
  writeTo(scratch);
  if (!scratch.overflowed()) return Data(scratch.bytes(), scratch.bytes() + scratch.size());
  scratch.reset();
  Writer exact(byteSize());
  writeTo(exact);
  return exact.take();
}

}  // namespace platform::proto

namespace platform::proto::detail {

int64_t clampToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string baseDescription(const char* className, const void* self) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "<%s: %p>", className, self);
  return buf;
}

std::string describeDictionary(const Value::Dictionary& dict) { return Value(dict).description(); }

size_t hashBytes(const void* data, size_t n) {
  return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), n));
}

const std::string& emptyString() {
  static const std::string empty;
  return empty;
}

const Data& emptyData() {
  static const Data empty;
  return empty;
}

}  // namespace platform::proto::detail
