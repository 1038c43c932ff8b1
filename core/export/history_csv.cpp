#include "core/export/history_csv.h"

#include "core/export/csvout.h"
#include "core/platform/local_time.h"
#include "core/platform/whole_file.h"
#include "core/service/fields.h"

namespace tavilo {

std::vector<std::string> history_csv_header() {
    return {"ページ", "項目", "日時", "変更した人", "変更前", "変更後", "操作"};
}

std::string history_csv_bytes(const std::vector<HistoryEntry>& entries) {
    std::vector<CsvRecord> records;
    records.reserve(entries.size());
    for (const HistoryEntry& entry : entries) {
        records.push_back({Json(entry.page_label), Json(field_label(entry.field)),
                           Json(local_time_text(entry.saved_at)), Json(entry.who),
                           Json(shown_value(entry, entry.before)),
                           Json(shown_value(entry, entry.after)), Json(history_action(entry))});
    }
    return csv_bytes(history_csv_header(), records);
}

void write_history_csv(const std::vector<HistoryEntry>& entries,
                       const std::filesystem::path& path) {
    try {
        write_file_whole(path, history_csv_bytes(entries));
    } catch (const FileWriteError& error) {
        throw CsvWriteError(error.what());
    }
}

}  // namespace tavilo
