#pragma once
// The process's memory: the size of a heap block, and a budget that large working buffers
// (page renderings, whole-image encoders) wait for instead of all piling up at once.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tavilo {

// Bytes usable in a block from malloc or realloc (at least the size asked for); 0 for null.
std::size_t heap_block_size(void* block);

// Makes the C library map every block of HEAP_MAPPED_FROM_BYTES or more on its own and hand it
// back to the system when freed, and give back free heap tops of that size. glibc otherwise
// raises its mapping threshold to the largest block freed (up to 32 MB) and then serves page
// renderings and encoded pages from its per-thread heaps, which keep what they once held: with
// six workers that kept over 100 MB resident beyond what was in use. Once per process; nothing
// where the C library is not glibc.
void give_large_blocks_back();
inline constexpr std::size_t HEAP_MAPPED_FROM_BYTES = 1u << 20;

// Lets work that holds much memory start only while it fits a budget, in order of arrival: one
// waiting for room holds back those behind it, so a large page is never passed over for ever.
class MemoryBudget {
  public:
    // meter: what the work holds now, counted where it allocates (none: the claims alone).
    explicit MemoryBudget(std::size_t budget_bytes, std::function<std::size_t()> meter = {});

    // Blocks until the work may start: at once when no other work holds a claim (however large
    // it is: alone it cannot wait for room), else once its bytes fit beside the claims, or
    // beside what the meter reads when that is more (a claim can miss some of what work holds).
    void enter(std::size_t bytes) noexcept;
    // enter without waiting: false, and nothing claimed, when it would wait.
    bool try_enter(std::size_t bytes) noexcept;
    // Ends work that entered with bytes.
    void leave(std::size_t bytes) noexcept;

    std::size_t budget() const { return budget_; }
    int holding() const;  // claims held now
    int waiting() const;  // enter calls waiting now

  private:
    bool fits(std::size_t bytes) const;  // with lock_ held

    const std::size_t budget_;
    const std::function<std::size_t()> meter_;
    mutable std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    std::size_t claimed_ = 0;
    int holding_ = 0;
    int waiting_ = 0;
    std::uint64_t next_ticket_ = 0;  // arrival order of enter calls
    std::uint64_t serving_ = 0;      // the ticket that may start next
};

// A claim held for a scope; 0 bytes claims nothing and never waits.
class MemoryClaim {
  public:
    MemoryClaim(MemoryBudget& budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {
        if (bytes_) budget_.enter(bytes_);
    }
    ~MemoryClaim() {
        if (bytes_) budget_.leave(bytes_);
    }
    MemoryClaim(const MemoryClaim&) = delete;
    MemoryClaim& operator=(const MemoryClaim&) = delete;

  private:
    MemoryBudget& budget_;
    const std::size_t bytes_;
};

}  // namespace tavilo
