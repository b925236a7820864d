#pragma once

// A first-in first-out list in fixed-size chunks that it keeps. A queue's entries come
// and go a few at a time: a deque of them allocated a node every few posts on the
// posting thread and freed it on the draining one, the two then contending for the
// allocator's lock. This list keeps the chunk it is in and one spare, so a list that
// stays short allocates nothing, and a long one gives back all but those as it drains.
// Not thread-safe: the pool and the queues hold theirs under their locks. Not for use
// outside platform/dispatch.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace platform::dispatch_internal {

template <class T>
class ChunkedQueue {
 public:
  static constexpr size_t kChunkSize = 16;

  ChunkedQueue() = default;
  ChunkedQueue(const ChunkedQueue&) = delete;
  ChunkedQueue& operator=(const ChunkedQueue&) = delete;
  ~ChunkedQueue() {
    while (!empty()) pop_front();
    delete head_;
    delete spare_;
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return *head_->at(first_); }

  void push_back(T value) {
    if (!tail_) {
      head_ = tail_ = take();
      first_ = end_ = 0;
    } else if (end_ == kChunkSize) {
      tail_ = tail_->next = take();
      end_ = 0;
    }
    new (tail_->slot(end_)) T(std::move(value));
    ++end_;
    ++size_;
  }

  void push_front(T value) {
    if (!head_) {
      head_ = tail_ = take();
      first_ = end_ = kChunkSize;
    } else if (first_ == 0) {
      Chunk* chunk = take();
      chunk->next = head_;
      head_ = chunk;
      first_ = kChunkSize;
    }
    new (head_->slot(first_ - 1)) T(std::move(value));
    --first_;
    ++size_;
  }

  void pop_front() {
    std::destroy_at(head_->at(first_++));
    if (--size_ == 0) {
      // Entries pushed at the front may have put chunks before the last one.
      while (head_ != tail_) recycle(std::exchange(head_, head_->next));
      first_ = end_ = 0;
    } else if (first_ == kChunkSize) {
      recycle(std::exchange(head_, head_->next));
      first_ = 0;
    }
  }

  // Chunks held, the spare included: what the list keeps of its memory.
  size_t chunksHeld() const {
    size_t n = spare_ ? 1 : 0;
    for (const Chunk* c = head_; c; c = c->next) ++n;
    return n;
  }

 private:
  // A slot holds an entry only between its push and its pop.
  struct Chunk {
    void* slot(size_t i) { return storage + i * sizeof(T); }
    T* at(size_t i) { return std::launder(static_cast<T*>(slot(i))); }
    alignas(T) unsigned char storage[kChunkSize * sizeof(T)];
    Chunk* next = nullptr;
  };

  Chunk* take() {
    if (!spare_) return new Chunk;
    Chunk* chunk = std::exchange(spare_, nullptr);
    chunk->next = nullptr;
    return chunk;
  }

  void recycle(Chunk* chunk) {
    if (spare_) {
      delete chunk;
    } else {
      spare_ = chunk;
    }
  }

  // The entries run from slot first_ of head_ to the slot before end_ of tail_, through
  // the full chunks between; when head_ is tail_, slots first_ to end_ - 1.
  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  size_t first_ = 0;
  size_t end_ = 0;
  size_t size_ = 0;
  Chunk* spare_ = nullptr;
};

}  // namespace platform::dispatch_internal
