// The export settings: defaults before any file, a round trip through the owner-only file,
// files that cannot be used, settings that cannot be saved, and the debit account per vendor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/export/export_settings.h"
#include "core/export/formats.h"
#include "support.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Exercises the settings functions in two ways: through files in a temporary folder, where a saved
// or hand-written JSON file is loaded and compared as a whole ExportSettings, and in memory, where
// a helper such as remember_vendor_account changes the settings and a lookup such as
// debit_account_for shows the effect. The last test builds a Sheet by hand instead, since vendor
// names are gathered from its rows. Tests share no state: each makes its own settings, folder or
// sheet. The expected Japanese texts are compared exactly, so rewording a default or a message
// means changing them here too.
unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(ExportSettings, DefaultsBeforeAnyFileLetAFirstExportWork) {
    TempDir dir;
    // The path does not exist in the fresh folder, so loading has to return defaults here rather
    // than throw.
    const ExportSettings settings = load_export_settings(dir / "none.json");
    EXPECT_EQ(settings, ExportSettings{});
    EXPECT_EQ(settings.debit_account, "仕入高");
    EXPECT_EQ(settings.credit_account, "買掛金");
    EXPECT_EQ(settings_problem(settings), std::nullopt);
    for (const ExportFormat& format : export_formats()) {
        // Formats with own_csv() are skipped, so the demand for two non-empty default categories
        // falls only on the others.
        if (format.own_csv()) continue;
        EXPECT_EQ(tax_categories_for(settings, format), format.default_tax) << format.name;
        EXPECT_FALSE(format.default_tax.standard.empty()) << format.name;
        EXPECT_FALSE(format.default_tax.reduced.empty()) << format.name;
    }
}

TEST(ExportSettings, TheDefaultFileIsInTheApplicationDataFolder) {
    TempDir dir;
    // Must be set before the calls below that take no path; otherwise they would read and write
    // settings outside the temporary folder.
    EnvGuard appdata("APPDATA", dir.path().string());
    EXPECT_EQ(default_export_settings_path(), dir / "KelvoraDemo" / "export_settings.json");
    ExportSettings settings;
    settings.credit_account = "未払金";
    save_export_settings(settings);
    EXPECT_EQ(load_export_settings(), settings);
}

TEST(ExportSettings, SavedWholeOwnerOnlyAndReadBack) {
    TempDir dir;
    // The folder "sub" is never created here, so saving has to make the parent folder itself.
    const fs::path file = dir / "sub" / "export_settings.json";
    write_file(dir / "loose.json", "{}");
    ::chmod((dir / "loose.json").c_str(), 0644);

    ExportSettings settings;
    settings.debit_account = "消耗品費";
    settings.credit_account = "現金";
    settings.tax_categories["yayoi"] = {"課対仕入内10%", "課対仕入内軽減8%"};
    remember_vendor_account(settings, "株式会社 山田商事", "外注費");
    settings.format = "yayoi";
    save_export_settings(settings, file);
    // mode_of keeps the bits under 07777, so this is an exact match: read and write for the owner,
    // and no group, other, setuid or sticky bit.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(load_export_settings(file), settings);

    // Replacing a file that others could read leaves one only the owner can.
    save_export_settings(settings, dir / "loose.json");
    EXPECT_EQ(mode_of(dir / "loose.json"), 0600u);
    // The two files began differently, one absent and one holding "{}", so equal bytes show that
    // the output depends on the settings alone and replaces the old content entirely.
    EXPECT_EQ(read_file(dir / "loose.json"), read_file(file));
}

