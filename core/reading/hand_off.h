#pragma once
// A bounded queue between threads that make items and threads that use them: makers wait while
// it is full, so what waits in it is bounded however far the makers could run ahead.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tavilo {

template <class T>
class HandOff {
  public:
    // capacity: items that may wait at once (at least 1); makers: the threads that will call
    // maker_done, after which an empty queue means no more items.
    HandOff(std::size_t capacity, int makers)
        : capacity_(capacity < 1 ? 1 : capacity), makers_left_(makers) {}

    // Waits for room; false, and item not taken, when stop was requested first.
    bool push(T&& item, std::stop_token stop) {
        std::unique_lock guard(lock_);
        if (!changed_.wait(guard, stop, [&] { return items_.size() < capacity_; })) return false;
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }

    // Waits for an item; none once every maker is done and nothing waits.
    std::optional<T> pop() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !items_.empty() || makers_left_ <= 0; });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }

    void maker_done() {
        std::lock_guard guard(lock_);
        --makers_left_;
        changed_.notify_all();
    }

  private:
    const std::size_t capacity_;
    std::mutex lock_;  // guards everything below
    std::condition_variable_any changed_;
    std::deque<T> items_;
    int makers_left_;
};

}  // namespace tavilo
