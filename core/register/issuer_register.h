#pragma once
// The register of qualified-invoice issuers on this computer: reference data in its own
// SQLite file beside the application database (large, and replaced whole by a new full
// download), built from the publication site's download files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tavilo {

// The register file could not be opened, read or written; Japanese, naming the file.
class RegisterError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// registration_register.sqlite3 in the application's folder.
std::filesystem::path default_register_path();

// One registration of a number: from its registration date until it was revoked or lapsed.
struct IssuerPeriod {
    std::string registration_date;  // YYYY-MM-DD
    std::string disposal_date;      // 取消年月日, or empty
    std::string expire_date;        // 失効年月日, or empty
    bool latest = false;
    bool individual = false;   // 人格区分 1
    std::string name;          // empty when the individual publishes none
    std::string trade_name;    // 主たる屋号
    std::string popular_name;  // 通称・旧姓
};

// What is in the register: the full data's date and the last difference applied after it.
struct RegisterCurrency {
    std::string full_date;        // YYYY-MM-DD
    std::string difference_date;  // YYYY-MM-DD, or empty
    std::int64_t issuers = 0;     // numbers in the register
};

// "登録番号データ: 2026年11月30日時点（全件）＋差分 12月18日分まで"; without a register,
// "登録番号データ: 取り込まれていません（登録番号は形だけを確かめます）".
std::string currency_line(const std::optional<RegisterCurrency>& currency);

// The register, read-only. Opening a path where no register was imported gives an empty one.
class IssuerRegister {
  public:
    explicit IssuerRegister(std::filesystem::path path = default_register_path());
    ~IssuerRegister();
    IssuerRegister(const IssuerRegister&) = delete;
    IssuerRegister& operator=(const IssuerRegister&) = delete;

    // None when nothing was imported.
    const std::optional<RegisterCurrency>& currency() const { return currency_; }
    bool imported() const { return currency_.has_value(); }
    // The registrations of "T" + 13 digits, oldest first; none when it is not in the register.
    std::vector<IssuerPeriod> periods(std::string_view number) const;

  private:
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    std::optional<RegisterCurrency> currency_;
};

// What an import did; line() is the result line shown to the person.
struct RegisterImport {
    bool full = false;  // a full download was imported
    std::int64_t full_records = 0;
    int difference_files = 0;
    std::int64_t difference_records = 0;
    std::vector<std::string> skipped;  // difference files already in the register, by name
    RegisterCurrency currency;
    std::string line() const;
};

// Imports downloaded files (zip or CSV, full and difference data in any order): a full file
// builds a new register beside the old one, differences newer than it are applied in date
// order, and the new file then takes the old one's place; difference files alone are applied
// to the register in one transaction. Any failure leaves the previous register as it was and
// throws RegisterLayoutError (a file not in the layout: file, line, reason) or RegisterError.
// progress gets a Japanese line now and then.
RegisterImport import_register_files(const std::filesystem::path& register_path,
                                     const std::vector<std::filesystem::path>& files,
                                     const std::function<void(const std::string&)>& progress = {});

}  // namespace tavilo
