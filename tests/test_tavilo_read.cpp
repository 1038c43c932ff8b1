// tavilo-read run as a program against the local service: the CSV of a whole folder, no page
// paid for twice, and each failure with its message and exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/export/csvout.h"
#include "core/export/export_settings.h"
#include "core/export/formats.h"
#include "core/intake/pages.h"
#include "core/intake/vips_init.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/service/fields.h"
#include "core/service/kelvora.h"
#include "sheet_support.h"
#include "support.h"
#include "testkit/fake_answers.h"
#include "testkit/fake_service.h"
#include "testkit/locked_pdf.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;
using testkit::CannedResponse;
using testkit::FakeService;
using testkit::ReceivedRequest;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

using Outcome = testsupport::ProgramRun;

// Runs the program with the test's environment; standard error is no terminal here.
Outcome run_tool(const std::vector<std::string>& args, const fs::path& scratch) {
    return testsupport::run_program(testsupport::built_program("tavilo-read"), args, scratch);
}

// Answers told apart by the image's width: 10 a full page, 11 a sparse one, 12 a failure
// until `third_page_fails` is cleared.
std::optional<CannedResponse> answer(const ReceivedRequest& request, bool third_page_fails) {
    if (request.path != "/ocr/fields") return std::nullopt;
    const std::string image = testkit::decode_base64(parse_json(request.body)["image"].as_string());
    long long width = 0;
    long long height = 0;
    testkit::read_image_size(image, width, height);
    if (width == 10) {
        return CannedResponse::json(200, R"js({"data": {
            "values": {"issue_date": "令和8年8月10日", "vendor": "山田商事, 本店",
                       "subject": "=1+1", "total_amount": "¥165,000-", "tax_amount": "15,000"},
            "cells": {"issue_date": {"normalized": {"value": "2026-08-10"}, "verified": false},
                      "total_amount": {"normalized": {"value": 165000}},
                      "tax_amount": {"normalized": {"value": 15000}}},
            "image": {"width": 10, "height": 7}}})js");
    }
    if (width == 11) {
        return CannedResponse::json(200, R"js({"data": {
            "values": {"vendor": "株式会社テスト"},
            "review": {"notes": [{"issue": "label_unresolved", "path": "total_amount"}]}}})js");
    }
    if (third_page_fails) {
        return CannedResponse::json(500, R"js({"error": {"message": "内部エラー"}})js");
    }
    return CannedResponse::json(200, R"js({"data": {"values": {"vendor": "三番目商店",
        "issue_date": "2026-08-03", "subject": "x", "total_amount": 1, "tax_amount": 0}}})js");
}

int scan_requests(const FakeService& service) {
    int count = 0;
    for (const ReceivedRequest& request : service.received())
        count += request.path == "/ocr/fields";
    return count;
}

class TaviloRead : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(testsupport::built_program("tavilo-read")))
            << "build the program tavilo-read first";
        service_.start();
        service_.script([this](const ReceivedRequest& r) { return answer(r, third_page_fails_); });
        fs::create_directories(folder_);
        testsupport::write_grey_png(folder_ / "p1.png", 10, 7);
        testsupport::write_grey_png(folder_ / "p2.png", 11, 9);
        testsupport::write_grey_png(folder_ / "p3.png", 12, 5);
        write_file(folder_ / "memo.txt", "not a page");
    }

    TempDir root_;
    FakeService service_;
    bool third_page_fails_ = true;
    const fs::path folder_ = root_ / "請求書 8月";
    const fs::path scratch_ = root_.path();
    EnvGuard appdata_{"APPDATA", (root_ / "appdata").string()};
    EnvGuard home_{"HOME", (root_ / "home").string()};
    EnvGuard key_{"KELVORA_API_KEY", "test-key"};
    EnvGuard base_{"KELVORA_API_BASE", std::nullopt};
};

// The first line says which engine reads.
const std::string SERVICE_LINE = "読み取り: 読み取りサービスに送ります（1ページ1回の課金）\n";
const std::string LOCAL_LINE =
    "読み取り: このPCの中で読み取ります（無料。ページはどこにも送りません）\n";

const std::string HEADER =
    "\xEF\xBB\xBF"
    "ファイル,ページ,日付,取引先,件名,金額,税額,要確認,修正した項目,備考,登録番号,10%対象,10%税額,"
    "8%対象,8%税額\r\n";

