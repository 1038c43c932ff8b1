#include "core/export/export_settings.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/platform/folders.h"
#include "core/platform/whole_file.h"
#include "core/review/checks.h"

namespace tavilo {
namespace {

ExportSettingsError file_error(const std::string& cause, const std::filesystem::path& path) {
    return ExportSettingsError("書き出しの設定ファイルを読めません（" + path_text(path) +
                               "）: " + cause);
}

const std::string& text_member(const Json& object, std::string_view name, const std::string& kept,
                               const std::filesystem::path& path) {
    const Json* member = object.find(name);
    if (!member) return kept;
    if (!member->is_string()) throw file_error(std::string(name) + " が文字列ではありません", path);
    return member->as_string();
}

const JsonObject* object_member(const Json& object, std::string_view name,
                                const std::filesystem::path& path) {
    const Json* member = object.find(name);
    if (!member) return nullptr;
    if (!member->is_object())
        throw file_error(std::string(name) + " がオブジェクトではありません", path);
    return &member->as_object();
}

// One line of printable text: a line break would split the record of an import file.
std::optional<std::string> text_problem(const std::string& text, const std::string& what,
                                        bool may_be_empty) {
    if (text.empty()) {
        if (may_be_empty) return std::nullopt;
        return what + "が空です";
    }
    for (std::size_t i = 0; i < text.size();) {
        const std::optional<char32_t> c = decode_utf8(text, i);
        if (!c) return what + "が UTF-8 ではありません";
        if (*c < 0x20 || *c == 0x7F || (*c >= 0x80 && *c < 0xA0) || *c == 0x2028 || *c == 0x2029)
            return what + "に改行や制御文字が含まれています";
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path default_export_settings_path() {
    return application_data_folder() / "export_settings.json";
}

ExportSettings load_export_settings(const std::filesystem::path& given) {
    const std::filesystem::path path = given.empty() ? default_export_settings_path() : given;
    ExportSettings settings;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return settings;
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) throw file_error("読み込みに失敗しました", path);
    const std::optional<Json> kept = try_parse_json(bytes);
    if (!kept || !kept->is_object()) throw file_error("設定の形式ではありません", path);

    settings.debit_account = text_member(*kept, "debit_account", settings.debit_account, path);
    settings.credit_account = text_member(*kept, "credit_account", settings.credit_account, path);
    settings.format = text_member(*kept, "format", settings.format, path);
    settings.untaxed = text_member(*kept, "untaxed", settings.untaxed, path);
    settings.settlement_account =
        text_member(*kept, "settlement_account", settings.settlement_account, path);
    if (const JsonObject* formats = object_member(*kept, "tax_categories", path)) {
        for (const auto& [name, categories] : *formats) {
            if (!categories.is_object())
                throw file_error("tax_categories の " + name + " がオブジェクトではありません",
                                 path);
            TaxCategories texts;
            if (const ExportFormat* format = find_format(name)) texts = format->default_tax;
            texts.standard = text_member(categories, "standard", texts.standard, path);
            texts.reduced = text_member(categories, "reduced", texts.reduced, path);
            settings.tax_categories[name] = texts;
        }
    }
    if (const JsonObject* vendors = object_member(*kept, "vendor_accounts", path)) {
        for (const auto& [vendor, account] : *vendors) {
            if (!account.is_string())
                throw file_error("vendor_accounts の値が文字列ではありません", path);
            settings.vendor_accounts[vendor] = account.as_string();
        }
    }
    return settings;
}

void save_export_settings(const ExportSettings& settings, const std::filesystem::path& given) {
    const std::filesystem::path path = given.empty() ? default_export_settings_path() : given;
    if (const auto problem = settings_problem(settings))
        throw ExportSettingsError("書き出しの設定を保存できません: " + *problem);
    Json formats = Json::object();
    for (const auto& [name, texts] : settings.tax_categories)
        formats.set(name, Json(JsonObject{{"standard", Json(texts.standard)},
                                          {"reduced", Json(texts.reduced)}}));
    Json vendors = Json::object();
    for (const auto& [vendor, account] : settings.vendor_accounts)
        vendors.set(vendor, Json(account));
    const Json kept(JsonObject{{"debit_account", Json(settings.debit_account)},
                               {"credit_account", Json(settings.credit_account)},
                               {"tax_categories", formats},
                               {"vendor_accounts", vendors},
                               {"untaxed", Json(settings.untaxed)},
                               {"settlement_account", Json(settings.settlement_account)},
                               {"format", Json(settings.format)}});
    try {
        // Vendors and accounts say whom the business pays: the owner's alone, like the key.
        write_file_whole(path, write_json_pretty(kept) + "\n", FileAccess::owner_only);
    } catch (const FileWriteError& error) {
        throw ExportSettingsError("書き出しの設定を保存できませんでした: " +
                                  std::string(error.what()));
    }
}

std::optional<std::string> settings_problem(const ExportSettings& settings) {
    if (auto p = text_problem(settings.debit_account, "借方勘定科目", false)) return p;
    if (auto p = text_problem(settings.credit_account, "貸方勘定科目", false)) return p;
    if (auto p = text_problem(settings.settlement_account, "決済口座", true)) return p;
    if (settings.untaxed != UNTAXED_OUT_OF_SCOPE && settings.untaxed != UNTAXED_NON_TAXABLE)
        return "税のない書類の税区分が「" + settings.untaxed + "」です（" +
               std::string(UNTAXED_OUT_OF_SCOPE) + " か " + std::string(UNTAXED_NON_TAXABLE) + "）";
    for (const auto& [name, texts] : settings.tax_categories) {
        if (auto p = text_problem(texts.standard, name + " の税区分（10%）", true)) return p;
        if (auto p = text_problem(texts.reduced, name + " の税区分（8%）", true)) return p;
    }
    for (const auto& [vendor, account] : settings.vendor_accounts) {
        if (auto p = text_problem(account, "取引先「" + vendor + "」の勘定科目", false)) return p;
    }
    return std::nullopt;
}

std::string debit_account_for(const ExportSettings& settings, std::string_view vendor) {
    const auto found = settings.vendor_accounts.find(vendor_key(vendor));
    return found != settings.vendor_accounts.end() ? found->second : settings.debit_account;
}

void remember_vendor_account(ExportSettings& settings, std::string_view vendor,
                             const std::string& account) {
    const std::string key = vendor_key(vendor);
    if (key.empty()) return;
    if (account.empty() || account == settings.debit_account)
        settings.vendor_accounts.erase(key);
    else
        settings.vendor_accounts[key] = account;
}

TaxCategories tax_categories_for(const ExportSettings& settings, const ExportFormat& format) {
    const auto found = settings.tax_categories.find(std::string(format.name));
    return found != settings.tax_categories.end() ? found->second : format.default_tax;
}

void set_tax_categories(ExportSettings& settings, const ExportFormat& format,
                        const TaxCategories& texts) {
    if (texts == format.default_tax)
        settings.tax_categories.erase(std::string(format.name));
    else
        settings.tax_categories[std::string(format.name)] = texts;
}

namespace {

void add_once(std::vector<std::string>& list, const std::string& account) {
    if (!account.empty() && std::find(list.begin(), list.end(), account) == list.end())
        list.push_back(account);
}

}  // namespace

std::vector<std::string> debit_account_choices(const ExportSettings& settings) {
    std::vector<std::string> accounts = {"仕入高",     "消耗品費",   "事務用品費", "旅費交通費",
                                         "通信費",     "水道光熱費", "地代家賃",   "会議費",
                                         "接待交際費", "広告宣伝費", "支払手数料", "新聞図書費",
                                         "修繕費",     "外注費",     "雑費"};
    add_once(accounts, settings.debit_account);
    for (const auto& [vendor, account] : settings.vendor_accounts) add_once(accounts, account);
    return accounts;
}

std::vector<std::string> credit_account_choices(const ExportSettings& settings) {
    std::vector<std::string> accounts = {"買掛金", "未払金", "現金", "普通預金"};
    add_once(accounts, settings.credit_account);
    return accounts;
}

std::vector<std::string> sheet_vendors(const Sheet& sheet) {
    std::vector<std::string> vendors;
    std::set<std::string> seen;
    for (const Row& row : sheet.rows) {
        const Cell* cell = row.cell("vendor");
        if (!row.ok() || !cell) continue;
        const std::string key = vendor_key(cell->display());
        if (!key.empty() && seen.insert(key).second) vendors.push_back(cell->display());
    }
    return vendors;
}

}  // namespace tavilo
