// tavilo-read run as a program against the local service: the CSV of a whole folder, no page
// paid for twice, and each failure with its message and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/intake/vips_init.h"
#include "support.h"
#include "testkit/fake_answers.h"
#include "testkit/fake_service.h"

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

const std::string HEADER =
    "\xEF\xBB\xBF"
    "ファイル,ページ,日付,取引先,件名,金額,税額,要確認,修正した項目,備考\r\n";

TEST_F(TaviloRead, ReadsTheFolderEndToEndAndNeverPaysTwice) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    const Outcome first = run_tool({folder_.string()}, scratch_);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(scan_requests(service_), 3);
    const fs::path csv = folder_ / "請求書 8月_読み取り結果.csv";
    const std::string written = read_file(csv);
    const std::string good_pages =
        "p1.png,1,2026-08-10,\"山田商事, 本店\",'=1+1,165000,15000,日付,,\r\n"
        "p2.png,1,,株式会社テスト,,,,日付／件名／金額／税額,,\r\n";
    EXPECT_EQ(written.substr(0, HEADER.size() + good_pages.size()), HEADER + good_pages);
    const std::string failed = written.substr(HEADER.size() + good_pages.size());
    EXPECT_EQ(failed.rfind("p3.png,1,,,,,,,,", 0), 0u) << failed;
    EXPECT_NE(failed.find("内部エラー"), std::string::npos) << failed;

    EXPECT_EQ(first.out.rfind("画像3枚＝3ページ／このあと3回消費します（無料枠の残り100回・購入済み"
                              "残高5000回。無料枠から先に使われます）\u3000（対象外のファイル1件は"
                              "読み取りません）\n"
                              "2ページを読み取りました（1ページは失敗）。要確認 打つ 4件／見比べる "
                              "1件（",
                              0),
              0u)
        << first.out;
    EXPECT_NE(first.out.find("秒／API 2回）\n"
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
                                  "前回の結果を再利用\r\n"),
              std::string::npos);

    const Outcome third =
        run_tool({folder_.string(), "--output", (root_ / "out/x.csv").string()}, scratch_);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(scan_requests(service_), 4) << "a folder read before makes no request";
    EXPECT_NE(third.out.find("3ページを読み取りました。要確認 打つ 4件／見比べる 1件（"),
              std::string::npos)
        << third.out;
    EXPECT_NE(third.out.find("秒／API 0回）"), std::string::npos) << third.out;
    EXPECT_EQ(read_file(root_ / "out/x.csv"),
              HEADER +
                  "p1.png,1,2026-08-10,\"山田商事, 本店\",'=1+1,165000,15000,日付,,"
                  "前回の結果を再利用\r\n"
                  "p2.png,1,,株式会社テスト,,,,日付／件名／金額／税額,,前回の結果を再利用\r\n"
                  "p3.png,1,2026-08-03,三番目商店,x,1,0,,,前回の結果を再利用\r\n");
}

TEST_F(TaviloRead, PlanShowsThePagesAndTheQuotaWithoutReading) {
    EnvGuard base("KELVORA_API_BASE", service_.base_url());
    const Outcome outcome = run_tool({"--plan", folder_.string()}, scratch_);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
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
        {{folder_.string()}, false, 1, "APIキーが見つかりませんでした。次の場所を探しました:"},
        {{(root_ / "nowhere").string()}, true, 1, "フォルダが見つかりません: "},
        {{folder_.string(), "--output", (root_ / "plain/x.csv").string()},
         true,
         1,
         "Not a directory"},
        {{}, true, 2, "使い方: tavilo-read"},
        {{folder_.string(), "--bogus"}, true, 2, "知らないオプションです: --bogus"},
        {{folder_.string(), folder_.string()}, true, 2, "使い方: tavilo-read"},
        {{folder_.string(), "--output"}, true, 2, "使い方: tavilo-read"},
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

TEST_F(TaviloRead, HelpExplainsInJapanese) {
    const Outcome outcome = run_tool({"--help"}, scratch_);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(
        outcome.out.rfind("使い方: tavilo-read フォルダ [--output ファイル.csv] [--plan] "
                          "[--max-scans 回数]\n        tavilo-read --export-ledger ファイル.json\n",
                          0),
        0u);
    EXPECT_NE(outcome.out.find("終了コード"), std::string::npos);
    EXPECT_EQ(scan_requests(service_), 0);
}

}  // namespace
}  // namespace tavilo
