/*
 * Sets the unpair trigger file through a writer service and notes beforehand whether the file
 * existed, so that the rollback can hand that state back to the same writer. Both directions look
 * the writer up anew and complete without an error when there is none.
 */
#include "daemon/migration/EPSagaTransactionCreateUnpairTriggerFile.h"

#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPServiceRegistry.h"

namespace {
std::shared_ptr<VKCreateUnpairTriggerFile> writerOf(const std::shared_ptr<EPServiceRegistry>& registry) {
  return registry ? registry->service<VKCreateUnpairTriggerFile>(EPSagaStepServiceName::kCreateUnpairTriggerFile)
                  : nullptr;
}
}  // namespace

void EPSagaTransactionCreateUnpairTriggerFile::beginTransactionWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  if (auto writer = writerOf(registry)) {
    // Must be read before the write below, or the new state would be recorded as the old one. A
    // present file gives false from the query, so existed is true and 1 is stored.
    const bool existed = !writer->unpairTriggerFileDoesNotExist();
    // Kept in memory only: the engine archives the entry at its next move.
    entry->operands()["oldUnpairTriggerFileState"] = EPSagaOperandNumber::initWithNumber(platform::Value(existed ? 1 : 0));
    // An absent operand counts as false.
    writer->createUnpairTriggerFile(
        entry->objectForKeyedSubscript("shouldCreateUnpairTriggerFile").boolValue().value_or(false));
  }
  reportCompletionOnQueueOf(entry);
}

void EPSagaTransactionCreateUnpairTriggerFile::beginRollbackWithRoutingSlipEntry_serviceRegistry(
    const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) {
  takeEntryQueue(entry, __func__);
  const auto old = entry->objectForKeyedSubscript("oldUnpairTriggerFileState").boolValue();
  auto writer = writerOf(registry);
  // This tests that a state was recorded, not its value: a recorded false still reaches the
  // writer, while no record leaves the file alone.
  if (old && writer) writer->createUnpairTriggerFile(*old);
  reportCompletionOnQueueOf(entry);
}
