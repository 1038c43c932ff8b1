// The review sheet built from batch results: rows and cells, review state, counts and texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "support.h"

namespace tavilo {
namespace {

PageResult ok_page(int index, const std::string& file, const std::string& response,
                   bool from_ledger = false) {
    PageResult result;
    result.page.source = std::filesystem::path("/papers") / file;
    result.index = index;
    result.raw = parse_json(response);
    result.from_ledger = from_ledger;
    return result;
}

PageResult failed_page(int index, const std::string& file, const std::string& error) {
    PageResult result;
    result.page.source = std::filesystem::path("/papers") / file;
    result.index = index;
    result.error = error;
    return result;
}

Sheet sheet_of(std::vector<PageResult> results, double elapsed_sec = 0.0, int consumed = 0) {
    BatchResult batch;
    batch.results = std::move(results);
    batch.elapsed_sec = elapsed_sec;
    batch.consumed_pages = consumed;
    return build_sheet(batch, INVOICE_FIELDS);
}

// Every field read, none flagged.
const std::string CLEAN = R"({"data": {
  "values": {"issue_date": "2026/8/10", "vendor": "株式会社テスト", "subject": "事務用品",
             "total_amount": "¥165,000-", "tax_amount": "15,000"},
  "cells": {"issue_date": {"normalized": {"value": "2026-08-10"}, "verified": true},
            "vendor": {"verified": true},
            "subject": {},
            "total_amount": {"normalized": {"value": 165000},
                             "quad": [{"x": 1, "y": 2}, {"x": 3, "y": 2},
                                      {"x": 3, "y": 4}, {"x": 1.5, "y": 4}]},
            "tax_amount": {"normalized": {"value": 15000}}},
  "image": {"width": 2480, "height": 3508}}})";

// The same vendor's paper of the next month: not a copy of CLEAN.
const std::string CLEAN_NEXT_MONTH = R"({"data": {
  "values": {"issue_date": "2026/9/10", "vendor": "株式会社テスト", "subject": "事務用品",
             "total_amount": "¥165,000-", "tax_amount": "15,000"},
  "cells": {"issue_date": {"normalized": {"value": "2026-09-10"}, "verified": true},
            "total_amount": {"normalized": {"value": 165000}},
            "tax_amount": {"normalized": {"value": 15000}}}}})";

// Amount flagged for a choice, date to compare, vendor missing entirely.
const std::string FLAGGED = R"({"data": {
  "values": {"issue_date": "2026/8/10", "subject": "", "total_amount": "¥165,000-",
             "tax_amount": 15000},
  "cells": {"issue_date": {"normalized": {"value": "2026-08-10"}, "verified": false},
            "subject": {"review": {"reasons": ["overwide_box", "low_ratio", "brand_new"]}},
            "total_amount": {"normalized": {"value": 165000},
                             "review": {"reasons": ["ambiguous_occurrence"]}}}}})";

std::vector<std::string> texts_of(const CsvRecord& record) {
    std::vector<std::string> texts;
    for (const Json& value : record) texts.push_back(value_text(value));
    return texts;
}

TEST(BuildSheet, FailedMiddlePageKeepsItsRowWithEmptyCells) {
    const Sheet sheet = sheet_of({ok_page(0, "a.png", CLEAN), failed_page(1, "b.png", "HTTP 500"),
                                  ok_page(2, "c.png", CLEAN_NEXT_MONTH)});
    ASSERT_EQ(sheet.rows.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sheet.rows[i].index, i);
    const Row& failed = sheet.rows[1];
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.label(), "b.png");
    ASSERT_EQ(failed.cells.size(), INVOICE_FIELDS.size());
    for (const Cell& cell : failed.cells) {
        EXPECT_EQ(cell.printed, "");
        EXPECT_FALSE(cell.action.has_value());
        EXPECT_TRUE(cell.csv_value().is_string()) << "empty printed text exports empty";
    }
    EXPECT_EQ(failed.cells[3].type_name, "number");
    EXPECT_EQ(failed.image_size, std::make_pair(0, 0));
    ASSERT_EQ(sheet.failed_rows().size(), 1u);
    EXPECT_EQ(sheet.failed_rows()[0], &sheet.rows[1]);
    EXPECT_EQ(sheet.headline(),
              "2ページを読み取りました（1ページは失敗）。今回、確認が必要な項目はありませんでした"
              "（全件の表で確認できます）");
}

