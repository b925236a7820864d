// Our records against the protobuf library's generated code for the same schema: every
// record is encoded by one side and decoded by the other, field by field.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "records.pb.h"
#include "framework/veskregistry/VKPBNumber.h"
#include "framework/veskregistry/VKPBSize.h"
#include "framework/veskregistry/VKPBPropertyValue.h"
#include "framework/veskregistry/VKPBProperty.h"
#include "framework/veskregistry/VKPBTermsEvent.h"
#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/records/VKPBDeviceWillUnpairResponse.h"
#include "daemon/records/VKPBPairingModeRequest.h"
#include "daemon/records/VKPBPairingModeResponse.h"
#include "daemon/records/VKPBPingRequest.h"
#include "daemon/records/VKPBPingResponse.h"
#include "daemon/records/VKPBWatchMigrationCompletionRequest.h"
#include "daemon/records/VKPBMigrationSetKeyRequest.h"
#include "daemon/records/VKPBMigrationSetKeyResponse.h"
#include "daemon/records/VKPBMigrationRequest.h"
#include "daemon/records/VKPBMigrationResponse.h"
#include "daemon/records/VKPBMigratedAwayRequest.h"
#include "daemon/records/VKPBNSError.h"
#include "daemon/records/VKPBPropertiesChanged.h"
#include "daemon/records/VKPBPropertyRequest.h"
#include "daemon/records/VKPBPropertyResponse.h"
#include "daemon/records/VKPBAddTermsEventRequest.h"
#include "daemon/records/VKPBAddTermsEventResponse.h"
#include "daemon/records/VKPBCheckTermsEventRequest.h"
#include "daemon/records/VKPBCheckTermsEventResponse.h"
#include "daemon/records/VKPBWatchPairingExtendedMetadata.h"
#include "daemon/records/VKPBBTMigrationCiphertext.h"
#include "daemon/records/VKPBBTMigrationChallengeWrite.h"
#include "daemon/records/VKPBBTMigrationOOBRead.h"
#include "daemon/records/VKPBMigrationKeyForKeychain.h"
#include "daemon/records/VKPBSwitchRecord.h"
#include "daemon/records/VKPBSwitchRecordCollection.h"
#include "daemon/records/MTXVeskRegistryRequestReport.h"
#include "daemon/records/MTXVeskRegistryMigrationReport.h"
#include "daemon/records/MTXVeskRegistrySwitchReport.h"
#include "daemon/records/MTXVeskRegistryPairingAttemptReport.h"

namespace {

namespace pb = google::protobuf;
using platform::Data;
using platform::Value;
using platform::proto::Record;
using platform::proto::RecordClass;

// The classes under test; several tests walk this list, so a record missing here is not covered by
// them. The order carries no meaning except that the first entry supplies the schema file whose
// message count is compared with the list's size. The vector is built once, on first use.
const std::vector<const RecordClass*>& ourClasses() {
  static const std::vector<const RecordClass*> classes = {
      &VKPBNumber::recordClass(),
      &VKPBSize::recordClass(),
      &VKPBPropertyValue::recordClass(),
      &VKPBProperty::recordClass(),
      &VKPBTermsEvent::recordClass(),
      &VKPBDeviceWillUnpairRequest::recordClass(),
      &VKPBDeviceWillUnpairResponse::recordClass(),
      &VKPBPairingModeRequest::recordClass(),
      &VKPBPairingModeResponse::recordClass(),
      &VKPBPingRequest::recordClass(),
      &VKPBPingResponse::recordClass(),
      &VKPBWatchMigrationCompletionRequest::recordClass(),
      &VKPBMigrationSetKeyRequest::recordClass(),
      &VKPBMigrationSetKeyResponse::recordClass(),
      &VKPBMigrationRequest::recordClass(),
      &VKPBMigrationResponse::recordClass(),
      &VKPBMigratedAwayRequest::recordClass(),
      &VKPBNSError::recordClass(),
      &VKPBPropertiesChanged::recordClass(),
      &VKPBPropertyRequest::recordClass(),
      &VKPBPropertyResponse::recordClass(),
      &VKPBAddTermsEventRequest::recordClass(),
      &VKPBAddTermsEventResponse::recordClass(),
      &VKPBCheckTermsEventRequest::recordClass(),
      &VKPBCheckTermsEventResponse::recordClass(),
      &VKPBWatchPairingExtendedMetadata::recordClass(),
      &VKPBBTMigrationCiphertext::recordClass(),
      &VKPBBTMigrationChallengeWrite::recordClass(),
      &VKPBBTMigrationOOBRead::recordClass(),
      &VKPBMigrationKeyForKeychain::recordClass(),
      &VKPBSwitchRecord::recordClass(),
      &VKPBSwitchRecordCollection::recordClass(),
      &MTXVeskRegistryRequestReport::recordClass(),
      &MTXVeskRegistryMigrationReport::recordClass(),
      &MTXVeskRegistrySwitchReport::recordClass(),
      &MTXVeskRegistryPairingAttemptReport::recordClass(),
  };
  return classes;
}

// Finds the generated descriptor by class name, so VKPBSize maps to vesk.wire.VKPBSize. The result
// is null when the linked schema has no message of that name.
const pb::Descriptor* libraryDescriptor(const RecordClass& cls) {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
      std::string("vesk.wire.") + cls.name);
}

