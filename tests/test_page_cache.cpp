// The display cache's bounds: count and bytes, first in first out, the newest always kept.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/review/page_cache.h"

namespace {

using tavilo::PageCache;

std::vector<int> keys_of(const PageCache<int, std::string>& cache) {
    std::vector<int> keys;
    cache.for_each_key([&](int key) { keys.push_back(key); });
    return keys;
}

TEST(PageCache, KeepsWithinCountAndBytesOldestFirstOut) {
    struct Case {
        const char* name;
        std::size_t max_entries;
        std::size_t max_bytes;
        std::vector<std::pair<int, std::size_t>> puts;  // key, bytes
        std::vector<int> kept;
        std::size_t kept_bytes;
    };
    const Case cases[] = {
        {"under both bounds", 8, 100, {{1, 10}, {2, 10}, {3, 10}}, {1, 2, 3}, 30},
        {"count bound", 3, 1000, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}, {3, 4, 5}, 3},
        {"byte bound lets several go", 8, 100, {{1, 40}, {2, 40}, {3, 10}, {4, 90}}, {3, 4}, 100},
        {"exactly at the byte bound stays", 8, 100, {{1, 50}, {2, 50}}, {1, 2}, 100},
        {"one page above the bound alone is kept", 8, 100, {{1, 30}, {2, 500}}, {2}, 500},
        {"the same key again is newest, counted once",
         3,
         100,
         {{1, 10}, {2, 10}, {1, 20}},
         {2, 1},
         30},
        {"300-dpi pages: four fit 150 MB",
         8,
         tavilo::PAGE_CACHE_MAX_BYTES,
         {{0, 34'807'680}, {1, 34'807'680}, {2, 34'807'680}, {3, 34'807'680}, {4, 34'807'680}},
         {1, 2, 3, 4},
         4 * 34'807'680},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageCache<int, std::string> cache(c.max_entries, c.max_bytes);
        for (const auto& [key, bytes] : c.puts)
            cache.put(key, "page " + std::to_string(key), bytes);
        EXPECT_EQ(keys_of(cache), c.kept);
        EXPECT_EQ(cache.bytes(), c.kept_bytes);
        for (int key : c.kept) {
            ASSERT_NE(cache.find(key), nullptr);
            EXPECT_EQ(*cache.find(key), "page " + std::to_string(key));
        }
    }
}

TEST(PageCache, AHitDoesNotChangeTheOrderAndClearEmptiesIt) {
    PageCache<int, std::string> cache(2, 1000);
    cache.put(1, "one", 1);
    cache.put(2, "two", 1);
    ASSERT_NE(cache.find(1), nullptr);  // a hit
    cache.put(3, "three", 1);
    EXPECT_EQ(keys_of(cache), (std::vector<int>{2, 3}));
    EXPECT_EQ(cache.find(1), nullptr);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_EQ(cache.find(2), nullptr);
}

TEST(RowsToPrepare, QueueNextThenNeighboursWithinTheSheet) {
    struct Case {
        const char* name;
        int current;
        int count;
        std::optional<int> next_in_queue;
        std::vector<int> rows;
    };
    const Case cases[] = {
        {"middle of the table", 5, 10, std::nullopt, {6, 4}},
        {"queue's next page first", 5, 10, 8, {8, 6, 4}},
        {"queue's next is a neighbour", 5, 10, 6, {6, 4}},
        {"queue's next is the same page", 5, 10, 5, {6, 4}},
        {"first row", 0, 10, std::nullopt, {1}},
        {"last row", 9, 10, 2, {2, 8}},
        {"only row", 0, 1, 0, {}},
        {"queue entry outside the sheet", 1, 3, 7, {2, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tavilo::rows_to_prepare(c.current, c.count, c.next_in_queue), c.rows) << c.name;
}

}  // namespace
