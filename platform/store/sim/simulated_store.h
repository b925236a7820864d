#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/store/store.h"

namespace platform::store::sim {

// A scripted store server for tests, installed while it lives. It starts with no account,
// no subscription, an empty bag and no pages; a request for a URL without a page fails as
// an unreachable server would. Account and subscription changes post their notifications.
// Every request is recorded.
class SimulatedStore {
 public:
  SimulatedStore();
  ~SimulatedStore();
  SimulatedStore(const SimulatedStore&) = delete;
  SimulatedStore& operator=(const SimulatedStore&) = delete;

  void setBag(Value bag);
  void setBagError(ErrorRef error);
  void setPage(const std::string& url, std::string body);
  void setFailure(const std::string& url, ErrorRef error);
  void removePage(const std::string& url);
  // Changes post their notification only when the value changes.
  void setActiveStoreAccountDSID(uint64_t dsid);
  void setMusicSubscriber(bool subscriber);
  void setCloudAccountIDs(uint64_t library, uint64_t musicLibrary);
  // Sets the answers without posting (the state found at start-up).
  void setInitialAccount(uint64_t dsid, bool subscriber);

  std::vector<URLRequest> requests() const;
  size_t bagLoads() const;
  size_t subscriberQueries() const;
  void clearRecords();

  class Backend;

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<StoreServices> previous_;
};

}  // namespace platform::store::sim
