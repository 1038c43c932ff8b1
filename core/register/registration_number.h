#pragma once
// A qualified-invoice issuer's registration number (登録番号) as typed or read from a page:
// its normal form "T" + 13 digits, and what the number alone can tell about a misreading.
#include <string>
#include <string_view>

namespace tavilo {

// How far the number alone was checked.
enum class NumberForm {
    none,               // nothing there: no number on the page
    not_of_the_form,    // not "T" and 13 digits, however written: probably misread
    check_digit_fails,  // 13 digits whose first is not the corporate-number check digit
    of_the_form,        // "T" and 13 digits whose check digit holds
};

struct RegistrationNumber {
    // "T1234567890123" when of the form (check digit failing or not), else the text as it was
    // given, trimmed.
    std::string text;
    NumberForm form = NumberForm::none;
    int digits = 0;  // digits found in the text
};

// Widths (NFKC), blanks, hyphens and dashes, a lower-case or missing "T" do not count:
// "ｔ１２３４-5678-90123" is "T1234567890123".
RegistrationNumber normalise_registration_number(std::string_view typed);

// The check digit of a corporate number (法人番号) over the twelve digits that follow it.
int corporate_check_digit(std::string_view twelve_digits);
// Whether thirteen digits start with the check digit of the twelve after them.
bool corporate_check_digit_holds(std::string_view thirteen_digits);

// What the form says, in Japanese, for a number that is not plainly of the form; empty when
// it is. The check digit's text never asserts: sole proprietors' numbers are no corporate
// numbers and need not follow its rule.
std::string form_note(const RegistrationNumber& number);

}  // namespace tavilo
