// Locked PDFs: planned and read with the password the person gave, refused with a clear reason
// without it or with a wrong one; password files for the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/intake/explain.h"
#include "core/intake/pages.h"
#include "core/intake/pdf_password_forms.h"
#include "core/intake/pdf_passwords.h"
#include "support.h"
#include "tools/testkit/locked_pdf.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::write_grey_png;

const std::string USER = "Kq7-zebra";
const std::string OWNER = "owner-9f";
const std::string JAPANESE = "請求書パス2026";

// Two pages of distinct greys: a plain PDF and its locked copy with the given passwords.
struct Fixture {
    TempDir scratch;
    fs::path plain;
    std::string locked(const std::string& user, const std::string& owner = OWNER) const {
        return testkit::locked_pdf(plain, user, owner);
    }
    Fixture() {
        write_grey_png(scratch / "a.png", 40, 30);
        write_grey_png(scratch / "b.png", 30, 40);
        plain = make_pdf_from_images({scratch / "a.png", scratch / "b.png"}, scratch / "plain.pdf");
    }
};

struct PlanCase {
    const char* title;
    std::string user_password;             // of the locked file
    std::optional<std::string> given;      // remembered for it; none: nothing remembered
    const char* given_for = "locked.pdf";  // the file the password is remembered for
    bool reads;
    std::string reason = {};  // the plan's, when the file does not read
};

const PlanCase PLAN_CASES[] = {
    {"the user password", USER, USER, "locked.pdf", true},
    {"the owner password", USER, OWNER, "locked.pdf", true},
    {"a Japanese password", JAPANESE, JAPANESE, "locked.pdf", true},
    {"no password", USER, std::nullopt, "locked.pdf", false, std::string(explain::PDF_LOCKED)},
    {"a wrong password", USER, "kq7-zebra", "locked.pdf", false,
     std::string(explain::PDF_WRONG_PASSWORD)},
    {"the password of another file", USER, USER, "other.pdf", false,
     std::string(explain::PDF_LOCKED)},
};

class LockedPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(LockedPlan, ReadsWithTheRightPasswordAndSaysWhyOtherwise) {
    const PlanCase& c = GetParam();
    const Fixture fixture;
    TempDir folder;
    write_file(folder / "locked.pdf", fixture.locked(c.user_password));
    PdfPasswords passwords;
    if (c.given) passwords.remember(folder / c.given_for, *c.given);