TEST(BuildSheet, CellsCarryTheResponseAndTheTriage) {
    const Sheet sheet = sheet_of({ok_page(0, "a.png", FLAGGED)});
    const Row& row = sheet.rows[0];
    ASSERT_EQ(row.cells.size(), INVOICE_FIELDS.size());
    std::vector<std::string> paths;
    for (const Cell& cell : row.cells) paths.push_back(cell.path);
    EXPECT_EQ(paths, sheet.field_names);

    const Cell& vendor = *row.cell("vendor");  // absent from the response: must be typed in
    EXPECT_EQ(vendor.action, Action::TYPE_IN);
    EXPECT_EQ(vendor.reasons, std::vector<std::string>{"missing"});
    EXPECT_EQ(vendor.review_source, "app_missing");
    EXPECT_EQ(vendor.reason_text(), "missing");
    EXPECT_EQ(vendor.type_name, "string");
    // A receipt without a registration number, an invoice at one rate: nothing to type in.
    for (const char* optional : {"registration_number", "amount_10", "tax_10", "amount_8", "tax_8"})
        EXPECT_FALSE(row.cell(optional)->action) << optional;

    const Cell& date = *row.cell("issue_date");
    EXPECT_EQ(date.action, Action::COMPARE);
    EXPECT_EQ(date.review_source, "verified_false");
    EXPECT_EQ(date.verified, false);
    EXPECT_EQ(date.reason_text(), "verified=false");

    const Cell& subject = *row.cell("subject");
    EXPECT_EQ(subject.action, Action::CHOOSE);
    EXPECT_EQ(subject.reason_text(), "overwide_box / low_ratio / brand_new");
    EXPECT_EQ(subject.unknown_reasons, std::vector<std::string>{"brand_new"});
    EXPECT_EQ(sheet.unknown_reasons, std::set<std::string>{"brand_new"});

    const Cell& tax = *row.cell("tax_amount");  // a number as printed value, no cell object
    EXPECT_EQ(tax.printed, "15000");
    EXPECT_FALSE(tax.action.has_value());
    EXPECT_EQ(tax.reason_text(), "");
    EXPECT_TRUE(tax.api_normalized.is_null());
    EXPECT_FALSE(tax.verified.has_value());
    EXPECT_TRUE(tax.quad.is_null());
}

TEST(BuildSheet, PrintedValuesOfEveryKindBecomeText) {
    const Sheet sheet = sheet_of({ok_page(0, "a.png", R"({"data": {"values": {
        "issue_date": null, "vendor": true, "subject": 1e-05, "total_amount": 165000.0,
        "tax_amount": 123456789012345678901234567890}}})")});
    const Row& row = sheet.rows[0];
    EXPECT_EQ(row.cell("issue_date")->printed, "");
    EXPECT_EQ(row.cell("vendor")->printed, "true");
    EXPECT_EQ(row.cell("subject")->printed, "1e-05");
    EXPECT_EQ(row.cell("total_amount")->printed, "165000.0");
    EXPECT_EQ(row.cell("tax_amount")->printed, "123456789012345678901234567890");
}

TEST(BuildSheet, ImageSizeAndQuadComeFromTheResponse) {
    const Sheet sheet = sheet_of(
        {ok_page(0, "a.png", CLEAN), ok_page(1, "b.png", R"({"data": {"values": {}}})"),
         ok_page(2, "c.png", R"({"data": {"image": {"width": 100.9, "height": "tall"}}})")});
    EXPECT_EQ(sheet.rows[0].image_size, std::make_pair(2480, 3508));
    EXPECT_EQ(sheet.rows[1].image_size, std::make_pair(0, 0));
    EXPECT_EQ(sheet.rows[2].image_size, std::make_pair(100, 0));
    EXPECT_EQ(write_json_compact(sheet.rows[0].cell("total_amount")->quad),
              R"([{"x": 1, "y": 2}, {"x": 3, "y": 2}, {"x": 3, "y": 4}, {"x": 1.5, "y": 4}])");
}

