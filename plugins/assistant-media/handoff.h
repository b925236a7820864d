#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/dispatch/semaphore.h"
#include "platform/time/clock.h"

// One answer handed from another thread to a waiting caller. Once the caller has stopped
// waiting (answer or timeout), later answers are dropped, so a late answer never writes
// into a finished result.
template <typename T>
class QDAssistantHandoff {
 public:
  static std::shared_ptr<QDAssistantHandoff> create() {
    return std::shared_ptr<QDAssistantHandoff>(new QDAssistantHandoff());
  }

  // False when an answer is already in or the caller has stopped waiting.
  bool offer(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || value_) return false;
      value_ = std::move(value);
    }
    semaphore_->signal();
    return true;
  }

  // Seconds below 0 wait without a limit.
  std::optional<T> wait(double seconds) {
    semaphore_->wait(seconds < 0 ? platform::kWaitForever : platform::Clock::secondsToNanos(seconds));
    std::lock_guard lock(mutex_);
    closed_ = true;
    return value_;
  }

 private:
  QDAssistantHandoff() : semaphore_(platform::DispatchSemaphore::create(0)) {}
  std::mutex mutex_;
  bool closed_ = false;
  std::optional<T> value_;
  platform::DispatchSemaphoreRef semaphore_;
};

// Whether the bytes are well-formed UTF-8.
bool QDAssistantIsValidUTF8(std::string_view bytes);
