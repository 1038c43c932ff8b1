#include "core/session/folder_choice.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/platform/folders.h"
#include "core/platform/whole_file.h"

namespace tavilo {

namespace {

// "x/./" and "x" are one folder.
std::filesystem::path plain(const std::filesystem::path& folder) {
    std::filesystem::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return plain(a) == plain(b);
}

}  // namespace

std::filesystem::path default_folder_choice_path() {
    return application_data_folder() / "folders.json";
}

FolderChoice load_folder_choice(const std::filesystem::path& path) {
    FolderChoice choice;
    const std::filesystem::path file = path.empty() ? default_folder_choice_path() : path;
    std::ifstream in(file, std::ios::binary);
    if (!in) return choice;
    std::ostringstream text;
    text << in.rdbuf();
    std::optional<Json> kept;
    try {
        kept = parse_json(text.str());
    } catch (const std::exception&) {
        return choice;  // damaged: the folders are simply chosen again
    }
    if (const Json& subfolders = (*kept)["read_subfolders"]; subfolders.is_bool())
        choice.read_subfolders = subfolders.as_bool();
    const Json& recent = (*kept)["recent_folders"];
    if (!recent.is_array()) return choice;
    for (const Json& entry : recent.as_array()) {
        if (!entry.is_string() || entry.as_string().empty()) continue;
        const std::filesystem::path folder = path_from_utf8(entry.as_string());
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) continue;  // moved or removed since
        if (std::any_of(choice.recent.begin(), choice.recent.end(),
                        [&](const auto& known) { return same_folder(known, folder); }))
            continue;
        choice.recent.push_back(folder);
        if (choice.recent.size() == RECENT_FOLDERS_KEPT) break;
    }
    return choice;
}

FolderChoice with_recent_folder(FolderChoice choice, const std::filesystem::path& folder) {
    std::erase_if(choice.recent, [&](const auto& known) { return same_folder(known, folder); });
    choice.recent.insert(choice.recent.begin(), plain(folder));
    if (choice.recent.size() > RECENT_FOLDERS_KEPT) choice.recent.resize(RECENT_FOLDERS_KEPT);
    return choice;
}

void save_folder_choice(const FolderChoice& choice, const std::filesystem::path& path) {
    Json recent = Json::array();
    for (const std::filesystem::path& folder : choice.recent)
        recent.push_back(Json(path_text(folder)));
    Json kept = Json::object();
    kept.set("recent_folders", std::move(recent));
    kept.set("read_subfolders", Json(choice.read_subfolders));
    write_file_whole(path.empty() ? default_folder_choice_path() : path,
                     write_json_compact(kept) + "\n", FileAccess::owner_only);
}

}  // namespace tavilo
