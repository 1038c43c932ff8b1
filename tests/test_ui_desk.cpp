// The window's folder choice, key prompt, quota line, reading run, headline, export and closing,
// driven through its handlers against a local service, with scripted dialogs.
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/reading/ledger.h"
#include "core/review/sheet.h"
#include "core/service/config.h"
#include "core/service/fields.h"
#include "desk_support.h"
#include "ui/main_window.h"
#include "ui/workers.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;
using testsupport::EnvGuard;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

const QString START_STATUS = QStringLiteral("フォルダを選んで「まとめて読み取り」を押してください");

class Desk : public desk::DeskTest {
  protected:
    std::filesystem::path folder_with_pages(const std::string& name, int pages) {
        const auto folder = work.path() / name;
        std::filesystem::create_directories(folder);
        for (int i = 1; i <= pages; ++i)
            desk::write_page_png(folder / ("page" + std::to_string(i) + ".png"), i);
        return folder;
    }

    void choose(const std::filesystem::path& folder) {
        dialogs.folders.push_back(qpath(folder));
        window.choose_folder();
    }

    // Requests to read a page wait at the gate, so the test decides when answers come.
    void hold_scans_at_gate() {
        gate.close();
        service.script(
            [&](const testkit::ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
                if (request.path == "/ocr/fields") gate.pass();
                return std::nullopt;
            });
    }

    // Runs a read to its end (and the quota query after it).
    void read_all() {
        window.start_read();
        ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    }
};

// A sheet made by hand: rows of one page image each; the first cell of the first row can be
// flagged for typing in.
Sheet handmade_sheet(const std::filesystem::path& image, int rows, bool flagged) {
    Sheet sheet;
    for (const FieldSpec& field : INVOICE_FIELDS) {
        sheet.field_names.push_back(field.name);
        sheet.field_types[field.name] = field.type;
    }
    for (int i = 0; i < rows; ++i) {
        Row row;
        row.index = i;
        row.page = PageRef{image, 1, 1, "image"};
        for (const FieldSpec& field : INVOICE_FIELDS) {
            Cell cell;
            cell.path = field.name;
            cell.type_name = field.type;
            cell.printed = "値" + std::to_string(i);
            row.cells.push_back(cell);
        }
        sheet.rows.push_back(row);
    }
    if (flagged && rows > 0) {
        sheet.rows[0].cells[0].action = Action::TYPE_IN;
        sheet.rows[0].cells[0].reasons = {"missing"};
    }
    return sheet;
}

// ---- Key prompt ----

const QString PROMPT_TITLE = QStringLiteral("APIキーの入力");
const QString PROMPT_TEXT = QStringLiteral(
    "kelvora の API キーを入力してください。\n"
    "この PC（%APPDATA%）にだけ保存します。書類やキーを外部に置くことはありません。");

struct KeyPromptCase {
    const char* name;
    bool appdata_set;
    std::optional<QString> typed;  // none: the prompt is cancelled
    bool client_made;
    const char* saved_key;  // the key file's key, or nullptr when no file may exist
    const char* warning;    // the warning box's text, or nullptr for none
};

class KeyPrompt : public Desk, public ::testing::WithParamInterface<KeyPromptCase> {};

