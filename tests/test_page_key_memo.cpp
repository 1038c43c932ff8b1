// The page-key memo: a source page read before is answered from the ledger without being
// rendered or prepared again, and only while the ledger still holds its answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/digest.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "core/service/fields.h"
#include "support.h"
#include "testkit/fake_service.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;
using testkit::FakeService;
using testsupport::EnvGuard;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_grey_png;

std::vector<FieldSpec> fields_without_tax() {
    std::vector<FieldSpec> fields = INVOICE_FIELDS;
    fields.pop_back();
    return fields;
}

class PageKeyMemo : public testing::Test {
  public:  // the cases' changes reach in
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard appdata_env{"APPDATA", (home.path() / "appdata").string()};
    TempDir folder;
    FakeService service;
    std::shared_ptr<KelvoraClient> client;
    std::shared_ptr<Ledger> ledger;
    const fs::path database = home / "data" / "tavilo.sqlite3";

    void SetUp() override {
        service.start();
        client = std::make_shared<KelvoraClient>(Credentials{"k", service.base_url(), "test"});
        ledger = std::make_shared<Ledger>(database);
        // doc.pdf of two pages and photo.png, every page of its own size.
        write_grey_png(home / "a.png", 30, 20);
        write_grey_png(home / "b.png", 20, 30);
        make_pdf_from_images({home / "a.png", home / "b.png"}, folder / "doc.pdf");
        write_grey_png(folder / "photo.png", 17, 9);
    }

    BatchResult read(const std::vector<FieldSpec>& fields = INVOICE_FIELDS,
                     std::optional<std::vector<PageRef>> only = std::nullopt) {
        RunOptions options;
        options.client = client;
        options.ledger = ledger;
        options.only_pages = std::move(only);
        return run_folder(folder.path(), fields, options);
    }
};

struct MemoCase {
    const char* title;
    std::function<void(PageKeyMemo&, const BatchResult& first)> change;
    int prepared;  // pages prepared by the second read
    int sent;      // requests of the second read
    bool first_reads_only_page_one = false;
    bool other_fields = false;  // the second read asks for fields without the tax
};

const MemoCase MEMO_CASES[] = {
    {"unchanged folder", [](PageKeyMemo&, const BatchResult&) {}, 0, 0},
    {"renamed files",
     [](PageKeyMemo& t, const BatchResult&) {
         fs::rename(t.folder / "doc.pdf", t.folder / "請求書.pdf");
         fs::rename(t.folder / "photo.png", t.folder / "z.png");
     },
     0, 0},
    {"changed bytes",
     [](PageKeyMemo& t, const BatchResult&) { write_grey_png(t.folder / "photo.png", 18, 9); }, 1,
     1},
    {"another page of the same PDF", [](PageKeyMemo&, const BatchResult&) {}, 2, 2, true},
    {"other fields", [](PageKeyMemo&, const BatchResult&) {}, 3, 3, false, true},
    {"answer forgotten by the ledger",
     [](PageKeyMemo& t, const BatchResult& first) {
         t.ledger->forget(first.results.at(2).content_key);
     },
     1, 1},
};

class MemoRead : public PageKeyMemo, public testing::WithParamInterface<MemoCase> {};

