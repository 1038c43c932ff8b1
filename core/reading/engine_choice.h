#pragma once
// Which engine reads the pages: the paid service, or the local engine on this computer (free,
// offline). The window keeps the person's choice beside the ledger; without one, the service
// reads when a key is found, else the local engine.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavilo {

enum class ReadingEngine { service, local };

// "service" or "local": the names of `tavilo-read --engine` and of the kept choice.
std::string_view engine_name(ReadingEngine engine);
std::optional<ReadingEngine> engine_from_name(std::string_view name);

// engine.json in the application's data folder.
std::filesystem::path default_engine_choice_path();

// The kept choice; none when there is none yet, or the file holds no engine name (then the
// person is simply asked again).
std::optional<ReadingEngine> load_engine_choice(const std::filesystem::path& path = {});

// Replaces the file whole, owner-only like every file the tool keeps. Throws FileWriteError.
void save_engine_choice(ReadingEngine engine, const std::filesystem::path& path = {});

// The engine when none is named: the kept choice, else the service when a key is found, else
// the local engine, so that a first start without a key can still read.
ReadingEngine default_engine(std::optional<ReadingEngine> kept, bool key_found);

}  // namespace tavilo
