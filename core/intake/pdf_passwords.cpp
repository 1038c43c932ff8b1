#include "core/intake/pdf_passwords.h"

#include <fstream>
#include <sstream>

#include "core/base/utf8.h"
#include "core/intake/mupdf_document.h"
#include "core/intake/pages.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;

fs::path key_of(const fs::path& file) { return fs::absolute(file).lexically_normal(); }

std::string shown(const fs::path& list) { return valid_utf8(path_text(list)); }

}  // namespace

void PdfPasswords::remember(const fs::path& pdf_file, std::string password) {
    by_file_[key_of(pdf_file)] = std::move(password);
}

std::string_view PdfPasswords::find(const fs::path& pdf_file) const {
    const auto found = by_file_.find(key_of(pdf_file));
    return found == by_file_.end() ? std::string_view() : std::string_view(found->second);
}

PdfPasswordList read_pdf_password_file(const fs::path& list, const fs::path& folder) {
    std::ifstream in(list, std::ios::binary);
    std::stringstream whole;
    if (!in || !(whole << in.rdbuf()) || in.bad())
        throw PdfPasswordFileError("パスワードのファイルを読めません: " + shown(list));
    std::string text = whole.str();
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

    PdfPasswordList found;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.ends_with('\r')) line.pop_back();
        if (line.empty()) continue;
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) {
            throw PdfPasswordFileError(
                "パスワードのファイルの" + std::to_string(number) +
                "行目が「ファイル名<タブ>パスワード」になっていません: " + shown(list));
        }
        const std::string name = line.substr(0, tab);
        const fs::path file = folder / fs::path(std::u8string(name.begin(), name.end()));
        std::error_code error;
        if (!fs::exists(file, error)) {
            found.missing_files.push_back("パスワードのファイルの" + std::to_string(number) +
                                          "行目の「" + valid_utf8(name) +
                                          "」はフォルダにありません: " + shown(list));
        }
        found.passwords.remember(file, line.substr(tab + 1));
    }
    return found;
}

bool pdf_password_opens(const fs::path& pdf_file, std::string_view password) {
    try {
        mupdf_page_count(pdf_file, password);
    } catch (const PdfLocked&) {
        return false;
    } catch (const PdfError&) {
    }
    return true;
}

}  // namespace tavilo
