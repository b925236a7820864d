/*
 * Checks keyed archiving end to end: small SecureCoding classes go through KeyedArchiver, come
 * back through KeyedUnarchiver and are compared, while damaged input has to fail with a particular
 * ArchiveError code. The fixture registers the descriptors of these classes in its own ClassTable,
 * and its decode helper hands that table to the unarchiver. Many rejection rows start from an
 * archive of sampleRecord(), parse it as JSON, change one node and decode the result, so they
 * depend on the keys and container sizes of that sample. Other tests cover the decoding context,
 * stable bytes, nesting depth, value allow lists and class registration.
 */
#include "platform/runtime/archive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace platform {
namespace {

using json = nlohmann::json;

// The small object that TestRecord holds singly, in an array and as the values of both
// dictionaries. It is the one class those fields allow, which lets a test swap in another
// registered name and expect a refusal.
class TestStep : public SecureCoding {
 public:
  TestStep() = default;
  TestStep(std::string n, int32_t a) : name(std::move(n)), attempts(a) {}

  std::string className() const override { return "TestStep"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeString_forKey(name, "name");
    coder.encodeInt32_forKey(attempts, "attempts");
  }
  // Makes a default object and fills it by key, so the keys have to match those in
  // encodeWithCoder. A missing name becomes an empty string.
  static SecureCodingRef decode(KeyedUnarchiver& coder) {
    auto step = std::make_shared<TestStep>();
    step->name = coder.decodeStringForKey("name").value_or("");
    step->attempts = coder.decodeInt32ForKey("attempts");
    return step;
  }
  // Compares contents, so tests dereference the pointers on both sides. The class is not compared:
  // a Rogue with the same fields would count as equal.
  bool operator==(const TestStep& o) const { return name == o.name && attempts == o.attempts; }

  std::string name;
  int32_t attempts = 0;
  // The name here has to agree with className(): the archive carries the class name, and the table
  // uses it to find the decode function.
  static constexpr ClassDescriptor kDescriptor{"TestStep", &decode};
};

// Registered in the table but never allowed by TestRecord's fields.
class Rogue : public TestStep {
 public:
  // The fields and the encoding are those of TestStep and only the name differs, so a refused
  // Rogue is refused for its class and not for the shape of its data.
  std::string className() const override { return "Rogue"; }
  static SecureCodingRef decodeRogue(KeyedUnarchiver&) { return std::make_shared<Rogue>(); }
  static constexpr ClassDescriptor kDescriptor{"Rogue", &decodeRogue};
};

// Fails its decoding when asked to: with its own error, or by answering nothing.
class Picky : public SecureCoding {
 public:
  explicit Picky(int32_t m) : mode(m) {}
  std::string className() const override { return "Picky"; }
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeInt32_forKey(mode, "mode"); }
  // The archived mode picks the outcome: 0 answers an object, 1 reports the error Picky 7, and
  // another value such as 2 answers null with no reason given.
  static SecureCodingRef decode(KeyedUnarchiver& coder) {
    int32_t mode = coder.decodeInt32ForKey("mode");
    if (mode == 1) coder.failWithError(Error::make("Picky", 7));
    if (mode != 0) return nullptr;
    return std::make_shared<Picky>(mode);
  }
  int32_t mode;
  static constexpr ClassDescriptor kDescriptor{"Picky", &decode};
};

// A linked chain, for nesting depth and cycles.
class Link : public SecureCoding {
 public:
  std::string className() const override { return "Link"; }
  // Encoding the next link runs this method again one level deeper, so a chain of n links nests n
  // objects.
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject_forKey(next, "next");
  }
  static SecureCodingRef decode(KeyedUnarchiver& coder) {
    auto link = std::make_shared<Link>();
    // The allowed class is named again at each link, since the list the caller gave for the root
    // does not cover the fields. A null next ends the recursion.
    link->next = coder.decodeObjectOfClasses_forKey<Link>({"Link"}, "next");
    return link;
  }
  // Builds from the tail, putting each new link in front of the head: chain(3) runs the loop for i
  // = 1 and 2 and answers three links. A length below 1 still gives one link.
  static std::shared_ptr<Link> chain(int length) {
    auto head = std::make_shared<Link>();
    for (int i = 1; i < length; ++i) {
      auto link = std::make_shared<Link>();
      link->next = head;
      head = link;
    }
    return head;
  }
  // Recurses to the last link, so it must not be called on a cycle. For chain(3) it adds 1 + (1 +
  // 1).
  int length() const { return next ? 1 + next->length() : 1; }
  std::shared_ptr<Link> next;
  static constexpr ClassDescriptor kDescriptor{"Link", &decode};
};

// Takes the caller's label from the decoding context, at every level of nesting.
class Contextual : public SecureCoding {
 public:
  std::string className() const override { return "Contextual"; }
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject_forKey(inner, "inner"); }
  static SecureCodingRef decode(KeyedUnarchiver& coder) {
    auto object = std::make_shared<Contextual>();
    // The context is looked up by type, so the pointer is null when a context holds only something
    // of another type, as well as when it is empty or was not given.
    const std::string* label = coder.context<std::string>();
    object->label = label ? *label : "(none)";
    object->inner = coder.decodeObjectOfClasses_forKey<Contextual>({"Contextual"}, "inner");
    return object;
  }
  // Not written by encodeWithCoder, so a label seen after decoding can only have come from the
  // context.
  std::string label;
  std::shared_ptr<Contextual> inner;
  static constexpr ClassDescriptor kDescriptor{"Contextual", &decode};
};

