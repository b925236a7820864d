#pragma once

// The benches read their children's output until a line shows up or it ends, within a bound.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

namespace bench {

namespace detail {
enum class Read { Taken, Ended, TimedOut };

// Hands what `fd` gives to `take` until `take` answers true, the pipe ends or `timeout` passes.
template <typename Take>
Read readWithin(int fd, std::chrono::milliseconds timeout, Take take) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  char chunk[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return Read::Ended;
    if (take(std::string_view(chunk, static_cast<size_t>(n)))) return Read::Taken;
  }
  return Read::TimedOut;
}
}  // namespace detail

// Reads `fd` until what was read holds `text`; false on its end or after `timeout`.
inline bool waitForLine(int fd, const std::string& text, std::chrono::milliseconds timeout) {
  std::string buffer;
  return detail::readWithin(fd, timeout, [&](std::string_view chunk) {
           buffer.append(chunk);
           if (buffer.find(text) != std::string::npos) return true;
           // Keep only what could still hold the start of `text`: a child that writes
           // megabytes before it would otherwise cost a search of all of them at every read.
           if (buffer.size() >= text.size()) buffer.erase(0, buffer.size() - text.size() + 1);
           return false;
         }) == detail::Read::Taken;
}

// Reads `fd` to its end into `out`; false when it has not ended after `timeout`.
inline bool readToEnd(int fd, std::string& out, std::chrono::milliseconds timeout) {
  return detail::readWithin(fd, timeout, [&](std::string_view chunk) {
           out.append(chunk);
           return false;
         }) == detail::Read::Ended;
}

}  // namespace bench