TEST_P(KeyPrompt, AsksOnceAndSavesOnlyAUsableKey) {
    const KeyPromptCase& c = GetParam();
    EnvGuard no_key("KELVORA_API_KEY", std::nullopt);
    std::optional<EnvGuard> no_appdata;
    if (!c.appdata_set) no_appdata.emplace("APPDATA", std::nullopt);
    dialogs.passwords.push_back(c.typed);

    KelvoraClient* client = window.client();

    ASSERT_EQ(dialogs.of_kind("password").size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, PROMPT_TITLE);
    EXPECT_EQ(dialogs.calls[0].text, PROMPT_TEXT);
    EXPECT_EQ(client != nullptr, c.client_made);
    EXPECT_EQ(window._client.get(), client);
    const auto key_file = appdata.path() / "KelvoraDemo" / "kelvora.env";
    const auto warnings = dialogs.of_kind("warning");
    if (c.warning) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].text, QString::fromUtf8(c.warning));
    } else {
        EXPECT_TRUE(warnings.empty());
    }
    if (c.saved_key) {
        EXPECT_EQ(testsupport::read_file(key_file), std::string("KELVORA_API_KEY=") + c.saved_key +
                                                        "\nKELVORA_API_BASE=" + DEFAULT_API_BASE +
                                                        "\n");
        EXPECT_EQ(window.status_label->text(), QStringLiteral("APIキーを保存しました（%1）")
                                                   .arg(QDir::toNativeSeparators(qpath(key_file))));
        EXPECT_FALSE(window.status_label->text().contains(QString::fromUtf8(c.saved_key)));
        EXPECT_EQ(window.client(), client) << "the client is made once and kept";
        EXPECT_EQ(dialogs.of_kind("password").size(), 1u);
    } else {
        EXPECT_FALSE(std::filesystem::exists(key_file));
        EXPECT_EQ(window.status_label->text(), START_STATUS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyPrompt,
    ::testing::Values(KeyPromptCase{"cancelled", true, std::nullopt, false, nullptr, nullptr},
                      KeyPromptCase{"blank", true, QStringLiteral(" \t\u3000 "), false, nullptr,
                                    nullptr},
                      KeyPromptCase{"saved_trimmed", true, QStringLiteral("  key-0123 "), true,
                                    "key-0123", nullptr},
                      KeyPromptCase{"no_appdata", false, QStringLiteral("key-0123"), false, nullptr,
                                    "APPDATA が取得できませんでした"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Desk, UnreadableKeyFileShowsAWarningInsteadOfThePrompt) {
    EnvGuard no_key("KELVORA_API_KEY", std::nullopt);
    testsupport::write_file(appdata.path() / "KelvoraDemo" / "kelvora.env",
                            "KELVORA_API_KEY=\xff\xfe\n");
    EXPECT_EQ(window.client(), nullptr);
    EXPECT_TRUE(dialogs.of_kind("password").empty());
    const auto warnings = dialogs.of_kind("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].text.startsWith(QStringLiteral("KeyFileError: ")))
        << warnings[0].text.toStdString();
}

TEST_F(Desk, CancelledPromptAfterAFolderChoiceKeepsThePlanLineAndTheReadAsksAgain) {
    EnvGuard no_key("KELVORA_API_KEY", std::nullopt);
    window._engine = tavilo::ReadingEngine::service;  // without a key the default reads locally
    const auto folder = folder_with_pages("docs", 2);
    dialogs.passwords.push_back(std::nullopt);
    choose(folder);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("画像2枚＝2ページ"));
    EXPECT_TRUE(window.read_button->isEnabled());
    EXPECT_TRUE(window._threads.empty());

    dialogs.passwords.push_back(std::nullopt);
    window.read_button->click();
    EXPECT_EQ(dialogs.of_kind("password").size(), 2u);
    EXPECT_TRUE(window.progress->isHidden());
    EXPECT_TRUE(window._threads.empty());
    EXPECT_EQ(requests_to("/ocr/fields"), 0u);
}

// ---- Folder choice and the plan line ----

TEST_F(Desk, CancelledFolderChoiceChangesNothing) {
    dialogs.folders.push_back(QString());
    window.choose_folder();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, QStringLiteral("書類の入ったフォルダを選ぶ"));
    EXPECT_FALSE(window._folder);
    EXPECT_EQ(window.folder_label->text(),
              QStringLiteral("書類の写真・PDF が入ったフォルダを選んでください"));
    EXPECT_EQ(window.status_label->text(), START_STATUS);
}

const QString NOTES =
    QStringLiteral("\u3000（対象外のファイル1件は読み取りません／開けないファイル1件）");

struct QuotaCase {
    const char* name;
    std::optional<testkit::CannedResponse> answer;  // none: the service's own answer
    QString status;                                 // after the answer, without the notes
    bool notes;
};

class PlanLine : public Desk, public ::testing::WithParamInterface<QuotaCase> {};

TEST_P(PlanLine, ShowsThePlanWithQuotaAndNotesOrTheQuotaFailure) {
    const QuotaCase& c = GetParam();
    const auto folder = folder_with_pages("mixed", 1);
    testsupport::write_file(folder / "memo.txt", "not a page");
    testsupport::write_file(folder / "broken.pdf", "not a pdf");
    if (c.answer) service.enqueue(*c.answer);

    choose(folder);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("画像1枚＝1ページ") + NOTES);
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    EXPECT_EQ(window.status_label->text(), c.status + (c.notes ? NOTES : QString()));
    EXPECT_EQ(requests_to("/amount"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanLine,
    ::testing::Values(
        QuotaCase{"answered", std::nullopt,
                  QStringLiteral("画像1枚＝1ページ／このあと1回消費します（無料枠の残り100回・"
                                 "購入済み残高5000回。無料枠から先に使われます）"),
                  true},
        QuotaCase{"empty_answer", testkit::CannedResponse::json(200, "{}"),
                  QStringLiteral("画像1枚＝1ページ"), true},
        QuotaCase{"members_missing_or_null",
                  testkit::CannedResponse::json(200, R"({"free": null, "other": 1})"),
                  QStringLiteral("画像1枚＝1ページ"), true},  // no figures: none are shown
        QuotaCase{
            "beyond_64_bits",
            testkit::CannedResponse::json(
                200, R"({"free": {"remaining": 3}, "balance": 123456789012345678901234})"),
            QStringLiteral("画像1枚＝1ページ／このあと1回消費します（無料枠の残り3回・"
                           "購入済み残高123456789012345678901234回。無料枠から先に使われます）"),
            true},
        QuotaCase{"failed", testkit::CannedResponse::html(500, "<html>down</html>"),
                  QStringLiteral("残量を取得できませんでした: HTTP 500 / status=500"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Desk, ASecondFolderShowsTheEarlierNumbersUntilItsOwnAnswerArrives) {
    choose(folder_with_pages("first", 1));
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));

    gate.close();
    service.script([&](const testkit::ReceivedRequest&) -> std::optional<testkit::CannedResponse> {
        gate.pass();
        return testkit::CannedResponse::json(200, R"({"free": {"remaining": 7}, "balance": 3})");
    });
    choose(folder_with_pages("second", 2));
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("画像2枚＝2ページ／このあと2回消費します（無料枠の残り100回・"
                             "購入済み残高5000回。無料枠から先に使われます）"));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("画像2枚＝2ページ／このあと2回消費します（無料枠の残り7回・"
                             "購入済み残高3回。無料枠から先に使われます）"));
}

TEST_F(Desk, AFolderThatCannotBePlannedKeepsTheEarlierStateButDropsThePlan) {
    choose(folder_with_pages("good", 1));
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    const QString status = window.status_label->text();

    const auto gone = work.path() / "gone";
    choose(gone);
    const auto warnings = dialogs.of_kind("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].title, QStringLiteral("読めませんでした"));
    EXPECT_EQ(warnings[0].text, QStringLiteral("フォルダが見つかりません: ") + qpath(gone));
    EXPECT_FALSE(window._plan);
    EXPECT_EQ(window.folder_label->text(), qpath(gone));
    EXPECT_EQ(window.status_label->text(), status);
    EXPECT_TRUE(window.read_button->isEnabled());
    EXPECT_EQ(requests_to("/amount"), 1u);

    // The read button left enabled leads to the box for a missing folder.
    window.read_button->click();
    const auto boxes = dialogs.of_kind("information");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("フォルダが選ばれていません"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("先にフォルダを選んでください"));
}

// ---- Reading run ----

TEST_F(Desk, AReadCannotStartWithoutAFolderOrWithoutPages) {
    window.start_read();
    const auto empty = work.path() / "empty";
    std::filesystem::create_directories(empty);
    testsupport::write_file(empty / "memo.txt", "no page");
    choose(empty);
    EXPECT_FALSE(window.read_button->isEnabled());
    window.start_read();

    const auto boxes = dialogs.of_kind("information");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("フォルダが選ばれていません"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("先にフォルダを選んでください"));
    EXPECT_EQ(boxes[1].title, QStringLiteral("読み取れるファイルがありません"));
    EXPECT_EQ(boxes[1].text, QStringLiteral("画像か PDF を入れてください"));
    EXPECT_TRUE(window.progress->isHidden());
}

TEST_F(Desk, ProgressShowsEachPageAndTheEndRestoresTheButtons) {
    const auto folder = folder_with_pages("progress", 3);
    choose(folder);
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    // Answers wait at the gate, so the running state can be looked at.
    gate.close();
    service.script(
        [&](const testkit::ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
            if (request.path == "/ocr/fields") gate.pass();
            return std::nullopt;
        });
    window.start_read();
    EXPECT_FALSE(window.progress->isHidden());
    EXPECT_EQ(window.progress->minimum(), 0);
    EXPECT_EQ(window.progress->maximum(), 3);
    EXPECT_EQ(window.progress->value(), 0);
    EXPECT_TRUE(window.read_button->isEnabled()) << "it stops the read now";
    EXPECT_EQ(window.read_button->text(), QStringLiteral("読み取りを中止"));
    EXPECT_FALSE(window.choose_button->isEnabled());
    // The window's handlers of progress, fed directly, write the line exactly.
    window._on_progress(2, 3, QStringLiteral("page2.png"));
    EXPECT_EQ(window.progress->value(), 2);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("読み取り中… 2/3\u3000page2.png"));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return window._sheet != nullptr; }));
    EXPECT_TRUE(window.progress->isHidden());
    EXPECT_TRUE(window.read_button->isEnabled());
    EXPECT_TRUE(window.choose_button->isEnabled());
    EXPECT_EQ(window.table->rowCount(), 3);
}

