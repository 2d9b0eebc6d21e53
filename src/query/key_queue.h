#ifndef SERVERLIST_QUERY_KEY_QUEUE_H_
#define SERVERLIST_QUERY_KEY_QUEUE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/zeroed_array.h"

// Keys (a run's server slots) in the order they were added, taken from the front. The room it
// is made with is there from the start, mapped with all its pages when large (see ZeroedArray):
// a near master's list of tens of thousands of servers arrives within a millisecond, and a page
// fault per 4 KiB of new memory would keep the receiver from draining a small queue meanwhile.
// It doubles when full.
template <typename Key>
class KeyQueue {
 public:
  explicit KeyQueue(std::size_t room) : keys_(room) {}

  bool empty() const { return head_ == tail_; }
  std::size_t size() const { return tail_ - head_; }
  const Key& operator[](std::size_t i) const { return keys_[head_ + i]; }

  void push(const Key& key) {
    if (tail_ == keys_.size()) {
      makeRoom();
    }
    keys_[tail_++] = key;
  }

  // Takes the first `count` keys away; `count` is at most size().
  void dropFront(std::size_t count) {
    head_ += count;
    if (head_ == tail_) {
      head_ = tail_ = 0;
    }
  }

 private:
  void makeRoom() {
    const std::size_t kept = size();
    if (kept * 2 <= keys_.size() && kept < keys_.size()) {
      // Half or more of the room lies before the first key: move the keys down.
      std::copy(keys_.begin() + head_, keys_.begin() + tail_, keys_.begin());
    } else {
      ZeroedArray<Key> grown(std::max<std::size_t>(16, keys_.size() * 2));
      std::copy(keys_.begin() + head_, keys_.begin() + tail_, grown.begin());
      keys_ = std::move(grown);
    }
    head_ = 0;
    tail_ = kept;
  }

  ZeroedArray<Key> keys_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

#endif  // SERVERLIST_QUERY_KEY_QUEUE_H_
