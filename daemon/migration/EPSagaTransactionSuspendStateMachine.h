#pragma once

// A step class of the family that nothing runs: it only answers that it could be undone.
// It is no EPTransaction and is not in the step class table.
class EPSagaTransactionSuspendStateMachine {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionSuspendStateMachine";
  static constexpr bool canRollback() { return true; }
};
