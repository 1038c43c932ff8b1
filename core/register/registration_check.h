#pragma once
// Whether a page's registration number makes it a qualified invoice: the number's form, then
// the register on the invoice's date, then the registered name against the vendor read.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/register/issuer_register.h"
#include "core/register/registration_number.h"

namespace tavilo {

enum class RegistrationOutcome {
    qualified,         // 適格: registered on that date under the vendor's name
    no_number,         // no number on the page: no qualified invoice
    misread,           // not "T" and 13 digits: probably misread
    form_only,         // no register imported: only the form was checked
    not_found,         // not in the register
    registered_later,  // registered only after the invoice's date
    ended,             // revoked or lapsed before the invoice's date
    name_differs,      // registered, but under another name than the vendor read
    name_unknown,      // registered; the individual publishes no name, so none was compared
    no_date,           // registered, but the invoice has no date to check it on
};

struct RegistrationCheck {
    RegistrationOutcome outcome = RegistrationOutcome::no_number;
    RegistrationNumber number;
    // The reason shown on the cell, in Japanese; empty only for a plain 適格.
    std::string reason;
    // For the review panel: the registration that the check turned on, if any.
    std::optional<IssuerPeriod> registration;
    // "登録 2023年10月1日〜（失効 2025年3月31日）　名称 株式会社…", or empty.
    std::string details;

    // Whether a person should look at the cell.
    bool needs_review() const { return outcome != RegistrationOutcome::qualified; }
};

// issuers: the register, or none when none was imported (only the form is checked then).
// invoice_date: the page's date, if read. vendor_read: the vendor as read or corrected.
RegistrationCheck check_registration(const IssuerRegister* issuers, std::string_view number,
                                     std::optional<std::chrono::year_month_day> invoice_date,
                                     std::string_view vendor_read);

}  // namespace tavilo