TEST_F(TaviloRead, ReadsTheFolderEndToEndAndNeverPaysTwice) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    const Outcome first = run_tool({folder_.string()}, scratch_);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(scan_requests(service_), 3);
    const fs::path csv = folder_ / "請求書 8月_読み取り結果.csv";
    const std::string written = read_file(csv);
    const std::string good_pages =
        "p1.png,1,2026-08-10,\"山田商事, 本店\",'=1+1,165000,15000,日付,,,,,,,\r\n"
        "p2.png,1,,株式会社テスト,,,,日付／件名／金額／税額,,,,,,,\r\n";
    EXPECT_EQ(written.substr(0, HEADER.size() + good_pages.size()), HEADER + good_pages);
    const std::string failed = written.substr(HEADER.size() + good_pages.size());
    EXPECT_EQ(failed.rfind("p3.png,1,,,,,,,,", 0), 0u) << failed;
    EXPECT_NE(failed.find("内部エラー"), std::string::npos) << failed;

    EXPECT_EQ(
        first.out.rfind(SERVICE_LINE +
                            "画像3枚＝3ページ／このあと3回消費します（無料枠の残り100回・購入済み"
                            "残高5000回。無料枠から先に使われます）\u3000（対象外のファイル1件は"
                            "読み取りません）\n"
                            "2ページを読み取りました（1ページは失敗）。要確認 打つ 4件／見比べる "
                            "1件（",
                        0),
        0u)
        << first.out;
    EXPECT_NE(first.out.find("秒／API 2回）\n"
                             "合計 金額 165,000円／税額 15,000円（1行）\u3000合計に含めない行 "
                             "2行（失敗 1行・金額が空か数でない 1行）\n"
                             "指定したラベルが原本で見つからない、または複数あるため効いていません"
                             "（金額）\n"
                             "CSV を書き出しました: " +
                             csv.string() + "\n"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.err.find("読み取り中… 3/3\u3000"), std::string::npos) << first.err;

    // Only the failed page is sent again; the others come from the ledger.
    third_page_fails_ = false;
    const Outcome second = run_tool({folder_.string()}, scratch_);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(scan_requests(service_), 4);
    EXPECT_NE(read_file(csv).find("p2.png,1,,株式会社テスト,,,,日付／件名／金額／税額,,"
                                  "前回の結果を再利用,,,,,\r\n"),
              std::string::npos);

    const Outcome third =
        run_tool({folder_.string(), "--output", (root_ / "out/x.csv").string()}, scratch_);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(scan_requests(service_), 4) << "a folder read before makes no request";
    EXPECT_NE(third.out.find("3ページを読み取りました。要確認 打つ 4件／見比べる 1件（"),
              std::string::npos)
        << third.out;
    EXPECT_NE(third.out.find("秒／API 0回）\n"
                             "合計 金額 165,001円／税額 15,000円（2行）\u3000合計に含めない行 "
                             "1行（金額が空か数でない 1行）\n"),
              std::string::npos)
        << third.out;
    EXPECT_EQ(read_file(root_ / "out/x.csv"),
              HEADER +
                  "p1.png,1,2026-08-10,\"山田商事, 本店\",'=1+1,165000,15000,日付,,"
                  "前回の結果を再利用,,,,,\r\n"
                  "p2.png,1,,株式会社テスト,,,,日付／件名／金額／税額,,前回の結果を再利用,,,,,\r\n"
                  "p3.png,1,2026-08-03,三番目商店,x,1,0,,,前回の結果を再利用,,,,,\r\n");
}

TEST_F(TaviloRead, PlanShowsThePagesAndTheQuotaWithoutReading) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    const Outcome outcome = run_tool({"--plan", folder_.string()}, scratch_);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              SERVICE_LINE +
                  "画像3枚＝3ページ／このあと3回消費します（無料枠の残り100回・購入済み残高5000回。"
                  "無料枠から先に使われます）\u3000（対象外のファイル1件は読み取りません）\n");
    EXPECT_EQ(scan_requests(service_), 0);
    EXPECT_FALSE(fs::exists(folder_ / "請求書 8月_読み取り結果.csv"));
}

TEST_F(TaviloRead, FailuresGiveTheirMessageAndStatus) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    write_file(root_ / "plain", "a file, not a folder");
    struct Case {
        std::vector<std::string> args;
        bool with_key;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{folder_.string(), "--engine", "service"},
         false,
         1,
         "APIキーが見つかりませんでした。次の場所を探しました:"},
        {{folder_.string(), "--engine", "kelvora"},
         true,
         2,
         "--engine には local か service を指定してください: kelvora"},
        {{folder_.string(), "--engine"},
         true,
         2,
         "--engine のあとに読み取り方法（local か service）がありません"},
        {{(root_ / "nowhere").string()}, true, 1, "フォルダが見つかりません: "},
        // The system names the folder it stopped at; the message names the file too.
        {{folder_.string(), "--output", (root_ / "plain/x.csv").string()},
         true,
         1,
         "CSV を書き出せませんでした（" + (root_ / "plain/x.csv").string() + "）: Not a directory"},
        {{}, true, 2, "使い方: tavilo-read"},
        {{folder_.string(), "--bogus"}, true, 2, "知らないオプションです: --bogus"},
        {{folder_.string(), folder_.string()}, true, 2, "使い方: tavilo-read"},
        {{folder_.string(), "--output"}, true, 2, "使い方: tavilo-read"},
        {{folder_.string(), "--max-scans", "many"},
         true,
         2,
         "--max-scans には 0 以上の整数を指定してください: many"},
        {{folder_.string(), "--max-scans=-1"}, true, 2, "0 以上の整数"},
        {{folder_.string(), "--max-scans"}, true, 2, "--max-scans のあとに回数がありません"},
        {{folder_.string(), "--export-ledger", "x.json"},
         true,
         2,
         "--export-ledger はほかの指定と一緒には使えません"},
        {{folder_.string(), "--pdf-password-file"},
         true,
         2,
         "--pdf-password-file のあとにファイル名がありません"},
        {{folder_.string(), "--pdf-password-file="},
         true,
         2,
         "--pdf-password-file のファイル名が空です"},
        {{folder_.string(), "--pdf-password-file", (root_ / "none.txt").string()},
         true,
         1,
         "パスワードのファイルを読めません: " + (root_ / "none.txt").string()},
    };
    for (const Case& c : cases) {
        EnvGuard key("KELVORA_API_KEY",
                     c.with_key ? std::optional<std::string>("test-key") : std::nullopt);
        const Outcome outcome = run_tool(c.args, scratch_);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
    EXPECT_EQ(read_file(root_ / "plain"), "a file, not a folder");
}

// Without a key the pages are read on this computer: said first, free, nothing sent.
TEST_F(TaviloRead, WithoutAKeyReadsOnThisComputer) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    EnvGuard no_key("KELVORA_API_KEY", std::nullopt);
    const Outcome outcome = run_tool({folder_.string(), "--max-scans", "1"}, scratch_);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.rfind(LOCAL_LINE + "画像3枚＝3ページ\u3000このPCで読み取ります（無料）"
                                             "\u3000（対象外のファイル1件は読み取りません）\n",
                                0),
              0u)
        << outcome.out;
    EXPECT_NE(outcome.out.find("秒／API 0回）"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("--max-scans は読み取りサービスのときだけ使います"),
              std::string::npos)
        << outcome.err;
    EXPECT_TRUE(fs::exists(folder_ / "請求書 8月_読み取り結果.csv"));
    EXPECT_EQ(service_.connection_count(), 0u);
}

