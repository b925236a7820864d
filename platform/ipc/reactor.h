#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// One thread watches every socket of the process with epoll: connections cost a file
// descriptor and a few buffers, never a thread. Handlers run on that thread and must only
// do non-blocking I/O and post work to queues.
namespace platform::ipc::detail {

class Reactor {
 public:
  // Called with the epoll event bits that became ready.
  using Handler = std::function<void(uint32_t events)>;

  static Reactor& shared();

  // Registers `fd`; returns a token for modify() and remove(). The handler is held until
  // remove(); once remove() returns it is never called again from another thread (a call
  // already running on the reactor thread, when remove() runs there, finishes).
  uint64_t add(int fd, uint32_t events, Handler handler);
  void modify(uint64_t token, uint32_t events);
  void remove(uint64_t token);

  bool isReactorThread() const;

  struct Impl;

 private:
  Reactor();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ipc::detail
