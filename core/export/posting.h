#pragma once
// What one read page posts, before any format: its journal lines (one per consumption-tax rate,
// or one without tax), the share of the tax it may credit, and what keeps it from being posted.
#include <optional>
#include <string>
#include <vector>

#include "core/register/issuer_register.h"
#include "core/review/sheet.h"

namespace tavilo {

enum class LineKind {
    standard,  // 10 %
    reduced,   // 8 %
    untaxed,   // a total without tax: non-taxable or out of scope (a setting)
};

struct PostingLine {
    LineKind kind = LineKind::standard;
    long long amount = 0;  // tax included, with the page's sign
    long long tax = 0;
    bool operator==(const PostingLine&) const = default;
};

struct Posting {
    // Cells that are no date or number the packages could take ("日付「令和８年」"); a page
    // with any is left out of an accounting file.
    std::vector<std::string> unreadable;
    std::vector<PostingLine> lines;  // amounts per rate add up to the total
    long long total = 0;
    // Total and tax fit no single rate and the page shows no amounts per rate that add up: one
    // standard line for the person to split after the import.
    bool rate_unknown = false;
    bool credit_note = false;  // a negative total
    // 100 with a qualified invoice (or before the invoice system), else the transitional share
    // for the date (core/export/input_credit.h), 0 after it.
    int credit_percent = 100;
    // The registration number's outcome is still unchecked (no register imported, a cell not
    // reviewed) or doubtful: posted with the transitional share and the pending note, never
    // given the full credit silently.
    bool credit_pending = false;

    bool taxed() const;  // some line carries tax
};

// The posting of a read page; issuers: the sheet's register, or none.
Posting posting_of(const Row& row, const IssuerRegister* issuers);

}  // namespace tavilo