std::unique_ptr<pb::Message> newLibraryMessage(const RecordClass& cls) {
  const pb::Descriptor* d = libraryDescriptor(cls);
  if (!d) return nullptr;
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Decodes through the class object because the callers know the record type only at run time. A
// failed read gives null, the same signal as initWithData, and the partly filled record is
// dropped.
std::shared_ptr<Record> parseOurs(const RecordClass& cls, const std::string& bytes) {
  auto r = cls.make();
  platform::proto::Reader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!r->readFrom(reader)) return nullptr;
  return r;
}

std::string asString(const Data& d) { return std::string(d.begin(), d.end()); }

// Extremes uses limits and long strings, Zeros sets fields explicitly to zero or empty, PerField
// derives values from the field number or name, and RequiredOnly gives required fields zero and
// leaves the rest unset.
enum class Fill { Extremes, Zeros, PerField, RequiredOnly };
const Fill kFills[] = {Fill::Extremes, Fill::Zeros, Fill::PerField, Fill::RequiredOnly};
const char* fillName(Fill f) {
  switch (f) {
    case Fill::Extremes: return "extremes";
    case Fill::Zeros: return "zeros";
    case Fill::PerField: return "per-field";
    case Fill::RequiredOnly: return "required-only";
  }
  return "?";
}

