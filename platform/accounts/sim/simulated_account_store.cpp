/*
 * Logs save and remove requests and fails chosen ones, working through the willSave and willRemove
 * hooks of the account store. Each hook logs first and then answers the error set for that
 * identifier, so failed requests are logged too. An error stays in force until it is set to null.
 * One mutex guards the log, the saved copies and the errors.
 */
#include "platform/accounts/sim/simulated_account_store.h"

namespace platform::accounts::sim {

std::shared_ptr<SimulatedAccountStore> SimulatedAccountStore::create(std::string clientBundleID) {
  return std::shared_ptr<SimulatedAccountStore>(new SimulatedAccountStore(std::move(clientBundleID)));
}

std::vector<std::string> SimulatedAccountStore::requests() const {
  std::lock_guard<std::mutex> lock(simMutex_);
  return requests_;
}

void SimulatedAccountStore::clearRequests() {
  std::lock_guard<std::mutex> lock(simMutex_);
  requests_.clear();
  // Errors set for an identifier are kept; only the log and the saved copies go.
  saved_.clear();
}

std::vector<AccountRef> SimulatedAccountStore::savedAccounts() const {
  std::lock_guard<std::mutex> lock(simMutex_);
  return saved_;
}

void SimulatedAccountStore::setSaveError(const std::string& identifier, ErrorRef error) {
  std::lock_guard<std::mutex> lock(simMutex_);
  if (error) saveErrors_[identifier] = error; else saveErrors_.erase(identifier);
}

void SimulatedAccountStore::setRemoveError(const std::string& identifier, ErrorRef error) {
  std::lock_guard<std::mutex> lock(simMutex_);
  if (error) removeErrors_[identifier] = error; else removeErrors_.erase(identifier);
}

ErrorRef SimulatedAccountStore::willSave(const AccountRef& account) {
  std::lock_guard<std::mutex> lock(simMutex_);
  requests_.push_back("save " + account->identifier());
  // Copied before the store clears the dirty set, so the copy shows which attributes the save
  // touched.
  saved_.push_back(account->copy());
  auto it = saveErrors_.find(account->identifier());
  return it == saveErrors_.end() ? nullptr : it->second;
}

ErrorRef SimulatedAccountStore::willRemove(const AccountRef& account) {
  std::lock_guard<std::mutex> lock(simMutex_);
  // Logged even for an account the store does not hold, because the hook runs before the lookup.
  requests_.push_back("remove " + account->identifier());
  auto it = removeErrors_.find(account->identifier());
  return it == removeErrors_.end() ? nullptr : it->second;
}

}  // namespace platform::accounts::sim
