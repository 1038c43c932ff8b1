#include "core/export/csvout.h"

#include "core/base/utf8.h"
#include "core/platform/whole_file.h"
#include "core/review/sheet.h"

namespace tavilo {
namespace {

// Texts come from papers that outside parties send; a spreadsheet would run these as formulas.
bool starts_like_formula(const std::string& text) {
    return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string::npos;
}

std::string quoted_if_needed(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void append_record(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        out += quoted_if_needed(fields[i]);
    }
    out += LINE_TERMINATOR;
}

}  // namespace

std::string csv_field(const Json& value) {
    std::string field = value_text(value);
    if (value.is_string() && starts_like_formula(field)) field.insert(0, "'");
    return quoted_if_needed(field);
}

CsvRecord _stringify(const CsvRecord& record) {
    CsvRecord out = record;
    for (Json& value : out) {
        if (value.is_null()) value = Json("");
    }
    return out;
}

std::string csv_bytes(const std::vector<std::string>& header, const std::vector<CsvRecord>& rows) {
    std::string out(ENCODING);
    append_record(out, header);
    for (const CsvRecord& row : rows) {
        const CsvRecord values = _stringify(row);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out += ',';
            out += csv_field(values[i]);
        }
        out += LINE_TERMINATOR;
    }
    return out;
}

std::filesystem::path write_csv(const Sheet& sheet, const std::filesystem::path& path) {
    try {
        write_file_whole(path, csv_bytes(sheet.csv_header(), sheet.csv_rows()));
    } catch (const FileWriteError& error) {
        throw CsvWriteError(error.what());
    }
    return path;
}

std::string folder_label(const std::filesystem::path& folder) {
    std::filesystem::path last = folder.lexically_normal();
    // "a/b/" names b; a root, "" and "." name nothing.
    while (last.filename().empty() && last.has_relative_path()) last = last.parent_path();
    std::string name = path_text(last.filename());
    if (name.empty() || name == ".") name = "書類";
    return name;
}

std::string default_filename(const std::filesystem::path& folder) {
    return folder_label(folder) + "_読み取り結果.csv";
}

}  // namespace tavilo
