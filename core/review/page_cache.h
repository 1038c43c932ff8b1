#pragma once
// Page images kept for display, bounded both in count and in bytes: a folder of small scans
// keeps the last few pages at hand, a folder of 300-dpi pages does not hold gigabytes.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace tavilo {

// Most bytes of page images kept for display: room for eight screen-sized pages (an A4 page made
// for a 1600-pixel-high view is 7 MB), and a bound should a view be very large (a whole 300-dpi
// A4 page is 35 MB; twelve pages clicked through held 535 MB when only their count was bound).
inline constexpr std::size_t PAGE_CACHE_MAX_BYTES = 150u << 20;

// First in, first out: a hit does not change the order. The image just added always stays,
// even alone above the byte bound: it is the one on the screen.
template <class Key, class Value>
class PageCache {
  public:
    PageCache(std::size_t max_entries, std::size_t max_bytes = PAGE_CACHE_MAX_BYTES)
        : max_entries_(std::max<std::size_t>(1, max_entries)), max_bytes_(max_bytes) {}

    // The kept value of key; null when it is not kept.
    const Value* find(const Key& key) const {
        for (const Entry& entry : entries_)
            if (entry.key == key) return &entry.value;
        return nullptr;
    }

    // Keeps value (bytes large) as the newest entry, replacing one of the same key, then lets
    // the oldest go until both bounds hold or only the newest is left.
    void put(const Key& key, Value value, std::size_t bytes) {
        erase(key);
        entries_.push_back(Entry{key, std::move(value), bytes});
        bytes_ += bytes;
        while (entries_.size() > 1 && (entries_.size() > max_entries_ || bytes_ > max_bytes_)) {
            bytes_ -= entries_.front().bytes;
            entries_.pop_front();
        }
    }

    void clear() {
        entries_.clear();
        bytes_ = 0;
    }

    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }
    // Keys from the oldest to the newest.
    template <class Visit>
    void for_each_key(Visit visit) const {
        for (const Entry& entry : entries_) visit(entry.key);
    }

  private:
    struct Entry {
        Key key;
        Value value;
        std::size_t bytes;
    };

    void erase(const Key& key) {
        const auto found = std::find_if(entries_.begin(), entries_.end(),
                                        [&](const Entry& entry) { return entry.key == key; });
        if (found == entries_.end()) return;
        bytes_ -= found->bytes;
        entries_.erase(found);
    }

    const std::size_t max_entries_;
    const std::size_t max_bytes_;
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;
};

// Rows (0-based positions of count) worth preparing while row current is shown, most likely
// next first: the queue's next entry (when the queue has one), then the rows below and above
// current. Never current itself, never twice, never outside 0..count-1.
inline std::vector<int> rows_to_prepare(int current, int count, std::optional<int> next_in_queue) {
    std::vector<int> rows;
    for (std::optional<int> row :
         {next_in_queue, std::optional<int>(current + 1), std::optional<int>(current - 1)}) {
        if (!row || *row < 0 || *row >= count || *row == current) continue;
        if (std::find(rows.begin(), rows.end(), *row) == rows.end()) rows.push_back(*row);
    }
    return rows;
}

}  // namespace tavilo
