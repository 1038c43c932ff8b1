#pragma once
// The field rules for Japanese invoices and receipts: which words point at a value (発行日,
// ご請求金額, 内消費税 …), which say a row holds something else (支払期限, 小計, お預り, 御中 …),
// how dates and amounts are written, and when a value is sure. Every value that is not sure
// carries review reasons from the service's own vocabulary (core/review/triage.cpp), so the
// review road treats a local answer exactly as a paid one.
#include <map>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/local/page_rows.h"
#include "core/service/kelvora.h"

namespace tavilo {

// What the rules found for one field.
struct FieldReading {
    std::string printed;  // the value as printed (as read); "" when not found
    Json normalized;      // dates "YYYY-MM-DD", amounts integers; null for text and when unreadable
    std::vector<std::string> reasons;  // review reasons; empty when the value is sure
    OcrBox box;                        // where the value is on the page; empty when not found
    bool checked = false;  // confirmed by the page itself: a total and its tax agree, or two
                           // places print the same value

    bool found() const { return !printed.empty(); }
};

// A character recognised with less confidence (0..100) than this makes its value doubtful,
// unless a cross-check confirms the value (a total and its tax agree, or two places agree).
inline constexpr float LOW_CONFIDENCE = 80;

// The issue date: a date after 発行日, 請求日, 日付 …, never one after 支払期限 or before まで;
// without such a word, the only date of the page (two different ones: choose).
FieldReading read_issue_date(const std::vector<PageRow>& rows);

// The issuing company: a name with a legal form (株式会社, 有限会社, 合同会社, (株) …) that is
// not an addressee (before 御中, 様, 殿), the one above 登録番号 or an address first. On a
// register receipt (お預り, お釣り, レジ …) the shop's name at the top, with its branch line
// (…駅前店, …本店) when one follows.
FieldReading read_vendor(const std::vector<PageRow>& rows);

// The subject: the text after 件名 or 但し (品名, 摘要 … when neither is printed).
FieldReading read_subject(const std::vector<PageRow>& rows);

// The total with tax and the consumption tax, read together with the sums per rate (amounts
// with tax, 税込) from the page's 10%対象 / 8%対象 and tax lines. The page's arithmetic decides
// the total: the rates' sums, お預り − お釣り, 小計 and the taxes added on top, a second place
// that prints it; a value so confirmed is sure (checked), whatever its label looks like. With
// no such check, the largest amount after 合計, ご請求金額 … that fits a printed tax, flagged
// unless it does. An amount after 対象, お預り or お釣り is never the total by its place alone.
struct AmountReadings {
    FieldReading total;
    FieldReading tax;  // both rates' taxes summed on a page with two
    FieldReading amount_10, tax_10, amount_8, tax_8;
};
AmountReadings read_amounts(const std::vector<PageRow>& rows);

// The issuer's invoice registration number: "T" and 13 digits, blanks and hyphens dropped.
FieldReading read_registration_number(const std::vector<PageRow>& rows);

// A field the rules do not know: the value after one of its labels, read as its type
// ("date", "number", else text).
FieldReading read_labelled(const std::vector<PageRow>& rows, const std::vector<std::string>& labels,
                           const std::string& type);

// What the page is when it is not one invoice or receipt: another document (a quote, a
// delivery note, a cover letter, a notice: its title), or several receipts side by side.
struct PageNature {
    std::string not_invoice;  // "見積書", "納品書", "送付状", …; "" for an invoice or receipt
    int receipts = 1;         // receipts on the page, by the lines each prints once

    // The notes for the page's 備考, in Japanese; none for one invoice or receipt.
    std::vector<std::string> notes() const;
};
PageNature read_page_nature(const std::vector<PageRow>& rows);

// Every field asked for, by name: the five invoice fields by their rules, the registration
// number and the per-rate sums (registration_number, amount_10, tax_10, amount_8, tax_8) when
// asked for, others by their labels; and the page's notes. On a page that is no single
// invoice, every field is flagged ("weak_source").
struct PageReading {
    std::map<std::string, FieldReading> fields;
    std::vector<std::string> notes;
};
PageReading read_page(const std::vector<PageRow>& rows, const std::vector<FieldSpec>& fields);
std::map<std::string, FieldReading> read_fields(const std::vector<PageRow>& rows,
                                                const std::vector<FieldSpec>& fields);

// Whether a second reading of a value's outline says the same as the first: the same digits
// for dates and numbers ("date", "number"), the same letters and digits for text; blanks,
// punctuation and the yen sign aside.
bool readings_agree(const std::string& type, const std::string& first, const std::string& second);

// Whether tax is the consumption tax in total at 10 % or 8 %, to the yen (rounded either way).
bool tax_consistent(long long total, long long tax);

}  // namespace tavilo
