#include "core/reading/left_out.h"

#include <QString>
#include <filesystem>
#include <string_view>

#include "core/base/utf8.h"
#include "core/intake/explain.h"

namespace tavilo {

namespace {

// Every line names one file, so nothing may break it: a control character in a name (some
// systems allow a line break there) shows as U+FFFD, a library's multi-line reason as one line.
std::string one_line(std::string_view text, bool is_reason) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_reason && (c == '\n' || c == '\r' || c == '\t')) {
            out += ' ';
        } else if (byte < 0x20 || byte == 0x7F) {
            out += REPLACEMENT_UTF8;
        } else {
            out += c;
        }
    }
    return out;
}

std::string name_of(const std::filesystem::path& file) {
    return one_line(valid_utf8(path_text(file.filename())), false);
}

// The suffix as the name spells it, by the plan's own rule: a leading dot (".memo") or a
// trailing one ("memo.") is no suffix.
std::string suffix_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

}  // namespace

std::vector<std::string> unreadable_file_lines(const FolderPlan& plan) {
    std::vector<std::string> lines;
    lines.reserve(plan.unreadable.size());
    for (const auto& [file, reason] : plan.unreadable) {
        lines.push_back(name_of(file) + ": " + one_line(valid_utf8(reason), true));
    }
    return lines;
}

std::vector<std::string> skipped_file_lines(const FolderPlan& plan) {
    std::vector<std::string> lines;
    lines.reserve(plan.skipped.size());
    for (const std::filesystem::path& file : plan.skipped) {
        const std::string name = name_of(file);
        const std::string suffix = suffix_of(name);
        const std::string_view hint =
            skipped_suffix_hint(QString::fromStdString(suffix).toLower().toStdString());
        lines.push_back(name + ": 読み取らない種類のファイルです（" +
                        (suffix.empty() ? std::string("拡張子なし") : "拡張子 " + suffix) +
                        (hint.empty() ? std::string() : "。" + std::string(hint)) + "）");
    }
    return lines;
}

}  // namespace tavilo
