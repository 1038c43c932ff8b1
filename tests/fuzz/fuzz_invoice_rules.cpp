// Any recognised text gives each field a reading: a value printed on the page (a piece of one
// row as read), a date in ISO form or an amount of whole yen when normalised, and "missing"
// exactly when nothing was found.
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

std::string yen_for_backslash(std::string text) {
    for (std::size_t at; (at = text.find('\\')) != std::string::npos;) text.replace(at, 1, "¥");
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = tavilo::valid_utf8(fuzzsupport::as_text(data, size));
    const auto readings = tavilo::read_fields(rows_of(text), tavilo::INVOICE_FIELDS);
    const std::string printed_on_page = yen_for_backslash(text);
    for (const tavilo::FieldSpec& field : tavilo::INVOICE_FIELDS) {
        const tavilo::FieldReading& reading = readings.at(field.name);
        const bool said_missing =
            reading.reasons.size() == 1 && reading.reasons.front() == "missing";
        if (reading.found() == said_missing) std::abort();
        if (!reading.found()) continue;
        if (printed_on_page.find(reading.printed) == std::string::npos) std::abort();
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
