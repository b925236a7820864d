// Arbitrary bytes into the wire reader, read as a schema-less record. What parses must
// write back through the writer and parse again to the same fields; embedded records
// are tried wherever a length-delimited field might hold one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/runtime/proto_wire.h"

namespace {

using platform::Data;
namespace proto = platform::proto;

struct Field {
  uint32_t number = 0;
  uint32_t wireType = 0;
  uint64_t scalar = 0;
  Data bytes;
  bool operator==(const Field&) const = default;
};

// Groups are skipped, as the records skip unknown fields; everything else is kept.
bool parseFields(proto::Reader& reader, std::vector<Field>& out) {
  while (reader.hasMoreData()) {
    Field f;
    if (!reader.readTag(&f.number, &f.wireType)) return false;
    switch (f.wireType) {
      case proto::kWireVarint:
        if (!reader.readVarint(&f.scalar)) return false;
        break;
      case proto::kWireFixed64:
        if (!reader.readFixed64(&f.scalar)) return false;
        break;
      case proto::kWireFixed32: {
        uint32_t v = 0;
        if (!reader.readFixed32(&v)) return false;
        f.scalar = v;
        break;
      }
      case proto::kWireLengthDelimited:
        if (!reader.readBytes(&f.bytes)) return false;
        break;
      default:
        if (!reader.skipField(f.number, f.wireType)) return false;
        continue;
    }
    out.push_back(std::move(f));
  }
  return !reader.hasError();
}

Data writeFields(const std::vector<Field>& fields) {
  proto::Writer writer;
  for (const Field& f : fields) {
    switch (f.wireType) {
      case proto::kWireVarint:
        writer.writeTag(f.number, f.wireType);
        writer.writeVarint(f.scalar);
        break;
      case proto::kWireFixed64:
        writer.writeTag(f.number, f.wireType);
        writer.writeFixed64(f.scalar);
        break;
      case proto::kWireFixed32:
        writer.writeTag(f.number, f.wireType);
        writer.writeFixed32(static_cast<uint32_t>(f.scalar));
        break;
      default:
        writer.writeBytes(f.number, f.bytes);
        break;
    }
  }
  return writer.take();
}

// Reads every length-delimited field as an embedded record, as deep as the reader
// allows; the outcome does not matter, only that nothing goes out of bounds.
void tryEmbedded(proto::Reader& reader, int budget) {
  while (reader.hasMoreData() && budget-- > 0) {
    uint32_t number = 0;
    uint32_t wireType = 0;
    if (!reader.readTag(&number, &wireType)) return;
    if (wireType == proto::kWireLengthDelimited) {
      reader.readEmbedded([&](proto::Reader& sub) {
        tryEmbedded(sub, budget);
        return true;
      });
    } else if (wireType == proto::kWireVarint) {
      int32_t i32 = 0;
      bool b = false;
      proto::Reader copy = reader;
      copy.readInt32(&i32);
      reader.readBool(&b);
    } else if (!reader.skipField(number, wireType)) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    proto::Reader reader(data, size);
    tryEmbedded(reader, 10'000);
  }

  proto::Reader reader(data, size);
  std::vector<Field> fields;
  if (!parseFields(reader, fields)) return 0;

  const Data rewritten = writeFields(fields);
  proto::Reader again(rewritten);
  std::vector<Field> reparsed;
  if (!parseFields(again, reparsed) || reparsed != fields) std::abort();
  // Canonical bytes are a fixed point.
  if (writeFields(reparsed) != rewritten) std::abort();
  return 0;
}
