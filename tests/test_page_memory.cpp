// The budget that large working buffers wait for, MuPDF's count of what it holds, the estimate
// of a page rendering, and the re-compression's claim.
#include <gtest/gtest.h>
#include <malloc.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/intake/images.h"
#include "core/intake/mupdf_context.h"
#include "core/platform/memory.h"
#include "support.h"
#include "testkit/drawing_pdf.h"
#include "testkit/hostile_files.h"

using namespace tavilo;
using testsupport::TempDir;

namespace {

// Spins (no clock) until the budget has `count` enter calls waiting.
void until_waiting(const MemoryBudget& budget, int count) {
    while (budget.waiting() != count) std::this_thread::yield();
}

struct AdmissionCase {
    const char* name;
    std::size_t budget;
    std::vector<std::size_t> held;  // claims entered before, in order
    std::size_t meter;              // what the meter reads (0: as if none)
    std::size_t asked;
    bool admitted;
};

const AdmissionCase ADMISSION_CASES[] = {
    {"alone a claim above the budget starts", 100, {}, 0, 500, true},
    {"alone the meter does not hold it back", 100, {}, 1'000, 10, true},
    {"fits exactly beside the claims", 100, {40}, 0, 60, true},
    {"one byte over beside the claims", 100, {40}, 0, 61, false},
    {"claims of several add up", 100, {30, 30, 30}, 0, 11, false},
    {"the meter above the claims decides", 100, {10}, 90, 20, false},
    {"room left beside the meter", 100, {10}, 90, 10, true},
    {"a meter below the claims changes nothing", 100, {80}, 5, 30, false},
    {"claims already above the budget", 100, {150}, 0, 1, false},
    {"a meter above the budget", 100, {10}, 150, 1, false},
};

class Admission : public testing::TestWithParam<AdmissionCase> {};

TEST_P(Admission, TryEnterFollowsTheClaimsAndTheMeter) {
    const AdmissionCase& row = GetParam();
    std::atomic<std::size_t> metered{row.meter};
    MemoryBudget budget(row.budget, [&] { return metered.load(); });
    for (const std::size_t claim : row.held) budget.enter(claim);  // the first never waits
    EXPECT_EQ(budget.try_enter(row.asked), row.admitted);
    EXPECT_EQ(budget.holding(), static_cast<int>(row.held.size()) + (row.admitted ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Rows, Admission, testing::ValuesIn(ADMISSION_CASES),
                         [](const testing::TestParamInfo<AdmissionCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(MemoryBudget, LeaveGivesTheRoomBackAndTheCountDown) {
    MemoryBudget budget(100);
    budget.enter(70);
    EXPECT_FALSE(budget.try_enter(40));
    budget.leave(70);
    EXPECT_EQ(budget.holding(), 0);
    EXPECT_TRUE(budget.try_enter(40));
    EXPECT_TRUE(budget.try_enter(60));
    EXPECT_FALSE(budget.try_enter(1));
}

TEST(MemoryBudget, OneWaitingHoldsBackLaterWorkThatWouldFit) {
    MemoryBudget budget(100);
    budget.enter(60);
    std::atomic<bool> started{false};
    std::thread large([&] {
        budget.enter(50);
        started = true;
    });
    until_waiting(budget, 1);
    // 10 bytes would fit beside 60, but the 50 asked first: a large page is not starved.
    EXPECT_FALSE(budget.try_enter(10));
    EXPECT_FALSE(started);
    budget.leave(60);
    large.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(budget.holding(), 1);
    EXPECT_TRUE(budget.try_enter(50));
    EXPECT_FALSE(budget.try_enter(1));
}

TEST(MemoryBudget, WaitersStartInOrderOfArrival) {
    MemoryBudget budget(100);
    budget.enter(100);
    std::vector<int> order;
    std::mutex order_lock;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            budget.enter(100);  // each needs the whole budget: one at a time
            {
                std::lock_guard hold(order_lock);
                order.push_back(i);
            }
            budget.leave(100);
        });
        until_waiting(budget, i + 1);  // arrival order is the order of the loop
    }
    budget.leave(100);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(MemoryBudget, AFallingMeterLetsTheWaiterStartWithoutALeave) {
    std::atomic<std::size_t> metered{95};
    MemoryBudget budget(100, [&] { return metered.load(); });
    budget.enter(10);
    std::thread waiter([&] { budget.enter(20); });
    until_waiting(budget, 1);
    metered = 50;  // an image dropped once drawn
    waiter.join();
    EXPECT_EQ(budget.holding(), 2);
}

TEST(MemoryClaim, ZeroBytesClaimNothingEvenWhenTheBudgetIsFull) {
    MemoryBudget budget(100);
    budget.enter(100);
    {
        const MemoryClaim nothing(budget, 0);
        EXPECT_EQ(budget.holding(), 1);
    }
    {
        budget.leave(100);
        const MemoryClaim some(budget, 30);
        EXPECT_EQ(budget.holding(), 1);
        EXPECT_FALSE(budget.try_enter(71));
    }
    EXPECT_EQ(budget.holding(), 0);
}

TEST(HeapBlockSize, NullIsZeroAndABlockHoldsWhatWasAsked) {
    EXPECT_EQ(heap_block_size(nullptr), 0u);
    for (const std::size_t size : {1u, 100u, 4096u, 1u << 22}) {
        void* block = std::malloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_GE(heap_block_size(block), size);
        EXPECT_LT(heap_block_size(block), size + 4096);
        std::free(block);
    }
}

// A sanitizer brings its own allocator: glibc's settings and figures do not apply under it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVILO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TAVILO_OWN_ALLOCATOR 1
#endif
#endif

#if defined(__GLIBC__) && !defined(TAVILO_OWN_ALLOCATOR)
// Bytes glibc holds in blocks mapped on their own.
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

// Without the setting, freeing a mapped block raises glibc's threshold to its size, and a
// smaller block afterwards comes from a heap that keeps it after it is freed.
TEST(GiveLargeBlocksBack, LargeBlocksAreMappedEvenAfterALargerOneWasFreed) {
    give_large_blocks_back();
    void* larger = std::malloc(std::size_t{31} << 20);
    ASSERT_NE(larger, nullptr);
    static_cast<volatile char*>(larger)[0] = 1;  // kept: the pair must not be optimised away
    std::free(larger);
    for (const std::size_t size :
         {HEAP_MAPPED_FROM_BYTES, std::size_t{8} << 20, std::size_t{30} << 20}) {
        SCOPED_TRACE(size);
        const std::size_t before = mapped_bytes();
        void* block = std::malloc(size);
        ASSERT_NE(block, nullptr);
        static_cast<volatile char*>(block)[0] = 1;
        EXPECT_GE(mapped_bytes(), before + size);
        std::free(block);
        EXPECT_EQ(mapped_bytes(), before);
    }
}
#endif

TEST(MupdfBytesInUse, CountsAPixmapWhileItIsHeldAndNotAfter) {
    MupdfContext context;
    fz_context* ctx = context.get();
    const std::size_t before = mupdf_bytes_in_use();
    fz_pixmap* pixmap = fz_new_pixmap(ctx, fz_device_rgb(ctx), 1000, 1000, nullptr, 0);
    const std::size_t holding = mupdf_bytes_in_use();
    fz_drop_pixmap(ctx, pixmap);
    EXPECT_GE(holding, before + 3'000'000);
    EXPECT_LT(holding, before + 3'100'000);
    EXPECT_EQ(mupdf_bytes_in_use(), before);
}

struct EstimateCase {
    const char* name;
    testkit::EmbeddedScan scan;
    std::size_t image_bytes;  // decoded bytes of the embedded image
};

// A page box of 100 x 200 pixels: 60,000 bytes of RGB.
constexpr std::size_t BOX_BYTES = 100 * 200 * 3;

const EstimateCase ESTIMATE_CASES[] = {
    {"drawing_only", {}, 0},
    {"rgb_jpeg_scan", {300, 400, true}, 300 * 400 * 3},
    {"grey_flate_scan", {500, 700, false}, 500 * 700},
};

class RenderingEstimate : public testing::TestWithParam<EstimateCase> {};

TEST_P(RenderingEstimate, PixelsAndEveryImageDecodedWithOneMorePageToScaleIt) {
    const EstimateCase& row = GetParam();
    TempDir dir;
    const auto file = dir / "page.pdf";
    testkit::write_drawing_pdf({{200, 300, 50, 20, row.scan, 3}}, file);
    MupdfContext context;
    fz_context* ctx = context.get();
    const std::string name = mupdf_file_name(file);
    pdf_document* doc = nullptr;
    fz_page* page = nullptr;
    std::size_t estimate = 0;
    bool failed = false;
    fz_var(doc);
    fz_var(page);
    fz_try(ctx) {
        doc = pdf_open_document(ctx, name.c_str());
        page = fz_load_page(ctx, &doc->super, 0);
        estimate = mupdf_rendering_bytes(ctx, page, fz_irect{10, 20, 110, 220});
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) { failed = true; }
    ASSERT_FALSE(failed);
    const std::size_t expected = row.image_bytes == 0 ? BOX_BYTES : 2 * BOX_BYTES + row.image_bytes;
    EXPECT_EQ(estimate, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, RenderingEstimate, testing::ValuesIn(ESTIMATE_CASES),
                         [](const testing::TestParamInfo<EstimateCase>& info) {
                             return std::string(info.param.name);
                         });

// Re-compressing a heavy image waits for room in the page memory budget; sending an image
// untouched claims nothing and never waits.
TEST(PrepareImage, ReCompressionWaitsForRoomAndUntouchedBytesDoNot) {
    MemoryBudget& budget = page_memory_budget();
    ASSERT_EQ(budget.holding(), 0);
    budget.enter(budget.budget());  // the whole budget, as renderings in flight might

    const PreparedImage small = prepare_image(testkit::encoded(300, 200, ".png"));
    EXPECT_EQ(small.note, NOTE_UNTOUCHED);

    // Random pixels do not compress: 2200 x 2200 RGB is above images::MAX_RAW_BYTES as PNG.
    std::string heavy = testkit::encoded(2200, 2200, ".png");
    ASSERT_GT(heavy.size(), images::MAX_RAW_BYTES);
    PreparedImage prepared;
    std::atomic<bool> done{false};
    std::thread preparing([&] {
        prepared = prepare_image(heavy);
        done = true;
        image_thread_shutdown();
    });
    until_waiting(budget, 1);
    EXPECT_FALSE(done);
    budget.leave(budget.budget());
    preparing.join();
    EXPECT_EQ(prepared.note, NOTE_RECOMPRESSED);
    EXPECT_EQ(budget.holding(), 0);
}

}  // namespace
