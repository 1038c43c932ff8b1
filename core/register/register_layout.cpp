#include "core/register/register_layout.h"

#include <array>
#include <set>

#include "core/base/utf8.h"

namespace tavilo {

namespace {

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// YYYY-MM-DD with a month and day that exist.
bool is_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    if (!all_digits(text.substr(0, 4)) || !all_digits(text.substr(5, 2)) ||
        !all_digits(text.substr(8, 2)))
        return false;
    const int year = std::stoi(std::string(text.substr(0, 4)));
    const int month = std::stoi(std::string(text.substr(5, 2)));
    const int day = std::stoi(std::string(text.substr(8, 2)));
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr std::array<int, 12> DAYS{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > DAYS[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!decode_utf8(text, i)) return false;
    return true;
}

std::string shown_value(std::string_view value) {
    std::string shown(value.substr(0, 40));
    return "「" + valid_utf8(shown) + (value.size() > 40 ? "…" : "") + "」";
}

}  // namespace

std::vector<std::string> record_columns(const IssuerRecord& r) {
    std::vector<std::string> columns(REGISTER_COLUMNS);
    columns[0] = r.sequence;
    columns[1] = r.number;
    columns[2] = r.process;
    columns[3] = r.correct;
    columns[4] = r.kind;
    columns[5] = r.country;
    columns[6] = r.latest;
    columns[7] = r.registration_date;
    columns[8] = r.update_date;
    columns[9] = r.disposal_date;
    columns[10] = r.expire_date;
    columns[11] = r.address;
    columns[17] = r.kana;
    columns[18] = r.name;
    columns[22] = r.trade_name;
    columns[23] = r.popular_name;
    return columns;
}

RegisterCsvReader::RegisterCsvReader(std::string file, Each each)
    : file_(std::move(file)), each_(std::move(each)) {}

void RegisterCsvReader::refuse(const std::string& reason) const {
    throw RegisterLayoutError(file_ + " の" + std::to_string(line_) +
                              "行目: 登録番号データの形ではありません（" + reason + "）");
}

void RegisterCsvReader::feed(std::string_view bytes) {
    if (first_bytes_ && !bytes.empty()) {
        // Only the start of the file may be a byte-order mark; a chunk this short is not one.
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
        first_bytes_ = false;
    }
    for (const char c : bytes) {
        if (quoted_) {
            if (quote_seen_) {
                quote_seen_ = false;
                if (c == '"') {
                    field_ += '"';
                    continue;
                }
                quoted_ = false;  // the quote ended the field; c follows it
            } else if (c == '"') {
                quote_seen_ = true;
                continue;
            } else {
                if (c == '\n') ++next_line_;
                field_ += c;
                continue;
            }
        }
        if (c == ',') {
            end_field();
        } else if (c == '\n') {
            end_record();
        } else if (c == '"' && !field_started_) {
            quoted_ = true;
            field_started_ = true;
        } else if (c == '\r') {
            // CR LF ends a line like LF alone; a CR elsewhere is refused with the record.
            field_ += c;
        } else {
            field_ += c;
            field_started_ = true;
        }
    }
}

void RegisterCsvReader::finish() {
    if (quoted_ && !quote_seen_) refuse("引用符が閉じていません");
    quoted_ = false;
    quote_seen_ = false;
    if (field_started_ || !field_.empty() || !columns_.empty()) end_record();
}

void RegisterCsvReader::end_field() {
    columns_.push_back(std::move(field_));
    field_.clear();
    field_started_ = false;
}

void RegisterCsvReader::end_record() {
    if (!field_.empty() && field_.back() == '\r') field_.pop_back();
    end_field();
    ++next_line_;
    if (columns_.size() == 1 && columns_[0].empty()) {  // an empty line: the file's last
        columns_.clear();
        line_ = next_line_;
        return;
    }
    check(columns_);
    IssuerRecord r;
    r.sequence = std::move(columns_[0]);
    r.number = std::move(columns_[1]);
    r.process = std::move(columns_[2]);
    r.correct = std::move(columns_[3]);
    r.kind = std::move(columns_[4]);
    r.country = std::move(columns_[5]);
    r.latest = std::move(columns_[6]);
    r.registration_date = std::move(columns_[7]);
    r.update_date = std::move(columns_[8]);
    r.disposal_date = std::move(columns_[9]);
    r.expire_date = std::move(columns_[10]);
    r.address = std::move(columns_[11]);
    r.kana = std::move(columns_[17]);
    r.name = std::move(columns_[18]);
    r.trade_name = std::move(columns_[22]);
    r.popular_name = std::move(columns_[23]);
    columns_.clear();
    ++records_;
    each_(r);
    line_ = next_line_;
}

void RegisterCsvReader::check(const std::vector<std::string>& c) const {
    if (c.size() != REGISTER_COLUMNS)
        refuse("列が" + std::to_string(REGISTER_COLUMNS) + "ではなく" + std::to_string(c.size()) +
               "あります");
    for (const std::string& value : c) {
        if (!is_utf8(value)) refuse("UTF-8 の文字ではありません。文字コードは UTF-8 のはずです");
        if (value.find('\r') != std::string::npos) refuse("行の途中に CR があります");
    }
    if (!all_digits(c[0])) refuse("1列目の一連番号が数字ではありません: " + shown_value(c[0]));
    if (c[1].size() != 14 || c[1][0] != 'T' || !all_digits(std::string_view(c[1]).substr(1)))
        refuse("2列目の登録番号が T と13桁の数字ではありません: " + shown_value(c[1]));
    static const std::set<std::string, std::less<>> PROCESSES{"01", "02", "03", "04", "99"};
    if (!PROCESSES.contains(c[2]))
        refuse("3列目の事業者処理区分が 01・02・03・04・99 のどれでもありません: " +
               shown_value(c[2]));
    const bool deleted = c[2] == PROCESS_DELETED;
    if (c[3] != "0" && c[3] != "1" && !(deleted && c[3].empty()))
        refuse("4列目の訂正区分が 0 か 1 ではありません: " + shown_value(c[3]));
    if (c[4] != KIND_INDIVIDUAL && c[4] != KIND_CORPORATION && !(deleted && c[4].empty()))
        refuse("5列目の人格区分が 1 か 2 ではありません: " + shown_value(c[4]));
    if (c[5] != "1" && c[5] != "2" && c[5] != "3" && !(deleted && c[5].empty()))
        refuse("6列目の国内外区分が 1・2・3 のどれでもありません: " + shown_value(c[5]));
    if (c[6] != "0" && c[6] != "1")
        refuse("7列目の最新履歴が 0 か 1 ではありません: " + shown_value(c[6]));
    if (!is_date(c[7]) && !(deleted && c[7].empty()))
        refuse("8列目の登録年月日が年-月-日の日付ではありません: " + shown_value(c[7]));
    const char* const DATE_COLUMNS[] = {"9列目の更新年月日", "10列目の取消年月日",
                                        "11列目の失効年月日"};
    for (int i = 8; i <= 10; ++i)
        if (!c[i].empty() && !is_date(c[i]))
            refuse(std::string(DATE_COLUMNS[i - 8]) +
                   "が年-月-日の日付ではありません: " + shown_value(c[i]));
    if (c[2] == PROCESS_REVOKED && c[9].empty())
        refuse("取消（04）の行に10列目の取消年月日がありません");
    if (c[2] == PROCESS_EXPIRED && c[10].empty())
        refuse("失効（03）の行に11列目の失効年月日がありません");
}

}  // namespace tavilo
