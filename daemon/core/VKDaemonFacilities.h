#pragma once

#include "daemon/bluetooth/VKBluetoothFacilities.h"
#include "daemon/core/VKCoreFacilities.h"
#include "daemon/foundation/VKFoundationFacilities.h"
#include "daemon/foundation/VKFoundationProcessObjects.h"
#include "daemon/migration/VKMigrationFacilities.h"
#include "daemon/statemachine/VKStateMachineFacilities.h"

// Everything veskregistryd's modules are handed. The process entry makes it once, after the
// simulations `--simulated-peer` asks for are in force and before any daemon object exists,
// and checks it whole, so an unwired facility stops the start with its name.
struct VKDaemonFacilities {
  VKFoundationFacilities foundation;
  VKStateMachineFacilities stateMachine;
  VKBluetoothFacilities bluetooth;
  VKMigrationFacilities migration;
  VKCoreFacilities core;

  static VKDaemonFacilities inForce();
  void requireAll() const;
};

// Makes the daemon's process-wide objects whose construction needs facilities and puts in its
// slot each one another module finds; their accessors stop the process naming one that nobody
// made. Answers the foundation's objects, which the entry hands to the daemon.
VKFoundationProcessObjects VKWireProcessObjects(const VKDaemonFacilities& facilities);
