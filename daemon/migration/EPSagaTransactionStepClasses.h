#pragma once

// The saga steps for daemon and state-machine control, messaging pairing and notices,
// passcode and sync. The shared step class table holds them from its first use;
// EPSagaTransactionRegisterStepClasses() adds them to it again, harmlessly.

#include <vector>

#include "daemon/migration/EPTransaction.h"

std::vector<const EPTransactionClass*> EPSagaTransactionStepClasses();
// Registers them in EPTransactionClassTable::shared(); idempotent.
void EPSagaTransactionRegisterStepClasses();