TEST_F(Desk, AReadOfAVanishedFolderFailsWithABoxAndKeepsTheEarlierSheet) {
    const auto folder = folder_with_pages("vanishing", 1);
    choose(folder);
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    window.load_sheet(handmade_sheet(folder / "page1.png", 1, false));
    const auto earlier = window._sheet;
    std::filesystem::remove_all(folder);

    read_all();
    const auto warnings = dialogs.of_kind("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].title, QStringLiteral("読み取りに失敗しました"));
    EXPECT_EQ(warnings[0].text,
              QStringLiteral("FolderNotFound: フォルダが見つかりません: ") + qpath(folder));
    EXPECT_EQ(window._sheet, earlier);
    EXPECT_TRUE(window.progress->isHidden());
    EXPECT_TRUE(window.read_button->isEnabled());
    EXPECT_TRUE(window.choose_button->isEnabled());
    EXPECT_EQ(requests_to("/amount"), 1u) << "no quota query after a failed read";
}

TEST_F(Desk, AReadWhoseEveryPageFailsStillLoadsASheetThatCanBeExported) {
    const auto folder = folder_with_pages("failing", 2);
    service.script(
        [](const testkit::ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
            if (request.path != "/ocr/fields") return std::nullopt;
            return testkit::CannedResponse::json(
                503, R"({"error": {"message": "busy", "code": "overloaded", "requestId": "r1"}})");
        });
    choose(folder);
    read_all();
    ASSERT_TRUE(window._sheet);
    ASSERT_EQ(window._sheet->rows.size(), 2u);
    const QString failure = QStringLiteral("busy / code=overloaded / status=503 / requestId=r1");
    EXPECT_EQ(window.table->item(0, 6)->text(), failure);
    EXPECT_EQ(window.notes_label->text(), QString());
    EXPECT_TRUE(dialogs.of_kind("warning").empty());

    const auto csv = work.path() / "failed.csv";
    dialogs.save_paths.push_back(qpath(csv));
    window.export_csv();
    EXPECT_TRUE(dialogs.of_kind("question").empty());
    EXPECT_NE(testsupport::read_file(csv).find(failure.toStdString()), std::string::npos);
}

// ---- Headline and notes ----

struct HeadlineCase {
    double elapsed_sec;
    int consumed;
    const char* tail;
};

class Headline : public Desk, public ::testing::WithParamInterface<HeadlineCase> {};

TEST_P(Headline, EndsWithSecondsToOneDecimalAndTheRequestCount) {
    const auto folder = folder_with_pages("headline", 1);
    Sheet sheet = handmade_sheet(folder / "page1.png", 2, true);
    sheet.elapsed_sec = GetParam().elapsed_sec;
    sheet.consumed_pages = GetParam().consumed;
    window.load_sheet(std::move(sheet));
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("2ページを読み取りました。要確認 打つ 1件") +
                  QString::fromUtf8(GetParam().tail));
}

