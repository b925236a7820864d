#pragma once

// What the hostile-client checks share: whether their memory and time figures are held in
// this build, a process's resident memory, the senders of huge frames, and the attacker's
// half of the exec swap.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

// Sanitizers multiply memory and time: their builds check behaviour, not the figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kFiguresHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kFiguresHold = false;
#else
inline constexpr bool kFiguresHold = true;
#endif
#else
inline constexpr bool kFiguresHold = true;
#endif

// VmRSS of the process ("self" for this one), 0 when it cannot be read.
inline size_t residentKiB(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Sixteen clients that send huge frames until stopped, each over one connection after
// another that `connect` makes (-1: none now, tried again shortly): 8 frames announcing
// 4 MiB and 8 of `largestFrame`, all of '[', each frame as far as the listener takes it.
class HugeFrameSenders {
 public:
  HugeFrameSenders(std::function<int()> connect, uint32_t largestFrame) {
    for (int i = 0; i < 16; ++i) {
      const uint32_t size = i < 8 ? (4u << 20) : largestFrame;
      senders_.emplace_back([this, connect, size] {
        while (!stop_) {
          const int fd = connect();
          if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          const char header[] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                 static_cast<char>(size >> 8), static_cast<char>(size)};
          if (sendAll(fd, header, sizeof(header))) sendAll(fd, brackets().data(), size);
          ::close(fd);
          // Eight frames at a time, as eight clients would send them, not a connection storm.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
  }
  ~HugeFrameSenders() { stop(); }
  HugeFrameSenders(const HugeFrameSenders&) = delete;
  HugeFrameSenders& operator=(const HugeFrameSenders&) = delete;

  void stop() {
    stop_ = true;
    for (auto& sender : senders_) {
      if (sender.joinable()) sender.join();
    }
  }

 private:
  // One buffer for every frame, so the clients' own memory stays small.
  static const std::string& brackets() {
    static const std::string buffer(4u << 20, '[');
    return buffer;
  }
  // Whether all of it went before the listener stopped taking it or the senders were stopped.
  bool sendAll(int fd, const char* data, size_t size) const {
    size_t done = 0;
    while (done < size && !stop_) {
      const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == size;
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> senders_;
};

// The pipes of one swap attempt, in the order they are used: the attacker says it is ready,
// is told to go (and execs), tells its child to send, and hears what the child saw.
struct SwapPipes {
  int ready[2], go[2], send[2], result[2];

  bool open() {
    for (int* p : {ready, go, send, result}) {
      if (::pipe(p) != 0) return false;
    }
    return true;
  }
  void close() {
    for (int* p : {ready, go, send, result}) {
      ::close(p[0]);
      ::close(p[1]);
    }
  }
};

// The attacker once it holds the connection `fd`, in a child of a forked test: its own child
// keeps the connection and, when told, sends `frame` and reports 'R' when an answer comes
// within 10 s, else 'C'; the attacker says it is ready, waits to be told to go and execs
// `executable` with the argument "30" (none: it stays itself). Async-signal-safe calls only.
[[noreturn]] inline void keepConnectionAndSwap(const SwapPipes& pipes, int fd, const std::string& frame,
                                               const char* executable) {
  if (::fork() == 0) {
    char byte;
    (void)!::read(pipes.send[0], &byte, 1);
    size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    char answer[4096];
    pollfd p{fd, POLLIN, 0};
    byte = 'C';
    if (done == frame.size() && ::poll(&p, 1, 10000) == 1 && ::recv(fd, answer, sizeof(answer), 0) > 0) byte = 'R';
    (void)!::write(pipes.result[1], &byte, 1);
    ::_exit(0);
  }
  char byte = 'c';
  (void)!::write(pipes.ready[1], &byte, 1);
  (void)!::read(pipes.go[0], &byte, 1);
  if (executable) {
    char* const argv[] = {const_cast<char*>(executable), const_cast<char*>("30"), nullptr};
    ::execv(executable, argv);
  }
  ::pause();
  ::_exit(2);
}

}  // namespace hostile
