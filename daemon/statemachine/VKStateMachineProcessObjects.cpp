/*
 * Builds the module's shared objects in make() and puts them in their process-wide slots in
 * install(); make() alone puts none of them in force.
 */
#include "daemon/statemachine/VKStateMachineProcessObjects.h"

#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKAggregateReporter.h"
#include "daemon/statemachine/VKJoulex.h"

VKStateMachineProcessObjects VKStateMachineProcessObjects::make(const VKStateMachineFacilities& facilities) {
  VKStateMachineProcessObjects objects;
  // The store is the one optional facility, so it can be null here.
  objects.accountsManager = VKAccountsManager::create(facilities.accountStore);
  objects.joulex = std::make_shared<VKJoulex>(facilities.powerLog);
  objects.dataCollector = std::make_shared<VKDataCollector>();
  return objects;
}

void VKStateMachineProcessObjects::install() const {
  VKAccountsManager::slot().install(accountsManager);
  VKJoulex::slot().install(joulex);
  VKDataCollectorInterface::install(dataCollector);
}