INSTANTIATE_TEST_SUITE_P(Cases, Headline,
                         ::testing::Values(HeadlineCase{0.0, 0, "（0.0秒／API 0回）"},
                                           HeadlineCase{3.14159, 2, "（3.1秒／API 2回）"},
                                           HeadlineCase{65.96, 12, "（66.0秒／API 12回）"}));

TEST_F(Desk, NotesListNoteLinesThenUnknownReasonsSortedAndANewSheetReplacesThem) {
    const auto folder = folder_with_pages("notes", 1);
    Sheet sheet = handmade_sheet(folder / "page1.png", 1, false);
    sheet.note_entries = {{"issue_date", "説明A"}, {"vendor", "説明A"}, {"", "説明B"}};
    sheet.unknown_reasons = {"zeta", "Alpha", "beta", "ベータ"};
    window.load_sheet(std::move(sheet));
    EXPECT_EQ(window.notes_label->text(),
              QStringLiteral("説明A（日付／取引先）\u3000説明B\u3000未知のflag理由: Alpha / beta / "
                             "zeta / ベータ"));
    window.load_sheet(handmade_sheet(folder / "page1.png", 1, false));
    EXPECT_EQ(window.notes_label->text(), QString());
}

// ---- Export ----

TEST_F(Desk, ExportWithoutRowsSaysToReadFirst) {
    window.export_csv();
    window.load_sheet(handmade_sheet(work.path() / "none.png", 0, false));
    EXPECT_FALSE(window.csv_button->isEnabled());
    window.export_csv();
    const auto boxes = dialogs.of_kind("information");
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.title, QStringLiteral("書き出せません"));
        EXPECT_EQ(box.text, QStringLiteral("先に読み取ってください"));
    }
    EXPECT_TRUE(dialogs.of_kind("save").empty());
}