// A record with a field of every kind, holding other objects.
class TestRecord : public SecureCoding {
 public:
  std::string className() const override { return "TestRecord"; }

  // These keys are also used by decode and by the rows that edit the document through root(), so
  // renaming one means changing it in all three places.
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeInt32_forKey(i32, "i32");
    coder.encodeInt64_forKey(i64, "i64");
    coder.encodeBool_forKey(flag, "flag");
    coder.encodeDouble_forKey(ratio, "ratio");
    coder.encodeString_forKey(text, "text");
    coder.encodeUUID_forKey(id, "id");
    coder.encodeDate_forKey(when, "when");
    coder.encodeData_forKey(blob, "blob");
    coder.encodeError_forKey(failure, "failure");
    coder.encodeValue_forKey(extra, "extra");
    coder.encodeObject_forKey(current, "current");
    coder.encodeArrayOfObjects_forKey(steps, "steps");
    coder.encodeDictionaryOfObjects_forKey(named, "named");
    coder.encodeDictionaryOfObjects_forKey(byID, "byID");
    coder.encodeObject_forKey(child, "child");
  }

  // The value_or defaults serve absent keys, but they also mean that this method still answers a
  // record after a field could not be read. It is the coder that has to remember the bad field and
  // fail the decode, which the ill-typed rows check.
  static SecureCodingRef decode(KeyedUnarchiver& coder) {
    auto r = std::make_shared<TestRecord>();
    // One list serves the single, array and dictionary fields. It applies to the elements; the
    // containers themselves need no class name.
    const ClassNames steps{"TestStep"};
    r->i32 = coder.decodeInt32ForKey("i32");
    r->i64 = coder.decodeInt64ForKey("i64");
    r->flag = coder.decodeBoolForKey("flag");
    r->ratio = coder.decodeDoubleForKey("ratio");
    r->text = coder.decodeStringForKey("text").value_or("");
    r->id = coder.decodeUUIDForKey("id").value_or(UUID());
    r->when = coder.decodeDateForKey("when").value_or(Date());
    r->blob = coder.decodeDataForKey("blob").value_or(Data());
    r->failure = coder.decodeErrorForKey("failure");
    r->extra = coder.decodeValueForKey("extra").value_or(Value());
    r->current = coder.decodeObjectOfClasses_forKey<TestStep>(steps, "current");
    r->steps = coder.decodeArrayOfObjectsOfClasses_forKey<TestStep>(steps, "steps").value_or(
        std::vector<std::shared_ptr<TestStep>>{});
    r->named = coder.decodeDictionaryWithStringKeysOfObjectsOfClasses_forKey<TestStep>(steps, "named")
                   .value_or(std::map<std::string, std::shared_ptr<TestStep>>{});
    r->byID = coder.decodeDictionaryWithUUIDKeysOfObjectsOfClasses_forKey<TestStep>(steps, "byID")
                  .value_or(std::map<UUID, std::shared_ptr<TestStep>>{});
    // A child is decoded by this same function, with its own allow list, so a TestStep in its
    // place is refused even though the fields above accept one.
    r->child = coder.decodeObjectOfClasses_forKey<TestRecord>({"TestRecord"}, "child");
    return r;
  }

  int32_t i32 = 0;
  int64_t i64 = 0;
  bool flag = false;
  double ratio = 0;
  std::string text;
  UUID id;
  Date when;
  Data blob;
  ErrorRef failure;
  Value extra;
  std::shared_ptr<TestStep> current;
  std::vector<std::shared_ptr<TestStep>> steps;
  std::map<std::string, std::shared_ptr<TestStep>> named;
  std::map<UUID, std::shared_ptr<TestStep>> byID;
  std::shared_ptr<TestRecord> child;
  static constexpr ClassDescriptor kDescriptor{"TestRecord", &decode};
};

// Dereferenced without a check, so the text has to stay a valid UUID. It serves as the sample's
// id, as its key in byID and as a plain value.
const UUID kID = *UUID::fromString("5A1B2C3D-4E5F-4061-8273-948596A7B8C9");

