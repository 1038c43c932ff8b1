// Registration numbers as typed or read: the normal form, the corporate number's check digit,
// and the notes a number that is not plainly of the form gets.
#include <gtest/gtest.h>

#include <string>

#include "core/register/registration_number.h"
#include "core/register/vendor_name.h"

using namespace tavilo;

namespace {

struct NumberCase {
    const char* name;
    const char* typed;
    const char* text;
    NumberForm form;
};

// 7123456789012 is the worked example of the corporate number's check digit; 4011001098993
// and 7010705000725 are corporations' numbers as published.
const NumberCase NUMBER_CASES[] = {
    {"plain", "T7123456789012", "T7123456789012", NumberForm::of_the_form},
    {"lower_t_hyphens_blanks", "t 7123-4567-89012", "T7123456789012", NumberForm::of_the_form},
    {"full_width", "Ｔ４０１１００１０９８９９３", "T4011001098993", NumberForm::of_the_form},
    {"ideographic_blanks_and_dashes", "Ｔ　7010－7050－00725", "T7010705000725",
     NumberForm::of_the_form},
    {"long_vowel_mark_for_hyphen", "T7010ー7050ー00725", "T7010705000725", NumberForm::of_the_form},
    {"missing_t", "4011001098993", "T4011001098993", NumberForm::of_the_form},
    {"wrong_check_digit", "T5011001098993", "T5011001098993", NumberForm::check_digit_fails},
    {"twelve_digits", "T011001098993", "T011001098993", NumberForm::not_of_the_form},
    {"fourteen_digits", "T40110010989930", "T40110010989930", NumberForm::not_of_the_form},
    {"letter_inside", "T40110O1098993", "T40110O1098993", NumberForm::not_of_the_form},
    {"two_ts", "TT4011001098993", "TT4011001098993", NumberForm::not_of_the_form},
    {"empty", "", "", NumberForm::none},
    {"blanks_only", "  　 ", "", NumberForm::none},
};

class Normalise : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Normalise, GivesTheFormAndTheText) {
    const NumberCase& c = GetParam();
    const RegistrationNumber number = normalise_registration_number(c.typed);
    EXPECT_EQ(number.text, c.text);
    EXPECT_EQ(number.form, c.form);
}

INSTANTIATE_TEST_SUITE_P(Cases, Normalise, ::testing::ValuesIn(NUMBER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckDigit, FollowsTheWorkedExampleAndEveryDigitMatters) {
    EXPECT_EQ(corporate_check_digit("123456789012"), 7);
    EXPECT_TRUE(corporate_check_digit_holds("7123456789012"));
    // One digit off by one anywhere breaks it (0 for 9 is the one slip the rule cannot tell).
    const std::string good = "4011001098993";
    for (std::size_t at = 1; at < good.size(); ++at) {
        std::string changed = good;
        changed[at] = char(good[at] < '9' ? good[at] + 1 : good[at] - 1);
        SCOPED_TRACE(changed);
        EXPECT_FALSE(corporate_check_digit_holds(changed));
    }
    EXPECT_FALSE(corporate_check_digit_holds("401100109899"));
    EXPECT_FALSE(corporate_check_digit_holds("40110010989a3"));
}

TEST(FormNote, SaysHowManyDigitsAndNeverAssertsAFailingCheckDigit) {
    EXPECT_EQ(form_note(normalise_registration_number("T4011001098993")), "");
    const std::string twelve = form_note(normalise_registration_number("T011001098993"));
    EXPECT_NE(twelve.find("数字が12桁"), std::string::npos) << twelve;
    EXPECT_NE(twelve.find("読み違いの可能性が高い"), std::string::npos) << twelve;
    const std::string check = form_note(normalise_registration_number("T5011001098993"));
    EXPECT_NE(check.find("読み違いかもしれません"), std::string::npos) << check;
    EXPECT_NE(check.find("個人事業者"), std::string::npos) << check;
}

struct NameCase {
    const char* name;
    const char* read;
    const char* registered;
    bool same;
};

const NameCase NAME_CASES[] = {
    {"identical", "株式会社山田商事", "株式会社山田商事", true},
    {"abbreviated_in_brackets", "(株)山田商事", "株式会社山田商事", true},
    {"full_width_brackets_after", "山田商事（株）", "株式会社山田商事", true},
    {"enclosed_ideograph", "㈱山田商事", "株式会社山田商事", true},
    {"kana_form_and_blanks", "カブシキガイシャ 山田 商事", "株式会社山田商事", true},
    {"no_form_read", "山田商事", "株式会社山田商事", true},
    {"half_width_katakana", "ﾀﾅｶﾃﾞﾝｷ(有)", "有限会社タナカデンキ", true},
    {"limited_enclosed", "㈲タナカデンキ", "有限会社タナカデンキ", true},
    {"godo", "(同)ミナミ", "合同会社ミナミ", true},
    {"other_form", "有限会社山田商事", "株式会社山田商事", false},
    {"other_company", "株式会社山田物産", "株式会社山田商事", false},
    {"empty_read", "", "株式会社山田商事", false},
};

class VendorName : public ::testing::TestWithParam<NameCase> {};

TEST_P(VendorName, ComparesAsAPersonWould) {
    const NameCase& c = GetParam();
    EXPECT_EQ(same_vendor(c.read, c.registered), c.same) << name_core(c.read);
}

INSTANTIATE_TEST_SUITE_P(Cases, VendorName, ::testing::ValuesIn(NAME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
