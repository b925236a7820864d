#include "daemon/migration/EPSagaTransactionClasses.h"

std::vector<const EPTransactionClass*> EPSagaTransactionClasses() {
  return {};
}
