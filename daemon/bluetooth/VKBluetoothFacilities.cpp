/*
 * Generates the struct's out-of-line members from the facility list.
 */
#include "daemon/bluetooth/VKBluetoothFacilities.h"


VESK_DEFINE_FACILITIES(VKBluetoothFacilities, VK_BLUETOOTH_FACILITIES)
