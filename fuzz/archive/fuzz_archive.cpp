// Arbitrary bytes into the keyed unarchiver, with a small allow-list of classes shaped
// like the system's own (a record holding scalars, a list and maps of steps, and a
// nested record). Whatever decodes must archive again, and that archive must decode to
// the same bytes once more.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/runtime/archive.h"

namespace {

using namespace platform;

class Step : public SecureCoding {
 public:
  std::string className() const override { return "Step"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeString_forKey(name, "name");
    coder.encodeInt64_forKey(count, "count");
    coder.encodeValue_forKey(extra, "extra");
  }
  // A missing name becomes an empty string and a missing extra a null value, so a partial step
  // still decodes. Encoding then writes all three keys, which is why an archive made from it can
  // differ from the input.
  static SecureCodingRef decode(KeyedUnarchiver& coder) {
    auto step = std::make_shared<Step>();
    step->name = coder.decodeStringForKey("name").value_or("");
    step->count = coder.decodeInt64ForKey("count");
    step->extra = coder.decodeValueForKey("extra").value_or(Value());
    return step;
  }
  static constexpr ClassDescriptor kDescriptor{"Step", &decode};

  std::string name;
  int64_t count = 0;
  Value extra;
};

class Record : public SecureCoding {
 public:
  std::string className() const override { return "Record"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeInt32_forKey(i32, "i32");
    coder.encodeBool_forKey(flag, "flag");
    coder.encodeDouble_forKey(ratio, "ratio");
    // These three are written only when set, so an absent field stays absent after a round trip
    // and does not turn into a default.
    if (id) coder.encodeUUID_forKey(*id, "id");
    if (when) coder.encodeDate_forKey(*when, "when");
    if (blob) coder.encodeData_forKey(*blob, "blob");
    coder.encodeError_forKey(failure, "failure");
    coder.encodeArrayOfObjects_forKey(steps, "steps");
    coder.encodeDictionaryOfObjects_forKey(named, "named");
    coder.encodeDictionaryOfObjects_forKey(byID, "byID");
    coder.encodeObject_forKey(child, "child");
  }
  static SecureCodingRef decode(KeyedUnarchiver& coder) {
    // The lists and maps may hold steps only, and the child further down only a record, so each
    // field narrows the classes allowed at the root.
    const ClassNames steps{"Step"};
    auto r = std::make_shared<Record>();
    r->i32 = coder.decodeInt32ForKey("i32");
    r->flag = coder.decodeBoolForKey("flag");
    r->ratio = coder.decodeDoubleForKey("ratio");
    r->id = coder.decodeUUIDForKey("id");
    r->when = coder.decodeDateForKey("when");
    r->blob = coder.decodeDataForKey("blob");
    r->failure = coder.decodeErrorForKey("failure");
    // A list that does not decode leaves the field at its empty default, and the record still
    // decodes; the two maps work the same way.
    if (auto list = coder.decodeArrayOfObjectsOfClasses_forKey<Step>(steps, "steps")) r->steps = *list;
    if (auto map = coder.decodeDictionaryWithStringKeysOfObjectsOfClasses_forKey<Step>(steps, "named"))
      r->named = *map;
    if (auto map = coder.decodeDictionaryWithUUIDKeysOfObjectsOfClasses_forKey<Step>(steps, "byID"))
      r->byID = *map;
    // A record may hold another record, so the input decides how deep decoding goes.
    r->child = coder.decodeObjectOfClasses_forKey<Record>({"Record"}, "child");
    return r;
  }
  static constexpr ClassDescriptor kDescriptor{"Record", &decode};

  int32_t i32 = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<UUID> id;
  std::optional<Date> when;
  std::optional<Data> blob;
  ErrorRef failure;
  std::vector<std::shared_ptr<Step>> steps;
  std::map<std::string, std::shared_ptr<Step>> named;
  std::map<UUID, std::shared_ptr<Step>> byID;
  std::shared_ptr<Record> child;
};

// Registered but never allowed: reaching it would be an allow-list hole.
class Forbidden : public Step {
 public:
  std::string className() const override { return "Forbidden"; }
  // The class is in the table, so a lookup by name can find it and only the allow-list keeps it
  // out. Aborting turns a slip into a crash, which the fuzzer reports.
  static SecureCodingRef decode(KeyedUnarchiver&) {
    std::fprintf(stderr, "a disallowed class was decoded\n");
    std::abort();
  }
  static constexpr ClassDescriptor kDescriptor{"Forbidden", &decode};
};

// Built on the first call and kept for the life of the process, so all inputs share one table.
const ClassTable& table() {
  static ClassTable* t = [] {
    auto* table = new ClassTable();
    table->registerClass(Step::kDescriptor);
    table->registerClass(Record::kDescriptor);
    table->registerClass(Forbidden::kDescriptor);
    return table;
  }();
  return *t;
}

// Prints which rule was broken before aborting, since the crash alone would not tell the checks
// apart.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_archive: %s\n", what);
    std::abort();
  }
}

}  // namespace

// The same bytes are tried twice, first as an object of the allowed classes and then as a plain
// value; input that fails one pass still goes through the other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Data data(bytes, bytes + size);

  ErrorRef error;
  SecureCodingRef object = KeyedUnarchiver::unarchivedObjectOfClasses({"Record", "Step"}, data,
                                                                      &error, table());
  // Exactly one of the two must be set: an object without an error, or an error without an object.
  check((object == nullptr) == (error != nullptr), "object and error disagree");
  if (object) {
    auto again = KeyedArchiver::archivedDataWithRootObject(object, &error);
    check(again.has_value(), "a decoded object does not archive");
    SecureCodingRef second =
        KeyedUnarchiver::unarchivedObjectOfClasses({"Record", "Step"}, *again, &error, table());
    check(second != nullptr, "a re-archived object does not decode");
    // The comparison is with the first re-archive and not with the input. A step without a name,
    // for example, gains an empty one on decoding, so only from the first archive on must the
    // bytes stay the same.
    check(KeyedArchiver::archivedDataWithRootObject(second) == again, "archives are unstable");
  }

  // The error may still be set from the object pass, so the check below also requires a successful
  // decode to clear it.
  auto value = KeyedUnarchiver::unarchivedValue(data, &error);
  check(value.has_value() == (error == nullptr), "value and error disagree");
  if (value) {
    auto again = KeyedArchiver::archivedDataWithRootValue(*value, &error);
    check(again.has_value(), "a decoded value does not archive");
    auto second = KeyedUnarchiver::unarchivedValue(*again, &error);
    // Values can be compared directly, so this pass checks equality of content as well as of the
    // archived bytes.
    check(second.has_value() && *second == *value, "a value does not survive re-archiving");
    check(KeyedArchiver::archivedDataWithRootValue(*second) == again, "value archives are unstable");
  }
  return 0;
}
