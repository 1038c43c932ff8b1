// Any response object, written in every export format: each file reads back as one record per
// page with the format's number of fields, and no text from a paper can start a formula.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/export_settings.h"
#include "core/export/exporter.h"
#include "core/export/formats.h"
#include "core/reading/batch.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "support.h"

namespace {

using Record = std::vector<std::string>;

// RFC 4180 records ending in CR LF. CP932 bytes read the same way: its second bytes are never a
// comma, a double quote, CR or LF. Aborts on anything else.
std::vector<Record> records_of(std::string_view bytes) {
    std::vector<Record> records;
    Record record;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"' && field.empty()) {
            quoted = true;
        } else if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
        } else if (c == '\r') {
            if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') std::abort();  // a bare CR
            record.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(record));
            record.clear();
            ++i;
        } else if (c == '\n' || c == '"') {
            std::abort();  // a bare LF, or a quote inside an unquoted field
        } else {
            field += c;
        }
    }
    if (quoted || !field.empty() || !record.empty()) std::abort();  // a last line left open
    return records;
}

bool is_number(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text)
        if ((c < '0' || c > '9') && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = tavilo::try_parse_json(fuzzsupport::as_text(data, size));
    if (!parsed) return 0;
    tavilo::BatchResult batch;
    tavilo::PageResult page;
    page.page.source = "scan1.png";
    page.raw = *parsed;
    tavilo::PageResult again = page;  // the same paper twice: the duplicate check runs too
    again.index = 1;
    again.page.source = "scan2.png";
    batch.results = {page, again};
    const tavilo::Sheet sheet = tavilo::build_sheet(batch, tavilo::INVOICE_FIELDS);

    for (const tavilo::ExportFormat& format : tavilo::export_formats()) {
        tavilo::ExportFile file;
        try {
            file = tavilo::export_bytes(sheet, format, tavilo::ExportSettings{});
        } catch (const tavilo::UnwritableText& refused) {
            if (format.encoding != tavilo::TextEncoding::cp932 || refused.cells.empty())
                std::abort();
            continue;
        }
        std::string_view bytes = file.bytes;
        if (format.encoding == tavilo::TextEncoding::utf8_bom) {
            if (!bytes.starts_with("\xEF\xBB\xBF")) std::abort();
            bytes.remove_prefix(3);
        }
        const std::vector<Record> records = records_of(bytes);
        const std::size_t fields =
            format.own_csv() ? sheet.csv_header().size() : format.columns.size();
        const std::size_t header = format.header_line ? 1 : 0;
        if (records.size() != header + static_cast<std::size_t>(file.report.records)) std::abort();
        for (std::size_t r = header; r < records.size(); ++r) {
            if (records[r].size() != fields) std::abort();
            // Only a file a spreadsheet may open guards against formulas; import files carry
            // the texts as read.
            if (!format.own_csv() && !format.formula_guard) continue;
            for (const std::string& field : records[r]) {
                if (field.empty()) continue;
                const char first = field.front();
                if (first == '=' || first == '+' || first == '@') std::abort();
                if (first == '-' && !is_number(field)) std::abort();
            }
        }
    }
    return 0;
}
