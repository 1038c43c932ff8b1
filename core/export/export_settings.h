#pragma once
// What the accounting formats need beyond the sheet: the accounts of the journal line, the tax
// category text per rate and format, and the debit account remembered per vendor. Kept beside
// the application's database, owner-only, replaced whole; a first export works on the defaults.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/formats.h"
#include "core/review/sheet.h"

namespace tavilo {

inline constexpr std::string_view UNTAXED_OUT_OF_SCOPE = "out_of_scope";
inline constexpr std::string_view UNTAXED_NON_TAXABLE = "non_taxable";

struct ExportSettings {
    std::string debit_account = "仕入高";
    std::string credit_account = "買掛金";
    // By format name; a format without an entry uses its own default_tax.
    std::map<std::string, TaxCategories> tax_categories;
    // Vendor key (vendor_key in core/review/checks.h) -> debit account chosen for that vendor.
    std::map<std::string, std::string> vendor_accounts;
    // The category of a paper without tax (stamps, fees): "out_of_scope" (対象外, the default:
    // no package takes it wrongly for a purchase) or "non_taxable" (非課税).
    std::string untaxed = std::string(UNTAXED_OUT_OF_SCOPE);
    // freee's 決済口座: an account registered in freee (現金, a bank account's name there).
    // Empty: the 取引 is left unsettled (未決済), to be settled in freee.
    std::string settlement_account;
    // The format chosen last in the save dialog, offered first next time. A name this version
    // does not know stands for the default format.
    std::string format = "tavilo";

    bool operator==(const ExportSettings&) const = default;
};

// A settings file that cannot be read or holds something else than settings, or settings that
// cannot be saved; the message is Japanese and names the file.
class ExportSettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// export_settings.json in the application's data folder (beside tavilo.sqlite3).
std::filesystem::path default_export_settings_path();

// The settings kept at path (the default path when empty); the defaults when there is no file
// yet. Members the file lacks keep their defaults, members it adds are passed over. Throws
// ExportSettingsError for a file that cannot be read, is no JSON object, or holds a member of
// the wrong kind.
ExportSettings load_export_settings(const std::filesystem::path& path = {});

// Replaces the file whole, readable by its owner only. Throws ExportSettingsError (nothing is
// written) for settings that settings_problem refuses or a file that cannot be written.
void save_export_settings(const ExportSettings& settings, const std::filesystem::path& path = {});

// Why the settings cannot be used, in words for the user; none when they can. Every account and
// tax category must be one line of text without control characters, accounts not empty.
std::optional<std::string> settings_problem(const ExportSettings& settings);

// The debit account for a paper from this vendor: the one remembered for it, else the default.
std::string debit_account_for(const ExportSettings& settings, std::string_view vendor);
// Remembers the account for the vendor; an empty account or the default forgets it.
void remember_vendor_account(ExportSettings& settings, std::string_view vendor,
                             const std::string& account);
// The tax category texts the settings give a format.
TaxCategories tax_categories_for(const ExportSettings& settings, const ExportFormat& format);
// Sets them; texts equal to the format's own defaults are not kept, so they follow the format.
void set_tax_categories(ExportSettings& settings, const ExportFormat& format,
                        const TaxCategories& texts);

// Accounts offered in the settings: the usual ones for a paid invoice, then those the settings
// already use, each once.
std::vector<std::string> debit_account_choices(const ExportSettings& settings);
std::vector<std::string> credit_account_choices(const ExportSettings& settings);

// The vendors of the sheet's read pages as shown (a correction where one was made), one per
// vendor_key, in page order; empty vendors are passed over.
std::vector<std::string> sheet_vendors(const Sheet& sheet);

}  // namespace tavilo
