#pragma once
// The CSV file of a reviewed sheet, made to be opened by double-click in a spreadsheet program
// and imported by accounting software on Windows: UTF-8 with a byte order mark, CR LF after
// every record, written whole or not at all.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/review/sheet.h"

namespace tavilo {

// UTF-8 announced by its byte order mark, which begins the file; without it a spreadsheet
// reads the file in the local Japanese code page and garbles it.
inline constexpr std::string_view ENCODING = "\xEF\xBB\xBF";
// Written after every record, the last one included, whatever the platform.
inline constexpr std::string_view LINE_TERMINATOR = "\r\n";

// The file could not be written; the message is the system's. An earlier file at the path is
// left as it was, and no partial file remains.
class CsvWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes the sheet's header and records to path, creating missing folders. Returns path.
std::filesystem::path write_csv(const Sheet& sheet, const std::filesystem::path& path);

// The same record with every null replaced by the empty text.
CsvRecord _stringify(const CsvRecord& record);

// "{folder name}_読み取り結果.csv", with "書類" for a path without a last component.
std::string default_filename(const std::filesystem::path& folder);
// The folder's last component, or "書類" for a path without one.
std::string folder_label(const std::filesystem::path& folder);

// One value as a CSV field. A text that a spreadsheet would run as a formula (first character
// "=", "+", "-", "@", tab or CR) gets a leading apostrophe; numbers never do. The field is
// quoted only when it holds a comma, a double quote, a CR or an LF.
std::string csv_field(const Json& value);
// The whole file: ENCODING, the header (never given an apostrophe), then the records.
std::string csv_bytes(const std::vector<std::string>& header, const std::vector<CsvRecord>& rows);

}  // namespace tavilo
