// The CSV file: exact bytes for a sheet holding every kind of value, whole-or-nothing writing,
// the proposed name, and a read-back by an independent reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/export/csvout.h"
#include "core/reading/batch.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "support.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

PageResult page(int index, const std::string& file, const std::string& response) {
    PageResult result;
    result.page.source = fs::path("/papers/sub") / file;
    result.index = index;
    result.raw = parse_json(response);
    return result;
}

// Every kind of value the file holds: texts needing quotes or an apostrophe, reals, integers
// beyond 64 bits, negative numbers, pending and corrected lists, a failed page, a ledger hit.
// The checks before posting flag a.png's amounts (tax above the total) and b.png's total (a
// tax of the other sign), so they are pending too.
Sheet every_kind_sheet() {
    BatchResult batch;
    batch.results.push_back(page(0, "a.png", R"js({"data": {
        "values": {"issue_date": "2026/8/10", "vendor": "山田商事, 本店", "subject": "事務用品",
                   "total_amount": "¥165,000-", "tax_amount": "15,000"},
        "cells": {"issue_date": {"normalized": {"value": "2026-08-10"}, "verified": false},
                  "total_amount": {"normalized": {"value": 165000.0}},
                  "tax_amount": {"normalized": {"value": 123456789012345678901234567890}}}}})js"));
    batch.results.push_back(page(1, "b.png", R"js({"data": {
        "values": {"issue_date": "令和8年8月1日", "vendor": "\"ABC\" 商会",
                   "subject": "=HYPERLINK(\"http://x\")", "total_amount": "-1,200",
                   "tax_amount": "0.5"},
        "cells": {"issue_date": {"normalized": {"value": "2026-08-01"}},
                  "total_amount": {"normalized": {"value": -1200}},
                  "tax_amount": {"normalized": {"value": 0.5}}}}})js"));
    batch.results.back().from_ledger = true;
    PageResult failed;
    failed.page = {fs::path("/papers/c.pdf"), 2, 3, "pdf"};
    failed.index = 2;
    failed.error = "HTTP 500\r\nサーバーエラー, 再試行";
    batch.results.push_back(failed);
    batch.results.push_back(page(3, "d.png", R"js({"data": {
        "values": {"vendor": " 空白商店", "subject": "+81-3-1234", "total_amount": "0.00001",
                   "tax_amount": "0"},
        "cells": {"total_amount": {"normalized": {"value": 1e-05},
                                   "review": {"reasons": ["low_ratio"]}},
                  "tax_amount": {"normalized": {"value": 0.0}}}}})js"));
    batch.results.push_back(page(4, "e.png", R"js({"data": {
        "values": {"vendor": "\t税理士", "subject": "\rCR", "total_amount": "1京",
                   "tax_amount": "-"},
        "cells": {"total_amount": {"normalized": {"value": 1e16}}}}})js"));
    // The writer's bytes on the first files' columns; the columns added since: test_sheet.
    Sheet sheet = build_sheet(batch, FIVE_INVOICE_FIELDS);
    sheet.rows[0].cell("subject")->edited_value = "文具一式";
    sheet.rows[1].cell("tax_amount")->edited_value = "1,200.50円";
    sheet.rows[4].cell("issue_date")->confirmed = true;
    return sheet;
}

const std::string EXPECTED_BYTES =
    "\xEF\xBB\xBF"
    "ファイル,ページ,日付,取引先,件名,金額,税額,要確認,修正した項目,備考\r\n"
    "a.png,1,2026-08-10,\"山田商事, 本店\",文具一式,165000.0,123456789012345678901234567890,"
    "日付／金額／税額,件名,\r\n"
    "b.png,1,2026-08-01,\"\"\"ABC\"\" 商会\",\"'=HYPERLINK(\"\"http://x\"\")\",-1200,1200.5,金額,"
    "税額,前回の結果を再利用\r\n"
    "c.pdf,2,,,,,,,,\"HTTP 500\r\nサーバーエラー, 再試行\"\r\n"
    "d.png,1,, 空白商店,'+81-3-1234,1e-05,0.0,日付／金額,,\r\n"
    "e.png,1,,'\t税理士,\"'\rCR\",1e+16,'-,,,\r\n";

TEST(CsvBytes, EveryKindOfValueByteForByte) {
    const Sheet sheet = every_kind_sheet();
    EXPECT_EQ(csv_bytes(sheet.csv_header(), sheet.csv_rows()), EXPECTED_BYTES);
}

