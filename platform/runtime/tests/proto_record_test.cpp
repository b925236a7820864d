/*
 * Tests records that map C++ members onto the protocol buffers wire format, using three small
 * types declared here. In each type the macros declare the members, and fields() ties them to
 * their field numbers and names. data() encodes a record and initWithData() parses one, answering
 * null when the input is malformed. The tests follow presence, sizes, equality, merging, copying
 * and printing through that cycle, and end with the limit on nesting.
 */
#include "platform/runtime/proto_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace platform::proto {
namespace {

// Neither member is required, so an untouched record encodes to no bytes. secretField keeps the
// bytes out of description() but not out of dictionaryRepresentation().
class TestInner final : public RecordBase<TestInner> {
  VK_PROTO_RECORD(TestInner)
  VK_PROTO_OPTIONAL(int64_t, code, Code, 0)
  VK_PROTO_BYTES(secret, Secret)
  static constexpr auto fields() {
    using S = TestInner;
    return std::make_tuple(field<&S::_code>(1, "code", 0), secretField<&S::_secret>(2, "secret"));
  }
};

class TestOuter final : public RecordBase<TestOuter> {
  VK_PROTO_RECORD(TestOuter)
  VK_PROTO_REQUIRED(int32_t, mode, Mode)
  VK_PROTO_OPTIONAL(bool, flag, Flag, 0)
  VK_PROTO_OPTIONAL(double, when, When, 1)
  VK_PROTO_STRING(name, Name)
  VK_PROTO_MESSAGE(TestInner, inner, Inner)
  VK_PROTO_REPEATED(TestInner, items, Items)
  static constexpr auto fields() {
    using S = TestOuter;
    // The trailing 0 and 1 repeat the indices given to the macros for flag and when, and differ so
    // that each has its own presence. mode has no index and is written even when it was never set.
    return std::make_tuple(field<&S::_mode>(1, "mode"), field<&S::_flag>(2, "flag", 0),
                           field<&S::_when>(3, "when", 1), field<&S::_name>(4, "name"),
                           field<&S::_inner>(5, "inner"), field<&S::_items>(6, "items"));
  }
};

// Embeds its own type, so parsing can be driven to a chosen depth. Empty input is a valid Chain
// and ends the nesting.
class Chain final : public RecordBase<Chain> {
  VK_PROTO_RECORD(Chain)
  VK_PROTO_MESSAGE(Chain, next, Next)
  static constexpr auto fields() { return std::make_tuple(field<&Chain::_next>(1, "next")); }
};

std::shared_ptr<TestInner> inner(int64_t code) {
  auto i = std::make_shared<TestInner>();
  i->setCode(code);
  return i;
}

TEST(ProtoRecordTest, AlwaysWrittenFieldIsWrittenEvenAtItsDefault) {
  TestOuter o;
  // 0x08 is field 1 as a varint (1 << 3 | 0), followed by the value 0.
  EXPECT_EQ(o.data(), (Data{0x08, 0x00}));
  TestInner i;
  EXPECT_TRUE(i.data().empty());
  // Empty input is a valid record with nothing present, not a parse failure.
  auto parsed = TestInner::initWithData({});
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->hasCode());
}

TEST(ProtoRecordTest, EncodingReusesNoBytesOfAnEarlierRecord) {
  // A large record, then smaller ones: each gets exactly its own bytes.
  TestInner big;
  big.setSecret(Data(100000, 0x77));
  Data bigBytes = big.data();
  // One tag byte, three length bytes and the payload: 100000 needs 17 bits, and a varint byte
  // carries seven.
  ASSERT_EQ(bigBytes.size(), 1u + 3u + 100000u);
  EXPECT_EQ(TestInner::initWithData(bigBytes)->secret().size(), 100000u);
  TestInner small;
  small.setCode(1);
  EXPECT_EQ(small.data(), (Data{0x08, 0x01}));
  EXPECT_TRUE(TestInner().data().empty());
}