// Sets fields through reflection. PerField values differ from field to field, so a
// field read into the wrong slot shows.
void fill(pb::Message* m, Fill kind, int depth) {
  // depth counts the embedded levels above m, starting at 0. Returning void is needed because
  // FAIL() below expands to a plain return.
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (kind == Fill::RequiredOnly && !f->is_required()) continue;
    const int n = f->number();
    if (f->is_repeated()) {
      // Zeros leaves repeated fields empty, which covers the case of no entries; past the depth
      // limit the list is left out for the same reason as a nested message below.
      if (kind == Fill::Zeros || depth >= 2) continue;
      for (int k = 0; k < 2; ++k) fill(r->AddMessage(m, f), kind, depth + 1);
      continue;
    }
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        // Field 3 gets -3 under PerField. Negative int32 values go out as ten-byte varints, so
        // sign extension is exercised.
        r->SetInt32(m, f, kind == Fill::Extremes ? std::numeric_limits<int32_t>::min()
                          : kind == Fill::PerField ? -n : 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        // Field 2 gets -(2^40) - 2 = -1099511627778, which does not fit 32 bits and so reveals a
        // narrowed value.
        r->SetInt64(m, f, kind == Fill::Extremes ? std::numeric_limits<int64_t>::min()
                          : kind == Fill::PerField ? -(int64_t{1} << 40) - n : 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        // 2^31 + n has the top bit set; read as signed, field 7 would turn from 2147483655 into a
        // negative number.
        r->SetUInt32(m, f, kind == Fill::Extremes ? std::numeric_limits<uint32_t>::max()
                           : kind == Fill::PerField ? (1u << 31) + n : 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(m, f, kind == Fill::Extremes ? std::numeric_limits<uint64_t>::max()
                           : kind == Fill::PerField ? (uint64_t{1} << 63) + n : 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        // PerField sets odd-numbered bools true and even-numbered ones explicitly false, so
        // neighbouring fields differ and a present false is covered.
        r->SetBool(m, f, kind == Fill::Extremes || (kind == Fill::PerField && n % 2 == 1));
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        // n + 0.5 is exact in binary, so equality needs no tolerance.
        r->SetDouble(m, f, kind == Fill::Extremes ? -1.7e308
                           : kind == Fill::PerField ? n + 0.5 : 0.0);
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        r->SetFloat(m, f, kind == Fill::Extremes ? 3.4e38f
                          : kind == Fill::PerField ? -n - 0.25f : 0.0f);
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string s;
        // The 300 bytes run through 0 to 255 and then 0 to 43, so each byte value occurs and the
        // length needs two bytes.
        if (kind == Fill::Extremes && f->type() == pb::FieldDescriptor::TYPE_BYTES) {
          for (int k = 0; k < 300; ++k) s.push_back(static_cast<char>(k));
        } else if (kind == Fill::Extremes) {
          // Long enough for a two-byte length, and not only ASCII.
          for (int k = 0; k < 40; ++k) s += "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80";
        } else if (kind == Fill::PerField) {
          s = f->name();
        }
        r->SetString(m, f, s);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        // MutableMessage marks the field present even if nothing inside gets set. Depth 2 is the
        // last level filled; without a limit a VKPBPropertyValue, which can hold another one as
        // its dictionary key, would recurse forever.
        if (kind != Fill::RequiredOnly && depth < 2) fill(r->MutableMessage(m, f), kind, depth + 1);
        break;
      default:
        FAIL() << "field type not in the schema: " << f->full_name();
    }
  }
}

// The library's message and our dictionary hold the same fields with the same values.
void expectSame(const pb::Message& m, const Value::Dictionary& ours, const std::string& path) {
  // Walks the library's fields and looks up each by name in our dictionary, recursing into
  // embedded records; path only labels failures.
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  // Counts the fields the library holds, for the size check at the end that catches extra entries
  // on our side.
  size_t present = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const std::string where = path + "." + f->name();
    auto it = ours.find(Value(f->name()));
    const Value* v = it == ours.end() ? nullptr : &it->second;
    // Repeated fields have no presence in reflection, so HasField may not be asked for them; an
    // empty list must be missing from our dictionary.
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) {
        EXPECT_EQ(v, nullptr) << where;
        continue;
      }
      ++present;
      // These stop the call on failure because the loop below dereferences the array and indexes
      // it up to n.
      ASSERT_TRUE(v && v->isArray()) << where;
      ASSERT_EQ(v->asArray()->size(), static_cast<size_t>(n)) << where;
      for (int k = 0; k < n; ++k) {
        const Value& e = (*v->asArray())[k];
        ASSERT_TRUE(e.isDictionary()) << where;
        expectSame(r->GetRepeatedMessage(m, f, k), *e.asDictionary(),
                   where + "[" + std::to_string(k) + "]");
      }
      continue;
    }
    if (!r->HasField(m, f)) {
      EXPECT_EQ(v, nullptr) << where << " is present on our side only";
      continue;
    }
    ++present;
    ASSERT_NE(v, nullptr) << where << " is missing on our side";
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        EXPECT_EQ(*v, Value(r->GetInt32(m, f))) << where;
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        EXPECT_EQ(*v, Value(r->GetInt64(m, f))) << where;
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        EXPECT_EQ(*v, Value(r->GetUInt32(m, f))) << where;
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        EXPECT_EQ(*v, Value(r->GetUInt64(m, f))) << where;
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        EXPECT_EQ(*v, Value(r->GetBool(m, f))) << where;
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        EXPECT_EQ(*v, Value(r->GetDouble(m, f))) << where;
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        EXPECT_EQ(*v, Value(r->GetFloat(m, f))) << where;
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string s = r->GetString(m, f);
        // Text and bytes share one C++ type in the library, but our dictionary keeps bytes as
        // Data, so the schema type decides what to compare with.
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES)
          EXPECT_EQ(*v, Value(Data(s.begin(), s.end()))) << where;
        else
          EXPECT_EQ(*v, Value(s)) << where;
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        ASSERT_TRUE(v->isDictionary()) << where;
        expectSame(r->GetMessage(m, f), *v->asDictionary(), where);
        break;
      default:
        FAIL() << where;
    }
  }
  // Each present library field was looked up by name, so equal counts leave no room for an
  // unmatched entry.
  EXPECT_EQ(ours.size(), present) << path << ": our side has fields the library does not";
}