// Outlines are checked before any view maps them to pixels: four points with finite numbers,
// clamped to 0..1000; anything else is no outline.
TEST(BuildSheet, OutlinesAreFourFinitePointsWithinTheImage) {
    const std::string square = R"([{"x": 1, "y": 2}, {"x": 3, "y": 2}, {"x": 3, "y": 4}, )";
    struct Case {
        const char* name;
        std::string quad;
        std::string kept;  // "null": no outline
    };
    const Case cases[] = {
        {"four points", square + R"({"x": 1, "y": 4}])", square + R"({"x": 1, "y": 4}])"},
        {"out of range, clamped", square + R"({"x": -5, "y": 1e300}])",
         square + R"({"x": 0, "y": 1000}])"},
        {"integer beyond 64 bits, clamped", square + R"({"x": 1, "y": 99999999999999999999999}])",
         square + R"({"x": 1, "y": 1000}])"},
        {"three points", R"([{"x": 1, "y": 2}, {"x": 3, "y": 2}, {"x": 3, "y": 4}])", "null"},
        {"five points", square + R"({"x": 1, "y": 4}, {"x": 1, "y": 4}])", "null"},
        {"a coordinate that is text", square + R"({"x": "1", "y": 4}])", "null"},
        {"a coordinate missing", square + R"({"x": 1}])", "null"},
        {"a point that is no object", square + R"([1, 4]])", "null"},
        {"not a list", R"({"x": 1, "y": 2})", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sheet sheet = sheet_of({ok_page(
            0, "a.png", R"({"data": {"cells": {"vendor": {"quad": )" + c.quad + R"(}}}})")});
        EXPECT_EQ(write_json_compact(sheet.rows[0].cell("vendor")->quad), c.kept);
    }
}

TEST(Cell, DisplayAndCsvValueBeforeAndAfterACorrection) {
    Sheet sheet = sheet_of({ok_page(0, "a.png", CLEAN)});
    Cell& amount = *sheet.rows[0].cell("total_amount");
    EXPECT_EQ(amount.display(), "¥165,000-");
    EXPECT_EQ(write_json_compact(amount.csv_value()), "165000");
    amount.edited_value = "165,000円";
    EXPECT_TRUE(amount.edited());
    EXPECT_EQ(amount.display(), "165,000円");
    EXPECT_EQ(write_json_compact(amount.csv_value()), "165000");

    Cell& vendor = *sheet.rows[0].cell("vendor");  // a text field has no normalised value
    EXPECT_EQ(vendor.csv_value(), Json("株式会社テスト"));
    vendor.edited_value = "\u3000株式会社テスト商事 ";
    EXPECT_EQ(vendor.display(), "\u3000株式会社テスト商事 ");
    EXPECT_EQ(vendor.csv_value(), Json("株式会社テスト商事"));

    Cell& date = *sheet.rows[0].cell("issue_date");
    date.edited_value = "";  // a correction to nothing
    EXPECT_TRUE(date.edited());
    EXPECT_EQ(date.display(), "");
    EXPECT_TRUE(date.csv_value().is_null());
    EXPECT_EQ(texts_of(sheet.csv_rows()[0])[2], "");
}

TEST(Sheet, ConfirmationsAndCorrectionsMoveTheCounts) {
    Sheet sheet = sheet_of({ok_page(0, "a.png", FLAGGED), ok_page(1, "b.png", FLAGGED)});
    const std::map<Action, int> flagged = {
        {Action::TYPE_IN, 2}, {Action::CHOOSE, 4}, {Action::COMPARE, 2}};
    EXPECT_EQ(sheet.counts(), flagged);
    EXPECT_EQ(sheet.total_pending(), 8);
    EXPECT_EQ(sheet.total_flagged(), 8);
    EXPECT_EQ(sheet.rows[0].pending_count(), 4);
    EXPECT_EQ(sheet.headline(), "2ページを読み取りました。要確認 打つ 2件／選ぶ 4件／見比べる 2件");
    EXPECT_EQ(sheet.completion_message(), "要確認8件のうち0件を確認しました");

    // CHOOSE in row order, then field order: subject before total_amount.
    const auto choose = sheet.cells_for(Action::CHOOSE);
    ASSERT_EQ(choose.size(), 4u);
    EXPECT_EQ(choose[0].row, &sheet.rows[0]);
    EXPECT_EQ(choose[0].cell->path, "subject");
    EXPECT_EQ(choose[1].cell->path, "total_amount");
    EXPECT_EQ(choose[2].row, &sheet.rows[1]);

    choose[0].cell->confirmed = true;
    choose[3].cell->edited_value = "165000";
    sheet.rows[0].cell("vendor")->confirmed = true;
    EXPECT_EQ(sheet.total_pending(), 5);
    EXPECT_EQ(sheet.total_flagged(), 8);
    EXPECT_EQ(sheet.counts(true).at(Action::CHOOSE), 2);
    EXPECT_EQ(sheet.counts(false).at(Action::CHOOSE), 4);
    EXPECT_EQ(sheet.cells_for(Action::CHOOSE, false).size(), 4u);
    EXPECT_EQ(sheet.cells_for(Action::CHOOSE).size(), 2u);
    EXPECT_FALSE(choose[3].cell->needs_review()) << "corrected, though not confirmed";
    EXPECT_EQ(sheet.completion_message(), "要確認8件のうち3件を確認しました");
    EXPECT_EQ(sheet.headline(), "2ページを読み取りました。要確認 打つ 1件／選ぶ 2件／見比べる 2件");

    for (const Action action : ACTION_ORDER) {
        for (CellRef ref : sheet.cells_for(action)) ref.cell->confirmed = true;
    }
    EXPECT_EQ(sheet.headline(),
              "2ページを読み取りました。今回、確認が必要な項目はありませんでした"
              "（全件の表で確認できます）");
    EXPECT_EQ(sheet.completion_message(), "要確認8件のうち8件を確認しました");
}

TEST(Sheet, HeadlineOfTheWorkedExample) {
    Sheet sheet;
    sheet.field_names = {"total_amount"};
    for (int i = 0; i < 12; ++i) {
        Row row;
        row.index = i;
        Cell cell;
        cell.path = "total_amount";
        if (i < 3) cell.action = Action::TYPE_IN;
        if (i == 3 || i == 4) cell.action = Action::COMPARE;
        row.cells.push_back(cell);
        if (i == 11) row.error = "HTTP 500";
        sheet.rows.push_back(row);
    }
    EXPECT_EQ(sheet.headline(),
              "11ページを読み取りました（1ページは失敗）。要確認 打つ 3件／見比べる 2件");
}

std::string with_notes(const std::string& notes) {
    return R"({"data": {"values": {"issue_date": "x", "vendor": "x", "subject": "x",
        "total_amount": "x", "tax_amount": "x"}, "review": {"notes": )" +
           notes + "}}}";
}