struct ExportCase {
    const char* name;
    bool pending;
    bool cancel_save;
    std::optional<bool> answer;  // the question's answer, when one is expected
    bool blocked_path;           // the chosen path lies under a file
    bool written;
};

class Export : public Desk, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(Export, AsksWhenCellsArePendingAndWritesOnlyWhenAllowed) {
    const ExportCase& c = GetParam();
    const auto folder = folder_with_pages("export", 1);
    window.load_sheet(handmade_sheet(folder / "page1.png", 2, c.pending));
    const QString status = window.status_label->text();
    testsupport::write_file(work.path() / "file", "x");
    const auto target = c.blocked_path ? work.path() / "file" / "out.csv" : work.path() / "out.csv";
    dialogs.save_paths.push_back(c.cancel_save ? QString() : qpath(target));
    if (c.answer) dialogs.answers.push_back(*c.answer);

    window.export_csv();

    const auto saves = dialogs.of_kind("save");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].text, QDir::toNativeSeparators(qpath(home.path() / "書類_読み取り結果.csv")))
        << "without a chosen folder the name is built from 書類 in the home folder";
    EXPECT_EQ(dialogs.of_kind("question").size(), c.answer ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(target), c.written);
    const auto warnings = dialogs.of_kind("warning");
    if (c.blocked_path) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].title, QStringLiteral("書き出せませんでした"));
        EXPECT_FALSE(warnings[0].text.isEmpty());
    } else {
        EXPECT_TRUE(warnings.empty());
    }
    EXPECT_EQ(window.status_label->text(),
              c.written ? QStringLiteral("CSV を書き出しました: ") + qpath(target) : status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Export,
    ::testing::Values(ExportCase{"nothing_pending", false, false, std::nullopt, false, true},
                      ExportCase{"pending_yes", true, false, true, false, true},
                      ExportCase{"pending_no", true, false, false, false, false},
                      ExportCase{"save_cancelled", true, true, std::nullopt, false, false},
                      ExportCase{"write_fails", false, false, std::nullopt, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Worker threads and closing ----

TEST_F(Desk, OverlappingWorkersAreHeldUntilTheirThreadsEnd) {
    gate.close();
    service.script([&](const testkit::ReceivedRequest&) -> std::optional<testkit::CannedResponse> {
        gate.pass();
        return std::nullopt;
    });
    window.refresh_quota();
    window.refresh_quota();
    ASSERT_EQ(window._threads.size(), 2u);
    std::vector<QPointer<QThread>> threads;
    for (const auto& pair : window._threads) {
        threads.push_back(pair.first);
        EXPECT_TRUE(pair.first->isRunning());
        EXPECT_EQ(pair.second->thread(), pair.first.data());
        EXPECT_EQ(pair.first->parent(), &window);
    }
    EXPECT_NE(threads[0], threads[1]);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    ASSERT_TRUE(wait_until([&] { return threads[0].isNull() && threads[1].isNull(); }))
        << "finished threads are deleted";
    EXPECT_EQ(window._quota.value()["balance"].integer_text(), "5000");
}

TEST_F(Desk, ClosingDuringAReadAndKeepingOnClosesWhenItEnds) {
    const auto folder = folder_with_pages("closing", 3);
    choose(folder);
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    window.show();
    hold_scans_at_gate();
    window.start_read();
    const std::size_t quota_queries = requests_to("/amount");

    dialogs.answers.push_back(false);  // "No": keep reading
    EXPECT_FALSE(window.close());
    ASSERT_EQ(dialogs.of_kind("question").size(), 1u);
    EXPECT_EQ(dialogs.of_kind("question")[0].title, QStringLiteral("読み取り中です"));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("読み取りの終了を待っています。終わりしだい結果を保存して閉じます"));

    gate.open();
    ASSERT_TRUE(wait_until([&] { return !window.isVisible(); }));
    EXPECT_FALSE(window.read_button->isEnabled()) << "no new read while closing";
    EXPECT_FALSE(window.choose_button->isEnabled());
    EXPECT_TRUE(window._threads.empty());
    EXPECT_EQ(requests_to("/ocr/fields"), 3u);
    const std::string ledger = Ledger(ledger_file()).export_text();
    EXPECT_NE(ledger.find("page3.png"), std::string::npos) << "every paid page is in the ledger";
    EXPECT_EQ(requests_to("/amount"), quota_queries) << "no quota query while closing";
}

TEST_F(Desk, ClosingDuringAReadAndStoppingKeepsTheAnswersInFlight) {
    const auto folder = folder_with_pages("closing", 8);
    choose(folder);
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    window.show();
    hold_scans_at_gate();
    window.start_read();
    ASSERT_TRUE(service.wait_for_in_flight(6, std::chrono::seconds(30)));

    dialogs.answers.push_back(true);  // "Yes": stop and close
    EXPECT_FALSE(window.close());
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("読み取りを中止しています。送信中のページの回答を保存して閉じます"));
    EXPECT_FALSE(window.close()) << "closing again while stopping asks nothing more";
    EXPECT_EQ(dialogs.of_kind("question").size(), 1u);

    gate.open();
    ASSERT_TRUE(wait_until([&] { return !window.isVisible(); }));
    EXPECT_TRUE(window._threads.empty());
    EXPECT_EQ(requests_to("/ocr/fields"), 6u) << "no request started after the stop";
    EXPECT_EQ(Ledger(ledger_file()).size(), 6u) << "the answers in flight were kept";
}

TEST_F(Desk, TheReadButtonStopsARunningRead) {
    const auto folder = folder_with_pages("stopping", 8);
    choose(folder);
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    hold_scans_at_gate();
    window.read_button->click();
    ASSERT_TRUE(service.wait_for_in_flight(6, std::chrono::seconds(30)));
    EXPECT_EQ(window.read_button->text(), QStringLiteral("読み取りを中止"));
    ASSERT_TRUE(window.read_button->isEnabled());
    EXPECT_FALSE(window.choose_button->isEnabled());

    window.read_button->click();
    EXPECT_FALSE(window.read_button->isEnabled()) << "stopping: answers in flight are awaited";
    gate.open();
    ASSERT_TRUE(wait_until([&] { return window._threads.empty() && window._sheet; }));
    EXPECT_EQ(window.read_button->text(), QStringLiteral("② まとめて読み取り"));
    EXPECT_TRUE(window.read_button->isEnabled());
    EXPECT_TRUE(window.choose_button->isEnabled());
    ASSERT_EQ(window._sheet->rows.size(), 8u) << "every page is a row";
    int not_read = 0;
    for (const Row& row : window._sheet->rows) not_read += row.error == NOT_READ_AFTER_STOP;
    EXPECT_EQ(not_read, 2);
    EXPECT_TRUE(window.notes_label->text().contains(QStringLiteral("読み取りを中止しました")))
        << window.notes_label->text().toStdString();
    EXPECT_EQ(requests_to("/ocr/fields"), 6u);

    // The next read sends exactly the two pages never started.
    service.clear_script();
    window.start_read();
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    EXPECT_EQ(requests_to("/ocr/fields"), 8u);
    for (const Row& row : window._sheet->rows) EXPECT_TRUE(row.ok()) << row.label();
}

TEST_F(Desk, SpendingPastTheFreeScansAsksFirst) {
    struct Case {
        const char* name;
        int pages;  // pages 1 to N; those read by an earlier case come from the ledger
        int balance;
        bool answer;
        std::size_t sent;
        QString outlook;  // the plan line's figures, repeated in the question
    };
    for (const Case& c :
         {Case{"yes: all four are sent", 4, 50, true, 4,
               QStringLiteral("このあと4回消費します（無料枠の残り2回・購入済み残高50回）。\n")},
          Case{"no: two of four new pages are sent", 8, 50, false, 2,
               QStringLiteral("このあと4回消費します（無料枠の残り2回・購入済み残高50回）。\n")},
          Case{"no, and the balance falls short", 10, 1, false, 2,
               QStringLiteral("このあと4回消費します（無料枠の残り2回・購入済み残高1回）。"
                              "無料枠と購入済み残高を合わせても1回足りません。\n")}}) {
        SCOPED_TRACE(c.name);
        choose(folder_with_pages(c.name, c.pages));
        ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
        const std::size_t before = requests_to("/ocr/fields");
        window._on_quota(parse_json(R"({"free": {"remaining": 2, "limit": 100}, "balance": )" +
                                    std::to_string(c.balance) + "}"));
        EXPECT_TRUE(window.status_label->text().contains(c.outlook.left(c.outlook.indexOf("）"))))
            << window.status_label->text().toStdString();
        dialogs.answers.push_back(c.answer);
        const std::size_t questions = dialogs.of_kind("question").size();
        window.start_read();
        ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
        const auto asked = dialogs.of_kind("question");
        ASSERT_EQ(asked.size(), questions + 1);
        EXPECT_EQ(asked.back().title, QStringLiteral("購入済みの残高を使います"));
        EXPECT_TRUE(asked.back().text.contains(QStringLiteral("無料枠の残り2回を超えて")))
            << asked.back().text.toStdString();
        EXPECT_TRUE(asked.back().text.contains(c.outlook)) << asked.back().text.toStdString();
        EXPECT_EQ(requests_to("/ocr/fields") - before, c.sent);
    }
}

// A copy of a page being sent waits for its answer without taking one of the free scans: the
// question comes at the first request really beyond them, counting the requests really sent.
TEST_F(Desk, ACopyOfAPageInFlightTakesNoneOfTheFreeScans) {
    const auto folder = work.path() / "copies";
    std::filesystem::create_directories(folder);
    desk::write_page_png(folder / "a.png", 201);
    std::filesystem::copy_file(folder / "a.png", folder / "b.png");
    desk::write_page_png(folder / "c.png", 202);
    desk::write_page_png(folder / "d.png", 203);
    // Long enough answers that b comes up while a is in flight.
    service.script(
        [](const testkit::ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
            if (request.path == "/ocr/fields")
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return std::nullopt;
        });
    choose(folder);
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    window._on_quota(parse_json(R"({"free": {"remaining": 2, "limit": 100}, "balance": 50})"));
    dialogs.answers.push_back(false);
    window.start_read();
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    const auto asked = dialogs.of_kind("question");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].text.contains(QStringLiteral("無料枠の残り2回")) &&
                asked[0].text.contains(QStringLiteral("送信済み2回")))
        << asked[0].text.toStdString();
    EXPECT_EQ(requests_to("/ocr/fields"), 2u) << "a and c; b was a's copy";
}