// Answers a fresh graph with equal contents on each call, so a test may change its copy freely.
// The edit rows index into it: they need two steps, two named entries, one byID entry, a non-empty
// extra and a child with a step.
std::shared_ptr<TestRecord> sampleRecord() {
  auto r = std::make_shared<TestRecord>();
  r->i32 = std::numeric_limits<int32_t>::min();
  // The largest int64 has no exact double: 9223372036854775807 would round to 9223372036854775808,
  // so a number that passed through a double on the way would show.
  r->i64 = std::numeric_limits<int64_t>::max();
  r->flag = true;
  // Has no exact binary form, so comparing with 0.1 after decoding shows that enough digits were
  // written to restore the same double.
  r->ratio = 0.1;
  r->text = "unpair \"now\" ✓";
  r->id = kID;
  // A quarter is exact in binary, so the fraction has to survive and not just the whole part.
  r->when = Date(788000000.25);
  // Holds a zero byte and a byte that never occurs in UTF-8, so treating the data as a C string or
  // as text would lose something.
  r->blob = {0x00, 0xff, 0x10};
  r->failure = Error::make("Migration", 4,
                           {{ErrorKey::kLocalizedDescription, "Step failed"},
                            {ErrorKey::kUnderlyingError, Error::make("Bluetooth", 14)}});
  // The uint16_t is deliberate: comparing extra after decoding covers a number with a narrow type
  // inside a container.
  r->extra = Value::Dictionary{{"options", Value::Array{1, "two"}}, {"count", uint16_t{3}}};
  r->current = std::make_shared<TestStep>("current", 1);
  r->steps = {std::make_shared<TestStep>("unpair", 2), std::make_shared<TestStep>("erase", 0)};
  // Two entries are needed by the duplicate key row, which copies the first key over the second.
  r->named = {{"first", std::make_shared<TestStep>("a", 1)}, {"second", std::make_shared<TestStep>("b", 2)}};
  r->byID = {{kID, std::make_shared<TestStep>("peer", 3)}};
  // Most fields of the child stay at their defaults, so the round trip also covers null objects
  // and a null error inside a nested record.
  r->child = std::make_shared<TestRecord>();
  r->child->text = "nested";
  r->child->steps = {std::make_shared<TestStep>("inner", 9)};
  return r;
}

// GoogleTest makes a new fixture for each test, so the tests share no table and can run in any
// order.
class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() {
    for (const ClassDescriptor* d : {&TestStep::kDescriptor, &Rogue::kDescriptor,
                                     &Picky::kDescriptor, &Link::kDescriptor,
                                     &TestRecord::kDescriptor, &Contextual::kDescriptor}) {
      // A class left out here would be refused as unknown before its own decoding could be tested.
      // EXPECT is used because the ASSERT macros return from the function, which a constructor
      // does not allow.
      EXPECT_TRUE(table_.registerClass(*d));
    }
  }

  // Reports a failed encoding here and answers empty data so that the test can go on; decoding
  // that data then fails as corrupt. ASSERT is no option in a function that returns a value.
  Data archive(const std::shared_ptr<const SecureCoding>& root) {
    ErrorRef error;
    auto data = KeyedArchiver::archivedDataWithRootObject(root, &error);
    EXPECT_TRUE(data) << (error ? error->description() : "");
    EXPECT_EQ(error, nullptr);
    return data.value_or(Data());
  }

  // The allow list covers only the root. Steps need no entry, because TestRecord's decode names
  // the classes its own fields accept.
  SecureCodingRef decode(const Data& data, ErrorRef* error,
                         const ClassNames& allowed = {"TestRecord"}) {
    return KeyedUnarchiver::unarchivedObjectOfClasses(allowed, data, error, table_);
  }

  // Decoding fails with exactly this code, answering no object.
  void expectRejected(const Data& data, int64_t code, const ClassNames& allowed = {"TestRecord"},
                      const std::string& label = "") {
    ErrorRef error;
    EXPECT_EQ(decode(data, &error, allowed), nullptr) << label;
    // Ends only this helper and not the test that called it, so the remaining rows of a table
    // still run. It also keeps the lines below from dereferencing null.
    ASSERT_NE(error, nullptr) << label;
    EXPECT_EQ(error->domain(), ArchiveError::kDomain) << label;
    EXPECT_EQ(error->code(), code) << label << ": " << error->description();
  }

  // The root object's fields in an archive's document.
  static json& root(json& d) { return d["root"]["v"]; }
  // A change to a valid archive's document, named for the failure message.
  struct EditCase {
    const char* label;
    std::function<void(json&)> change;
  };

  // Parses the archive, lets the change work on the tree in place and writes it out again. The
  // input has to be valid JSON, since json::parse throws otherwise; the result always is, so input
  // that is not JSON must be made some other way.
  static Data edit(const Data& data, const std::function<void(json&)>& change) {
    json doc = json::parse(data.begin(), data.end());
    change(doc);
    return dataFromString(doc.dump());
  }

  ClassTable table_;
};

