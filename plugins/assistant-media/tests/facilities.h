#pragma once

#include "plugins/assistant-media/QDAssistantFacilities.h"

// What a test hands the handlers and helpers: the facilities as the bundle's entry would
// make them now, i.e. the simulations the test has put in force.
inline QDAssistantFacilities facilitiesInForce() { return QDAssistantFacilities::inForce(); }
