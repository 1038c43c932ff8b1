// The reading road the window and tavilo-read share, against the local service: which engine
// reads, what a read may spend before it stops or asks, the kept review on the sheet, and the
// settings check before an accounting file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/export/export_settings.h"
#include "core/export/formats.h"
#include "core/reading/database.h"
#include "core/reading/engine_choice.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "core/reading/plan_cost.h"
#include "core/register/issuer_register.h"
#include "core/review/review_editor.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "core/session/reading_session.h"
#include "support.h"
#include "testkit/fake_service.h"
#include "testkit/register_files.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;
using testkit::CannedResponse;
using testkit::FakeService;
using testkit::ReceivedRequest;
using testsupport::EnvGuard;
using testsupport::TempDir;

int requests_to(const FakeService& service, const std::string& path) {
    int count = 0;
    for (const ReceivedRequest& request : service.received()) count += request.path == path;
    return count;
}

// Every case in a home of its own: ledger, review, engine choice and settings under APPDATA.
class Session : public testing::Test {
  protected:
    void SetUp() override {
        service_.start();
        base_.emplace("KELVORA_API_BASE", service_.base_url());
        fs::create_directories(folder_);
        // Three different pages.
        testsupport::write_grey_png(folder_ / "a.png", 10, 7);
        testsupport::write_grey_png(folder_ / "b.png", 11, 9);
        testsupport::write_grey_png(folder_ / "c.png", 12, 5);
    }

    ReadingSession service_session() {
        ReadingSession session(folder_, ReadingEngine::service);
        session.open_engine();
        return session;
    }

    TempDir root_;
    FakeService service_;
    const fs::path folder_ = root_ / "請求書";
    EnvGuard appdata_{"APPDATA", (root_ / "appdata").string()};
    EnvGuard home_{"HOME", (root_ / "home").string()};
    EnvGuard key_{"KELVORA_API_KEY", "test-key"};
    std::optional<EnvGuard> base_;  // the service's address once it listens
};

TEST_F(Session, TheEngineNamedElseTheKeptChoiceElseTheKey) {
    struct Case {
        std::optional<ReadingEngine> named;
        std::optional<ReadingEngine> kept;
        bool key;
        ReadingEngine expected;
    };
    const Case cases[] = {
        {ReadingEngine::local, ReadingEngine::service, true, ReadingEngine::local},
        {ReadingEngine::service, std::nullopt, false, ReadingEngine::service},
        {std::nullopt, ReadingEngine::local, true, ReadingEngine::local},
        {std::nullopt, ReadingEngine::service, false, ReadingEngine::service},
        {std::nullopt, std::nullopt, true, ReadingEngine::service},
        {std::nullopt, std::nullopt, false, ReadingEngine::local},
    };
    for (const Case& c : cases) {
        fs::remove(default_engine_choice_path());
        if (c.kept) save_engine_choice(*c.kept);
        EnvGuard key("KELVORA_API_KEY", c.key ? std::optional<std::string>("k") : std::nullopt);
        EXPECT_EQ(key_found(), c.key);
        EXPECT_EQ(engine_to_use(c.named), c.expected)
            << "named " << (c.named ? engine_name(*c.named) : "-") << ", kept "
            << (c.kept ? engine_name(*c.kept) : "-") << ", key " << c.key;
    }
}

TEST_F(Session, AKeyFileThatCannotBeUsedStillCountsAsFound) {
    EnvGuard key("KELVORA_API_KEY", std::nullopt);
    fs::create_directories(root_ / "home" / "secrets");
    // Not UTF-8: the file cannot be read, and the service's own message will say so.
    testsupport::write_file(root_ / "home" / "secrets" / "kelvora.env", "KELVORA_API_KEY=\xff\n");
    EXPECT_TRUE(key_found());
    EXPECT_EQ(engine_to_use(std::nullopt), ReadingEngine::service);
}

