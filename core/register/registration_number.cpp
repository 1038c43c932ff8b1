#include "core/register/registration_number.h"

#include <QChar>
#include <QList>
#include <QString>

namespace tavilo {

namespace {

constexpr int NUMBER_DIGITS = 13;

// Characters a person writes between groups of digits, or that a page's text recogniser reads
// for them: hyphens and dashes of every width, the long-vowel mark, middle dots.
bool is_separator(char32_t c) {
    switch (c) {
        case U'-':
        case U'\u2010':
        case U'\u2011':
        case U'\u2012':
        case U'\u2013':
        case U'\u2014':
        case U'\u2015':
        case U'\u2212':
        case U'\u30FC':
        case U'\uFF70':
        case U'\u30FB':
        case U'\uFF65':
        case U'.':
        case U'_':
            return true;
        default:
            return false;
    }
}

}  // namespace

RegistrationNumber normalise_registration_number(std::string_view typed) {
    const QString given = QString::fromUtf8(typed.data(), qsizetype(typed.size())).trimmed();
    RegistrationNumber number;
    number.text = given.toStdString();
    if (given.isEmpty()) return number;
    const QString wide = given.normalized(QString::NormalizationForm_KC);
    std::string digits;
    int letters_t = 0;
    bool other = false;
    for (const char32_t c : wide.toUcs4()) {
        if (QChar::isSpace(c) || is_separator(c)) continue;
        if (c >= U'0' && c <= U'9') {
            digits += char(c);
        } else if ((c == U'T' || c == U't') && digits.empty() && letters_t == 0) {
            ++letters_t;
        } else {
            other = true;
        }
    }
    number.digits = int(digits.size());
    if (digits.empty() && !other && letters_t == 0) return number;  // blanks and dashes only
    if (other || digits.size() != NUMBER_DIGITS) {
        number.form = NumberForm::not_of_the_form;
        return number;
    }
    number.text = "T" + digits;
    number.form = corporate_check_digit_holds(digits) ? NumberForm::of_the_form
                                                      : NumberForm::check_digit_fails;
    return number;
}

// 法人番号の指定等に関する省令（平成二十六年財務省令第七十号）第二条: the check digit is
// 9 − ((Σ Pn × Qn) mod 9) for n = 1…12, Pn the n-th digit of the base number counted from its
// lowest digit, Qn 1 for odd n and 2 for even n (as the National Tax Agency's corporate-number
// site explains it; the ordinance's bracket reads as if the remainder were taken per term,
// which would not give one digit). Worked example there: 7123456789012 → 7.
int corporate_check_digit(std::string_view twelve_digits) {
    int sum = 0;
    for (int n = 1; n <= 12; ++n) {
        const int digit = twelve_digits[12 - n] - '0';
        sum += digit * (n % 2 == 1 ? 1 : 2);
    }
    return 9 - sum % 9;
}

bool corporate_check_digit_holds(std::string_view thirteen_digits) {
    if (thirteen_digits.size() != 13) return false;
    for (const char c : thirteen_digits)
        if (c < '0' || c > '9') return false;
    return thirteen_digits[0] - '0' == corporate_check_digit(thirteen_digits.substr(1));
}

std::string form_note(const RegistrationNumber& number) {
    switch (number.form) {
        case NumberForm::none:
        case NumberForm::of_the_form:
            return {};
        case NumberForm::not_of_the_form:
            if (number.digits != NUMBER_DIGITS && number.digits > 0)
                return "登録番号の形ではありません（数字が" + std::to_string(number.digits) +
                       "桁。T と13桁のはずです）。読み違いの可能性が高い番号です";
            return "登録番号の形ではありません（T と13桁の数字のはずです）。読み違いの可能性が"
                   "高い番号です";
        case NumberForm::check_digit_fails:
            // The registration numbers of sole proprietors and of associations without a
            // corporate number are other 13-digit numbers the tax office assigns; no official
            // material says they follow the corporate number's check digit.
            return "法人番号の検査用数字と合いません。法人の番号なら読み違いかもしれません"
                   "（個人事業者などの番号はこの決まりによらないことがあります）";
    }
    return {};
}

}  // namespace tavilo
