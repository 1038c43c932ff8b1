#include "core/service/normalize.h"

#include <QChar>
#include <QList>
#include <QString>
#include <QStringDecoder>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace tavilo {
namespace {

using CodePoints = std::u32string;

// Iterating by code point keeps digits outside the Basic Multilingual Plane whole. A leading
// U+FEFF is a character of the typed text here, not a byte order mark to drop.
CodePoints to_code_points(std::string_view utf8) {
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decode(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
    const QList<uint> ucs4 = text.toUcs4();
    return CodePoints(ucs4.begin(), ucs4.end());
}

std::string to_utf8(std::u32string_view code_points) {
    QString text;  // one by one: QString::fromUcs4 would drop a leading U+FEFF
    for (char32_t c : code_points) text.append(QStringView(QChar::fromUcs4(c)));
    return text.toUtf8().toStdString();
}

bool is_digit(char32_t c) { return QChar::category(c) == QChar::Number_DecimalDigit; }

char ascii_digit(char32_t c) { return char('0' + QChar::digitValue(c)); }

std::u32string_view trimmed(const CodePoints& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_manual_white_space(text[begin])) ++begin;
    while (end > begin && is_manual_white_space(text[end - 1])) --end;
    return std::u32string_view(text).substr(begin, end - begin);
}

// Optional "-", then digits with an optional point and fraction, or a point and digits.
struct NumberShape {
    bool negative = false;
    std::string whole;
    std::string fraction;
};

std::optional<NumberShape> number_shape(std::string_view text) {
    NumberShape shape;
    if (!text.empty() && text.front() == '-') {
        shape.negative = true;
        text.remove_prefix(1);
    }
    const std::size_t point = text.find('.');
    shape.whole = std::string(text.substr(0, point));
    if (point != std::string_view::npos) shape.fraction = std::string(text.substr(point + 1));
    const auto all_digits = [](const std::string& s) {
        return s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!all_digits(shape.whole) || !all_digits(shape.fraction)) return std::nullopt;
    if (shape.whole.empty() && shape.fraction.empty()) return std::nullopt;
    return shape;
}

// The exact integer value of an integral double, however large.
Json integer_of(double value) {
    if (std::fabs(value) < 9223372036854775808.0) {
        return Json(static_cast<long long>(value));  // -0.0 becomes 0
    }
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return Json::integer_from_text(std::string_view(buffer, result.ptr - buffer));
}

Json normalize_number(std::u32string_view text, const std::string& as_typed) {
    std::string kept;
    bool digit_seen = false;
    bool letter_after_digit = false;
    for (char32_t c : text) {
        // The minus signs and triangles people type for a negative amount.
        if (c == U'\u2212' || c == U'\uFF0D' || c == U'\u25B2' || c == U'\u25B3') c = U'-';
        if (c == U'\uFF0E') c = U'.';
        if (is_digit(c)) {
            // "1.5e3" or "12a3": dropping the letters would give some other number.
            if (letter_after_digit) return Json(as_typed);
            kept += ascii_digit(c);
            digit_seen = true;
        } else if (QChar::isLetter(c)) {
            letter_after_digit = digit_seen;
        } else if (c == U'.' || c == U'-') {
            kept += char(c);
        }
    }
    while (!kept.empty() && kept.back() == '-') kept.pop_back();  // "165,000-"
    const std::optional<NumberShape> shape = number_shape(kept);
    if (!shape) return Json(as_typed);

    std::string plain = shape->negative ? "-" : "";
    plain += shape->whole.empty() ? "0" : shape->whole;
    if (!shape->fraction.empty()) plain += "." + shape->fraction;
    double value = 0.0;
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (error == std::errc::result_out_of_range) {
        // A non-zero whole part out of range is an overflow to infinity: not a usable
        // number. Otherwise the value is too small for a double and rounds to zero.
        if (shape->whole.find_first_not_of('0') != std::string::npos) return Json(as_typed);
        value = 0.0;
    } else if (error != std::errc() || end != plain.data() + plain.size()) {
        return Json(as_typed);
    }
    if (std::trunc(value) == value) return integer_of(value);
    return Json(value);
}

// Reads the date forms one element at a time; digits, separators and white space never
// overlap, so taking digits greedily decides the same as any backtracking match.
class DateReader {
  public:
    explicit DateReader(std::u32string_view text) : text_(text) {}