TEST_F(TaviloRead, HelpExplainsInJapanese) {
    const Outcome outcome = run_tool({"--help"}, scratch_);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out.rfind(
                  "使い方: tavilo-read フォルダ [--output ファイル.csv] [--plan] "
                  "[--max-scans 回数]\n                    [--pdf-password-file ファイル] "
                  "[--engine local|service]\n"
                  "                    [--format 形式] [--recursive] [--reread-local-fields]\n"
                  "        tavilo-read --export-ledger ファイル.json\n",
                  0),
              0u);
    // Every format by its name, with what it is on the same line.
    for (const ExportFormat& format : export_formats()) {
        const std::size_t at = outcome.out.find(format.display_name);
        ASSERT_NE(at, std::string::npos) << format.display_name;
        const std::size_t line = outcome.out.rfind('\n', at) + 1;
        EXPECT_NE(outcome.out.substr(line, at - line).find(std::string(format.name) + " "),
                  std::string::npos)
            << format.name;
    }
    EXPECT_NE(outcome.out.find("終了コード"), std::string::npos);
    EXPECT_NE(
        outcome.out.find("  --recursive             サブフォルダの中のファイルも読み取ります"),
        std::string::npos);
    EXPECT_EQ(scan_requests(service_), 0);
}

// Every file left out is named with why on standard error: PDFs that would not open on every
// run, files of other kinds only when the plan alone is asked for. The CSV gets no row for them.
TEST_F(TaviloRead, NamesEachFileLeftOutWithWhy) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    third_page_fails_ = false;
    write_file(folder_ / "x.pdf", "garbage, not a PDF");
    write_file(folder_ / "\x1b[2Jevil.docx", "a name with an escape sequence");
    const FolderPlan plan = plan_folder(folder_);
    ASSERT_EQ(plan.unreadable.size(), 1u);
    const std::string unreadable = "開けないファイル: x.pdf: " + plan.unreadable[0].second + "\n";
    const std::string skipped =
        "対象外のファイル: \uFFFD[2Jevil.docx: 読み取らない種類のファイルです（拡張子 .docx）\n"
        "対象外のファイル: memo.txt: 読み取らない種類のファイルです（拡張子 .txt）\n";
    const std::string counts =
        "\u3000（対象外のファイル2件は読み取りません／開けないファイル1件）\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool lists_skipped;
    };
    const fs::path csv = root_ / "out.csv";
    const Case cases[] = {
        {"plan", {"--plan", folder_.string()}, true},
        {"read", {folder_.string(), "-o", csv.string()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run_tool(c.args, scratch_);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.out.find(counts), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find("x.pdf"), std::string::npos) << "standard output keeps its form";
        EXPECT_NE(outcome.err.find(unreadable), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find(unreadable), outcome.err.rfind(unreadable)) << "once";
        EXPECT_EQ(outcome.err.find(skipped) != std::string::npos, c.lists_skipped) << outcome.err;
        EXPECT_EQ(outcome.err.find("memo.txt") != std::string::npos, c.lists_skipped);
        EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << outcome.err;
    }
    const std::string written = read_file(csv);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4) << written;  // header, 3 pages
    EXPECT_EQ(written.find("x.pdf"), std::string::npos) << written;
}

// Locked PDFs read with the passwords of a password file; the passwords appear nowhere.
TEST_F(TaviloRead, APasswordFileUnlocksLockedPdfsAndItsPasswordsAreNeverShown) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    third_page_fails_ = false;
    testsupport::write_grey_png(scratch_ / "a.png", 40, 30);
    testsupport::write_grey_png(scratch_ / "b.png", 30, 40);
    const fs::path plain =
        make_pdf_from_images({scratch_ / "a.png", scratch_ / "b.png"}, scratch_ / "plain.pdf");
    const std::string right = "Pw-right-請求", other = "Pw-other-77", typo = "Pw-typo-55";
    write_file(folder_ / "鍵付き.pdf", testkit::locked_pdf(plain, right, "owner-a"));
    write_file(folder_ / "wrong.pdf", testkit::locked_pdf(plain, other, "owner-b"));
    write_file(folder_ / "nopass.pdf", testkit::locked_pdf(plain, other, "owner-c"));
    const fs::path list = scratch_ / "passwords.txt";
    write_file(list, "鍵付き.pdf\t" + right + "\r\nwrong.pdf\t" + typo + "\r\n");
    const fs::path csv = root_ / "out.csv";

    const Outcome outcome = run_tool(
        {folder_.string(), "--pdf-password-file", list.string(), "-o", csv.string()}, scratch_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("画像3枚＋PDF1本＝5ページ"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("開けないファイル: nopass.pdf: パスワードが掛かった PDF です\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("開けないファイル: wrong.pdf: PDF のパスワードが違います\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("--pdf-password-file で"), std::string::npos) << "given already";
    const std::string written = read_file(csv);
    EXPECT_NE(written.find("鍵付き.pdf,1"), std::string::npos) << written;
    EXPECT_NE(written.find("鍵付き.pdf,2"), std::string::npos) << written;
    EXPECT_EQ(scan_requests(service_), 5);

    const Outcome without = run_tool({folder_.string(), "--plan"}, scratch_);
    EXPECT_EQ(without.status, 0) << without.err;
    EXPECT_NE(without.err.find("開けないファイル: nopass.pdf: パスワードが掛かった PDF です\n"
                               "開けないファイル: wrong.pdf: パスワードが掛かった PDF です\n"
                               "開けないファイル: 鍵付き.pdf: パスワードが掛かった PDF です\n"),
              std::string::npos)
        << without.err;
    EXPECT_NE(without.err.find(
                  "パスワード付きの PDF は --pdf-password-file でパスワードを渡すと読めます"),
              std::string::npos)
        << without.err;

    for (const std::string& password : {right, other, typo}) {
        SCOPED_TRACE(password);
        for (const std::string& text : {outcome.out, outcome.err, without.out, without.err})
            EXPECT_EQ(text.find(password), std::string::npos) << text;
        for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
            if (!entry.is_regular_file() || entry.path() == list) continue;
            const std::string bytes = read_file(entry.path());
            // The locked files hold no password in the clear either; only the list does.
            EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
        }
    }
}

