#pragma once
// What the database settings show before and after they are saved, for the window's settings
// dialog and tavilo-read alike: where the store is, whether the environment variable decides
// over the file, a check of a connection string against its server, where a move of this
// computer's ledger would go, and what that move did.
#include <optional>
#include <string>

#include "core/reading/store_location.h"

namespace tavilo {

// "この PC のデータベース（…/tavilo.sqlite3）" or "共有データベース host:port/database".
std::string store_description(const StoreLocation& location);

// "台帳と確認の記録の保存先: " and the description.
std::string store_in_use_text(const StoreLocation& location);

// The line the window shows once the settings are saved: that they are, where the ledger and
// the review are kept now, and, when the review moved there, how many cells of the sheet took
// the review it holds and how many changes not saved before it took (each said when not 0).
std::string settings_saved_text(const StoreLocation& now, int cells_taken, int unsaved_saved);

// That TAVILO_DATABASE names the server in use, by its name only, and wins over the settings
// file; none while it is not set.
std::optional<std::string> environment_wins_text();

// What a connection check found: whether the server can be used, and what to tell.
struct ServerCheck {
    bool usable = false;
    std::string text;
};

// Connects with the connection string, reads the version of its tables and says so, naming the
// server by host:port/database only; a failure is the connection's own Japanese message.
// Changes nothing on the server.
ServerCheck check_server(const std::string& conninfo);

// A connection string as typed into the settings: what cannot be saved is refused with the
// reason saving gives, an empty one means this computer's database; else check_server.
ServerCheck check_typed_server(const std::string& typed);

// Where moving this computer's store (move_store, core/review/store_move.h) goes from the
// settings as typed: the server the environment variable names, else the typed one, saved or
// not yet (the person may move first and save after). `to` none with why not: nothing typed, or
// a string that could not be saved.
struct MoveTarget {
    std::optional<StoreLocation> to;
    std::string text;
};
MoveTarget ledger_move_target(const std::string& typed);

}  // namespace tavilo
