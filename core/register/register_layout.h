#pragma once
// The published layout of the qualified-invoice issuers' download data (CSV): one record a
// line, no header line, 24 columns in the order of the Web-API's items, UTF-8.
//
// Sources: the publication site's download pages
// (https://www.invoice-kohyo.nta.go.jp/download/sabun: daily difference files, zipped, the
// last 40 days; "氏名又は名称や所在地の変更があった場合、変更後の最新の情報のみ") and its
// page on what is published
// (https://www.invoice-kohyo.nta.go.jp/about-toroku/touroku_no_info.html). The site's item
// definition (リソース定義書) itself could not be read here; the column order, the codes and the
// absent header line follow the Web-API's published items (sequenceNumber …
// popularName_previousName) as its users quote them.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavilo {

inline constexpr int REGISTER_COLUMNS = 24;

// 事業者処理区分 (process).
inline constexpr std::string_view PROCESS_NEW = "01";      // 新規
inline constexpr std::string_view PROCESS_CHANGE = "02";   // 変更
inline constexpr std::string_view PROCESS_EXPIRED = "03";  // 失効
inline constexpr std::string_view PROCESS_REVOKED = "04";  // 取消
inline constexpr std::string_view PROCESS_DELETED = "99";  // 削除（公表の取りやめ）

// 人格区分 (kind).
inline constexpr std::string_view KIND_INDIVIDUAL = "1";
inline constexpr std::string_view KIND_CORPORATION = "2";

// One line of the data, the columns this tool keeps (the others are checked, not kept).
struct IssuerRecord {
    std::string sequence;  // 1 一連番号
    std::string number;    // 2 登録番号 "T" + 13 digits
    std::string process;   // 3 事業者処理区分
    std::string correct;   // 4 訂正区分: 0 訂正以外, 1 訂正
    std::string kind;      // 5 人格区分
    std::string country;   // 6 国内外区分: 1 国内, 2 特定国外, 3 それ以外の国外
    std::string latest;    // 7 最新履歴: 1 最新, 0 過去
    std::string registration_date;  // 8 登録年月日 YYYY-MM-DD
    std::string update_date;        // 9 更新年月日
    std::string disposal_date;      // 10 取消年月日
    std::string expire_date;        // 11 失効年月日
    std::string address;            // 12 本店又は主たる事務所の所在地
    std::string kana;               // 18 フリガナ
    std::string name;               // 19 氏名又は名称: empty for individuals who publish none
    std::string trade_name;         // 23 主たる屋号
    std::string popular_name;       // 24 通称・旧姓
};

// The 24 columns of a record, in order; the generator of test files writes these.
std::vector<std::string> record_columns(const IssuerRecord& record);

// A file not in the published layout: the message names the file, the line and the reason.
class RegisterLayoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the CSV as it arrives, in chunks of any size, and hands each checked record on.
class RegisterCsvReader {
  public:
    using Each = std::function<void(const IssuerRecord&)>;
    // file: the name shown in messages ("a.zip の b.csv").
    RegisterCsvReader(std::string file, Each each);

    void feed(std::string_view bytes);
    // The end of the file: a last line without its line break counts too.
    void finish();

    std::int64_t records() const { return records_; }

  private:
    void end_field();
    void end_record();
    [[noreturn]] void refuse(const std::string& reason) const;
    void check(const std::vector<std::string>& columns) const;

    std::string file_;
    Each each_;
    std::vector<std::string> columns_;
    std::string field_;
    bool quoted_ = false;      // inside a quoted field
    bool quote_seen_ = false;  // a quote inside a quoted field: its end, or the first of two
    bool field_started_ = false;
    bool first_bytes_ = true;  // a byte-order mark may open the file
    std::int64_t line_ = 1;    // line of the record being read
    std::int64_t next_line_ = 1;
    std::int64_t records_ = 0;
};

}  // namespace tavilo