TEST(CsvField, ApostropheOnlyForTextThatWouldRunAsAFormula) {
    struct Case {
        Json value;
        std::string field;
    };
    const Case cases[] = {
        {Json("=1+2"), "'=1+2"},
        {Json("+1"), "'+1"},
        {Json("-1"), "'-1"},
        {Json("@SUM"), "'@SUM"},
        {Json("\tx"), "'\tx"},
        {Json("\rx"), "\"'\rx\""},
        {Json("a=b"), "a=b"},
        {Json("\nx"), "\"\nx\""},
        {Json(" =x"), " =x"},
        {Json("＝全角"), "＝全角"},
        {Json(-5), "-5"},
        {Json(-0.5), "-0.5"},
        {Json(""), ""},
        {Json(), ""},
        {Json(true), "true"},
        {Json::integer_from_text("-99999999999999999999999"), "-99999999999999999999999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(csv_field(c.value), c.field) << write_json_compact(c.value);
    }
}

TEST(Stringify, ReplacesNullsOnly) {
    const CsvRecord record = _stringify({Json(), Json("x"), Json(0), Json()});
    EXPECT_EQ(record, (CsvRecord{Json(""), Json("x"), Json(0), Json("")}));
}

TEST(WriteCsv, CreatesFoldersAndWritesTheWholeFile) {
    TempDir dir;
    const fs::path target = dir / "新しい/フォルダ/結果.csv";
    const Sheet sheet = every_kind_sheet();
    EXPECT_EQ(write_csv(sheet, target), target);
    EXPECT_EQ(read_file(target), EXPECTED_BYTES);

    write_file(target, "an older export that is longer than the header alone, much longer");
    Sheet empty = sheet;
    empty.rows.clear();
    write_csv(empty, target);
    EXPECT_EQ(read_file(target),
              "\xEF\xBB\xBF"
              "ファイル,ページ,日付,取引先,件名,金額,税額,要確認,修正した項目,備考\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1)
        << "no temporary file left beside the target";
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(WriteCsv, FailuresReachTheCallerWithTheSystemsMessage) {
    TempDir dir;
    write_file(dir / "plain", "a file, not a folder");
    fs::create_directory(dir / "taken.csv");
    const Sheet sheet = every_kind_sheet();
    struct Case {
        fs::path target;
        std::string message;
    };
    const Case cases[] = {
        {dir / "plain/out.csv", "Not a directory"},
        {dir / "plain/sub/out.csv", "Not a directory"},
        {dir / "taken.csv", "taken.csv"},
    };
    for (const Case& c : cases) {
        try {
            write_csv(sheet, c.target);
            ADD_FAILURE() << "no failure for " << c.target;
        } catch (const CsvWriteError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(read_file(dir / "plain"), "a file, not a folder");
    EXPECT_TRUE(fs::is_directory(dir / "taken.csv"));
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

// A write that fails midway (here: the file size limit) leaves the earlier file untouched.
TEST(WriteCsv, AFailedWriteLeavesTheEarlierFileAndNoPartialFile) {
    TempDir dir;
    const fs::path target = dir / "out.csv";
    write_file(target, "earlier export");
    const Sheet sheet = every_kind_sheet();

    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        write_csv(sheet, target);
    } catch (const CsvWriteError& error) {
        message = error.what();
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_EQ(read_file(target), "earlier export");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.csv"});
}

TEST(DefaultFilename, NamesTheFolderOrTheDocuments) {
    const std::pair<fs::path, std::string> cases[] = {
        {"/home/user/2026年8月", "2026年8月_読み取り結果.csv"},
        {"/home/user/scans/", "scans_読み取り結果.csv"},
        {"relative/dir", "dir_読み取り結果.csv"},
        {"/", "書類_読み取り結果.csv"},
        {"", "書類_読み取り結果.csv"},
        {".", "書類_読み取り結果.csv"},
    };
    for (const auto& [folder, name] : cases) EXPECT_EQ(default_filename(folder), name) << folder;
}

// Python's csv module, reading as utf-8-sig, sees every value as it was meant, Japanese intact.
TEST(WriteCsv, AnIndependentReaderGetsEveryValueBack) {
    const char* source_dir = std::getenv("TAVILO_SOURCE_DIR");
    const fs::path script = source_dir ? fs::path(source_dir) / "tests/csv_check.py"
                                       : fs::path(__FILE__).parent_path() / "csv_check.py";
    TempDir dir;
    const fs::path csv = write_csv(every_kind_sheet(), dir / "結果.csv");
    const std::vector<std::vector<std::string>> expected = {
        {"ファイル", "ページ", "日付", "取引先", "件名", "金額", "税額", "要確認", "修正した項目",
         "備考"},
        {"a.png", "1", "2026-08-10", "山田商事, 本店", "文具一式", "165000.0",
         "123456789012345678901234567890", "日付／金額／税額", "件名", ""},
        {"b.png", "1", "2026-08-01", "\"ABC\" 商会", "'=HYPERLINK(\"http://x\")", "-1200", "1200.5",
         "金額", "税額", "前回の結果を再利用"},
        {"c.pdf", "2", "", "", "", "", "", "", "", "HTTP 500\r\nサーバーエラー, 再試行"},
        {"d.png", "1", "", " 空白商店", "'+81-3-1234", "1e-05", "0.0", "日付／金額", "", ""},
        {"e.png", "1", "", "'\t税理士", "'\rCR", "1e+16", "'-", "", "", ""},
    };
    Json rows = Json::array();
    for (const auto& record : expected) {
        Json fields = Json::array();
        for (const std::string& field : record) fields.push_back(Json(field));
        rows.push_back(fields);
    }
    write_file(dir / "expected.json", write_json_compact(rows));
    const std::string command = "python3 '" + script.string() + "' '" + csv.string() + "' '" +
                                (dir / "expected.json").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace tavilo
