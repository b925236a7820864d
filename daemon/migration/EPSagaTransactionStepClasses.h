#pragma once

// The saga steps for daemon and state-machine control, messaging pairing and notices,
// passcode and sync, and Bluetooth pairing. They join the shared step class table at
// start-up (a static registration in this file's object); the daemon calls
// EPSagaTransactionRegisterStepClasses() as well, so a link that leaves the object out
// cannot lose them.

#include <vector>

#include "daemon/migration/EPTransaction.h"

std::vector<const EPTransactionClass*> EPSagaTransactionStepClasses();
// Registers them in EPTransactionClassTable::shared(); idempotent.
void EPSagaTransactionRegisterStepClasses();