// A test build takes a small limit from TAVILO_TEST_RATE_LIMIT (only against a service on this
// machine): the read waits for its window and says so, counting down.
TEST_F(TaviloRead, WithAFiveStartsPerWindowLimitSaysItWaitsAndForHowLong) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    EnvGuard limit("TAVILO_TEST_RATE_LIMIT", "5/4");
    third_page_fails_ = false;
    for (int i = 4; i <= 7; ++i)
        testsupport::write_grey_png(folder_ / ("p" + std::to_string(i) + ".png"), 10, 7 + i);
    const Outcome outcome =
        run_tool({folder_.string(), "-o", (root_ / "x.csv").string()}, scratch_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(scan_requests(service_), 7);
    EXPECT_NE(
        outcome.err.find("試験用の送信上限を使います: 4秒あたり5回（TAVILO_TEST_RATE_LIMIT）\n"),
        std::string::npos)
        << outcome.err;
    const std::string waiting = "1分あたりの上限に達したため待っています（あと";
    const std::size_t at = outcome.err.find(waiting);
    ASSERT_NE(at, std::string::npos) << outcome.err;
    // The wait of the sixth start: the window less the moments the first five took.
    const std::string seconds = outcome.err.substr(at + waiting.size(), 1);
    EXPECT_TRUE(seconds >= "1" && seconds <= "4") << outcome.err;
    EXPECT_EQ(outcome.err.substr(at + waiting.size() + 1, std::string("秒）\n").size()), "秒）\n");
    EXPECT_NE(outcome.err.find("読み取り中… 7/7\u3000"), std::string::npos) << outcome.err;

    // Without the variable the service's own limit holds: seven pages never wait.
    EnvGuard no_limit("TAVILO_TEST_RATE_LIMIT", std::nullopt);
    const Outcome plain = run_tool({folder_.string(), "-o", (root_ / "y.csv").string()}, scratch_);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("試験用"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find(waiting), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace tavilo

namespace tavilo {
namespace {

fs::path database_in(const fs::path& appdata) { return appdata / "KelvoraDemo" / "tavilo.sqlite3"; }

// Pages read with the five fields of earlier versions are not paid again: their added fields
// are read on this computer, until --reread-local-fields sends those pages once more.
TEST_F(TaviloRead, PagesReadWithFiveFieldsCostNothingUntilAskedToBeReadAgain) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    third_page_fails_ = false;
    RunOptions earlier;
    earlier.client = std::make_shared<KelvoraClient>();
    ASSERT_EQ(run_folder(folder_, FIVE_INVOICE_FIELDS, earlier).consumed_pages, 3);

    const Outcome grown = run_tool({folder_.string()}, scratch_);
    ASSERT_EQ(grown.status, 0) << grown.err;
    EXPECT_EQ(scan_requests(service_), 3) << "no page sent again";
    EXPECT_NE(grown.out.find("（うち3ページは読み取り済みのため課金なし）"), std::string::npos)
        << grown.out;

    const Outcome reread = run_tool({folder_.string(), "--reread-local-fields"}, scratch_);
    ASSERT_EQ(reread.status, 0) << reread.err;
    EXPECT_EQ(scan_requests(service_), 6);
    const Outcome after = run_tool({folder_.string()}, scratch_);
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(scan_requests(service_), 6) << "read through the service now: kept as such";
}

TEST_F(TaviloRead, MaxScansStopsBeforePassingTheCap) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    third_page_fails_ = false;
    const fs::path csv = root_ / "capped.csv";
    const Outcome capped =
        run_tool({folder_.string(), "--max-scans", "2", "-o", csv.string()}, scratch_);
    EXPECT_EQ(capped.status, 1);
    EXPECT_NE(capped.err.find("送信が上限の2回に達したため止めました: 1ページは読み取っていません"
                              "（次の実行で送ります）"),
              std::string::npos)
        << capped.err;
    EXPECT_EQ(scan_requests(service_), 2);
    // Which of the three pages waited at the cap depends on the threads; one of them did.
    const std::string written = read_file(csv);
    EXPECT_EQ(written.find(NOT_READ_AFTER_STOP), written.rfind(NOT_READ_AFTER_STOP));
    EXPECT_NE(written.find(",,,,,,,中止したため読み取っていません,,,,,\r\n"), std::string::npos)
        << written;

    const Outcome rest =
        run_tool({folder_.string(), "--max-scans=1", "-o", csv.string()}, scratch_);
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(scan_requests(service_), 3) << "only the page left out before";
}

// A copy of a page being sent waits for that answer and costs no request of the cap.
TEST_F(TaviloRead, ACopyOfAPageInFlightTakesNoneOfTheCap) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    service_.script([](const ReceivedRequest& r) -> std::optional<CannedResponse> {
        std::optional<CannedResponse> slow = answer(r, false);
        if (slow) slow->delay = std::chrono::milliseconds(400);  // the copy comes up meanwhile
        return slow;
    });
    const fs::path docs = root_ / "docs";
    fs::create_directories(docs);
    testsupport::write_grey_png(docs / "a.png", 10, 7);
    fs::copy_file(docs / "a.png", docs / "b.png");
    testsupport::write_grey_png(docs / "c.png", 12, 5);
    const fs::path csv = root_ / "docs.csv";

    const Outcome outcome =
        run_tool({docs.string(), "--max-scans", "2", "-o", csv.string()}, scratch_);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(scan_requests(service_), 2);
    const std::string written = read_file(csv);
    EXPECT_EQ(written.find(NOT_READ_AFTER_STOP), std::string::npos) << written;
    for (const char* name : {"a.png", "b.png", "c.png"})
        EXPECT_NE(written.find(std::string("\r\n") + name + ","), std::string::npos) << name;
    // The copy shares the answer of this read's page, not an earlier read's.
    EXPECT_EQ(written.find("前回の結果を再利用"), std::string::npos) << written;
    const bool b_shares_a =
        written.find("この読み取りの「a.png」と同じページ") != std::string::npos;
    const bool a_shares_b =
        written.find("この読み取りの「b.png」と同じページ") != std::string::npos;
    EXPECT_NE(b_shares_a, a_shares_b) << written;
}

TEST_F(TaviloRead, SubfoldersAreReadWithRecursiveAndCountedWithout) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    third_page_fails_ = false;
    const fs::path docs = root_ / "年間";
    fs::create_directories(docs / "2026-10");
    fs::create_directories(docs / "2026-11");
    testsupport::write_grey_png(docs / "2026-10" / "請求書.png", 10, 7);
    testsupport::write_grey_png(docs / "2026-11" / "請求書.png", 11, 9);
    testsupport::write_grey_png(docs / "top.png", 12, 5);
    const fs::path csv = root_ / "year.csv";

    const Outcome flat = run_tool({docs.string(), "-o", csv.string()}, scratch_);
    ASSERT_EQ(flat.status, 0) << flat.err;
    EXPECT_NE(flat.out.find("画像1枚＝1ページ／このあと1回消費します（無料枠の残り100回・購入済み"
                            "残高5000回。無料枠から先に使われます）\u3000（サブフォルダのファイル"
                            "2件は読み取りません）\n"),
              std::string::npos)
        << flat.out;
    EXPECT_EQ(scan_requests(service_), 1);

    const Outcome deep = run_tool({docs.string(), "--recursive", "-o", csv.string()}, scratch_);
    ASSERT_EQ(deep.status, 0) << deep.err;
    EXPECT_NE(deep.out.find("画像3枚＝3ページ（うち1ページは読み取り済みのため課金なし）"),
              std::string::npos)
        << deep.out;
    EXPECT_EQ(deep.out.find("サブフォルダのファイル"), std::string::npos) << deep.out;
    EXPECT_EQ(scan_requests(service_), 3) << "the page read before costs nothing";
    // Pages are named by their path below the folder; the CSV keeps the file name alone.
    EXPECT_NE(deep.err.find("\u30002026-10/請求書.png"), std::string::npos) << deep.err;
    EXPECT_NE(deep.err.find("\u30002026-11/請求書.png"), std::string::npos) << deep.err;
    const std::string written = read_file(csv);
    EXPECT_NE(written.find("\r\n請求書.png,1,2026-08-10,"), std::string::npos) << written;
    EXPECT_NE(written.find("\r\n請求書.png,1,,株式会社テスト,"), std::string::npos) << written;
    EXPECT_NE(
        written.find("\r\ntop.png,1,2026-08-03,三番目商店,x,1,0,,,前回の結果を再利用,,,,,\r\n"),
        std::string::npos)
        << written;
}