// Compares field by field because TestRecord has no equality of its own, checking pointers and
// sizes before reaching into them.
TEST_F(ArchiveTest, RoundTripsEveryFieldAndNestedObjects) {
  auto original = sampleRecord();
  ErrorRef error;
  auto decoded = std::dynamic_pointer_cast<TestRecord>(decode(archive(original), &error));
  ASSERT_NE(decoded, nullptr) << error->description();
  EXPECT_EQ(error, nullptr);

  EXPECT_EQ(decoded->i32, original->i32);
  EXPECT_EQ(decoded->i64, original->i64);
  EXPECT_EQ(decoded->flag, true);
  EXPECT_EQ(decoded->ratio, 0.1);
  EXPECT_EQ(decoded->text, original->text);
  EXPECT_EQ(decoded->id, kID);
  EXPECT_EQ(decoded->when, original->when);
  EXPECT_EQ(decoded->blob, original->blob);
  ASSERT_NE(decoded->failure, nullptr);
  // Wrapped as Values to compare contents, as the decoded error is a different object from the
  // original.
  EXPECT_EQ(Value(decoded->failure), Value(original->failure));
  // Reads as the outer domain and code followed by those of the underlying error, which shows that
  // the nested error came back as an error. The description text is not part of it.
  EXPECT_EQ(decoded->failure->safeDescription(), "Migration:4 <- Bluetooth:14");
  EXPECT_EQ(decoded->extra, original->extra);
  ASSERT_NE(decoded->current, nullptr);
  EXPECT_EQ(*decoded->current, *original->current);
  ASSERT_EQ(decoded->steps.size(), 2u);
  EXPECT_EQ(*decoded->steps[0], *original->steps[0]);
  EXPECT_EQ(*decoded->steps[1], *original->steps[1]);
  ASSERT_EQ(decoded->named.size(), 2u);
  EXPECT_EQ(*decoded->named.at("second"), *original->named.at("second"));
  ASSERT_EQ(decoded->byID.size(), 1u);
  EXPECT_EQ(*decoded->byID.at(kID), *original->byID.at(kID));
  ASSERT_NE(decoded->child, nullptr);
  EXPECT_EQ(decoded->child->text, "nested");
  ASSERT_EQ(decoded->child->steps.size(), 1u);
  EXPECT_EQ(decoded->child->steps[0]->name, "inner");
  EXPECT_EQ(decoded->child->child, nullptr);
  EXPECT_EQ(decoded->child->failure, nullptr);
}

TEST_F(ArchiveTest, EveryDecoderOfOneCallSeesTheContextItsCallerHandedIn) {
  auto outer = std::make_shared<Contextual>();
  outer->inner = std::make_shared<Contextual>();
  const Data data = archive(outer);
  // The label and the number are declared before the contexts, so they outlive them whether set()
  // copies its argument or keeps a reference.
  const std::string label = "handed in";
  const int32_t otherType = 7;
  DecodingContext withLabel, withOtherType, empty;
  withLabel.set(label);
  withOtherType.set(otherType);
  struct Case {
    const char* name;
    const DecodingContext* context;
    const char* seen;
  } cases[] = {{"a label", &withLabel, "handed in"},
               {"another type only", &withOtherType, "(none)"},
               {"an empty context", &empty, "(none)"},
               {"no context", nullptr, "(none)"}};
  // The rows decode the same bytes, so a difference in the labels can only come from the context.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorRef error;
    auto decoded = std::dynamic_pointer_cast<Contextual>(
        KeyedUnarchiver::unarchivedObjectOfClasses({"Contextual"}, data, &error, table_, c.context));
    ASSERT_NE(decoded, nullptr) << (error ? error->description() : "");
    ASSERT_NE(decoded->inner, nullptr);
    EXPECT_EQ(decoded->label, c.seen);
    // The inner object is decoded from within the outer one's decode, which passes no context on
    // by itself; the unarchiver has to carry it down.
    EXPECT_EQ(decoded->inner->label, c.seen);
  }
}

// Renaming the class in the document makes TestRecord's decode run on fields that hold none of its
// keys. Its reads then have to give defaults, and the error must stay null.
TEST_F(ArchiveTest, AbsentKeysDecodeAsDefaultsWithoutError) {
  auto empty = std::make_shared<Link>();  // encodes only a null "next"
  Data data = archive(empty);
  // Decode the Link archive as a TestRecord-shaped reader by renaming its class.
  Data asRecord = edit(data, [](json& doc) { doc["root"]["class"] = "TestRecord"; });
  ErrorRef error;
  auto r = std::dynamic_pointer_cast<TestRecord>(decode(asRecord, &error));
  ASSERT_NE(r, nullptr) << error->description();
  EXPECT_EQ(r->i32, 0);
  EXPECT_FALSE(r->flag);
  EXPECT_TRUE(r->text.empty());
  EXPECT_TRUE(r->id.isNil());
  EXPECT_TRUE(r->steps.empty());
  EXPECT_EQ(r->child, nullptr);
  EXPECT_TRUE(r->extra.isNull());
}