TEST(Sheet, NoteLinesMergeByMeaningWithLabelsInFirstSeenOrder) {
    const std::string all_fields = R"([{"issue": "label_unresolved", "path": "issue_date"},
        {"issue": "label_unresolved", "path": "vendor"},
        {"issue": "label_unresolved", "path": "subject"},
        {"issue": "label_unresolved", "path": "total_amount"},
        {"issue": "label_unresolved", "path": "tax_amount"}])";
    const Sheet five = sheet_of(
        {ok_page(0, "a.png", with_notes(all_fields)), ok_page(1, "b.png", with_notes(all_fields))});
    EXPECT_EQ(five.note_entries.size(), 5u) << "the second page repeats the first";
    EXPECT_EQ(five.notes.size(), 5u);
    EXPECT_EQ(five.notes[0],
              "issue_date: 指定したラベルが原本で見つからない、または複数あるため効いていません");
    EXPECT_EQ(five.note_lines(),
              std::vector<std::string>{"指定したラベルが原本で見つからない、または複数あるため効い"
                                       "ていません（日付／取引先／件名／金額／税額）"});

    const Sheet mixed = sheet_of(
        {ok_page(0, "a.png", with_notes(R"([{"issue": "type_coerced", "path": "tax_amount"},
            {"issue": "odd_code", "path": ""}, {"issue": "type_coerced", "path": "own_field"}])")),
         ok_page(1, "b.png", with_notes(R"([{"issue": "type_coerced", "path": "total_amount"},
            {"issue": "type_coerced", "path": "tax_amount"}, {"issue": "odd_code"}])"))});
    EXPECT_EQ(mixed.note_lines(),
              (std::vector<std::string>{
                  "指定した型が API 側で別の型に置き換えられました（税額／own_field／金額）",
                  "odd_code"}));
}

TEST(Sheet, CsvRecordsListPendingAndCorrectedLabels) {
    Sheet sheet =
        sheet_of({ok_page(0, "a.png", FLAGGED), failed_page(1, "b.pdf", "HTTP 500, again"),
                  ok_page(2, "c.png", CLEAN, /*from_ledger=*/true)});
    sheet.rows[1].page.kind = "pdf";
    sheet.rows[1].page.page_number = 2;
    sheet.rows[1].page.page_count = 3;
    Row& first = sheet.rows[0];
    first.cell("subject")->confirmed = true;
    first.cell("total_amount")->edited_value = "¥170,000-";
    first.cell("tax_amount")->edited_value = "17,000";  // corrected without an action
    first.cell("amount_10")->edited_value = "¥170,000";
    first.cell("registration_number")->edited_value = "ｔ１２３４-5678-90123";

    // The first files' columns, in their order, then the fields added since.
    EXPECT_EQ(sheet.csv_header(),
              (std::vector<std::string>{"ファイル", "ページ", "日付", "取引先", "件名", "金額",
                                        "税額", "要確認", "修正した項目", "備考", "登録番号",
                                        "10%対象", "10%税額", "8%対象", "8%税額"}));
    const std::vector<CsvRecord> records = sheet.csv_rows();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(texts_of(records[0]),
              (std::vector<std::string>{"a.png", "1", "2026-08-10", "", "", "170000", "17000",
                                        "日付／取引先", "金額／税額／登録番号／10%対象", "",
                                        "T1234567890123", "170000", "", "", ""}));
    EXPECT_TRUE(records[0][1].is_integer());
    EXPECT_TRUE(records[0][5].is_integer());
    EXPECT_TRUE(records[0][11].is_integer());
    EXPECT_EQ(texts_of(records[1]),
              (std::vector<std::string>{"b.pdf", "2", "", "", "", "", "", "", "", "HTTP 500, again",
                                        "", "", "", "", ""}));
    EXPECT_EQ(texts_of(records[2]),
              (std::vector<std::string>{"c.png", "1", "2026-08-10", "株式会社テスト", "事務用品",
                                        "165000", "15000", "", "", "前回の結果を再利用", "", "", "",
                                        "", ""}));
}

// Fields added to the set come after the review columns, so the first files' columns keep
// their places for whatever reads them.
TEST(Sheet, AddedFieldsFollowTheReviewColumns) {
    std::vector<FieldSpec> fields = INVOICE_FIELDS;
    FieldSpec added;
    added.name = "due_date";
    added.type = "string";
    fields.push_back(added);
    BatchResult batch;
    batch.results = {ok_page(0, "a.png", CLEAN)};
    Sheet sheet = build_sheet(batch, fields);
    sheet.rows[0].cell("due_date")->edited_value = "月末";
    const std::vector<std::string> header = sheet.csv_header();
    ASSERT_EQ(header.size(), 16u);
    EXPECT_EQ(std::vector<std::string>(header.begin(), header.begin() + 11),
              (std::vector<std::string>{"ファイル", "ページ", "日付", "取引先", "件名", "金額",
                                        "税額", "要確認", "修正した項目", "備考", "登録番号"}));
    EXPECT_EQ(header.back(), "due_date");
    const std::vector<CsvRecord> records = sheet.csv_rows();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(texts_of(records[0]).at(8), "due_date");
    EXPECT_EQ(texts_of(records[0]).back(), "月末");
}

TEST(Sheet, AnAnswerSharedWithAPageOfThisReadSaysSoNotThatItIsAnEarlierOne) {
    PageResult twin = ok_page(2, "copy.png", CLEAN, /*from_ledger=*/true);
    twin.same_as = 0;
    const Sheet sheet = sheet_of({ok_page(0, "a.png", CLEAN), ok_page(1, "b.png", CLEAN, true),
                                  std::move(twin), ok_page(3, "d.png", CLEAN)});
    const std::vector<CsvRecord> records = sheet.csv_rows();
    const struct {
        std::size_t row;
        std::string note;
    } cases[] = {
        {0, ""},
        {1, "前回の結果を再利用"},
        {2, "この読み取りの「a.png」と同じページ"},
        {3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sheet.rows[c.row].reuse_note(), c.note) << c.row;
        EXPECT_EQ(texts_of(records[c.row]).at(9), c.note) << c.row;  // 備考
    }
    EXPECT_EQ(sheet.rows[2].same_page_as, "a.png");
}

TEST(Sheet, UnknownReasonsLineLeadsInAndSortsByCodePoint) {
    EXPECT_EQ(unknown_reasons_line({}), "");
    EXPECT_EQ(unknown_reasons_line({"new_issue_q", "Alpha", "é_code", "beta"}),
              "未知のflag理由: Alpha / beta / new_issue_q / é_code");
}

TEST(Row, ImageBytesAreProducedFromThePage) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "scan.png", "not really a png");
    Row row;
    row.page.source = dir / "scan.png";
    EXPECT_EQ(row.image_bytes(), "not really a png");
}

TEST(BuildSheet, CarriesTheRunFigures) {
    const Sheet sheet = sheet_of({}, 12.34, 7);
    EXPECT_TRUE(sheet.rows.empty());
    EXPECT_DOUBLE_EQ(sheet.elapsed_sec, 12.34);
    EXPECT_EQ(sheet.consumed_pages, 7);
    EXPECT_EQ(sheet.field_types.at("issue_date"), "date");
    EXPECT_EQ(sheet.headline(),
              "0ページを読み取りました。今回、確認が必要な項目はありませんでした（全件の表で確認で"
              "きます）");
}

}  // namespace
}  // namespace tavilo
