#pragma once
// The ledger's file form (sent_pages.json) read entry by entry: an entry the reader cannot take
// costs only itself, never the whole file, and the person is told which entries were left out
// and why (the pages they answered are paid for again unless the ledger holds them already).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace tavilo {

// An entry of the file form that could not be read.
struct UnreadEntry {
    std::string name;  // the page's label when that much can be read, else the entry's key
    JsonFault fault;
};

struct FileFormRead {
    // Key and entry, in file order; a repeated key keeps its first place and takes its later
    // entry, as reading the whole file does.
    JsonObject entries;
    std::vector<UnreadEntry> unread;  // in file order
    // The text stops being JSON after this many entries: nothing after that point was read.
    std::optional<std::size_t> broken_off_after;
    // Why nothing at all could be read: the text is no JSON object.
    std::optional<JsonFault> refused;
};

// Bytes that are not UTF-8 (a file name an older version wrote as it was) cost no entry: they
// are read as U+FFFD.
FileFormRead read_file_form(std::string_view text);

// What the person must be told about a file form read, naming the file: the entries left out,
// how many and why, or that none was taken. None when every entry was read.
std::optional<std::string> file_form_notice(const std::filesystem::path& file,
                                            const FileFormRead& read);
// The notice for a file form that is there but could not be opened or read.
std::string unreadable_file_form_notice(const std::filesystem::path& file);

}  // namespace tavilo
