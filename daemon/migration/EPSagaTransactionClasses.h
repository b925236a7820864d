#pragma once

// The saga step classes this module builds, registered in EPTransactionClassTable::shared()
// at its first use.

#include <vector>

#include "daemon/migration/EPTransaction.h"

std::vector<const EPTransactionClass*> EPSagaTransactionClasses();
