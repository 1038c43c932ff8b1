#include "core/platform/memory.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tavilo {

std::size_t heap_block_size(void* block) {
    if (!block) return 0;
#ifdef _WIN32
    return _msize(block);
#else
    return malloc_usable_size(block);
#endif
}

void give_large_blocks_back() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        // Setting either threshold also ends glibc's raising of both.
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(HEAP_MAPPED_FROM_BYTES));
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(HEAP_MAPPED_FROM_BYTES));
    });
#endif
}

MemoryBudget::MemoryBudget(std::size_t budget_bytes, std::function<std::size_t()> meter)
    : budget_(budget_bytes), meter_(std::move(meter)) {}

bool MemoryBudget::fits(std::size_t bytes) const {
    if (holding_ == 0) return true;
    std::size_t held = claimed_;
    if (meter_) held = std::max(held, meter_());
    return held <= budget_ && bytes <= budget_ - held;
}

void MemoryBudget::enter(std::size_t bytes) noexcept {
    std::unique_lock hold(lock_);
    const std::uint64_t ticket = next_ticket_++;
    ++waiting_;
    while (ticket != serving_ || !fits(bytes)) {
        // The meter also falls without a leave (a decoded image dropped once drawn), so the
        // head of the queue looks again now and then.
        if (ticket == serving_ && meter_)
            changed_.wait_for(hold, std::chrono::milliseconds(20));
        else
            changed_.wait(hold);
    }
    --waiting_;
    ++serving_;
    claimed_ += bytes;
    ++holding_;
    changed_.notify_all();  // the next in line may fit as well
}

bool MemoryBudget::try_enter(std::size_t bytes) noexcept {
    std::lock_guard hold(lock_);
    if (waiting_ > 0 || !fits(bytes)) return false;
    ++next_ticket_;
    ++serving_;
    claimed_ += bytes;
    ++holding_;
    return true;
}

void MemoryBudget::leave(std::size_t bytes) noexcept {
    std::lock_guard hold(lock_);
    claimed_ -= std::min(bytes, claimed_);
    if (holding_ > 0) --holding_;
    changed_.notify_all();
}

int MemoryBudget::holding() const {
    std::lock_guard hold(lock_);
    return holding_;
}

int MemoryBudget::waiting() const {
    std::lock_guard hold(lock_);
    return waiting_;
}

}  // namespace tavilo
