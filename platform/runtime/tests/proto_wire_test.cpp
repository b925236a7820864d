/*
 * Tests the Reader and Writer for the protocol buffers encoding: tags, varints, fixed-width
 * values, length-delimited data and groups. Some cases write values and read them back, others
 * feed hand-built bytes to a Reader. Reading goes in pairs, a tag and then either the matching
 * value or skipField. After malformed input the error stays set and no more data is reported. The
 * last test covers writers with a fixed capacity.
 */
#include "platform/runtime/proto_wire.h"

#include <gtest/gtest.h>
#include <vector>
#include <functional>

#include <cmath>
#include <limits>

namespace platform::proto {
namespace {

// Lets tables mix numbers and characters; each value is cut to eight bits.
Data bytes(std::initializer_list<int> b) {
  Data d;
  for (int x : b) d.push_back(static_cast<uint8_t>(x));
  return d;
}

TEST(ProtoWireTest, VarintsRoundTripAtEveryLengthBoundary) {
  // A varint byte carries seven bits, so the length steps up from 127 to 128 and from 16383 to
  // 16384. Values from 2^63 up need all ten bytes.
  const uint64_t cases[] = {0, 1, 127, 128, 16383, 16384, (1ull << 35) - 1, 1ull << 35,
                            (1ull << 63) - 1, 1ull << 63, std::numeric_limits<uint64_t>::max()};
  for (uint64_t v : cases) {
    Writer w;
    w.writeVarint(v);
    Data d = w.take();
    EXPECT_EQ(d.size(), varintSize(v)) << v;
    Reader r(d);
    uint64_t out = 0;
    ASSERT_TRUE(r.readVarint(&out)) << v;
    EXPECT_EQ(out, v);
    EXPECT_FALSE(r.hasMoreData());
  }
}

TEST(ProtoWireTest, NegativeInt32TakesTenBytesAndReadsBack) {
  Writer w;
  w.writeInt32(3, -7);
  Data d = w.take();
  // A negative int32 is sign-extended to 64 bits, which takes ten varint bytes after the tag. 0x18
  // is field 3 as a varint (3 << 3), and the last byte holds the one bit left over, 64 - 9 * 7 =
  // 1.
  ASSERT_EQ(d.size(), 11u);
  EXPECT_EQ(d[0], 0x18);
  EXPECT_EQ(d[10], 0x01);
  Reader r(d);
  uint32_t f, wt;
  int32_t v;
  ASSERT_TRUE(r.readTag(&f, &wt));
  EXPECT_EQ(f, 3u);
  EXPECT_EQ(wt, kWireVarint);
  ASSERT_TRUE(r.readInt32(&v));
  EXPECT_EQ(v, -7);
}

TEST(ProtoWireTest, FixedWidthValuesAreLittleEndian) {
  Writer w;
  w.writeDouble(1, 1.0);
  w.writeFloat(2, -2.5f);
  Data d = w.take();
  // 0x09 is field 1 as fixed64 and 0x15 is field 2 as fixed32. The values are the IEEE 754
  // patterns 0x3ff0000000000000 and 0xc0200000, lowest byte first.
  EXPECT_EQ(d, bytes({0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0x15, 0, 0, 0x20, 0xc0}));
  Reader r(d);
  uint32_t f, wt;
  double x;
  float y;
  ASSERT_TRUE(r.readTag(&f, &wt) && r.readDouble(&x));
  ASSERT_TRUE(r.readTag(&f, &wt) && r.readFloat(&y));
  EXPECT_EQ(x, 1.0);
  EXPECT_EQ(y, -2.5f);
}

TEST(ProtoWireTest, MalformedInputSetsTheErrorAndStopsReading) {
  // The 2^63 length is nine 0x80 bytes and a final 1 that lands on bit 63, so it would turn
  // negative as a signed 64-bit count. In the last row 0x0b opens a group for field 1 but 0x14
  // closes field 2, and a group must be closed under its own number.
  struct Case {
    const char* name;
    Data input;
  } cases[] = {
      {"varint cut short", bytes({0x80})},
      {"varint of eleven bytes", bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"field number zero", bytes({0x00, 0x01})},
      {"length beyond the end", bytes({0x0a, 0x05, 'a', 'b'})},
      {"length of 2^63", bytes({0x0a, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {"fixed64 cut short", bytes({0x09, 1, 2, 3})},
      {"fixed32 cut short", bytes({0x0d, 1, 2, 3})},
      {"wire type 6", bytes({0x0e, 0x00})},
      {"wire type 7", bytes({0x0f, 0x00})},
      {"group never closed", bytes({0x0b, 0x08, 0x01})},
      {"group closed by another field", bytes({0x0b, 0x14})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    Reader r(c.input);
    bool ok = true;
    while (ok && r.hasMoreData()) {
      uint32_t f, wt;
      ok = r.readTag(&f, &wt) && r.skipField(f, wt);
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE(r.hasError()) << c.name;
    // A caller that loops on hasMoreData() alone must also come to a stop after an error.
    EXPECT_FALSE(r.hasMoreData()) << c.name;
  }
}

TEST(ProtoWireTest, SkipsEveryWireTypeIncludingNestedGroups) {
  // varint, fixed64, bytes, group { group { varint } }, fixed32, then field 9 varint.
  Data d = bytes({0x08, 0x96, 0x01, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x1a, 0x02, 'h', 'i',
                  0x23, 0x2b, 0x08, 0x01, 0x2c, 0x24, 0x2d, 1, 2, 3, 4, 0x48, 0x2a});
  Reader r(d);
  // Five skips suffice because the outer group counts as one field. 0x23 opens field 4 and 0x2b
  // opens field 5 inside it; 0x2c and 0x24 close them in reverse order.
  for (int i = 0; i < 5; ++i) {
    uint32_t f, wt;
    ASSERT_TRUE(r.readTag(&f, &wt)) << i;
    ASSERT_TRUE(r.skipField(f, wt)) << i;
  }
  uint32_t f, wt;
  uint64_t v;
  ASSERT_TRUE(r.readTag(&f, &wt) && r.readVarint(&v));
  EXPECT_EQ(f, 9u);
  EXPECT_EQ(v, 42u);
  EXPECT_FALSE(r.hasMoreData());
  EXPECT_FALSE(r.hasError());
}

TEST(ProtoWireTest, NestingDeeperThanTheLimitIsRefused) {
  // Groups nested one level beyond the limit.
  Data d;
  // With <= there are kMaxRecursionDepth + 1 start tags (0x0b) and as many end tags (0x0c).
  for (int i = 0; i <= kMaxRecursionDepth; ++i) d.push_back(0x0b);
  for (int i = 0; i <= kMaxRecursionDepth; ++i) d.push_back(0x0c);
  Reader r(d);
  uint32_t f, wt;
  ASSERT_TRUE(r.readTag(&f, &wt));
  EXPECT_FALSE(r.skipField(f, wt));

  // Dropping the outermost pair of tags leaves groups nested exactly to the limit, which must
  // still be accepted.
  Data ok(d.begin() + 1, d.end() - 1);
  Reader r2(ok);
  ASSERT_TRUE(r2.readTag(&f, &wt));
  EXPECT_TRUE(r2.skipField(f, wt));
}

TEST(ProtoWireTest, EmbeddedLengthsGrowPastOneByte) {
  for (size_t n : {0u, 1u, 127u, 128u, 20000u}) {
    Writer w;
    w.writeInt32(1, 5);
    // The body's length is unknown until endEmbedded, which needs this mark to fill it in. From
    // 128 bytes up the prefix takes more than one byte, and that must not damage the body.
    size_t mark = w.beginEmbedded(2);
    Data payload(n, 0xab);
    w.writeRaw(payload.data(), payload.size());
    w.endEmbedded(mark);
    w.writeBool(3, true);
    Data d = w.take();
    Reader r(d);
    uint32_t f, wt;
    int32_t a;
    ASSERT_TRUE(r.readTag(&f, &wt) && r.readInt32(&a));
    ASSERT_TRUE(r.readTag(&f, &wt));
    Data got;
    ASSERT_TRUE(r.readBytes(&got)) << n;
    EXPECT_EQ(got, payload) << n;
    bool b = false;
    ASSERT_TRUE(r.readTag(&f, &wt) && r.readBool(&b));
    // Finding field 3 here shows that the embedded length ended exactly where the body did.
    EXPECT_EQ(f, 3u);
    EXPECT_TRUE(b);
  }
}

// A bounded writer that runs out of room stops writing (nothing past its capacity, no
// growth) and says so; every kind of write is tried as the first not to fit.
TEST(ProtoWireTest, BoundedWriterOverflowsInsteadOfGrowing) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
  };
  const Data big(64, 0xee);
  const std::vector<Case> cases = {
      {"varint", [](Writer& w) { w.writeUInt64(1, ~uint64_t{0}); }},
      {"fixed64", [](Writer& w) { w.writeDouble(1, 1.5); }},
      {"fixed32", [](Writer& w) { w.writeFloat(1, 1.5f); }},
      {"bytes", [&](Writer& w) { w.writeBytes(1, big); }},
      {"embedded with a long body", [&](Writer& w) {
         // The long body overflows first, so endEmbedded runs on a writer that has already failed
         // and must still keep within capacity.
         size_t mark = w.beginEmbedded(2);
         w.writeBytes(1, big);
         w.endEmbedded(mark);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first write takes two of the six bytes. The four left are too few even for the fixed32
    // case, which needs a tag and four bytes.
    Writer w(6, Writer::Bounded{});
    w.writeInt32(1, 5);
    // The repeats try writing after the overflow as well.
    for (int i = 0; i < 3; ++i) c.write(w);
    EXPECT_TRUE(w.overflowed());
    EXPECT_LE(w.size(), 6u);
    // reset() drops both the contents and the overflow state, so the next write starts from the
    // beginning.
    w.reset();
    EXPECT_FALSE(w.overflowed());
    w.writeInt32(1, 5);
    EXPECT_EQ(Data(w.bytes(), w.bytes() + w.size()), (Data{0x08, 0x05}));
  }
}

}  // namespace
}  // namespace platform::proto
