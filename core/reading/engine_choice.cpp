#include "core/reading/engine_choice.h"

#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/json.h"
#include "core/platform/folders.h"
#include "core/platform/whole_file.h"

namespace tavilo {

std::string_view engine_name(ReadingEngine engine) {
    return engine == ReadingEngine::local ? "local" : "service";
}

std::optional<ReadingEngine> engine_from_name(std::string_view name) {
    if (name == "local") return ReadingEngine::local;
    if (name == "service") return ReadingEngine::service;
    return std::nullopt;
}

std::filesystem::path default_engine_choice_path() {
    return application_data_folder() / "engine.json";
}

std::optional<ReadingEngine> load_engine_choice(const std::filesystem::path& path) {
    const std::filesystem::path file = path.empty() ? default_engine_choice_path() : path;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    try {
        const Json kept = parse_json(text.str());
        const Json& name = kept["engine"];
        return name.is_string() ? engine_from_name(name.as_string()) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // a damaged choice is asked again, never guessed
    }
}

void save_engine_choice(ReadingEngine engine, const std::filesystem::path& path) {
    Json kept = Json::object();
    kept.set("engine", Json(std::string(engine_name(engine))));
    write_file_whole(path.empty() ? default_engine_choice_path() : path,
                     write_json_compact(kept) + "\n", FileAccess::owner_only);
}

ReadingEngine default_engine(std::optional<ReadingEngine> kept, bool key_found) {
    if (kept) return *kept;
    return key_found ? ReadingEngine::service : ReadingEngine::local;
}

}  // namespace tavilo
