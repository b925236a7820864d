#pragma once

#include <cstdint>
#include <memory>

// The cellular-plan manager. Plan-information notifications are produced once its shared
// instance exists in the process.
namespace platform::device {

// Posted on NotificationCenter::shared() when the plan information changes.
inline constexpr const char* kCellularPlanInfoDidChangeNotification = "CellularPlanInfoDidChangeNotification";

class CellularPlanManager {
 public:
  static std::shared_ptr<CellularPlanManager> shared();
  // Whether sharedManager() has been called in this process.
  static bool sharedManagerExists();

  // Announces a change of the plan information, once the shared instance exists (a
  // simulated carrier update in tests). Answers whether it was posted.
  static bool postPlanInfoDidChange();
};

}  // namespace platform::device