// data() writes into a buffer sized up front; its bytes must be those of a writer that
// grows as it goes, at every length whose prefix takes one more byte, nested or not.
TEST(ProtoRecordTest, SizedEncodingMatchesAGrowingWriterAtEveryLengthBoundary) {
  struct Case {
    const char* name;
    std::shared_ptr<TestOuter> record;
  };
  auto withSecret = [](size_t n) {
    auto i = inner(-5);
    i->setSecret(Data(n, 0x3c));
    return i;
  };
  auto outer = [](int32_t mode) {
    auto o = std::make_shared<TestOuter>();
    o->setMode(mode);
    return o;
  };
  std::vector<Case> cases;
  // The sizes cluster around 128 and 16384, where a varint length prefix grows from one byte to
  // two and from two to three.
  for (size_t n : std::vector<size_t>{0, 1, 124, 125, 126, 127, 128, 16380, 16383, 16384, 70000, (1u << 20) + 3}) {
    auto o = outer(-1);
    o->setName(std::string(n, 'n'));
    o->setInner(withSecret(n));
    o->addItems(withSecret(n / 2));
    // byteSize() and both ways of writing must treat a null item alike, or the sizes below would
    // disagree.
    o->addItems(nullptr);
    o->addItems(inner(std::numeric_limits<int64_t>::min()));
    cases.push_back({"nested around a length boundary", o});
  }
  auto plain = outer(std::numeric_limits<int32_t>::max());
  plain->setWhen(-0.0);
  plain->setFlag(true);
  cases.push_back({"scalars only", plain});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].name) + " #" + std::to_string(i));
    Writer growing;
    cases[i].record->writeTo(growing);
    const Data expected(growing.bytes(), growing.bytes() + growing.size());
    EXPECT_EQ(cases[i].record->byteSize(), expected.size());
    const Data bytes = cases[i].record->data();
    EXPECT_EQ(bytes, expected);
    // No spare capacity may remain, as it would after an estimate that was too large or a buffer
    // that had to grow.
    EXPECT_EQ(bytes.capacity(), bytes.size());
  }
}

TEST(ProtoRecordTest, RoundTripKeepsPresenceAndOrder) {
  TestOuter o;
  o.setMode(-3);
  // false and the empty string are also what unset members read as, so only presence tells them
  // apart. It has to survive the trip, while when stays absent.
  o.setFlag(false);
  o.setName("");
  o.setInner(inner(-1));
  o.addItems(inner(1));
  o.addItems(inner(2));
  auto back = TestOuter::initWithData(o.data());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqual(o));
  EXPECT_EQ(back->mode(), -3);
  EXPECT_TRUE(back->hasFlag());
  EXPECT_FALSE(back->flag());
  EXPECT_FALSE(back->hasWhen());
  EXPECT_TRUE(back->hasName());
  ASSERT_EQ(back->itemsCount(), 2u);
  EXPECT_EQ(back->itemsAtIndex(0)->code(), 1);
  EXPECT_EQ(back->itemsAtIndex(1)->code(), 2);
  // An index past the end answers null.
  EXPECT_EQ(back->itemsAtIndex(2), nullptr);
  EXPECT_EQ(back->inner()->code(), -1);
  EXPECT_EQ(back->hash(), o.hash());
}

TEST(ProtoRecordTest, TruncatedInputAnywhereYieldsNoRecord) {
  TestOuter o;
  o.setMode(300);
  o.setWhen(2.5);
  o.setName("abc");
  o.setInner(inner(1ll << 40));
  o.addItems(inner(7));
  Data full = o.data();
  // Starts at 1 because empty input parses but encodes again as 08 00, the mode that is always
  // written, and so would not match the cut.
  for (size_t n = 1; n < full.size(); ++n) {
    Data cut(full.begin(), full.begin() + n);
    auto r = TestOuter::initWithData(cut);
    // A cut that falls on a field boundary is a valid shorter record.
    if (r) {
      EXPECT_EQ(r->data(), cut) << n;
    }
  }
  // Cut inside the embedded record's bytes: must fail.
  Data cutInner = full;
  // items is the last field written, so losing one byte leaves its record shorter than the length
  // prefix states.
  cutInner.pop_back();
  EXPECT_EQ(TestOuter::initWithData(cutInner), nullptr);
}

TEST(ProtoRecordTest, UnknownFieldsAndMismatchedWireTypesAreSkippedAndNotKept) {
  // field 9 varint, field 2 as bytes (wrong type), field 10 fixed32, then mode 5.
  Data d{0x48, 0x01, 0x12, 0x01, 0x00, 0x55, 1, 2, 3, 4, 0x08, 0x05};
  auto r = TestOuter::initWithData(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode(), 5);
  // flag expects a varint. Field 2 with a length-delimited value is skipped by that length, which
  // keeps the reader in step to reach mode.
  EXPECT_FALSE(r->hasFlag());
  EXPECT_EQ(r->data(), (Data{0x08, 0x05}));
}

TEST(ProtoRecordTest, EndGroupTagEndsTheRecord) {
  // 0x0c is field 1 with wire type 4, an end-group tag. Parsing stops there successfully, so the
  // second mode, 7, is not read and 2 stands.
  auto r = TestOuter::initWithData({0x08, 0x02, 0x0c, 0x08, 0x07});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode(), 2);
}

