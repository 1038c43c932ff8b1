#include "core/register/registration_check.h"

#include <cstdio>

#include "core/register/vendor_name.h"

namespace tavilo {

namespace {

std::string iso(std::chrono::year_month_day day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(day.year()), unsigned(day.month()),
                  unsigned(day.day()));
    return text;
}

std::string japanese(const std::string& date) {
    if (date.size() != 10) return date;
    return std::to_string(std::stoi(date.substr(0, 4))) + "年" +
           std::to_string(std::stoi(date.substr(5, 2))) + "月" +
           std::to_string(std::stoi(date.substr(8, 2))) + "日";
}

// The day the registration stopped having effect, and whether by revocation: the earlier of
// 取消年月日 and 失効年月日. A registration has effect from its registration date up to the
// day before that day.
std::pair<std::string, bool> end_of(const IssuerPeriod& p) {
    if (!p.disposal_date.empty() && (p.expire_date.empty() || p.disposal_date <= p.expire_date))
        return {p.disposal_date, true};
    return {p.expire_date, false};
}

std::string details_of(const IssuerPeriod& p) {
    std::string text = "登録 " + japanese(p.registration_date) + "〜";
    const auto [end, revoked] = end_of(p);
    if (!end.empty())
        text += "（" + std::string(revoked ? "取消" : "失効") + " " + japanese(end) + "）";
    text += "　";
    if (!p.name.empty())
        text += "名称 " + p.name;
    else
        text += "氏名は公表されていません";
    if (!p.trade_name.empty()) text += "　屋号 " + p.trade_name;
    if (!p.popular_name.empty()) text += "　通称・旧姓 " + p.popular_name;
    return text;
}

bool name_matches(const IssuerPeriod& p, std::string_view vendor) {
    for (const std::string* name : {&p.name, &p.trade_name, &p.popular_name})
        if (!name->empty() && same_vendor(vendor, *name)) return true;
    return false;
}

}  // namespace

RegistrationCheck check_registration(const IssuerRegister* issuers, std::string_view typed,
                                     std::optional<std::chrono::year_month_day> invoice_date,
                                     std::string_view vendor_read) {
    RegistrationCheck check;
    check.number = normalise_registration_number(typed);
    const std::string note = form_note(check.number);
    auto with_note = [&](std::string reason) {
        return note.empty() ? reason : reason + "。" + note;
    };
    switch (check.number.form) {
        case NumberForm::none:
            check.outcome = RegistrationOutcome::no_number;
            check.reason = "登録番号がありません（適格請求書ではありません）";
            return check;
        case NumberForm::not_of_the_form:
            check.outcome = RegistrationOutcome::misread;
            check.reason = note;
            return check;
        default:
            break;
    }
    if (!issuers || !issuers->imported()) {
        check.outcome = RegistrationOutcome::form_only;
        check.reason =
            with_note("登録番号の形だけを確かめました（登録番号データが取り込まれていません）");
        return check;
    }
    const std::vector<IssuerPeriod> periods = issuers->periods(check.number.text);
    if (periods.empty()) {
        check.outcome = RegistrationOutcome::not_found;
        check.reason = with_note("登録番号データに " + check.number.text + " が見つかりません（" +
                                 currency_line(issuers->currency()) + "）");
        return check;
    }
    // Found in the register: the number is real whatever its check digit says.
    if (!invoice_date) {
        check.registration = periods.back();
        check.details = details_of(periods.back());
        check.outcome = RegistrationOutcome::no_date;
        check.reason = "請求書の日付がないため、その日に登録されていたかを確かめられません";
        return check;
    }
    const std::string day = iso(*invoice_date);
    const IssuerPeriod* covering = nullptr;
    const IssuerPeriod* before = nullptr;  // the last registration that began by that day
    for (const IssuerPeriod& p : periods) {
        if (p.registration_date > day) continue;
        before = &p;
        const std::string end = end_of(p).first;
        if (end.empty() || day < end) covering = &p;
    }
    const IssuerPeriod& shown = covering ? *covering : before ? *before : periods.front();
    check.registration = shown;
    check.details = details_of(shown);
    if (!covering && !before) {
        check.outcome = RegistrationOutcome::registered_later;
        check.reason = "請求書の日付（" + japanese(day) + "）にはまだ登録されていません（登録は " +
                       japanese(periods.front().registration_date) + "から）";
        return check;
    }
    if (!covering) {
        const auto [end, revoked] = end_of(*before);
        check.outcome = RegistrationOutcome::ended;
        check.reason = "請求書の日付（" + japanese(day) + "）の前に登録が" +
                       (revoked ? "取り消されています（取消 " : "失効しています（失効 ") +
                       japanese(end) + "）";
        return check;
    }
    if (covering->name.empty() && covering->trade_name.empty() && covering->popular_name.empty()) {
        check.outcome = RegistrationOutcome::name_unknown;
        check.reason =
            "登録されています。氏名が公表されていない個人事業者のため、名前は"
            "照らし合わせられません";
        return check;
    }
    if (!vendor_read.empty() && !name_matches(*covering, vendor_read)) {
        check.outcome = RegistrationOutcome::name_differs;
        check.reason = "登録されている名称（" +
                       (covering->name.empty() ? covering->trade_name : covering->name) +
                       "）が取引先「" + std::string(vendor_read) + "」と合いません";
        return check;
    }
    check.outcome = RegistrationOutcome::qualified;
    if (vendor_read.empty())
        check.reason = "登録されています（取引先が読めていないため名前は照らし合わせていません）";
    return check;
}

}  // namespace tavilo