TEST(ExportSettings, MissingMembersKeepTheirDefaultsAndUnknownOnesArePassedOver) {
    TempDir dir;
    write_file(dir / "s.json",
               R"({"credit_account": "未払金", "later": [1, 2],
                   "tax_categories": {"freee": {"reduced": "課対仕入8%（軽）"}}})");
    const ExportSettings settings = load_export_settings(dir / "s.json");
    EXPECT_EQ(settings.debit_account, "仕入高");
    EXPECT_EQ(settings.credit_account, "未払金");
    // The file gives freee only its reduced category. The standard one still comes from the
    // format's default, so the fallback works per rate and not per format entry.
    EXPECT_EQ(tax_categories_for(settings, *find_format("freee")),
              (TaxCategories{"課対仕入10%", "課対仕入8%（軽）"}));
    EXPECT_EQ(tax_categories_for(settings, *find_format("yayoi")),
              find_format("yayoi")->default_tax);
}

TEST(ExportSettings, FilesThatCannotBeUsedAreRefusedNamingTheFile) {
    // Only the first text fails to parse. The others are valid JSON with a wrong type at the root,
    // in a direct member or one level deeper, so each type check is reached separately.
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "debit_account=仕入高"},
        {"not an object", "[]"},
        {"an account that is no text", R"({"debit_account": 5})"},
        {"tax categories that are no object", R"({"tax_categories": "x"})"},
        {"a format entry that is no object", R"({"tax_categories": {"yayoi": 1}})"},
        {"a vendor account that is no text", R"({"vendor_accounts": {"店": null}})"},
    };
    TempDir dir;
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        write_file(dir / "s.json", text);
        // Caught by hand rather than with EXPECT_THROW because the message is examined too; an
        // exception of another type leaves the loop and fails the test.
        try {
            load_export_settings(dir / "s.json");
            ADD_FAILURE() << "loaded";
        } catch (const ExportSettingsError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("書き出しの設定ファイルを読めません"), std::string::npos);
            EXPECT_NE(message.find((dir / "s.json").string()), std::string::npos) << message;
        }
    }
}

TEST(ExportSettings, SettingsThatWouldBreakTheFileAreNotSaved) {
    struct Case {
        const char* name;
        void (*change)(ExportSettings&);
        std::string problem;
    };
    const Case cases[] = {
        {"no debit account", [](ExportSettings& s) { s.debit_account.clear(); },
         "借方勘定科目が空です"},
        {"a line break", [](ExportSettings& s) { s.credit_account = "未払金\n現金"; },
         "貸方勘定科目に改行や制御文字が含まれています"},
        {"a tab in a tax category",
         [](ExportSettings& s) {
             // The reduced category is empty as well, yet the expected problem names the 10% one:
             // the tab is what gets reported.
             s.tax_categories["yayoi"] = {"課対仕入\t10%", ""};
         },
         "yayoi の税区分（10%）に改行や制御文字が含まれています"},
        {"an empty remembered account", [](ExportSettings& s) { s.vendor_accounts["店"] = ""; },
         "取引先「店」の勘定科目が空です"},
    };
    TempDir dir;
    // Shared by the cases below. Finding this text intact after each refused save shows that the
    // settings are checked before the file is touched.
    write_file(dir / "s.json", "earlier");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh defaults for each case, so the one change made to them is the only possible source
        // of the problem.
        ExportSettings settings;
        c.change(settings);
        EXPECT_EQ(settings_problem(settings), c.problem);
        EXPECT_THROW(save_export_settings(settings, dir / "s.json"), ExportSettingsError);
        EXPECT_EQ(read_file(dir / "s.json"), "earlier");
    }
}

TEST(ExportSettings, DebitAccountFollowsTheVendorRemembered) {
    ExportSettings settings;
    remember_vendor_account(settings, "株式会社 山田商事", "消耗品費");
    remember_vendor_account(settings, "ＡＢＣ商会", "外注費");
    const std::pair<const char*, const char*> cases[] = {
        {"株式会社山田商事", "消耗品費"},    // blanks as read differ
        {"株式会社　山田商事", "消耗品費"},  // an ideographic space
        {"ABC 商会", "外注費"},              // half width
        {"山田商店", "仕入高"},              // another vendor
        {"", "仕入高"},
    };
    for (const auto& [vendor, account] : cases)
        EXPECT_EQ(debit_account_for(settings, vendor), account) << vendor;

    // Choosing the default again, or nothing, forgets the vendor.
    remember_vendor_account(settings, "株式会社山田商事", "仕入高");
    remember_vendor_account(settings, "ABC商会", "");
    // Both vendors were forgotten under spellings other than those they were remembered by (no
    // blank, half width), so removal has to match names the way lookup does; erasing by exact text
    // would leave two entries.
    EXPECT_TRUE(settings.vendor_accounts.empty());
}