TEST(ProtoRecordTest, EqualityTellsExplicitDefaultFromAbsent) {
  TestOuter a, b;
  a.setFlag(false);
  EXPECT_FALSE(a.isEqual(b));
  b.setFlag(false);
  EXPECT_TRUE(a.isEqual(b));
  b.setHasFlag(false);
  EXPECT_FALSE(a.isEqual(b));
  a.setInner(std::make_shared<TestInner>());
  // Makes the flags agree again, so that the empty inner record is the one difference left:
  // present but empty is not equal to absent.
  b.setFlag(false);
  EXPECT_FALSE(a.isEqual(b));
  TestInner other;
  EXPECT_FALSE(a.isEqual(other));
}

TEST(ProtoRecordTest, MergeOverwritesPresentFieldsMergesRecordsAndAppendsLists) {
  TestOuter a, b;
  a.setFlag(true);
  a.setName("keep");
  a.setInner(inner(1));
  a.addItems(inner(1));
  b.setMode(9);
  b.setWhen(1.5);
  auto bi = std::make_shared<TestInner>();
  bi->setSecret(Data{1});
  b.setInner(bi);
  b.addItems(inner(2));
  // b has no flag or name, so a keeps its own. The inner records merge field by field: code 1
  // comes from a and the secret from b.
  a.mergeFrom(b);
  EXPECT_EQ(a.mode(), 9);
  EXPECT_TRUE(a.flag());
  EXPECT_EQ(a.when(), 1.5);
  EXPECT_EQ(a.name(), "keep");
  EXPECT_EQ(a.inner()->code(), 1);
  EXPECT_EQ(a.inner()->secret(), Data{1});
  ASSERT_EQ(a.itemsCount(), 2u);
  EXPECT_NE(a.itemsAtIndex(1), b.itemsAtIndex(0));  // copied, not shared
  // Merging a record into itself appends a list to that same list. The two items must become four,
  // so the loop may not chase the growing end.
  a.mergeFrom(a);
  EXPECT_EQ(a.itemsCount(), 4u);
}

TEST(ProtoRecordTest, CopyIsDeep) {
  TestOuter a;
  a.setInner(inner(4));
  a.addItems(inner(5));
  auto c = a.copy();
  EXPECT_TRUE(c->isEqual(a));
  // Edits through the copy would show up in a if only the pointers had been copied.
  c->inner()->setCode(6);
  c->itemsAtIndex(0)->setCode(7);
  EXPECT_EQ(a.inner()->code(), 4);
  EXPECT_EQ(a.itemsAtIndex(0)->code(), 5);
}

TEST(ProtoRecordTest, DictionaryHoldsPresentFieldsAndDescriptionHidesSecrets) {
  TestOuter o;
  auto i = inner(3);
  i->setSecret(Data{0xde, 0xad, 0xbe, 0xef});
  o.setInner(i);
  Value::Dictionary d = o.dictionaryRepresentation();
  EXPECT_EQ(d.size(), 2u);  // mode and inner; the empty list is left out
  Value dv(d);
  const Value* in = dv.get("inner");
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->get("secret"));
  EXPECT_EQ(*in->get("secret"), Value(Data{0xde, 0xad, 0xbe, 0xef}));
  std::string text = o.description();
  // The address varies, so only the start is compared; rfind with position 0 can match nowhere
  // else.
  EXPECT_EQ(text.rfind("<TestOuter: 0x", 0), 0u) << text;
  // The hex form of the secret must not appear, though the field's name does.
  EXPECT_EQ(text.find("deadbeef"), std::string::npos) << text;
  EXPECT_NE(text.find("secret"), std::string::npos) << text;
}

TEST(ProtoRecordTest, EmbeddedNestingIsBounded) {
  auto build = [](int depth) {
    Data d;
    // Works from the inside out: each pass puts tag 0x0a (field 1, length-delimited) and a varint
    // length before the bytes so far. build(2) gives 0a 02 0a 00.
    for (int i = 0; i < depth; ++i) {
      Data outer{0x0a};
      Writer w;
      w.writeVarint(d.size());
      Data len = w.take();
      outer.insert(outer.end(), len.begin(), len.end());
      outer.insert(outer.end(), d.begin(), d.end());
      d = std::move(outer);
    }
    return d;
  };
  // The depth counts embedded records, not the outermost one: exactly the limit parses and one
  // level more fails.
  EXPECT_TRUE(Chain::initWithData(build(kMaxRecursionDepth)));
  EXPECT_FALSE(Chain::initWithData(build(kMaxRecursionDepth + 1)));
}

}  // namespace
}  // namespace platform::proto