// The ledger written as the file form, and that file taken in by a tool that never saw it.
TEST_F(TaviloRead, ExportedLedgerIsTheFileFormOtherCopiesImport) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    ASSERT_EQ(run_tool({folder_.string()}, scratch_).status, 0);  // p3 fails
    const fs::path exported = root_ / "export" / "ledger.json";
    const Outcome outcome = run_tool({"--export-ledger", exported.string()}, scratch_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("台帳（2件）を書き出しました: "), std::string::npos) << outcome.out;
    const std::string text = read_file(exported);
    EXPECT_EQ(text, Ledger(database_in(root_ / "appdata")).export_text());
    EXPECT_EQ(parse_json(text).size(), 2u);
    EXPECT_EQ(fs::status(exported).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Another user's application folder holding only that file: nothing read before is sent.
    EnvGuard appdata("APPDATA", (root_ / "other").string());
    write_file(root_ / "other" / "KelvoraDemo" / "sent_pages.json", text);
    third_page_fails_ = false;
    ASSERT_EQ(run_tool({folder_.string()}, scratch_).status, 0);
    EXPECT_EQ(scan_requests(service_), 4) << "p3 alone was sent again";
    EXPECT_EQ(read_file(root_ / "other" / "KelvoraDemo" / "sent_pages.json"), text);
}

// The export is never written over the live database, a file beside it or the file form it
// imports, however the path names it: refused, named, nothing written.
TEST_F(TaviloRead, TheLedgerIsNeverExportedOverItsOwnFiles) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    const fs::path folder = root_ / "appdata" / "KelvoraDemo";
    const fs::path database = database_in(root_ / "appdata");
    write_file(folder / "sent_pages.json", "{}");
    ASSERT_EQ(run_tool({folder_.string()}, scratch_).status, 0);  // two answers stored
    const std::string stored = Ledger(database).export_text();
    fs::create_directory_symlink(folder, root_ / "linked");
    struct Case {
        fs::path target;
        std::string what;  // which file it is, and that file
    };
    const Case cases[] = {
        {database, "使用中の台帳のデータベース（" + database.string()},
        {root_ / "linked" / "tavilo.sqlite3", "使用中の台帳のデータベース（" + database.string()},
        {root_ / "linked" / "tavilo.sqlite3-wal",
         "使用中の台帳のデータベースの更新ログ（" + database.string() + "-wal"},
        {folder / "tavilo.sqlite3.lock",
         "台帳のデータベースのロックファイル（" + database.string() + ".lock"},
        {folder / ".." / "KelvoraDemo" / "sent_pages.json",
         "台帳の取り込み元のファイル（" + (folder / "sent_pages.json").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Outcome outcome = run_tool({"--export-ledger", c.target.string()}, scratch_);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "台帳を書き出せません: " + c.target.string() + " は" + c.what +
                                   "）です。別のファイルを指定してください\n");
    }
    const Ledger ledger(database);
    EXPECT_FALSE(ledger.notice()) << "the database was never replaced";
    EXPECT_EQ(ledger.export_text(), stored);
    EXPECT_EQ(read_file(folder / "sent_pages.json"), "{}");
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
}