// Free scans the window does not know now (the quota answer pending or failed, or older than
// the last read) are never spent on an old figure: the read asks the service first, and
// without an answer the person before the first request.
TEST_F(Desk, AnUnknownAllowanceIsAskedForBeforeTheFirstRequest) {
    enum class Amount { answers, fails, held };
    std::atomic<Amount> amount{Amount::answers};
    std::atomic<int> remaining{100};
    service.script(
        [&](const testkit::ReceivedRequest& request) -> std::optional<testkit::CannedResponse> {
            if (request.path != "/amount") return std::nullopt;
            if (amount == Amount::held) gate.pass();
            if (amount == Amount::fails)
                return testkit::CannedResponse::json(503, R"({"error": {"message": "busy"}})");
            return testkit::CannedResponse::json(
                200,
                R"({"free": {"remaining": )" + std::to_string(remaining) + R"(}, "balance": 50})");
        });
    // Pages of their own for each case, so that each read has requests to make.
    int seed = 100;
    const auto new_folder = [&](const std::string& name) {
        const auto folder = work.path() / name;
        std::filesystem::create_directories(folder);
        for (int i = 0; i < 2; ++i)
            desk::write_page_png(folder / ("p" + std::to_string(i) + ".png"), seed++);
        return folder;
    };
    struct Case {
        const char* name;
        Amount amount;
        bool read_before;   // a read with a current answer comes first
        std::size_t sent;   // before the question
        const char* asked;  // in the question
    };
    for (const Case& c :
         {Case{"no answer", Amount::fails, false, 0, "無料枠の残りがまだ分からない"},
          Case{"no answer since the last read", Amount::fails, true, 0,
               "無料枠の残りがまだ分からない"},
          Case{"the answer on its way is waited for", Amount::held, false, 1, "無料枠の残り1回"}}) {
        SCOPED_TRACE(c.name);
        if (c.read_before) {
            amount = Amount::answers;
            remaining = 100;
            choose(new_folder(std::string(c.name) + " first"));
            ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
            amount = c.amount;  // the answer asked for after this read
            const std::size_t questions = dialogs.of_kind("question").size();
            window.start_read();
            ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
            EXPECT_EQ(dialogs.of_kind("question").size(), questions) << "100 free scans were known";
        }
        amount = c.amount;
        remaining = 1;
        if (c.amount == Amount::held) gate.close();
        choose(new_folder(c.name));
        if (c.amount != Amount::held)
            ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
        const std::size_t before = requests_to("/ocr/fields");
        const std::size_t questions = dialogs.of_kind("question").size();
        dialogs.answers.push_back(false);
        window.start_read();
        if (c.amount == Amount::held) {
            QTest::qWait(300);
            EXPECT_EQ(requests_to("/ocr/fields"), before) << "nothing goes before the answer";
            gate.open();
        }
        ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
        const auto asked = dialogs.of_kind("question");
        ASSERT_EQ(asked.size(), questions + 1);
        EXPECT_TRUE(asked.back().text.contains(QString::fromUtf8(c.asked)))
            << asked.back().text.toStdString();
        EXPECT_EQ(requests_to("/ocr/fields") - before, c.sent);
    }
}