TEST_F(ArchiveTest, PlainValuesRoundTripWithTheirTypes) {
  // The length is given explicitly. These bytes are not valid UTF-8 and so cannot stand in JSON
  // text as they are; the archive needs another form for such a string.
  std::string invalidUtf8("\xff\xfe", 2);
  // Covers the edges of the numeric types, and the infinities and NaN, for which JSON has no
  // number. Data of 0, 1, 2 and 3 bytes goes through the different base64 paddings: none, two
  // signs, one and none. The string with a zero inside gives its length, 3 + 1 + 6 = 10, because a
  // plain literal would end at the zero.
  const Value cases[] = {
      Value(),
      Value(true),
      Value(std::numeric_limits<int8_t>::min()),
      Value(std::numeric_limits<int16_t>::max()),
      Value(std::numeric_limits<int32_t>::min()),
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::numeric_limits<uint8_t>::max()),
      Value(std::numeric_limits<uint16_t>::max()),
      Value(std::numeric_limits<uint32_t>::max()),
      Value(std::numeric_limits<uint64_t>::max()),
      Value(0.1f),
      Value(std::numeric_limits<float>::max()),
      Value(1.0 / 3.0),
      Value(-0.0),
      Value(std::numeric_limits<double>::denorm_min()),
      Value(std::numeric_limits<double>::infinity()),
      Value(-std::numeric_limits<double>::infinity()),
      Value(std::nan("")),
      Value(""),
      Value("ünïcødé \u2603 \"quoted\" \\ \n"),
      Value(std::string("nul\0inside", 10)),
      Value(invalidUtf8),
      Value(Data{}),
      Value(Data{1}),
      Value(Data{1, 2}),
      Value(Data{1, 2, 3}),
      Value(Date(-1e9)),
      Value(kID),
      Value(Error::make("D", -3, {{"nested", Value::Array{Error::make("E", 1)}}})),
      Value(Value::Array{}),
      Value(Value::Array{1, Value::Array{int64_t{2}, Value::Set{}}, Value()}),
      Value(Value::Set{3, 1, "x"}),
      Value(Value::Dictionary{{"s", 1}, {kID, "by uuid"}, {int32_t{5}, "by int"}}),
  };
  for (const Value& v : cases) {
    // The row number is the distance of v from the start of the array, so the loop has to take v
    // by reference; a copy would have an unrelated address.
    SCOPED_TRACE(::testing::Message() << "row " << (&v - std::data(cases)));
    ErrorRef error;
    auto data = KeyedArchiver::archivedDataWithRootValue(v, &error);
    ASSERT_TRUE(data) << v.description() << ": " << error->description();
    auto back = KeyedUnarchiver::unarchivedValue(*data, &error);
    ASSERT_TRUE(back) << v.description() << ": " << error->description();
    EXPECT_EQ(error, nullptr);
    // Checked apart from the contents, so that an int8 may not come back as a wider integer
    // holding the same number.
    EXPECT_EQ(back->type(), v.type()) << v.description();
    // The NaN row passes only because Value counts two NaNs as equal, which a plain comparison of
    // doubles does not.
    EXPECT_EQ(*back, v) << v.description() << " came back as " << back->description();
    if (v.type() == Value::Type::Double) {
      // Since -0.0 == 0.0, equality alone would miss a lost sign.
      EXPECT_EQ(std::signbit(*back->asDouble()), std::signbit(*v.asDouble())) << v.description();
    }
  }
}

TEST_F(ArchiveTest, EncodingIsDeterministic) {
  Data first = archive(sampleRecord());
  // The two samples are separate graphs, so the bytes cannot depend on addresses.
  EXPECT_EQ(archive(sampleRecord()), first);

  // Dictionaries built in another order still give the same bytes.
  Value::Dictionary a, b;
  // Both loops insert the same twenty entries, 0 to 19 and 19 to 0, so an order of insertion that
  // leaked into the archive would show as different bytes.
  for (int i = 0; i < 20; ++i) a.emplace(std::to_string(i), i);
  for (int i = 19; i >= 0; --i) b.emplace(std::to_string(i), i);
  EXPECT_EQ(KeyedArchiver::archivedDataWithRootValue(a),
            KeyedArchiver::archivedDataWithRootValue(b));

  // What was decoded archives to the bytes it came from.
  ErrorRef error;
  auto decoded = decode(first, &error);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(archive(decoded), first);
}

TEST_F(ArchiveTest, RejectsDamagedEnvelopes) {
  Data valid = archive(sampleRecord());
  struct Case {
    const char* label;
    Data data;
    int64_t code;
  };
  // The codes follow how far reading gets. A broken envelope is corrupt, and so is the text "1"
  // for a version, though the number 1 is accepted. A version that is a number but is not
  // supported, such as 0 or 2, has its own code. A sound envelope with an absent or null root is
  // not found, and a plain value where an object was asked for is ill-typed.
  const Case cases[] = {
      {"empty", Data(), ArchiveError::kCorrupt},
      {"not json", dataFromString("hello"), ArchiveError::kCorrupt},
      {"json of another shape", dataFromString("[1,2]"), ArchiveError::kCorrupt},
      {"another format", edit(valid, [](json& d) { d["archive"] = "other"; }),
       ArchiveError::kCorrupt},
      {"no version", edit(valid, [](json& d) { d.erase("version"); }), ArchiveError::kCorrupt},
      {"version as text", edit(valid, [](json& d) { d["version"] = "1"; }),
       ArchiveError::kCorrupt},
      {"future version", edit(valid, [](json& d) { d["version"] = 2; }),
       ArchiveError::kUnsupportedVersion},
      {"version zero", edit(valid, [](json& d) { d["version"] = 0; }),
       ArchiveError::kUnsupportedVersion},
      {"no root", edit(valid, [](json& d) { d.erase("root"); }), ArchiveError::kNotFound},
      {"null root", edit(valid, [](json& d) { d["root"] = {{"t", "null"}}; }),
       ArchiveError::kNotFound},
      {"value root", edit(valid, [](json& d) { d["root"] = {{"t", "i32"}, {"v", 1}}; }),
       ArchiveError::kIllTyped},
  };
  for (const Case& c : cases) expectRejected(c.data, c.code, {"TestRecord"}, c.label);
}

// Tries each proper prefix from 0 bytes to one short of the whole. The shortest cut already drops
// the document's closing brace. Only the domain is checked, so the code may vary with the place of
// the cut.
TEST_F(ArchiveTest, EveryTruncationIsRejected) {
  Data valid = archive(sampleRecord());
  for (size_t n = 0; n < valid.size(); ++n) {
    ErrorRef error;
    Data cut(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(n));
    ASSERT_EQ(decode(cut, &error), nullptr) << n;
    ASSERT_NE(error, nullptr) << n;
    EXPECT_EQ(error->domain(), ArchiveError::kDomain);
  }
}