// A file form with one answer the reader refuses (an integer of 401 digits): every other
// answer is still used, and the person is told what was left out.
TEST_F(TaviloRead, AFileFormEntryTheReaderRefusesCostsOnlyThatEntry) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    ASSERT_EQ(run_tool({folder_.string()}, scratch_).status, 0);  // p3 fails
    std::string text = Ledger(database_in(root_ / "appdata")).export_text();
    ASSERT_EQ(text.back(), '}');
    text.pop_back();
    text += ", \"" + std::string(64, 'f') + "\": {\"response\": {\"total\": 1" +
            std::string(400, '0') + "}, \"label\": \"古い請求書.png\", \"sent_at\": 1.5}}";
    const std::string notice =
        " の1件（読める範囲を超える数値があります: 「古い請求書.png」）を取り込めませんでした。"
        "ほかの2件は取り込みました。取り込めなかったページは、台帳になければ次の読み取りで"
        "再送されます\n";

    EnvGuard appdata("APPDATA", (root_ / "other").string());
    const fs::path file_form = root_ / "other" / "KelvoraDemo" / "sent_pages.json";
    write_file(file_form, text);
    third_page_fails_ = false;
    const Outcome read = run_tool({folder_.string()}, scratch_);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(scan_requests(service_), 4) << "p3 alone was sent again";
    EXPECT_NE(read.err.find("台帳ファイル " + file_form.string() + notice), std::string::npos)
        << read.err;
    EXPECT_EQ(read_file(file_form), text);

    const Outcome again = run_tool({folder_.string()}, scratch_);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("台帳ファイル"), std::string::npos) << "told once" << again.err;
    EXPECT_EQ(scan_requests(service_), 4);

    // The export opens the ledger too, and says the same.
    EnvGuard third("APPDATA", (root_ / "third").string());
    const fs::path third_form = root_ / "third" / "KelvoraDemo" / "sent_pages.json";
    write_file(third_form, text);
    const Outcome exported =
        run_tool({"--export-ledger", (root_ / "exported.json").string()}, scratch_);
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "台帳ファイル " + third_form.string() + notice);
    EXPECT_NE(exported.out.find("台帳（2件）を書き出しました: "), std::string::npos)
        << exported.out;
}

// Texts from the service never reach the terminal with their control characters: no escape
// sequence from an answer or an error can act on the person's terminal.
TEST_F(TaviloRead, AnswersCannotSendEscapeSequencesToTheTerminal) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    service_.script([](const ReceivedRequest& request) -> std::optional<CannedResponse> {
        if (request.path == "/amount")
            return CannedResponse::json(500, R"({"error": {"message": "\u001b]0;owned\u0007"}})");
        return CannedResponse::json(200, R"({"data": {"values": {"vendor": "x"}, "cells": {)"
                                         R"("vendor": {"review": {"flagged": true, )"
                                         R"("reasons": ["\u001b[2J\u009bcleared"]}}}}})");
    });
    const Outcome outcome = run_tool({folder_.string()}, scratch_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const std::string& text : {outcome.out, outcome.err}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
    }
    EXPECT_NE(outcome.out.find("\uFFFD[2J\uFFFDcleared"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("\uFFFD]0;owned\uFFFD"), std::string::npos) << outcome.err;
}

// Started in the background with its output in files; gives the process id.
pid_t start_tool(const std::vector<std::string>& args, const fs::path& scratch) {
    return testsupport::start_program(testsupport::built_program("tavilo-read"), args, scratch);
}

TEST_F(TaviloRead, AnInterruptStopsTheReadAndKeepsWhatWasPaidFor) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    for (int i = 4; i <= 12; ++i)
        testsupport::write_grey_png(folder_ / ("p" + std::to_string(i) + ".png"), 10, 7 + i);
    std::atomic<bool> release{false};
    service_.script([&](const ReceivedRequest& request) -> std::optional<CannedResponse> {
        if (request.path != "/ocr/fields") return std::nullopt;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return answer(request, false);
    });
    const fs::path csv = root_ / "stopped.csv";
    const pid_t child = start_tool({folder_.string(), "-o", csv.string()}, scratch_);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(service_.wait_for_in_flight(DEFAULT_WORKERS, std::chrono::seconds(60)));
    ASSERT_EQ(::kill(child, SIGINT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a wrong start would arrive
    release = true;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal instead of stopping";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = read_file(scratch_ / "stderr.txt");
    EXPECT_NE(err.find("中止しました: 6ページは読み取っていません（次の実行で送ります）"),
              std::string::npos)
        << err;
    EXPECT_EQ(scan_requests(service_), DEFAULT_WORKERS) << "no request started after the stop";
    EXPECT_EQ(Ledger(database_in(root_ / "appdata")).size(),
              static_cast<std::size_t>(DEFAULT_WORKERS));
    const std::string written = read_file(csv);
    int not_read = 0;
    for (std::size_t at = written.find(NOT_READ_AFTER_STOP); at != std::string::npos;
         at = written.find(NOT_READ_AFTER_STOP, at + 1))
        ++not_read;
    EXPECT_EQ(not_read, 6) << written;

    const Outcome next = run_tool({folder_.string(), "-o", csv.string()}, scratch_);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(scan_requests(service_), 12) << "exactly the six unread pages";
}

}  // namespace
}  // namespace tavilo