TEST_F(Desk, ClosingDuringAReadThatFailsShowsTheFailureAndThenCloses) {
    const auto folder = folder_with_pages("closing", 2);
    choose(folder);
    ASSERT_TRUE(wait_until([&] { return window._threads.empty(); }));
    window.show();
    // A folder where the ledger database belongs: the run fails as it opens it.
    std::filesystem::create_directories(ledger_file());
    window.start_read();
    // Still reading as far as the window knows: the failure waits in its event queue.
    dialogs.answers.push_back(false);
    EXPECT_FALSE(window.close());
    ASSERT_TRUE(wait_until([&] { return !window.isVisible(); }));
    const auto warnings = dialogs.of_kind("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].title, QStringLiteral("読み取りに失敗しました"));
    EXPECT_TRUE(window._threads.empty());
    EXPECT_EQ(requests_to("/ocr/fields"), 0u);
}

TEST_F(Desk, ClosingWithoutARunningReadClosesAtOnce) {
    window.show();
    gate.close();
    service.script([&](const testkit::ReceivedRequest&) -> std::optional<testkit::CannedResponse> {
        gate.pass();
        return std::nullopt;
    });
    window.refresh_quota();
    EXPECT_TRUE(window.close()) << "a quota query does not hold the window";
    EXPECT_FALSE(window.isVisible());
    gate.open();
}

}  // namespace