TEST_F(ArchiveTest, ChecksTheAllowListAtEveryObjectAndElement) {
  Data valid = archive(sampleRecord());
  // Elements and entries sit under "v", and a dictionary is a list of key and value pairs, so
  // ["named"]["v"][0][1] is the value of the first entry. Rogue is registered, so an unknown class
  // cannot be the cause. The two rows that copy "current" put a TestStep inside a plain value,
  // where no object is allowed whatever its class.
  const EditCase cases[] = {
      {"single object", [&](json& d) { root(d)["current"]["class"] = "Rogue"; }},
      {"array element", [&](json& d) { root(d)["steps"]["v"][1]["class"] = "Rogue"; }},
      {"string-keyed value", [&](json& d) { root(d)["named"]["v"][0][1]["class"] = "Rogue"; }},
      {"UUID-keyed value", [&](json& d) { root(d)["byID"]["v"][0][1]["class"] = "Rogue"; }},
      {"nested object's element",
       [&](json& d) { root(d)["child"]["v"]["steps"]["v"][0]["class"] = "Rogue"; }},
      {"object inside a plain value",
       [&](json& d) { root(d)["extra"]["v"][0][1] = root(d)["current"]; }},
      {"object inside error user info",
       [&](json& d) { root(d)["failure"]["info"]["v"][0][1] = root(d)["current"]; }},
      {"step where a record belongs", [&](json& d) { root(d)["child"]["class"] = "TestStep"; }},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    expectRejected(edit(valid, c.change), ArchiveError::kDisallowedClass, {"TestRecord"}, c.label);
  }
  // The root itself.
  expectRejected(archive(std::make_shared<Rogue>()), ArchiveError::kDisallowedClass);
  // The same bytes decode under the default list, so only the caller's list makes the difference.
  expectRejected(valid, ArchiveError::kDisallowedClass, {"TestStep"});
  // An empty list allows nothing; it does not mean that there is no restriction.
  expectRejected(valid, ArchiveError::kDisallowedClass, {});
}

TEST_F(ArchiveTest, ResolvesClassesOnlyThroughTheTable) {
  Data valid = archive(sampleRecord());
  // The root's class passes the allow list and then is not found in this table. The call is
  // written out because the fixture's helper would pass table_.
  ClassTable empty;
  ErrorRef error;
  EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClasses({"TestRecord"}, valid, &error, empty),
            nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ArchiveError::kUnknownClass);

  // Allowed by the caller, but no such class is registered.
  Data root = edit(valid, [](json& d) { d["root"]["class"] = "Ghost"; });
  // The name is in the document and also on the allow list, so the table is the only thing that
  // can refuse it.
  expectRejected(root, ArchiveError::kUnknownClass, {"Ghost"});
  // An allowed name of the table that is not the expected C++ type.
  EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClass<TestRecord>("TestStep",
                                                                 archive(sampleRecord()->current),
                                                                 &error, table_),
            nullptr);
  ASSERT_NE(error, nullptr);
  // The archive holds a sound TestStep that is both allowed and registered; only the conversion to
  // TestRecord fails, hence a type error and not a class error.
  EXPECT_EQ(error->code(), ArchiveError::kIllTyped);
}