namespace tavilo {
namespace {

// The records of a file whose every line ends in CR LF; -1 when a line ends otherwise.
long crlf_lines(const std::string& bytes) {
    const long lf = std::count(bytes.begin(), bytes.end(), '\n');
    long crlf = 0;
    for (std::size_t at = bytes.find("\r\n"); at != std::string::npos;
         at = bytes.find("\r\n", at + 2))
        ++crlf;
    return lf == crlf && bytes.ends_with("\r\n") ? crlf : -1;
}

// The files of a folder by name.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> PAPERS = {"memo.txt", "p1.png", "p2.png", "p3.png"};

// Each format under its own name in the folder, as its maker's importer reads it; the tool's
// own format is the very file a run without --format writes. The third page fails every time:
// the accounting formats leave it out and say so.
TEST_F(TaviloRead, EachFormatIsWrittenUnderItsOwnNameInItsOwnForm) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    // Kept in the ledger first, so that every run below tells the same pages the same way.
    ASSERT_EQ(run_tool({folder_.string(), "-o", (root_ / "first.csv").string()}, scratch_).status,
              0);
    const fs::path own = folder_ / "請求書 8月_読み取り結果.csv";
    const Outcome plain = run_tool({folder_.string()}, scratch_);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string plain_bytes = read_file(own);
    fs::remove(own);

