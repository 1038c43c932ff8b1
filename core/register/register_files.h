#pragma once
// The files a person downloads from the publication site, as they are: zip files (each CSV in
// them, in name order) or CSV files already unzipped; and what their names tell.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/register/register_layout.h"

namespace tavilo {

// 全件データ (the whole register at a month's end) or 差分データ (one day's changes).
enum class RegisterFileKind { full, difference };

struct RegisterFile {
    std::filesystem::path path;
    RegisterFileKind kind = RegisterFileKind::full;
    std::string date;  // YYYY-MM-DD, the day the data is of
};

// The kind and date a downloaded file's name tells ("…_all_20261130…", "diff_20261218…");
// RegisterLayoutError naming the file when it tells neither.
RegisterFile classify_register_file(const std::filesystem::path& path);

// Streams every record of the file (a zip's CSV members one after the other) to each, with
// the bytes read so far (of the zip's uncompressed members, or of the CSV) for progress.
// Throws RegisterLayoutError for a damaged zip, a zip without CSV, or a line not in the
// layout, naming the file and the line.
void read_register_file(const std::filesystem::path& path, const RegisterCsvReader::Each& each,
                        const std::function<void(std::int64_t bytes)>& progress = {});

}  // namespace tavilo