TEST_P(MemoRead, FindsAPageReadBeforeOnlyWhileItsSourceAndAnswerAreTheSame) {
    const MemoCase& c = GetParam();
    std::optional<std::vector<PageRef>> only;
    if (c.first_reads_only_page_one) only = std::vector{plan_folder(folder.path()).pages.at(0)};
    const BatchResult first = read(INVOICE_FIELDS, only);
    ASSERT_EQ(first.failed_results().size(), 0u);
    ASSERT_EQ(first.prepared_pages, static_cast<int>(first.results.size()));
    c.change(*this, first);
    const std::size_t requests_before = service.received().size();

    const std::vector<FieldSpec> fields = c.other_fields ? fields_without_tax() : INVOICE_FIELDS;
    const BatchResult second = read(fields);
    EXPECT_EQ(second.prepared_pages, c.prepared);
    EXPECT_EQ(second.consumed_pages, c.sent);
    EXPECT_EQ(service.received().size() - requests_before, static_cast<std::size_t>(c.sent));
    ASSERT_EQ(second.results.size(), 3u);
    for (const PageResult& result : second.results) EXPECT_TRUE(result.ok()) << *result.error;

    // Whichever way a page was found, it carries what preparing it gives.
    const BatchResult third = read(fields);
    EXPECT_EQ(third.prepared_pages, 0);
    EXPECT_EQ(third.consumed_pages, 0);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(third.results[i].from_ledger);
        EXPECT_EQ(third.results[i].content_key, second.results[i].content_key);
        EXPECT_EQ(third.results[i].sent_size, second.results[i].sent_size);
        EXPECT_EQ(third.results[i].resized, second.results[i].resized);
        EXPECT_EQ(third.results[i].raw, second.results[i].raw);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoRead, testing::ValuesIn(MEMO_CASES), [](const auto& info) {
    std::string name = info.param.title;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST_F(PageKeyMemo, AMemoEntryPointingAtAnotherAnswerIsNotTrustedBlindly) {
    const BatchResult first = read();
    // The photo's entry now names a key the ledger never held.
    const std::string signature = fields_signature(INVOICE_FIELDS);
    const PageRef photo = first.results.at(2).page;
    PageMemo memo(database);
    memo.remember(page_memo_key(sha256_file_hex(photo.source), photo, signature),
                  MemoEntry{std::string(64, 'f'), 1, 1, false});
    const BatchResult second = read();
    EXPECT_EQ(second.prepared_pages, 1);
    EXPECT_EQ(second.consumed_pages, 0) << "its own answer is still in the ledger";
    EXPECT_EQ(second.results.at(2).content_key, first.results.at(2).content_key);
}

// A PDF saved again while it is read: the pages loaded after the change are not remembered
// under the digest of the file as it was, so reading the old file later shows its own pages.
TEST_F(PageKeyMemo, AFileSavedAgainDuringTheReadIsNotRememberedUnderItsOldBytes) {
    const std::string old_bytes = testsupport::read_file(folder / "doc.pdf");
    write_grey_png(home / "c.png", 40, 30);
    write_grey_png(home / "d.png", 30, 40);
    const fs::path saved_again =
        make_pdf_from_images({home / "c.png", home / "d.png"}, home / "new.pdf");
    RunOptions options;
    options.client = client;
    options.ledger = ledger;
    options.workers = 1;  // one preparing thread: page 1, then page 2 of the new file
    options.on_prepared = [&](int index) {
        if (index == 0)
            fs::copy_file(saved_again, folder / "doc.pdf", fs::copy_options::overwrite_existing);
    };
    run_folder(folder.path(), INVOICE_FIELDS, options);
    write_file(folder / "doc.pdf", old_bytes);

    RunOptions elsewhere;
    elsewhere.client = client;
    elsewhere.ledger = std::make_shared<Ledger>(home / "elsewhere" / "tavilo.sqlite3");
    const BatchResult truth = run_folder(folder.path(), INVOICE_FIELDS, elsewhere);
    const BatchResult again = read();
    ASSERT_EQ(again.results.size(), truth.results.size());
    for (std::size_t i = 0; i < truth.results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(again.results[i].content_key, truth.results[i].content_key);
        EXPECT_EQ(again.results[i].sent_size, truth.results[i].sent_size);
    }
}

TEST_F(PageKeyMemo, WithoutALedgerNothingIsRemembered) {
    RunOptions options;
    options.client = client;
    options.ledger = std::make_shared<Ledger>(home / "off" / "tavilo.sqlite3", false);
    EXPECT_EQ(run_folder(folder.path(), INVOICE_FIELDS, options).prepared_pages, 3);
    EXPECT_EQ(run_folder(folder.path(), INVOICE_FIELDS, options).prepared_pages, 3);
    EXPECT_FALSE(fs::exists(home / "off"));
}

TEST(PageMemoKey, EachPartOfTheSourcePageCounts) {
    const PageRef page{"a.pdf", 2, 3, "pdf"};
    const std::string base = page_memo_key("d1", page, "sig");
    struct Case {
        const char* title;
        std::string key;
        bool same;
    };
    const Case cases[] = {
        {"same page", page_memo_key("d1", page, "sig"), true},
        {"other file name", page_memo_key("d1", PageRef{"b.pdf", 2, 3, "pdf"}, "sig"), true},
        {"other page count", page_memo_key("d1", PageRef{"a.pdf", 2, 4, "pdf"}, "sig"), true},
        {"other bytes", page_memo_key("d2", page, "sig"), false},
        {"other page", page_memo_key("d1", PageRef{"a.pdf", 3, 3, "pdf"}, "sig"), false},
        {"other kind", page_memo_key("d1", PageRef{"a.pdf", 2, 3, "image"}, "sig"), false},
        {"other fields", page_memo_key("d1", page, "sig2"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.key == base, c.same);
        EXPECT_EQ(c.key.size(), 64u);
    }
}

TEST(PageMemoStore, KeepsTheLatestEntryOfEachKey) {
    TempDir dir;
    {
        PageMemo memo(dir / "m.sqlite3");
        EXPECT_EQ(memo.find("k"), std::nullopt);
        memo.remember("k", MemoEntry{"one", 10, 20, false});
        memo.remember("k", MemoEntry{"two", 30, 40, true});
        memo.remember("other", MemoEntry{"three", 1, 2, false});
    }
    const PageMemo reopened(dir / "m.sqlite3");
    EXPECT_EQ(reopened.find("k"), (MemoEntry{"two", 30, 40, true}));
    EXPECT_EQ(reopened.find("other"), (MemoEntry{"three", 1, 2, false}));
}

TEST(PageMemoStore, TwoProcessesWritingAtOnceLoseNothing) {
    TempDir dir;
    const fs::path file = dir / "shared.sqlite3";
    const fs::path writer = testsupport::built_program("tools/crash_writer");
    constexpr int COUNT = 300;
    std::vector<testsupport::ProgramRun> runs(2);
    std::vector<std::thread> writers;
    for (int seed = 0; seed < 2; ++seed) {
        writers.emplace_back([&, seed] {
            runs[seed] = testsupport::run_program(
                writer, {"memo", file.string(), std::to_string(seed), std::to_string(COUNT)},
                dir.path());
        });
    }
    for (std::thread& thread : writers) thread.join();
    const PageMemo memo(file);
    for (int seed = 0; seed < 2; ++seed) {
        ASSERT_EQ(runs[seed].status, 0) << runs[seed].err;
        for (int n = 1; n <= COUNT; ++n) {
            const std::string tag = std::to_string(seed) + "-" + std::to_string(n);
            ASSERT_EQ(memo.find("memo-" + tag), (MemoEntry{"content-" + tag, n, n + 1, n % 2 == 0}))
                << tag;
        }
    }
}

TEST(SourceDigest, IsTheFilesSha256AndNoneForAMissingFile) {
    TempDir dir;
    write_file(dir / "a.bin", "abc");
    SourceDigests digests;
    EXPECT_EQ(digests.of(dir / "a.bin"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digests.of(dir / "missing.bin"), std::nullopt);
    EXPECT_THROW(sha256_file_hex(dir / "missing.bin"), std::runtime_error);
}

}  // namespace
}  // namespace tavilo