TEST_F(ArchiveTest, RejectsIllTypedNodes) {
  Data valid = archive(sampleRecord());
  // Each row leaves the JSON and the envelope valid and spoils one node. 1ll << 40 is
  // 1099511627776, well above the int32 limit of 2147483647. "AP8" has three characters, where
  // padded base64 needs a multiple of four. A null element is refused although a null single
  // object, such as an unset child, is accepted.
  const EditCase cases[] = {
      {"string for int32", [&](json& d) { root(d)["i32"] = {{"t", "str"}, {"v", "1"}}; }},
      {"int64 beyond int32", [&](json& d) { root(d)["i32"] = {{"t", "i64"}, {"v", 1ll << 40}}; }},
      {"u64 beyond int64",
       [&](json& d) { root(d)["i64"] = {{"t", "u64"}, {"v", std::numeric_limits<uint64_t>::max()}}; }},
      {"i32 node out of range", [&](json& d) { root(d)["extra"] = {{"t", "i32"}, {"v", 1ll << 40}}; }},
      {"u8 node negative", [&](json& d) { root(d)["extra"] = {{"t", "u8"}, {"v", -1}}; }},
      {"integer as float", [&](json& d) { root(d)["i64"] = {{"t", "i64"}, {"v", 1.5}}; }},
      {"int for bool", [&](json& d) { root(d)["flag"] = {{"t", "i32"}, {"v", 1}}; }},
      {"string for double", [&](json& d) { root(d)["ratio"] = {{"t", "str"}, {"v", "0.1"}}; }},
      {"f32 beyond float", [&](json& d) { root(d)["extra"] = {{"t", "f32"}, {"v", 1e300}}; }},
      {"bad special double", [&](json& d) { root(d)["ratio"] = {{"t", "f64"}, {"v", "NaN"}}; }},
      {"bad UUID", [&](json& d) { root(d)["id"]["v"] = "5A1B2C3D-4E5F"; }},
      {"UUID for string", [&](json& d) { root(d)["text"] = root(d)["id"]; }},
      {"bad base64", [&](json& d) { root(d)["blob"]["v"] = "AP8Q!==="; }},
      {"base64 of bad length", [&](json& d) { root(d)["blob"]["v"] = "AP8"; }},
      {"error without domain", [&](json& d) { root(d)["failure"].erase("domain"); }},
      {"error code as text", [&](json& d) { root(d)["failure"]["code"] = "4"; }},
      {"user info not a dictionary",
       [&](json& d) { root(d)["failure"]["info"] = {{"t", "array"}, {"v", json::array()}}; }},
      {"string for an error", [&](json& d) { root(d)["failure"] = root(d)["text"]; }},
      {"value for an object", [&](json& d) { root(d)["current"] = root(d)["text"]; }},
      {"object array not an array", [&](json& d) { root(d)["steps"] = root(d)["text"]; }},
      {"object array of values",
       [&](json& d) { root(d)["steps"]["v"][0] = root(d)["text"]; }},
      {"null element", [&](json& d) { root(d)["steps"]["v"][0] = {{"t", "null"}}; }},
      {"array for a dictionary", [&](json& d) { root(d)["named"]["t"] = "array"; }},
      {"UUID key in string-keyed dictionary",
       [&](json& d) { root(d)["named"]["v"][0][0] = root(d)["id"]; }},
      {"string key in UUID-keyed dictionary",
       [&](json& d) { root(d)["byID"]["v"][0][0] = root(d)["text"]; }},
      {"duplicate object key",
       [&](json& d) { root(d)["named"]["v"][1][0] = root(d)["named"]["v"][0][0]; }},
      {"duplicate value key",
       [&](json& d) {
         // Appends a copy of the first pair, so the repeated key even has an equal value. It is
         // refused all the same, and no entry silently wins.
         root(d)["extra"]["v"].push_back(root(d)["extra"]["v"][0]);
       }},
      {"pair of three", [&](json& d) { root(d)["named"]["v"][0].push_back(1); }},
      {"unknown tag", [&](json& d) { root(d)["extra"]["t"] = "map"; }},
      {"no tag", [&](json& d) { root(d)["extra"].erase("t"); }},
      {"node not an object", [&](json& d) { root(d)["extra"] = 5; }},
      {"class not a string", [&](json& d) { root(d)["current"]["class"] = 1; }},
      {"fields not an object", [&](json& d) { root(d)["current"]["v"] = json::array(); }},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    expectRejected(edit(valid, c.change), ArchiveError::kIllTyped, {"TestRecord"}, c.label);
  }
}

TEST_F(ArchiveTest, ClassFailuresFailTheWholeArchive) {
  // A class's own error comes out as it is.
  ErrorRef error;
  EXPECT_EQ(decode(archive(std::make_shared<Picky>(1)), &error, {"Picky"}), nullptr);
  ASSERT_NE(error, nullptr);
  // The domain is the class's own and not that of ArchiveError, so expectRejected does not fit
  // here.
  EXPECT_TRUE(error->is("Picky", 7));
  // Answering nothing without a reason is still a failure.
  expectRejected(archive(std::make_shared<Picky>(2)), ArchiveError::kClassFailed, {"Picky"});
  // The variable still holds the Picky error from the first decode, so the check below also shows
  // that a success clears it.
  EXPECT_NE(decode(archive(std::make_shared<Picky>(0)), &error, {"Picky"}), nullptr);
  EXPECT_EQ(error, nullptr);
}

TEST_F(ArchiveTest, NestingIsBounded) {
  ErrorRef error;
  // The deepest chain either side takes.
  auto longest = Link::chain(kArchiveMaxDepth);
  // Goes through both directions at the limit itself, so an off-by-one in either the archiver or
  // the unarchiver would show here.
  auto decoded = std::dynamic_pointer_cast<Link>(decode(archive(longest), &error, {"Link"}));
  ASSERT_NE(decoded, nullptr) << error->description();
  EXPECT_EQ(decoded->length(), kArchiveMaxDepth);

  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(Link::chain(kArchiveMaxDepth + 1), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ArchiveError::kTooDeep);

  // A cycle of strong references ends at the depth limit instead of the stack's end.
  auto loop = std::make_shared<Link>();
  loop->next = loop;
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(loop, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ArchiveError::kTooDeep);
  // The link owns itself through next, so without this reset its count would never reach zero and
  // it would leak.
  loop->next.reset();

  // Hand-made input one level too deep, and far too deep for any recursion.
  Data tooDeep = edit(archive(longest), [](json& d) {
    // Walks down to the innermost link and hangs one more below it, giving kArchiveMaxDepth + 1
    // links. The archiver refuses to write such a chain, as shown above, so the document has to be
    // edited.
    json* last = &d["root"];
    while ((*last)["v"]["next"]["t"] == "obj") last = &(*last)["v"]["next"];
    (*last)["v"]["next"] = {{"t", "obj"}, {"class", "Link"}, {"v", json::object()}};
  });
  expectRejected(tooDeep, ArchiveError::kTooDeep, {"Link"});

  // The arrays opened below are never closed. The expected code is kTooDeep and not kCorrupt, so
  // the depth has to be noticed while reading, before the end of the input is reached.
  std::string nested = R"({"archive":"vesk.keyed-archive","version":1,"root":)";
  for (int i = 0; i < 100000; ++i) nested += R"({"t":"array","v":[)";
  EXPECT_FALSE(KeyedUnarchiver::unarchivedValue(dataFromString(nested), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ArchiveError::kTooDeep);

  Value deep;
  // Each pass wraps the previous value in one more array: two passes would give [[null]]. Plain
  // values are thus held to a depth limit just as objects are.
  for (int i = 0; i < kArchiveMaxDepth + 1; ++i) deep = Value(Value::Array{deep});
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootValue(deep, &error));
  EXPECT_EQ(error->code(), ArchiveError::kTooDeep);
}

