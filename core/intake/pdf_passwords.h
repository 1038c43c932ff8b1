#pragma once
// Passwords of locked PDFs, given by the person for this session: kept in memory only, never
// written, logged or shown. Each belongs to one file, named by its absolute path.
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavilo {

class PdfPasswords {
  public:
    void remember(const std::filesystem::path& pdf_file, std::string password);
    // The password for the file; empty when none was given.
    std::string_view find(const std::filesystem::path& pdf_file) const;
    bool empty() const { return by_file_.empty(); }

  private:
    std::map<std::filesystem::path, std::string> by_file_;
};

// A password file that cannot be used. The text names the file and the line, never its content.
class PdfPasswordFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a password file gave.
struct PdfPasswordList {
    PdfPasswords passwords;
    // One line for each line of the file that names no file in the folder (a name mistyped,
    // or a file moved away), naming the password file, the line and the name: its password
    // opens nothing, so the PDF it was meant for would be left out without a word.
    std::vector<std::string> missing_files;
};

// Reads a password file for a folder: one "file name<TAB>password" per line (UTF-8; a BOM, CR
// line ends and empty lines are allowed). The name is the PDF's path below the folder, which
// for a file directly in it is its name. The password is everything after the first tab.
PdfPasswordList read_pdf_password_file(const std::filesystem::path& list,
                                       const std::filesystem::path& folder);

// Whether the password opens the PDF: false only when the PDF refuses it. A PDF that needs no
// password, or fails for another reason, gives true; planning then says why it fails.
bool pdf_password_opens(const std::filesystem::path& pdf_file, std::string_view password);

}  // namespace tavilo
