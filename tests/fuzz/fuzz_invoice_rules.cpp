// Any recognised text gives each field a reading: a value printed on the page (a piece of one
// row as read), a date in ISO form or an amount of whole yen when normalised, and "missing"
// exactly when nothing was found.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/local/invoice_rules.h"
#include "core/service/fields.h"
#include "support.h"

namespace {

// One row a line, cells at tabs, each character 40 px wide.
std::vector<tavilo::PageRow> rows_of(std::string_view text) {
    std::vector<tavilo::PageRow> rows;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        tavilo::PageRow row;
        row.cells.emplace_back();
        const int top = int(rows.size()) * 60;
        int x = 0;
        for (std::size_t i = 0; i < line.size();) {
            const std::size_t at = i;
            tavilo::decode_utf8(line, i);
            const std::string one(line.substr(at, i - at));
            if (one == "\t") {
                row.cells.emplace_back();
                x += 200;
                continue;
            }
            row.cells.back().chars.push_back({one, {x, top, x + 40, top + 40}, 90});
            x += 40;
        }
        rows.push_back(std::move(row));
        start = end + 1;
    }
    return rows;
}

// Text without what separates its pieces (tabs, line breaks, blanks, zero-width no-break
// spaces, which text conversion drops): a value may join pieces of the page, a shop's name
// and its branch say, but holds no character the page does not.
std::string compact(std::string text) {
    for (const char* gap : {"\t", "\n", " ", "\u3000", "\xEF\xBB\xBF"})
        for (std::size_t at; (at = text.find(gap)) != std::string::npos;)
            text.erase(at, std::string_view(gap).size());
    return text;
}

// The digits of a text, full-width ones (U+FF10..U+FF19) as their half-width forms.
std::string digits_of(const std::string& text) {
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= '0' && c <= '9') {
            digits += static_cast<char>(c);
        } else if (c == 0xEF && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0xBC &&
                   static_cast<unsigned char>(text[i + 2]) >= 0x90 &&
                   static_cast<unsigned char>(text[i + 2]) <= 0x99) {
            digits += static_cast<char>('0' + (static_cast<unsigned char>(text[i + 2]) - 0x90));
            i += 2;
        }
    }
    return digits;
}

// The page as values are printed from it: backslashes are the yen signs they stand for.
std::string yen_for_backslash(std::string text) {
    for (std::size_t at; (at = text.find('\\')) != std::string::npos;) text.replace(at, 1, "¥");
    return compact(std::move(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = tavilo::valid_utf8(fuzzsupport::as_text(data, size));
    const auto readings = tavilo::read_fields(rows_of(text), tavilo::INVOICE_FIELDS);
    const std::string printed_on_page = yen_for_backslash(text);
    for (const tavilo::FieldSpec& field : tavilo::INVOICE_FIELDS) {
        const tavilo::FieldReading& reading = readings.at(field.name);
        // A value not found is said missing (among other reasons, on a page that is no
        // invoice); one found never is. A field a page may lack is absent without a word.
        const bool said_missing = std::find(reading.reasons.begin(), reading.reasons.end(),
                                            "missing") != reading.reasons.end();
        const bool optional = tavilo::OPTIONAL_FIELDS.count(field.name) > 0;
        if (reading.found() ? said_missing : (optional ? said_missing : !said_missing))
            std::abort();
        if (!reading.found()) continue;
        // A registration number is given in its form ("T" and 13 digits, a "T" read as "1"
        // mended): its digits, not its hyphens, are the page's.
        const bool number = field.name == "registration_number";
        if (number ? digits_of(text).find(digits_of(reading.printed)) == std::string::npos
                   : printed_on_page.find(compact(reading.printed)) == std::string::npos)
            std::abort();
        const tavilo::Json& normalized = reading.normalized;
        if (field.type == "number" && !normalized.is_null() &&
            !(normalized.is_integer() && normalized.integer_text()[0] != '-'))
            std::abort();
        if (field.type == "date" && !normalized.is_null() &&
            !(normalized.is_string() && normalized.as_string().size() == 10))
            std::abort();
    }
    return 0;
}
