// Arbitrary bytes as a migration routing-slip file: what decodes must archive again to bytes
// that decode to the same archive, and reading every operand (dynamic ones included, which
// may name each other in loops) and describing every entry must not crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "daemon/migration/EPRoutingSlip.h"
#include "platform/log/log.h"

namespace {

// A well-formed slip with every operand kind, so that spliced inputs reach deep decoding.
platform::Data& templateArchive() {
  // Stays empty unless LLVMFuzzerInitialize manages to archive its slip; the splicing branch tests
  // for that before it takes a remainder by the size.
  static platform::Data archive;
  return archive;
}

// Both steps return without doing anything. The class only gives kFuzzStep's factory something to
// make, and className() repeats the name in that descriptor.
class NoStep : public EPTransaction {
 public:
  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef&,
                                                            const std::shared_ptr<EPServiceRegistry>&) override {}
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef&,
                                                         const std::shared_ptr<EPServiceRegistry>&) override {}
  std::string className() const override { return "FuzzStep"; }
};

// Declared ahead because the entry point calls it above its definition.
void checkSlip(const platform::Data& bytes);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setStandardErrorLogging(false);
  // Must come before the template is archived below and before the first input is decoded.
  EPRoutingSlip::registerArchivedClasses();
  // Static storage keeps the descriptor valid for the whole run, whatever the entries hold on to.
  static constexpr EPTransactionClass kFuzzStep{"FuzzStep", true, &EPMakeTransaction<NoStep>};
  const auto peer = *platform::UUID::fromString("6B1F0C2E-4A7D-4E39-9B58-0D2C7E41A9F6");
  VKDeviceCollectionDiff diff(
      {{peer, VKDeviceDiffType::update({{"name", VKDevicePropertyDiffType::set(platform::Value("x"))}})}});
  auto first = EPRoutingSlipEntry::initWithName_transactionClass_operands(
      "first", kFuzzStep,
      {{"s", EPSagaOperandString::initWithString("text")},
       {"u", EPSagaOperandUUID::initWithUUID(peer)},
       {"n", EPSagaOperandNumber::initWithNumber(platform::Value(true))},
       {"d", EPSagaOperandDiff::initWithDiff(diff)}});
  first->addError(platform::Error::withDescription("fuzz.domain", 1, "failed"));
  // "dyn" stands for operand "u" of the entry "first", so reading it has to go through another
  // entry.
  auto second = EPRoutingSlipEntry::initWithName_transactionClass_operands(
      "second", kFuzzStep, {{"dyn", EPSagaOperandDynamic::initWithEntryName_operandName("first", "u")}});
  auto slip = EPRoutingSlip::initWithRoutingSlipEntries({first, second});
  // If archiving fails, the template stays empty and only the splicing is lost; raw inputs are
  // still checked.
  if (auto data = platform::KeyedArchiver::archivedDataWithRootObject(slip)) templateArchive() = *data;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Data bytes(data, data + size);
  // The whole input is tried as a file first, even when it starts with '#'.
  checkSlip(bytes);
  // '#', a position and bytes: those bytes overwrite the template from that position on.
  const auto& base = templateArchive();
  // Two bytes make data[1] readable, and a template that is not empty keeps the divisor below from
  // being zero.
  if (size >= 2 && data[0] == '#' && !base.empty()) {
    platform::Data spliced = base;
    // One byte gives the position, so it is at most 255. With data[1] = 200, a template of 1000
    // bytes is overwritten from 200, one of 150 bytes from 50.
    const size_t at = data[1] % spliced.size();
    // Input byte i lands at at + i - 2. The loop stops at the template's end, so the splice never
    // changes its length.
    for (size_t i = 2; i < size && at + i - 2 < spliced.size(); ++i) spliced[at + i - 2] = data[i];
    checkSlip(spliced);
  }
  return 0;
}

namespace {

void checkSlip(const platform::Data& bytes) {
  auto slip = platform::KeyedUnarchiver::unarchivedObjectOfClass<EPRoutingSlip>(EPRoutingSlip::kClassName, bytes);
  // Refusing the bytes is a normal outcome for arbitrary input, not a finding.
  if (!slip) return;
  if (!slip->currentEntry()) {
    std::fprintf(stderr, "a decoded slip has no current entry\n");
    std::abort();
  }
  for (const auto& entry : *slip) {
    for (const auto& [name, operand] : entry->operands()) {
      (void)entry->objectForKeyedSubscript(name);
      (void)operand->description();
    }
    (void)entry->description();
  }
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(slip);
  if (!again) {
    std::fprintf(stderr, "a decoded slip does not archive again\n");
    std::abort();
  }
  auto second = platform::KeyedUnarchiver::unarchivedObjectOfClass<EPRoutingSlip>(EPRoutingSlip::kClassName, *again);
  // Compares with the first re-archive and not with the input, which may hold the same slip in
  // another form. If the second archiving fails, its empty result also differs from `again` and
  // aborts.
  if (!second || platform::KeyedArchiver::archivedDataWithRootObject(second) != again) {
    std::fprintf(stderr, "a routing-slip archive is not stable\n");
    std::abort();
  }
}

}  // namespace