    void skip_space() {
        while (pos_ < text_.size() && is_manual_white_space(text_[pos_])) ++pos_;
    }
    bool take(char32_t c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take_one_of(std::u32string_view set) {
        if (pos_ < text_.size() && set.find(text_[pos_]) != std::u32string_view::npos) {
            ++pos_;
            return true;
        }
        return false;
    }
    // ASCII digits of a run of min..max Nd characters, or none.
    std::optional<std::string> digits(std::size_t min, std::size_t max) {
        std::string run;
        while (pos_ < text_.size() && run.size() < max && is_digit(text_[pos_])) {
            run += ascii_digit(text_[pos_++]);
        }
        if (run.size() < min) return std::nullopt;
        return run;
    }
    // An optional "日", then nothing.
    bool finish() {
        take(U'日');
        return pos_ == text_.size();
    }

  private:
    std::u32string_view text_;
    std::size_t pos_ = 0;
};

std::string padded(std::string digits, std::size_t width) {
    const std::size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

// Decimal addition on digit text: an era year may have any number of digits.
std::string plus(std::string digits, unsigned addend) {
    for (std::size_t i = digits.size(); i-- > 0 && addend > 0;) {
        const unsigned sum = unsigned(digits[i] - '0') + addend % 10;
        digits[i] = char('0' + sum % 10);
        addend = addend / 10 + sum / 10;
    }
    if (addend > 0) digits.insert(0, std::to_string(addend));
    return digits;
}

// Whether the month and day exist in that year of the Gregorian calendar.
bool date_exists(const std::string& year, const std::string& month, const std::string& day) {
    const std::string m = padded(month, 1);
    const std::string d = padded(day, 1);
    if (m.size() > 2 || d.size() > 2) return false;
    const int month_number = std::stoi(m);
    const int day_number = std::stoi(d);
    if (month_number < 1 || month_number > 12 || day_number < 1) return false;
    unsigned year_mod_400 = 0;  // an era year may have any number of digits
    for (char digit : year) year_mod_400 = (year_mod_400 * 10 + unsigned(digit - '0')) % 400;
    const bool leap = year_mod_400 % 4 == 0 && (year_mod_400 % 100 != 0 || year_mod_400 == 0);
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return day_number <= days[month_number - 1] + (month_number == 2 && leap ? 1 : 0);
}

// None for a date that cannot exist, so it stays as typed rather than export as a date.
std::optional<std::string> iso_date(const std::string& year, const std::string& month,
                                    const std::string& day) {
    if (!date_exists(year, month, day)) return std::nullopt;
    return padded(year, 4) + "-" + padded(month, 2) + "-" + padded(day, 2);
}

std::optional<std::string> reiwa_date(std::u32string_view text) {
    DateReader in(text);
    if (!in.take(U'令') || !in.take(U'和')) return std::nullopt;
    in.skip_space();
    const auto era_year = in.digits(1, std::string::npos);
    in.skip_space();
    if (!era_year || !in.take(U'年')) return std::nullopt;
    in.skip_space();
    const auto month = in.digits(1, std::string::npos);
    in.skip_space();
    if (!month || !in.take(U'月')) return std::nullopt;
    in.skip_space();
    const auto day = in.digits(1, std::string::npos);
    in.skip_space();
    if (!day || !in.finish()) return std::nullopt;
    return iso_date(plus(*era_year, REIWA_BASE), *month, *day);
}

std::optional<std::string> western_date(std::u32string_view text) {
    constexpr std::u32string_view year_separators = U"年/-.";
    constexpr std::u32string_view month_separators = U"月/-.";
    DateReader in(text);
    const auto year = in.digits(4, 4);
    in.skip_space();
    if (!year || !in.take_one_of(year_separators)) return std::nullopt;
    in.skip_space();
    const auto month = in.digits(1, 2);
    in.skip_space();
    if (!month || !in.take_one_of(month_separators)) return std::nullopt;
    in.skip_space();
    const auto day = in.digits(1, 2);
    in.skip_space();
    if (!day || !in.finish()) return std::nullopt;
    return iso_date(*year, *month, *day);
}

}  // namespace

bool is_manual_white_space(char32_t c) {
    // Spelled out: library predicates disagree on U+001C..U+001F and U+180E.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::string> _parse_date(std::string_view value) {
    const CodePoints text = to_code_points(value);
    if (auto date = reiwa_date(text)) return date;
    return western_date(text);
}

Json normalize_manual(const std::optional<std::string>& text,
                      const std::optional<std::string>& type_name) {
    if (!text) return Json();
    const CodePoints code_points = to_code_points(*text);
    const std::u32string_view kept = trimmed(code_points);
    if (kept.empty()) return Json();
    const std::string as_typed = to_utf8(kept);
    if (type_name == "number") return normalize_number(kept, as_typed);
    if (type_name == "date") {
        if (auto date = _parse_date(as_typed)) return Json(*date);
    }
    return Json(as_typed);
}

}  // namespace tavilo