TEST(ExportSettings, TaxCategoriesEqualToTheFormatsOwnAreNotKept) {
    ExportSettings settings;
    const ExportFormat& yayoi = *find_format("yayoi");
    set_tax_categories(settings, yayoi, {"課対仕入内10%", "課対仕入内軽減8%"});
    EXPECT_EQ(tax_categories_for(settings, yayoi),
              (TaxCategories{"課対仕入内10%", "課対仕入内軽減8%"}));
    // Going back to the default has to erase the entry stored above. Merely declining to store it
    // would leave the old override in force.
    set_tax_categories(settings, yayoi, yayoi.default_tax);
    EXPECT_TRUE(settings.tax_categories.empty());
}

TEST(ExportSettings, AccountChoicesOfferTheUsualOnesAndThoseInUseOnce) {
    ExportSettings settings;
    settings.debit_account = "研究開発費";
    settings.credit_account = "未払金";
    remember_vendor_account(settings, "山田商事", "外注費");
    remember_vendor_account(settings, "佐藤商店", "福利厚生費");
    const std::vector<std::string> debit = debit_account_choices(settings);
    // A count of exactly 1 catches both a missing and a doubled account. 仕入高 and 消耗品費 are neither
    // selected nor remembered here, so they must come from the built-in choices.
    for (const char* account : {"仕入高", "消耗品費", "研究開発費", "外注費", "福利厚生費"})
        EXPECT_EQ(std::count(debit.begin(), debit.end(), account), 1) << account;
    const std::vector<std::string> credit = credit_account_choices(settings);
    for (const char* account : {"買掛金", "未払金", "現金"})
        EXPECT_EQ(std::count(credit.begin(), credit.end(), account), 1) << account;
}

TEST(ExportSettings, SheetVendorsAreTheShownOnesOncePerVendorInPageOrder) {
    struct Page {
        const char* printed;
        std::optional<std::string> corrected;
        bool failed = false;
    };
    // Traced through: page 1 gives the first name, page 3 its correction, and page 4 repeats page
    // 1. Page 6 shows ＡＢＣ 商会, the same vendor as page 3, whose spelling stays because it came
    // first. Page 7 adds the third name.
    const Page pages[] = {
        {"株式会社 山田商事", std::nullopt},      {"", std::nullopt},  // no vendor read
        {"ＡＢＣ商会", std::string("ABC商会")},  // the correction is what is shown
        {"株式会社山田商事", std::nullopt},      // the same vendor, blanks differ
        {"佐藤商店", std::nullopt, true},        // a failed page
        {"abc 商会", std::string("ＡＢＣ 商会")}, {"鈴木工業", std::nullopt},
    };
    Sheet sheet;
    for (const Page& page : pages) {
        Row row;
        Cell vendor;
        vendor.path = "vendor";
        vendor.printed = page.printed;
        vendor.edited_value = page.corrected;
        row.cells.push_back(vendor);
        // The failed row keeps its filled vendor cell, so only the error can be the reason 佐藤商店 is
        // left out.
        if (page.failed) row.error = "読み取れませんでした";
        sheet.rows.push_back(row);
    }
    EXPECT_EQ(sheet_vendors(sheet),
              (std::vector<std::string>{"株式会社 山田商事", "ABC商会", "鈴木工業"}));
}

}  // namespace
}  // namespace tavilo