// What each spending rule lets a read of three unknown pages send, and what it asks.
TEST_F(Session, EachSpendingRuleSendsAndAsksAsItSays) {
    struct Case {
        const char* name;
        SpendingRule rule;
        bool quota_answers;  // GET /amount answers, or fails
        bool yes;            // the person's answer
        int sent;
        std::optional<SpendingQuestion> question;  // none: no question asked
        bool quota_read;                           // the read told its own quota answer
        bool stopped;
    };
    const Case cases[] = {
        {"unlimited", SpendingRule::unlimited(), true, false, 3, std::nullopt, false, false},
        {"cap 2", SpendingRule::cap(2), true, false, 2, std::nullopt, false, true},
        {"cap 0", SpendingRule::cap(0), true, false, 0, std::nullopt, false, true},
        {"free 1 known, no", SpendingRule::ask_past_free(1), true, false, 1,
         SpendingQuestion{1, 1, 2}, false, true},
        {"free 1 known, yes", SpendingRule::ask_past_free(1), true, true, 3,
         SpendingQuestion{1, 1, 2}, false, false},
        // The service says at least 90 are free: nothing to ask for three pages.
        {"free asked", SpendingRule::ask_past_free(std::nullopt), true, false, 3, std::nullopt,
         true, false},
        // No answer: asked before the first request.
        {"free unknown", SpendingRule::ask_past_free(std::nullopt), false, false, 0,
         SpendingQuestion{0, 0, 3}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir appdata;  // a fresh ledger: every page unknown
        EnvGuard fresh("APPDATA", appdata.path().string());
        service_.clear_script();
        if (!c.quota_answers) {
            service_.script([](const ReceivedRequest& r) -> std::optional<CannedResponse> {
                if (r.path == "/amount") return CannedResponse::json(503, R"({"error": {}})");
                return std::nullopt;
            });
        }
        const int sent_before = requests_to(service_, "/ocr/fields");
        const int quota_before = requests_to(service_, "/amount");

        ReadingSession session = service_session();
        session.set_spending(c.rule);
        std::optional<SpendingQuestion> asked;
        bool told_quota = false;
        ReadHooks hooks;
        hooks.ask_before_spending = [&](const SpendingQuestion& q, std::stop_token) {
            EXPECT_FALSE(asked) << "asked once";
            asked = q;
            return c.yes;
        };
        const std::string free_now = std::to_string(100 - service_.scans_used());
        hooks.quota_read = [&](const Json& amount) {
            told_quota = true;
            EXPECT_EQ(amount["free"]["remaining"].integer_text(), free_now);
        };
        const BatchResult batch = session.read(hooks);

        EXPECT_EQ(requests_to(service_, "/ocr/fields") - sent_before, c.sent);
        EXPECT_EQ(batch.consumed_pages, c.sent);
        EXPECT_EQ(batch.stopped, c.stopped);
        EXPECT_EQ(asked.has_value(), c.question.has_value());
        if (asked && c.question) {
            EXPECT_EQ(asked->limit, c.question->limit);
            EXPECT_EQ(asked->sent, c.question->sent);
            // Pages still in flight count as not finished.
            EXPECT_GE(asked->pages_left, c.question->pages_left);
            EXPECT_LE(asked->pages_left, 3);
        }
        EXPECT_EQ(told_quota, c.quota_read);
        // Only a read that must learn the free scans asks the service for them.
        const bool asks_quota =
            c.rule.kind == SpendingRule::Kind::ask_past_free && !c.rule.requests;
        EXPECT_EQ(requests_to(service_, "/amount") - quota_before, asks_quota ? 1 : 0);
    }
}

// A folder read before is shown again from what is kept: nothing is sent and no client is
// made; pages never read are left unread, not failed, and a read of the folder sends them.
TEST_F(Session, AReadFromTheKeptAnswersSendsNothingAndLeavesTheRestUnread) {
    ReadingSession kept(folder_, ReadingEngine::service);  // no client given: none is needed
    kept.set_kept_only(true);
    EnvGuard no_key("KELVORA_API_KEY", std::nullopt);
    // Before any read: no database is made, every page is unread.
    const BatchResult before = kept.read({});
    EXPECT_FALSE(fs::exists(default_database_path()));
    EXPECT_EQ(before.not_read_yet, 3);
    EXPECT_EQ(sheet_of_read(before).headline(),
              "0ページを読み取りました（3ページはまだ読み取っていません）。今回、確認が必要な項目"
              "はありませんでした（全件の表で確認できます）");

    {
        EnvGuard key("KELVORA_API_KEY", "test-key");
        ReadingSession first(folder_, ReadingEngine::service);
        first.open_engine();
        const BatchResult read = first.read({});
        ASSERT_EQ(read.ok_results().size(), 3u);
    }
    testsupport::write_grey_png(folder_ / "d.png", 13, 5);  // new since
    fs::rename(folder_ / "b.png", folder_ / "b renamed.png");
    const std::size_t requests_before = service_.received().size();

    const BatchResult shown = kept.read({});
    EXPECT_EQ(service_.received().size(), requests_before) << "nothing at all was asked";
    ASSERT_EQ(shown.results.size(), 4u);
    EXPECT_EQ(shown.consumed_pages, 0);
    EXPECT_EQ(shown.not_read_yet, 1);
    for (const PageResult& result : shown.results) {
        SCOPED_TRACE(result.page.label());
        const bool is_new = result.page.label() == "d.png";
        EXPECT_EQ(result.ok(), !is_new);
        EXPECT_EQ(result.not_read_yet, is_new);
        if (is_new) EXPECT_EQ(result.error, NOT_READ_YET);
    }
    const Sheet sheet = sheet_of_read(shown);
    EXPECT_EQ(
        sheet.headline().rfind("3ページを読み取りました（1ページはまだ読み取っていません）。", 0),
        0u)
        << sheet.headline();
}

TEST_F(Session, APlanCountsThePagesAndTheQuotaComesFromTheService) {
    ReadingSession session = service_session();
    EXPECT_EQ(session.plan().page_count(), 3);
    const std::optional<Json> amount = session.ask_quota();
    ASSERT_TRUE(amount);
    EXPECT_EQ((*amount)["balance"].integer_text(), "5000");

    ReadingSession local(folder_, ReadingEngine::local);
    EXPECT_FALSE(local.ask_quota()) << "nothing is paid on this computer";
    EXPECT_EQ(requests_to(service_, "/amount"), 1);
}

// The plan counts what the ledger keeps before anything is prepared: a folder half read, then
// wholly read, then planned again.
TEST_F(Session, ThePlanCountsThePagesTheLedgerKeeps) {
    fs::copy_file(folder_ / "a.png", folder_ / "a copy.png");  // one request for both
    ReadingSession session = service_session();
    const auto cost_now = [&] {
        const std::optional<PlanCost> cost = session.cost(session.plan());
        EXPECT_TRUE(cost);
        return cost.value_or(PlanCost{-1, -1});
    };
    const PlanCost fresh = cost_now();
    EXPECT_EQ(fresh.kept, 0);
    EXPECT_EQ(fresh.to_send, 3);
    EXPECT_FALSE(fs::exists(default_database_path())) << "planning makes no database";

    session.set_spending(SpendingRule::cap(1));
    session.read({});  // a (and its copy) or another single page
    const PlanCost half = cost_now();
    EXPECT_EQ(half.kept + half.to_send, 3 + (half.kept == 2 ? 1 : 0)) << half.kept;
    EXPECT_GE(half.kept, 1);

    session.set_spending(SpendingRule::unlimited());
    const BatchResult whole = session.read({});
    EXPECT_EQ(requests_to(service_, "/ocr/fields"), 3) << "the copy was never sent";
    const PlanCost kept = cost_now();
    EXPECT_EQ(kept.kept, 4);
    EXPECT_EQ(kept.to_send, 0);
    std::optional<std::string> notice;
    EXPECT_EQ(session.plan_line(session.plan(), std::nullopt, &notice),
              "画像4枚＝4ページ（うち4ページは読み取り済みのため課金なし）");
    EXPECT_FALSE(notice);

    // Pages the memo cannot know count to send: a changed file.
    testsupport::write_grey_png(folder_ / "b.png", 13, 9);
    const PlanCost changed = cost_now();
    EXPECT_EQ(changed.kept, 3);
    EXPECT_EQ(changed.to_send, 1);
    (void)whole;
}

std::vector<std::string> requested_fields(const ReceivedRequest& request) {
    std::vector<std::string> names;
    const Json body = parse_json(request.body);
    for (const Json& field : body["fields"].as_array()) names.push_back(field["name"].as_string());
    return names;
}

// A field set that grows: pages the service answered for the smaller set are not paid again.
// Their answers stand, the added field is read on this computer, the review made on them
// carries over, the plan counts them as kept and the memo finds them without preparing; only a
// new page is sent, once, with every field, and the person may still have the added field read
// through the service.
TEST_F(Session, PagesReadWithAnEarlierFieldSetAreNotPaidAgain) {
    const std::vector<FieldSpec> small = {INVOICE_FIELDS.at(1), INVOICE_FIELDS.at(3)};
    std::vector<FieldSpec> grown = small;
    FieldSpec added;
    added.name = "registration_number";
    added.type = "string";
    added.label = std::vector<std::string>{"登録番号"};
    grown.push_back(added);
    const auto options = [&](bool reread = false) {
        RunOptions made;
        made.client = std::make_shared<KelvoraClient>();
        made.earlier_field_sets = {small};
        made.supplement_engine = [] { return std::make_shared<LocalEnginePool>(); };
        made.reread_supplemented = reread;
        return made;
    };
    RunOptions first_read;
    first_read.client = std::make_shared<KelvoraClient>();
    const BatchResult first = run_folder(folder_, small, first_read);
    ASSERT_EQ(first.consumed_pages, 3);
    {
        Sheet sheet = build_sheet(first, small);
        ReviewStore store;
        ReviewEditor editor(sheet, &store);
        ASSERT_TRUE(editor.enter({0, "vendor"}, "直した商店"));
    }
    {
        const Ledger ledger;
        const PageMemo memo(ledger.path());
        const PlanCost planned = plan_cost(plan_folder(folder_).pages, fields_signature(grown),
                                           &ledger, &memo, {fields_signature(small)});
        EXPECT_EQ(planned.kept, 3) << "the plan counts the earlier answers as kept";
        EXPECT_EQ(planned.to_send, 0);
    }

    const BatchResult completed = run_folder(folder_, grown, options());
    EXPECT_EQ(requests_to(service_, "/ocr/fields"), 3) << "no page sent again";
    EXPECT_EQ(completed.consumed_pages, 0);
    ASSERT_EQ(completed.ok_results().size(), 3u);
    const ReviewStore store;
    Sheet sheet = build_sheet(completed, grown);
    store.restore(sheet);
    const Row& row = sheet.rows[0];
    EXPECT_EQ(row.cell("vendor")->edited_value, std::optional<std::string>("直した商店"));
    EXPECT_FALSE(row.cell("vendor")->read_locally);
    ASSERT_NE(row.cell("registration_number"), nullptr);
    EXPECT_TRUE(row.cell("registration_number")->read_locally);
    EXPECT_NE(row.cell("registration_number")->reason_text().find("このPCで読み取り"),
              std::string::npos);

    // The memo and the ledger know the completed answers: nothing is prepared again, and the
    // review is still there.
    const BatchResult again = run_folder(folder_, grown, options());
    EXPECT_EQ(again.prepared_pages, 0);
    EXPECT_EQ(requests_to(service_, "/ocr/fields"), 3);
    Sheet again_sheet = build_sheet(again, grown);
    store.restore(again_sheet);
    EXPECT_EQ(again_sheet.rows[0].cell("vendor")->edited_value,
              std::optional<std::string>("直した商店"));

    // Reviewed again, the cell's new record alone stands: undoing the correction sticks.
    {
        ReviewStore writer;
        ReviewEditor editor(again_sheet, &writer);
        ASSERT_TRUE(editor.enter({0, "vendor"}, again_sheet.rows[0].cell("vendor")->printed));
        again_sheet.rows[0].cell("vendor")->edited_value.reset();
        writer.save(again_sheet.rows[0], *again_sheet.rows[0].cell("vendor"));
    }
    Sheet undone = build_sheet(run_folder(folder_, grown, options()), grown);
    store.restore(undone);
    EXPECT_EQ(undone.rows[0].cell("vendor")->edited_value, std::nullopt);

    // A new page: one request, every field asked for.
    testsupport::write_grey_png(folder_ / "d.png", 13, 5);
    const BatchResult with_new = run_folder(folder_, grown, options());
    ASSERT_EQ(requests_to(service_, "/ocr/fields"), 4);
    EXPECT_EQ(requested_fields(service_.received().back()),
              (std::vector<std::string>{"vendor", "total_amount", "registration_number"}));
    EXPECT_EQ(with_new.consumed_pages, 1);

    // Asked for: the three completed pages go to the service, through the spending gate.
    RunOptions capped_options = options(true);
    capped_options.requests_before_asking = 2;
    const BatchResult capped = run_folder(folder_, grown, capped_options);
    EXPECT_EQ(capped.consumed_pages, 2);
    EXPECT_TRUE(capped.stopped);
    const BatchResult reread = run_folder(folder_, grown, options(true));
    EXPECT_EQ(reread.consumed_pages, 1);
    EXPECT_EQ(requests_to(service_, "/ocr/fields"), 7);
    for (const PageResult& result : reread.results)
        EXPECT_FALSE(has_locally_read_fields(*result.raw)) << result.page.label();
}

// A page's answer with a date, a vendor and a registration number as read (none: absent).
PageResult page_with_number(int index, const std::string& vendor, const std::string& date,
                            const std::optional<std::string>& number) {
    Json values = Json::object();
    Json cells = Json::object();
    values.set("issue_date", Json(date));
    cells.set("issue_date",
              Json(JsonObject{{"normalized", Json(JsonObject{{"value", Json(date)}})}}));
    values.set("vendor", Json(vendor));
    values.set("subject", Json("品"));
    values.set("total_amount", Json("1100"));
    values.set("tax_amount", Json("100"));
    if (number) values.set("registration_number", Json(*number));
    PageResult result;
    result.index = index;
    result.page.source = "/papers/p" + std::to_string(index) + ".png";
    result.raw = Json(JsonObject{{"data", Json(JsonObject{{"values", values}, {"cells", cells}})}});
    result.content_key = "page-" + std::to_string(index);
    return result;
}

// Each page's number checked on its date against the register on this computer: the outcomes
// flag the number's cell for comparison, a correction changes the outcome, and without a
// register only the form is checked, said once.
TEST_F(Session, RegistrationNumbersAreCheckedAgainstTheRegister) {
    const std::string yamada = testkit::corporate_registration_number(1);
    const std::string later = testkit::corporate_registration_number(2);
    const std::string unknown = testkit::corporate_registration_number(99);
    BatchResult batch;
    batch.results = {
        page_with_number(0, "(株)山田商事", "2026-08-10",
                         yamada.substr(0, 5) + "-" + yamada.substr(5)),
        page_with_number(1, "株式会社北浜物産", "2024-06-01", later),
        page_with_number(2, "どこかの店", "2026-08-10", unknown),
        page_with_number(3, "八百屋", "2026-08-10", std::nullopt),
        page_with_number(4, "山田商事", "2026-08-10", "T123"),
    };
    const auto flagged = [](const Sheet& sheet) {
        std::vector<bool> out;
        for (const Row& row : sheet.rows)
            out.push_back(row.cell("registration_number")->action.has_value());
        return out;
    };
    const auto has_note = [](const Sheet& sheet) {
        for (const std::string& line : sheet.note_lines())
            if (line.find("登録番号は形だけを確かめました") != std::string::npos) return true;
        return false;
    };

    // No register yet: the misread number alone is flagged, and the sheet says why no more.
    Sheet without = sheet_of_read(batch);
    EXPECT_EQ(flagged(without), (std::vector<bool>{false, false, false, false, true}));
    EXPECT_TRUE(has_note(without));
    EXPECT_EQ(without.rows[0].cell("registration_number")->csv_value(), Json(yamada));

    const fs::path download = root_ / testkit::full_file_name("20261130", "zip");
    testkit::write_register_zip(download, testkit::full_file_name("20261130", "csv"),
                                {testkit::corporation(1, "株式会社山田商事"),
                                 testkit::corporation(2, "株式会社北浜物産", "2025-04-01")});
    import_register_files(default_register_path(), {download});
    Sheet sheet = sheet_of_read(batch);
    EXPECT_FALSE(has_note(sheet));
    EXPECT_EQ(flagged(sheet), (std::vector<bool>{false, true, true, false, true}));
    const Cell& registered_later = *sheet.rows[1].cell("registration_number");
    EXPECT_EQ(registered_later.action, Action::COMPARE);
    // The queue's panel and the tooltip show the registration it turned on.
    EXPECT_NE(registered_later.reason_text().find("北浜物産"), std::string::npos)
        << registered_later.reason_text();
    EXPECT_NE(registered_later.reason_text().find("2025"), std::string::npos)
        << registered_later.reason_text();

    // Corrected to the number registered on that date, the page is a qualified invoice.
    ReviewEditor editor(sheet, nullptr);
    ASSERT_TRUE(editor.enter({1, "registration_number"}, yamada));
    ASSERT_TRUE(editor.enter({1, "vendor"}, "株式会社山田商事"));
    EXPECT_TRUE(sheet.rows[1].cell("registration_number")->check_reasons.empty())
        << sheet.rows[1].cell("registration_number")->reason_text();
}

TEST_F(Session, TheReviewKeptForAPageComesBackOnTheNextReadsSheet) {
    ReadingSession session = service_session();
    const BatchResult first = session.read({});
    ASSERT_EQ(first.ok_results().size(), 3u);
    {
        Sheet sheet = sheet_of_read(first);
        ReviewStore store;
        ReviewEditor editor(sheet, &store);
        ASSERT_TRUE(editor.enter({0, "vendor"}, "直した商店"));
    }
    const BatchResult again = session.read({});
    EXPECT_EQ(requests_to(service_, "/ocr/fields"), 3) << "the second read is the ledger's";
    const ReviewStore store;
    const Sheet reviewed = reviewed_sheet(again, &store);
    ASSERT_EQ(reviewed.rows.size(), 3u);
    const Cell* vendor = reviewed.rows[0].cell("vendor");
    ASSERT_NE(vendor, nullptr);
    EXPECT_EQ(vendor->edited_value, std::optional<std::string>("直した商店"));

    const Sheet clean = reviewed_sheet(again, nullptr);
    EXPECT_EQ(clean.rows[0].cell("vendor")->edited_value, std::nullopt);
}

TEST_F(Session, AnAccountingFileNeedsUsableSettingsTheToolsOwnCsvDoesNot) {
    const BatchResult batch = service_session().read({});
    const Sheet sheet = sheet_of_read(batch);
    ExportSettings settings;
    settings.debit_account = "仕入高";
    save_export_settings(settings);
    // A hand-edited file with an empty debit account.
    testsupport::write_file(default_export_settings_path(),
                            R"({"debit_account": "", "credit_account": "買掛金"})");

    const fs::path yayoi = root_ / "out" / "yayoi.csv";
    EXPECT_THROW(export_sheet(sheet, *find_format("yayoi"), yayoi), ExportSettingsError);
    EXPECT_FALSE(fs::exists(yayoi)) << "refused before anything is written";

    const fs::path own = root_ / "out" / "own.csv";
    const WrittenExport written = export_sheet(sheet, default_format(), own);
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(written.report.records, 3);

    save_export_settings(settings);
    const WrittenExport posted = export_sheet(sheet, *find_format("yayoi"), yayoi);
    EXPECT_EQ(posted.settings.debit_account, "仕入高");
    // Pages without a date or amounts that are numbers are left out, listed.
    EXPECT_EQ(posted.report.records + static_cast<int>(posted.report.left_out.size()), 3);
    EXPECT_TRUE(fs::exists(yayoi));
}

}  // namespace
}  // namespace tavilo