TEST_F(ArchiveTest, EncodingFailures) {
  ErrorRef error;
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(nullptr, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ArchiveError::kNotFound);

  auto record = sampleRecord();
  // A null element already fails when written, which matches the "null element" row for reading. A
  // null in a single object field is no error.
  record->steps.push_back(nullptr);
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(record, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ArchiveError::kEncodeFailed);

  // Starts from a new sample, so the null step added above cannot be what fails this time.
  record = sampleRecord();
  record->named["empty"] = nullptr;
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(record, &error));
  EXPECT_EQ(error->code(), ArchiveError::kEncodeFailed);
}

TEST_F(ArchiveTest, PlainValueArchivesAllowNoObjects) {
  ErrorRef error;
  // This call takes no list of classes, so an archived object is refused as disallowed even when
  // its class is an ordinary one.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedValue(archive(sampleRecord()), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ArchiveError::kDisallowedClass);
  EXPECT_FALSE(KeyedUnarchiver::unarchivedValue(Data(), &error));
  EXPECT_EQ(error->code(), ArchiveError::kCorrupt);
}

TEST_F(ArchiveTest, ValueAllowListsCheckEveryValueElementAndKey) {
  const ClassNames plist{ValueClass::kDictionary, ValueClass::kArray, ValueClass::kString,
                         ValueClass::kNumber};
  struct Case {
    Value value;
    bool allowed;
  };
  // Integers, booleans and doubles all come under kNumber, as the first row shows. The refused
  // rows place the offending kind at the root, in a nested array, as a dictionary key and as a
  // dictionary value. Null is not on the list, so an array holding one is refused too.
  const Case cases[] = {
      {Value(Value::Dictionary{{"a", Value::Array{1, true, 2.5, "x"}}}), true},
      {Value("plain"), true},
      {Value(kID), false},
      {Value(Value::Array{1, Value::Array{Data{1}}}), false},
      {Value(Value::Dictionary{{kID, "uuid key"}}), false},
      {Value(Value::Dictionary{{"k", Value::Set{1}}}), false},
      {Value(Value::Array{Value()}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    auto data = KeyedArchiver::archivedDataWithRootValue(c.value);
    ASSERT_TRUE(data);
    ErrorRef error;
    auto back = KeyedUnarchiver::unarchivedValueOfClasses(plist, *data, &error);
    EXPECT_EQ(back.has_value(), c.allowed) << c.value.description();
    if (c.allowed) {
      EXPECT_EQ(*back, c.value);
    } else {
      ASSERT_NE(error, nullptr) << c.value.description();
      EXPECT_EQ(error->code(), ArchiveError::kDisallowedClass);
    }
  }
  // An error is allowed as a whole, whatever its user info holds.
  Value failure(Error::make("D", 1, {{"when", Date(3)}}));
  // The list names only errors, yet the Date in the user info passes, unlike the elements of
  // arrays and dictionaries above.
  EXPECT_TRUE(KeyedUnarchiver::unarchivedValueOfClasses(
      {ValueClass::kError}, *KeyedArchiver::archivedDataWithRootValue(failure)));
}

TEST(ClassTableTest, RegistrationIsExplicitAndUnambiguous) {
  ClassTable table;
  EXPECT_FALSE(table.contains("TestStep"));
  EXPECT_TRUE(table.registerClass(TestStep::kDescriptor));
  EXPECT_TRUE(table.registerClass(TestStep::kDescriptor));  // again: harmless
  // The name is taken by another decode function, so this is refused; registering the identical
  // descriptor again is not.
  EXPECT_FALSE(table.registerClass({"TestStep", &Rogue::decodeRogue}));
  EXPECT_FALSE(table.registerClass({"", &TestStep::decode}));
  EXPECT_FALSE(table.registerClass({"NoFactory", nullptr}));
  ASSERT_NE(table.find("TestStep"), nullptr);
  // The refused attempt must not have replaced the first function.
  EXPECT_EQ(table.find("TestStep")->decode, &TestStep::decode);
  EXPECT_EQ(table.find("TestStep")->name, "TestStep");
  // Names are matched with regard to case.
  EXPECT_EQ(table.find("teststep"), nullptr);
  // A single entry remains: the repeated registration added no second one and the refused ones
  // left nothing behind.
  EXPECT_EQ(table.classNames(), std::vector<std::string>{"TestStep"});
}

}  // namespace
}  // namespace platform