TEST(WireCompatTest, EverySchemaMessageHasOurRecordAndBack) {
  for (const RecordClass* cls : ourClasses()) {
    const pb::Descriptor* d = libraryDescriptor(*cls);
    ASSERT_NE(d, nullptr) << cls->name;
  }
  // Each listed class was found above, so an equal count means the schema has no top-level message
  // without a record. This relies on the messages sharing one schema file and on the list holding
  // no duplicates.
  const pb::FileDescriptor* file = libraryDescriptor(*ourClasses()[0])->file();
  EXPECT_EQ(static_cast<size_t>(file->message_type_count()), ourClasses().size());
}

TEST(WireCompatTest, LibraryToOursToLibraryFieldByField) {
  for (const RecordClass* cls : ourClasses()) {
    for (Fill kind : kFills) {
      SCOPED_TRACE(std::string(cls->name) + " " + fillName(kind));
      auto lib = newLibraryMessage(*cls);
      ASSERT_TRUE(lib);
      fill(lib.get(), kind, 0);
      std::string bytes;
      // Serializing fails if a required field is unset, which is why RequiredOnly still fills
      // those.
      ASSERT_TRUE(lib->SerializeToString(&bytes));

      auto ours = parseOurs(*cls, bytes);
      ASSERT_TRUE(ours);
      // Checked before re-encoding, so a wrong value is caught even if encoding would undo the
      // decoding error.
      expectSame(*lib, ours->dictionaryRepresentation(), cls->name);

      // Ours writes exactly what the library writes, and the library reads it back whole
      // (required fields included: ours writes its always-written fields).
      Data again = ours->data();
      EXPECT_EQ(asString(again), bytes);
      auto back = newLibraryMessage(*cls);
      ASSERT_TRUE(back->ParseFromString(asString(again)));
      // Equals counts a field set to its default and an unset field as different, so lost presence
      // fails here too.
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*lib, *back));
    }
  }
}

TEST(WireCompatTest, OursToLibraryForRecordsBuiltByHand) {
  // Negative numbers and 64-bit codes as our accessors set them.
  VKPBDeviceWillUnpairRequest u;
  u.setAdvertisedName("Watch");
  u.setPairingFailureCode(-36);
  u.setShouldObliterate(false);
  vesk::wire::VKPBDeviceWillUnpairRequest lu;
  ASSERT_TRUE(lu.ParseFromString(asString(u.data())));
  EXPECT_EQ(lu.advertisedname(), "Watch");
  EXPECT_EQ(lu.pairingfailurecode(), -36);
  EXPECT_TRUE(lu.has_shouldobliterate());
  EXPECT_FALSE(lu.shouldobliterate());
  EXPECT_FALSE(lu.has_shouldbrick());
  EXPECT_FALSE(lu.has_abortreason());

  VKPBAddTermsEventResponse a;
  auto e = std::make_shared<VKPBNSError>();
  // The lowest 64-bit value plus one has both the sign bit and the lowest bit set, so loss at
  // either end shows.
  e->setCode(std::numeric_limits<int64_t>::min() + 1);
  e->setDomain("");
  a.setError(e);
  vesk::wire::VKPBAddTermsEventResponse la;
  ASSERT_TRUE(la.ParseFromString(asString(a.data())));
  EXPECT_EQ(la.error().code(), std::numeric_limits<int64_t>::min() + 1);
  EXPECT_TRUE(la.error().has_domain());

  // An empty repeated field and an empty embedded record.
  VKPBPropertyResponse empty;
  vesk::wire::VKPBPropertyResponse le;
  ASSERT_TRUE(le.ParseFromString(asString(empty.data())));
  EXPECT_EQ(le.properties_size(), 0);
  VKPBCheckTermsEventRequest c;
  // The embedded record has no content, so it is written as a key with length zero; leaving it out
  // would make has_event() false.
  c.setEvent(std::make_shared<VKPBTermsEvent>());
  vesk::wire::VKPBCheckTermsEventRequest lc;
  ASSERT_TRUE(lc.ParseFromString(asString(c.data())));
  EXPECT_TRUE(lc.has_event());

  // The ping's always-written fields at their defaults.
  VKPBPingRequest p;
  vesk::wire::VKPBPingRequest lp;
  ASSERT_TRUE(lp.ParseFromString(asString(p.data())));
  // Nothing was set on p, yet the library accepts the parse: ParseFromString rejects a message
  // lacking a required field. The payload is not required and stays absent.
  EXPECT_TRUE(lp.has_responsemxrpriority() && lp.has_timeout() && lp.has_pingtype());
  EXPECT_FALSE(lp.has_payload());

  MTXVeskRegistryRequestReport m;
  // 0xfffffffe is 4294967294; treated as signed it would be -2 and change its encoding to ten
  // bytes.
  m.setRequestResponseCode(0xfffffffeu);
  m.setTimestamp(~0ull);
  vesk::wire::MTXVeskRegistryRequestReport lm;
  ASSERT_TRUE(lm.ParseFromString(asString(m.data())));
  EXPECT_EQ(lm.requestresponsecode(), 0xfffffffeu);
  EXPECT_EQ(lm.timestamp(), ~0ull);
  EXPECT_FALSE(lm.has_requestduration());
}

