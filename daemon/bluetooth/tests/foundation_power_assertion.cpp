#include "daemon/foundation/testing/ScopedFoundationProcessObjects.h"

namespace {

// The code under test takes power activities; each test gets a power assertion of its own.
const bool registered = FoundationPowerAssertionForEveryTest::registerInThisProgram();

}  // namespace
