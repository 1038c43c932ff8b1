#pragma once
// Japanese invoices and receipts with known values, drawn with Pango (Noto CJK) through libvips
// at 300 dpi: clean pages, the same pages photographed (turned, blurred, unevenly lit, noisy,
// JPEG), and image PDFs of them, for the local reading engine's tests and its evaluation.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace tavilo::testkit {

// Pixels; right and bottom are outside the box.
struct PixelRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// One piece of text on a page.
struct TextPiece {
    std::string text;  // plain text, no markup
    int x = 0;         // left edge, or the right edge when right_aligned
    int y = 0;         // top edge
    double points = 10.5;
    bool bold = false;
    bool right_aligned = false;
    std::string field;      // the invoice field whose value this piece shows, or ""
    std::string family;     // a Noto CJK JP family ("Noto Sans Mono CJK JP" …); "" is Noto Sans
    bool vertical = false;  // one character under the other, as in vertical writing
};

// What a person would enter for the page; none where the page does not show the field.
struct InvoiceTruth {
    std::optional<std::string> issue_date;  // "YYYY-MM-DD"
    std::optional<std::string> vendor;
    std::optional<std::string> subject;
    std::optional<long long> total_amount;
    std::optional<long long> tax_amount;
    // The registration number and the per-rate sums (amounts with tax). Only pages that print
    // them by rate say so (by_rate); others leave these out of to_json.
    bool by_rate = false;
    std::optional<std::string> registration_number;
    std::optional<long long> amount_10, tax_10, amount_8, tax_8;
    // What the page is when it is not one invoice or receipt: "quote", "delivery_note",
    // "cover_letter", "notice", "several" (receipts side by side); "" for one invoice or receipt.
    std::string kind;
    int receipts = 1;  // receipts on the page

    // {"issue_date": "2026-01-05", …, "total_amount": 13200}; absent fields are null; then the
    // per-rate fields when by_rate, and "kind" and "receipts" when kind is set.
    Json to_json() const;
};

struct InvoiceSheet {
    std::string name;  // file stem
    int width = 2480;  // A4 at 300 dpi
    int height = 3508;
    std::vector<TextPiece> pieces;
    std::vector<PixelRect> rules;  // ruled lines, drawn as filled boxes
    InvoiceTruth truth;
};

// A drawn page and where each field's value went (a value printed twice has two boxes).
struct DrawnPage {
    std::string bytes;  // PNG (grey) for clean pages, JPEG (colour) for photographs
    int width = 0;
    int height = 0;
    std::map<std::string, std::vector<PixelRect>> value_boxes;
};

// The fixed handful the tests read: 令和 and 元年 dates, ¥ and 円 amounts with commas and
// full-width digits, 税込 and 内消費税, addressees before 御中 and 様 (one with 御中 on the
// next line), a due date beside the issue date, and a page with two unlabelled dates (the
// first, at the top, is the issue date).
std::vector<InvoiceSheet> sample_invoices();

// One invoice or receipt of varied layout, wording and values, the same for the same seed.
InvoiceSheet varied_invoice(unsigned seed);

// Draws the sheet as a grey PNG. Throws std::runtime_error with libvips' text.
DrawnPage draw_invoice(const InvoiceSheet& sheet);

// The page as a phone would photograph it: turned by degrees about its centre, blurred,
// lit unevenly, with sensor noise, on warm paper, as JPEG quality 85; boxes follow the turn.
DrawnPage photographed(const DrawnPage& page, double degrees, unsigned seed, int quality = 85);

// The page as scanned at a lower resolution: scale × its size (0.5 of a 300-dpi page is
// 150 dpi), as a grey PNG; boxes follow.
DrawnPage rescaled(const DrawnPage& page, double scale);

// One-page PDF showing the image at dpi (its pixels unchanged, stored flate-compressed),
// creating folders as needed. Throws std::runtime_error with MuPDF's text.
void write_image_pdf(const std::string& image_bytes, int dpi, const std::filesystem::path& out);

}  // namespace tavilo::testkit