    const FolderPlan plan = plan_folder(folder.path(), false, &passwords);
    if (c.reads) {
        ASSERT_EQ(plan.page_count(), 2);
        EXPECT_TRUE(plan.unreadable.empty());
        EXPECT_TRUE(plan.locked.empty());
        // Decrypted, the pages are the plain document's pages, byte for byte.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(plan.pages[i].label(), "locked.pdf（" + std::to_string(i + 1) + "/2ページ）");
            EXPECT_EQ(plan.pages[i].load_bytes(), render_pdf_page(fixture.plain, i + 1));
        }
    } else {
        EXPECT_EQ(plan.page_count(), 0);
        ASSERT_EQ(plan.unreadable.size(), 1u);
        EXPECT_EQ(plan.unreadable[0].second, c.reason);
        EXPECT_EQ(plan.locked, std::vector<fs::path>{fs::path(folder / "locked.pdf")});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LockedPlan, ::testing::ValuesIn(PLAN_CASES), [](const auto& info) {
    std::string name = info.param.title;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// Every form in which a password may have been stored opens its file, and only its file.
struct FormCase {
    const char* title;
    std::string stored;  // the password bytes the writer locked the file with
    testkit::Encryption encryption;
    std::string typed;  // what the person gives
    bool opens;
};

// "S" U+00AA "SL" U+00AD "prep": the feminine ordinal is "a" under NFKC, the soft hyphen is
// mapped to nothing (RFC 4013's own kind of example).
const std::string SASL_TYPED = "S\u00AASL\u00ADprep";
const FormCase FORM_CASES[] = {
    // A writer that prepares the password as PDF 2.0 says stores "SaSLprep".
    {"AES-256 stored prepared, typed as is", "SaSLprep", testkit::Encryption::aes_256, SASL_TYPED,
     true},
    {"AES-256 stored prepared, typed prepared", "SaSLprep", testkit::Encryption::aes_256,
     "SaSLprep", true},
    // MuPDF's own writer stores the bytes as given: they open it still.
    {"AES-256 stored as typed", SASL_TYPED, testkit::Encryption::aes_256, SASL_TYPED, true},
    {"full-width digits and an ideographic space", "請求書 2026", testkit::Encryption::aes_256,
     "請求書\u3000２０２６", true},
    {"another password", "SaSLprep", testkit::Encryption::aes_256, "SaSLprop", false},
    // Revisions 2 to 4 know PDFDocEncoding only, which MuPDF converts to both ways.
    {"RC4 with Latin letters", "pässwörd", testkit::Encryption::rc4_128, "pässwörd", true},
    {"AES-128 with Latin letters", "pässwörd", testkit::Encryption::aes_128, "pässwörd", true},
    {"AES-128, another password", "pässwörd", testkit::Encryption::aes_128, "passwort", false},
};

class PasswordForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(PasswordForm, OpensTheFileWhateverFormTheWriterStored) {
    const FormCase& c = GetParam();
    const Fixture fixture;
    TempDir folder;
    write_file(folder / "locked.pdf",
               testkit::locked_pdf(fixture.plain, c.stored, OWNER, c.encryption));
    EXPECT_EQ(pdf_password_opens(folder / "locked.pdf", c.typed), c.opens);
    PdfPasswords passwords;
    passwords.remember(folder / "locked.pdf", c.typed);
    const FolderPlan plan = plan_folder(folder.path(), false, &passwords);
    if (c.opens) {
        ASSERT_EQ(plan.page_count(), 2);
        EXPECT_EQ(plan.pages[1].load_bytes(), render_pdf_page(fixture.plain, 2));
    } else {
        ASSERT_EQ(plan.unreadable.size(), 1u);
        EXPECT_EQ(plan.unreadable[0].second, explain::PDF_WRONG_PASSWORD);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordForm, ::testing::ValuesIn(FORM_CASES),
                         [](const auto& info) {
                             std::string name = info.param.title;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(PasswordForm, SaslprepMapsNormalisesAndCutsAt127Bytes) {
    struct Case {
        const char* title;
        std::string typed, prepared;
    };
    const Case cases[] = {
        {"plain ASCII", "Kq7-zebra", "Kq7-zebra"},
        {"soft hyphen", "I\u00ADX", "IX"},
        {"ordinal and soft hyphen", SASL_TYPED, "SaSLprep"},
        {"Roman numeral nine", "\u2168", "IX"},
        {"no-break and ideographic spaces", "a\u00A0b\u3000c", "a b c"},
        {"zero-width joiner and variation selector", "a\u200Db\uFE0F", "ab"},
        {"half-width katakana", "ｶﾀｶﾅ", "カタカナ"},
        {"full-width letters", "ＡＢＣ", "ABC"},
        {"kanji unchanged", JAPANESE, JAPANESE},
        {"127 bytes at most", std::string(200, 'x'), std::string(127, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(pdf_saslprep_password(c.typed), c.prepared);
    }
}

TEST(LockedPdf, APageOfAPlanWithoutItsPasswordFailsAsLocked) {
    const Fixture fixture;
    TempDir folder;
    write_file(folder / "locked.pdf", fixture.locked(USER));
    PdfPasswords passwords;
    passwords.remember(folder / "locked.pdf", USER);
    PageRef page = plan_folder(folder.path(), false, &passwords).pages.at(0);
    page.pdf_password.clear();
    try {
        page.load_bytes();
        FAIL() << "read without its password";
    } catch (const PdfLocked& locked) {
        EXPECT_FALSE(locked.wrong_password());
        EXPECT_EQ(std::string(locked.what()), explain::PDF_LOCKED);
    }
}

TEST(LockedPdf, PasswordOpensOnlyWhenThePdfTakesIt) {
    const Fixture fixture;
    TempDir folder;
    write_file(folder / "locked.pdf", fixture.locked(USER));
    write_file(folder / "owned.pdf", fixture.locked("", OWNER));
    write_file(folder / "broken.pdf", "%PDF-1.4\ngarbage\n");
    struct Case {
        const char* file;
        std::string password;
        bool opens;
    };
    const Case cases[] = {
        {"locked.pdf", USER, true},
        {"locked.pdf", OWNER, true},
        {"locked.pdf", "wrong", false},
        {"locked.pdf", "", false},
        {"owned.pdf", "", true},
        {"owned.pdf", "anything", true},
        // Its failure is not about the password: planning says what it is.
        {"broken.pdf", "x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " with '" + c.password + "'");
        EXPECT_EQ(pdf_password_opens(folder / c.file, c.password), c.opens);
    }
}

TEST(PdfPasswords, AreFoundByTheFileWhateverThePathsSpelling) {
    TempDir folder;
    PdfPasswords passwords;
    EXPECT_TRUE(passwords.empty());
    passwords.remember(folder / "sub" / ".." / "a.pdf", "one");
    EXPECT_EQ(passwords.find(folder / "a.pdf"), "one");
    EXPECT_EQ(passwords.find(folder / "." / "a.pdf"), "one");
    EXPECT_EQ(passwords.find(folder / "b.pdf"), "");
    passwords.remember(folder / "a.pdf", "two");
    EXPECT_EQ(passwords.find(folder / "a.pdf"), "two");
}

struct FileCase {
    const char* title;
    std::string text;
    std::vector<std::pair<std::string, std::string>> found;  // (path below the folder, password)
};

const FileCase FILE_CASES[] = {
    {"plain lines", "a.pdf\tone\nb.pdf\ttwo\n", {{"a.pdf", "one"}, {"b.pdf", "two"}}},
    {"BOM, CR line ends and empty lines",
     "\xEF\xBB\xBF"
     "a.pdf\tone\r\n\r\n\nb.pdf\ttwo",
     {{"a.pdf", "one"}, {"b.pdf", "two"}}},
    {"a tab and spaces inside the password", "a.pdf\t o\tn e \n", {{"a.pdf", " o\tn e "}}},
    {"Japanese names and passwords",
     "請求書 12月.pdf\t請求書パス\n",
     {{"請求書 12月.pdf", "請求書パス"}}},
    {"a file in a subfolder", "2026/a.pdf\tone\n", {{"2026/a.pdf", "one"}, {"a.pdf", ""}}},
    {"a later line wins", "a.pdf\tone\na.pdf\ttwo\n", {{"a.pdf", "two"}}},
};

class PasswordFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(PasswordFile, NamesEachPdfBelowTheFolder) {
    const FileCase& c = GetParam();
    TempDir scratch;
    write_file(scratch / "passwords.txt", c.text);
    const fs::path folder = scratch / "invoices";
    const PdfPasswordList list = read_pdf_password_file(scratch / "passwords.txt", folder);
    const PdfPasswords& passwords = list.passwords;
    for (const auto& [name, password] : c.found) {
        SCOPED_TRACE(name);
        EXPECT_EQ(passwords.find(folder / fs::path(std::u8string(name.begin(), name.end()))),
                  password);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordFile, ::testing::ValuesIn(FILE_CASES),
                         [](const auto& info) {
                             std::string name = info.param.title;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(PasswordFile, ALineNamingNoFileOfTheFolderIsReported) {
    TempDir scratch;
    const fs::path folder = scratch / "invoices";
    fs::create_directories(folder / "2026");
    write_file(folder / "a.pdf", "%PDF-1.4\n");
    write_file(folder / "2026" / "b.pdf", "%PDF-1.4\n");
    write_file(
        scratch / "passwords.txt",
        "a.pdf\tsecret-one\n\n請求書 12月.pdf\tsecret-two\n2026/b.pdf\tsecret-3\nc.pdf\tx\n");
    const PdfPasswordList list = read_pdf_password_file(scratch / "passwords.txt", folder);
    const std::string shown_list = path_text(scratch / "passwords.txt");
    EXPECT_EQ(
        list.missing_files,
        (std::vector<std::string>{
            "パスワードのファイルの3行目の「請求書 12月.pdf」はフォルダにありません: " + shown_list,
            "パスワードのファイルの5行目の「c.pdf」はフォルダにありません: " + shown_list}));
    for (const std::string& line : list.missing_files)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    // The passwords are kept all the same: a file put back in the folder is read with its own.
    EXPECT_EQ(list.passwords.find(folder / "c.pdf"), "x");
    EXPECT_EQ(list.passwords.find(folder / "a.pdf"), "secret-one");
}

TEST(PasswordFile, AnUnusableFileIsNamedWithItsLineButNeverItsContent) {
    TempDir scratch;
    struct Case {
        const char* title;
        std::optional<std::string> text;  // none: no file
        std::string message;
    };
    const std::string list = path_text(scratch / "passwords.txt");
    const Case cases[] = {
        {"missing", std::nullopt, "パスワードのファイルを読めません: " + list},
        {"no tab", "a.pdf\tone\nb.pdf secret-two\n",
         "パスワードのファイルの2行目が「ファイル名<タブ>パスワード」になっていません: " + list},
        {"no name", "\tsecret-two\n",
         "パスワードのファイルの1行目が「ファイル名<タブ>パスワード」になっていません: " + list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove(scratch / "passwords.txt");
        if (c.text) write_file(scratch / "passwords.txt", *c.text);
        try {
            read_pdf_password_file(scratch / "passwords.txt", scratch.path());
            ADD_FAILURE() << "accepted";
        } catch (const PdfPasswordFileError& unusable) {
            EXPECT_EQ(std::string(unusable.what()), c.message);
            EXPECT_EQ(std::string(unusable.what()).find("secret"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tavilo