    struct Case {
        std::vector<std::string> option;
        std::string_view format;
        std::string file;
    };
    const Case cases[] = {
        {{"--format", "tavilo"}, "tavilo", "請求書 8月_読み取り結果.csv"},
        {{"--format", "yayoi"}, "yayoi", "請求書 8月_弥生会計インポート.csv"},
        {{"--format=freee"}, "freee", "請求書 8月_freee取引インポート.csv"},
        {{"--format", "moneyforward"}, "moneyforward", "請求書 8月_マネーフォワード仕訳帳.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const ExportFormat* format = find_format(c.format);
        ASSERT_NE(format, nullptr);
        std::vector<std::string> args = {folder_.string()};
        args.insert(args.end(), c.option.begin(), c.option.end());
        const Outcome outcome = run_tool(args, scratch_);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const fs::path file = folder_ / c.file;
        ASSERT_TRUE(fs::exists(file)) << outcome.out;
        const std::string bytes = read_file(file);
        fs::remove(file);
        EXPECT_EQ(names_in(folder_), PAPERS) << "one file, under the format's name";

        // The summary still counts the cells left unchecked, whatever the format.
        EXPECT_NE(outcome.out.find("。要確認 打つ 4件／見比べる 1件（"), std::string::npos)
            << outcome.out;
        const std::string written =
            (format->own_csv() ? std::string("CSV") : std::string(format->display_name)) +
            " を書き出しました: " + file.string() + "\n";
        if (format->own_csv()) {
            EXPECT_EQ(bytes, plain_bytes);
            EXPECT_TRUE(outcome.out.ends_with(written)) << outcome.out;
            continue;
        }
        EXPECT_NE(outcome.out.find(written + "読み取れなかったページ 1 件は書き出していません\n"),
                  std::string::npos)
            << outcome.out;
        // The page without a date or amounts is left out, listed with its cells.
        ASSERT_EQ(crlf_lines(bytes), format->header_line ? 2 : 1) << bytes;
        if (format->encoding == TextEncoding::cp932) {
            EXPECT_EQ(bytes.rfind("2000,,,2026/08/10,", 0), 0u) << bytes;
            EXPECT_NE(bytes.find(testsupport::iconv_cp932(",仕入高,")), std::string::npos) << bytes;
            EXPECT_NE(bytes.find(testsupport::iconv_cp932(",要確認: 日付,")), std::string::npos)
                << bytes;
            EXPECT_EQ(bytes.find("仕入高"), std::string::npos) << "no UTF-8";
        } else {
            std::string header(ENCODING);
            for (const Column& column : format->columns) header += std::string(column.name) + ",";
            header.back() = '\r';
            EXPECT_EQ(bytes.rfind(header + "\n", 0), 0u) << bytes;
            EXPECT_NE(bytes.find("要確認: 日付"), std::string::npos) << bytes;
        }
    }
    EXPECT_EQ(scan_requests(service_), 2 + 6) << "the two answers once, the failing page each run";
}

// A name that is no format is refused before anything is asked, read or written.
TEST_F(TaviloRead, AFormatThatDoesNotExistIsRefusedBeforeAnything) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    const std::string names = "--format には " + format_names() + " のどれかを指定してください: ";
    const fs::path ledger_file = root_ / "ledger.json";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{folder_.string(), "--format", "excel"}, names + "excel\n"},
        {{folder_.string(), "--format=Yayoi"}, names + "Yayoi\n"},
        {{folder_.string(), "--format="}, names + "\n"},
        {{folder_.string(), "--format"}, "--format のあとに書き出す形式がありません\n"},
        {{"--export-ledger", ledger_file.string(), "--format", "yayoi"},
         "--export-ledger はほかの指定と一緒には使えません\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome outcome = run_tool(c.args, scratch_);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err.rfind(c.message + "使い方: tavilo-read", 0), 0u) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(service_.connection_count(), 0u);
    EXPECT_EQ(names_in(folder_), PAPERS);
    EXPECT_FALSE(fs::exists(ledger_file));
    EXPECT_FALSE(fs::exists(root_ / "appdata")) << "not even the ledger was opened";
}

// The accounts of the settings file (the window's) go into the journal lines.
TEST_F(TaviloRead, TheSettingsFileGivesTheAccountsOfTheJournalLines) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    const fs::path settings = default_export_settings_path();
    ASSERT_EQ(settings, root_ / "appdata" / "KelvoraDemo" / "export_settings.json");
    write_file(settings, R"({"debit_account": "消耗品費", "credit_account": "現金",
                             "settlement_account": "現金"})");
    struct Case {
        std::string format;
        std::string file;
        std::string (*encoded)(const std::string&);
        std::vector<std::string> fragments;
    };
    const auto utf8 = [](const std::string& text) { return text; };
    const Case cases[] = {
        {"yayoi",
         "請求書 8月_弥生会計インポート.csv",
         testsupport::iconv_cp932,
         {",消耗品費,,,課対仕入込10%区分80%,165000,15000,現金,"}},
        // Settled on the account set for freee: the entry on its date.
        {"freee",
         "請求書 8月_freee取引インポート.csv",
         utf8,
         {",消耗品費,課対仕入（控80）10%,165000,", ",2026/08/10,現金,165000\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const Outcome outcome = run_tool({folder_.string(), "--format", c.format}, scratch_);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const std::string bytes = read_file(folder_ / c.file);
        for (const std::string& fragment : c.fragments)
            EXPECT_NE(bytes.find(c.encoded(fragment)), std::string::npos) << fragment;
        EXPECT_EQ(bytes.find(c.encoded("仕入高")), std::string::npos) << "not the default";
    }
}

// A settings file that cannot be used stops an accounting export before anything is asked or
// read, naming the file; the tool's own CSV needs no setting and is still written.
TEST_F(TaviloRead, ASettingsFileThatCannotBeUsedStopsBeforeReading) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    const fs::path settings = default_export_settings_path();
    ASSERT_TRUE(settings.string().starts_with(root_.path().string()));
    struct Case {
        std::string format;
        std::string kept;
        std::string message;
    };
    const Case cases[] = {
        {"yayoi", "{\"debit_account\": ", "読めません（" + settings.string() + "）: 設定の形式"},
        {"freee", R"({"debit_account": 5})",
         "読めません（" + settings.string() + "）: debit_account が文字列ではありません"},
        {"moneyforward", R"({"credit_account": "買掛\n金"})",
         "使えません（" + settings.string() + "）: 貸方勘定科目に改行や制御文字"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        write_file(settings, c.kept);
        const Outcome outcome = run_tool({folder_.string(), "--format", c.format}, scratch_);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err.rfind("書き出しの設定", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(service_.connection_count(), 0u) << "not even the quota was asked for";
        EXPECT_EQ(names_in(folder_), PAPERS);
        EXPECT_EQ(read_file(settings), c.kept);
    }
    const Outcome own = run_tool({folder_.string()}, scratch_);
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(fs::exists(folder_ / "請求書 8月_読み取り結果.csv"));
}

// The 弥生 file is CP932: a character it cannot hold, from a paper or from the settings, stops
// the write, names every cell, and leaves no file behind.
TEST_F(TaviloRead, ACharacterCp932CannotHoldStopsTheYayoiFileNamingEachCell) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    third_page_fails_ = false;
    struct Case {
        std::string name;
        std::string vendor;    // every page's, from the service; empty: the usual answers
        std::string settings;  // export_settings.json; empty: none kept
        // The accounts every line carries are refused before any page is read; what only some
        // lines carry, when the file is written.
        bool before_reading;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"paper",
         "山田😀商事",
         "",
         false,
         {"\n1行目 取引先「😀」（U+1F600）", "\n2行目 取引先「😀」", "\n3行目 取引先「😀」"}},
        {"vendor account",
         "",
         R"({"vendor_accounts": {"山田商事,本店": "外注😀"}})",
         false,
         {"\n1行目 設定: 借方勘定科目「😀」（U+1F600）"}},
        {"debit account",
         "",
         R"({"debit_account": "仕入😀", "tax_categories": {"yayoi": {"reduced": "軽減😀"}}})",
         true,
         {"弥生会計 仕訳インポート形式 は Shift_JIS（CP932）で書くため、書き出しの設定の次の文字を"
          "書けません: 借方勘定科目「😀」（U+1F600）、税区分（8%）「😀」（U+1F600）"}},
    };
    const fs::path file = folder_ / "請求書 8月_弥生会計インポート.csv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A ledger of its own, so that each case is answered as it says.
        EnvGuard appdata("APPDATA", (root_ / c.name).string());
        if (!c.settings.empty()) write_file(default_export_settings_path(), c.settings);
        service_.script([vendor = c.vendor](
                            const ReceivedRequest& request) -> std::optional<CannedResponse> {
            if (vendor.empty() || request.path != "/ocr/fields") return answer(request, false);
            return CannedResponse::json(200, R"({"data": {"values": {"vendor": ")" + vendor +
                                                 R"(", "issue_date": "2026-08-03", )"
                                                 R"("total_amount": 1100, "tax_amount": 100}}})");
        });
        const int sent_before = scan_requests(service_);
        const Outcome outcome = run_tool({folder_.string(), "--format", "yayoi"}, scratch_);
        EXPECT_EQ(outcome.status, 1);
        const std::string refusal =
            c.before_reading
                ? "書き出しの設定を使えません（" + default_export_settings_path().string() + "）: "
                : file.string() +
                      ": Shift_JIS（CP932）で書けない文字があるため、書き出しません"
                      "でした";
        EXPECT_NE(outcome.err.find(refusal), std::string::npos) << outcome.err;
        for (const std::string& said : c.said)
            EXPECT_NE(outcome.err.find(said), std::string::npos) << outcome.err;
        EXPECT_EQ(scan_requests(service_) - sent_before, c.before_reading ? 0 : 3);
        EXPECT_EQ(outcome.out.find("を書き出しました"), std::string::npos) << outcome.out;
        EXPECT_EQ(names_in(folder_), PAPERS) << "no file, whole or part";
    }
}

}  // namespace
}  // namespace tavilo
