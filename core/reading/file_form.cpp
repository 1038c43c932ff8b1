#include "core/reading/file_form.h"

#include <map>
#include <unordered_map>

#include "core/base/join.h"
#include "core/base/json_members.h"
#include "core/base/utf8.h"

namespace tavilo {

namespace {

// So many entries are named in a notice; the rest are counted.
constexpr std::size_t NAMED_ENTRIES = 3;
// So many characters of a key name an entry without a readable label.
constexpr std::size_t KEY_SHOWN = 16;

// The first characters of UTF-8 text, with "…" when there are more.
std::string shortened(const std::string& text, std::size_t characters) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < characters && end < text.size(); ++n) decode_utf8(text, end);
    return end < text.size() ? text.substr(0, end) + "…" : text;
}

// Reads a member's text; on bytes that are not UTF-8, once more with U+FFFD in their place.
JsonMember read_member(std::string_view text) {
    try {
        return parse_json_member(text);
    } catch (const JsonParseError&) {
        const std::string replaced = valid_utf8(text);
        if (replaced == text) throw;
        return parse_json_member(replaced);
    }
}

std::optional<std::string> readable_string(std::string_view text) {
    const std::optional<Json> value = try_parse_json(valid_utf8(text));
    if (!value || !value->is_string()) return std::nullopt;
    return value->as_string();
}

// An unread entry's name for the person: its page's label if that member alone can be read,
// else (the start of) its key.
std::string unread_entry_name(const JsonMemberText& member) {
    try {
        for (const JsonMemberText& inner : split_json_object(member.value).members) {
            if (readable_string(inner.name) != "label") continue;
            const JsonMember label = read_member(inner.text);
            if (label.second.is_string() && !label.second.as_string().empty())
                return "「" + label.second.as_string() + "」";
        }
    } catch (const JsonParseError&) {
        // Not an object, or its label unreadable: named by its key.
    }
    const std::string key = readable_string(member.name).value_or(valid_utf8(member.name));
    return "キー " + shortened(key, KEY_SHOWN);
}

std::string cause_text(JsonFault fault) {
    switch (fault) {
        case JsonFault::number_out_of_range:
            return "読める範囲を超える数値があります";
        case JsonFault::too_deep:
            return "入れ子が深すぎます";
        case JsonFault::byte_order_mark:
            return "先頭に BOM（バイト順マーク）があります";
        case JsonFault::not_an_object:
            return "JSON のオブジェクトではありません";
        case JsonFault::syntax:
            break;
    }
    return "JSON として正しくありません";
}

constexpr const char* PAID_AGAIN = "台帳になければ次の読み取りで再送されます";

// "2件（読める範囲を超える数値があります: 「a.png」、キー 0123…）"
std::string unread_part(const std::vector<UnreadEntry>& unread) {
    std::map<JsonFault, std::size_t> by_fault;
    for (const UnreadEntry& entry : unread) ++by_fault[entry.fault];
    std::vector<std::string> causes;
    for (const auto& [fault, count] : by_fault)
        causes.push_back(cause_text(fault) +
                         (by_fault.size() > 1 ? " " + std::to_string(count) + "件" : ""));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < unread.size() && i < NAMED_ENTRIES; ++i)
        names.push_back(unread[i].name);
    if (unread.size() > NAMED_ENTRIES)
        names.push_back("ほか" + std::to_string(unread.size() - NAMED_ENTRIES) + "件");
    return std::to_string(unread.size()) + "件（" + joined(causes, "、") + ": " +
           joined(names, "、") + "）";
}

}  // namespace

FileFormRead read_file_form(std::string_view text) {
    FileFormRead read;
    JsonObjectText object;
    try {
        object = split_json_object(text);
    } catch (const JsonParseError& refused) {
        read.refused = refused.fault();
        return read;
    }
    std::unordered_map<std::string, std::size_t> places;
    for (const JsonMemberText& member : object.members) {
        try {
            JsonMember entry = read_member(member.text);
            const auto [place, first] = places.try_emplace(entry.first, read.entries.size());
            if (first)
                read.entries.push_back(std::move(entry));
            else
                read.entries[place->second].second = std::move(entry.second);
        } catch (const JsonParseError& unreadable) {
            read.unread.push_back({unread_entry_name(member), unreadable.fault()});
        }
    }
    if (object.broken_off) read.broken_off_after = object.members.size();
    return read;
}

std::optional<std::string> file_form_notice(const std::filesystem::path& file,
                                            const FileFormRead& read) {
    const std::string head = "台帳ファイル " + path_text(file);
    if (read.refused)
        return head + " を取り込めませんでした（" + cause_text(*read.refused) +
               "）。この中の回答のページは、" + PAID_AGAIN;
    std::vector<std::string> parts;
    if (!read.unread.empty()) parts.push_back(unread_part(read.unread));
    if (read.broken_off_after)
        parts.push_back(std::to_string(*read.broken_off_after + 1) + "件目から先（" +
                        cause_text(JsonFault::syntax) + "）");
    if (parts.empty()) return std::nullopt;
    const std::string taken =
        read.entries.empty()
            ? ""
            : "ほかの" + std::to_string(read.entries.size()) + "件は取り込みました。";
    return head + " の" + joined(parts, "と") + "を取り込めませんでした。" + taken +
           "取り込めなかったページは、" + PAID_AGAIN;
}

std::string unreadable_file_form_notice(const std::filesystem::path& file) {
    return "台帳ファイル " + path_text(file) + " を読めなかったため、取り込んでいません。" +
           "この中の回答のページは、" + PAID_AGAIN;
}

}  // namespace tavilo