TEST(WireCompatTest, UnknownFieldsAreSkippedAndNotKept) {
  for (const RecordClass* cls : ourClasses()) {
    SCOPED_TRACE(cls->name);
    auto lib = newLibraryMessage(*cls);
    fill(lib.get(), Fill::PerField, 0);
    std::string known;
    ASSERT_TRUE(lib->SerializeToString(&known));
    pb::UnknownFieldSet* unknown = lib->GetReflection()->MutableUnknownFields(lib.get());
    // One field for each wire type, numbered from 1000 up to stay clear of the schema's own
    // numbers.
    unknown->AddVarint(1000, ~0ull);
    unknown->AddFixed32(1001, 7);
    unknown->AddFixed64(1002, 8);
    unknown->AddLengthDelimited(1003, "unknown");
    // A group has no length, so the reader must skip the nested field and go on to the matching
    // end tag.
    unknown->AddGroup(1004)->AddVarint(1, 1);
    std::string withUnknown;
    ASSERT_TRUE(lib->SerializeToString(&withUnknown));
    // Makes sure the unknown fields were written; otherwise the comparison below would prove
    // nothing.
    ASSERT_GT(withUnknown.size(), known.size());
    auto ours = parseOurs(*cls, withUnknown);
    ASSERT_TRUE(ours);
    EXPECT_EQ(asString(ours->data()), known);
  }
}

TEST(WireCompatTest, BothSidesAgreeOnEveryTruncation) {
  for (const RecordClass* cls : ourClasses()) {
    SCOPED_TRACE(cls->name);
    auto lib = newLibraryMessage(*cls);
    fill(lib.get(), Fill::PerField, 0);
    std::string bytes;
    ASSERT_TRUE(lib->SerializeToString(&bytes));
    for (size_t n = 0; n < bytes.size(); ++n) {
      std::string prefix = bytes.substr(0, n);
      auto probe = newLibraryMessage(*cls);
      // ParsePartialFromString ignores missing required fields, as our reader does. A prefix that
      // ends between two fields therefore decodes on both sides, and one that ends inside a field
      // fails on both.
      bool libOk = probe->ParsePartialFromString(prefix);
      bool oursOk = parseOurs(*cls, prefix) != nullptr;
      EXPECT_EQ(oursOk, libOk) << "prefix of " << n << " bytes";
    }
  }
}

TEST(WireCompatTest, BothSidesAgreeOnTheNestingLimit) {
  // The library stops at 100 nested messages by default, so these depths lie on both sides of the
  // limit.
  for (int depth : {98, 99, 100, 101, 102}) {
    vesk::wire::VKPBPropertyValue lib;
    vesk::wire::VKPBPropertyValue* at = &lib;
    // Each step creates a dictionary key inside the current value and moves into it, so the leaf
    // sits depth levels below lib.
    for (int i = 0; i < depth; ++i) at = at->mutable_dictionarykey();
    at->set_stringvalue("leaf");
    std::string bytes;
    ASSERT_TRUE(lib.SerializeToString(&bytes));
    vesk::wire::VKPBPropertyValue probe;
    bool libOk = probe.ParseFromString(bytes);
    bool oursOk = VKPBPropertyValue::initWithBytes(
                      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != nullptr;
    EXPECT_EQ(oursOk, libOk) << depth;
  }
}

}  // namespace
