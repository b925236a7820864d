/*
 * Runs epoll_wait on one detached thread and passes the ready bits to the handler registered for
 * the descriptor. add() stores a handler under a fresh token and gives epoll that token, which
 * comes back with each event and is looked up again before the call. Two locks divide the work:
 * `mutex` guards the map and is released before a handler runs, while `dispatching` is held during
 * the call so that remove() can wait for it.
 */
#include "platform/ipc/reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace platform::ipc::detail {

struct Reactor::Impl {
  struct Entry {
    int fd;
    Handler handler;
  };

  int epoll = -1;
  std::mutex mutex;
  // Serialises handler calls against remove(), so a removed handler is not running
  // on the reactor thread when remove() returns to another thread.
  std::recursive_mutex dispatching;
  // Counts up from 1 without reuse; 0 is what add() returns on failure. An event still in the
  // batch for a removed token finds no entry, even if its descriptor number now belongs to a newer
  // registration.
  uint64_t nextToken = 1;
  std::map<uint64_t, std::shared_ptr<Entry>> entries;
  std::thread::id thread;

  void run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "ipc reactor: epoll_wait failed (%d)\n", errno);
        std::abort();
      }
      for (int i = 0; i < n; ++i) {
        std::lock_guard dispatch(dispatching);
        // This copy keeps the handler alive while it runs, even if it removes its own token.
        std::shared_ptr<Entry> entry;
        {
          std::lock_guard lock(mutex);
          auto it = entries.find(events[i].data.u64);
          if (it != entries.end()) entry = it->second;
        }
        if (entry && entry->handler) entry->handler(events[i].events);
      }
    }
  }
};

Reactor& Reactor::shared() {
  // Never destroyed: sockets may still be closing while the process exits.
  static Reactor* reactor = new Reactor;
  return *reactor;
}

Reactor::Reactor() : impl_(std::make_unique<Impl>()) {
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl_->epoll < 0) {
    std::fprintf(stderr, "ipc reactor: epoll_create1 failed (%d)\n", errno);
    std::abort();
  }
  std::thread worker([impl = impl_.get()] { impl->run(); });
  impl_->thread = worker.get_id();
  worker.detach();
}

uint64_t Reactor::add(int fd, uint32_t events, Handler handler) {
  uint64_t token;
  {
    // The entry goes in before epoll learns of the descriptor, as an event may arrive before
    // epoll_ctl() returns.
    std::lock_guard lock(impl_->mutex);
    token = impl_->nextToken++;
    impl_->entries[token] = std::make_shared<Impl::Entry>(Impl::Entry{fd, std::move(handler)});
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    std::lock_guard lock(impl_->mutex);
    impl_->entries.erase(token);
    return 0;
  }
  return token;
}

void Reactor::modify(uint64_t token, uint32_t events) {
  int fd = -1;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(token);
    if (it == impl_->entries.end()) return;
    fd = it->second->fd;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_MOD, fd, &event);
}

// Token 0 and unknown tokens are ignored, so a second remove() does nothing. The descriptor must
// still be open, since epoll drops it by number.
void Reactor::remove(uint64_t token) {
  if (token == 0) return;
  std::shared_ptr<Impl::Entry> entry;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(token);
    if (it == impl_->entries.end()) return;
    entry = std::move(it->second);
    impl_->entries.erase(it);
  }
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, entry->fd, nullptr);
  // Wait out a call of this handler in progress (unless we are inside it).
  { std::lock_guard dispatch(impl_->dispatching); }
  // The handler's captures are released outside every lock.
  entry.reset();
}

bool Reactor::isReactorThread() const { return std::this_thread::get_id() == impl_->thread; }

}  // namespace platform::ipc::detail
