#pragma once
// The invoice fields read from every page, in column order, and their Japanese labels.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/service/kelvora.h"

namespace tavilo {

// Date, vendor, subject, total and tax: the set every page was read with before qualified
// invoices, whose answers the ledger keeps under its signature.
extern const std::vector<FieldSpec> FIVE_INVOICE_FIELDS;
// Those five, then the registration number and the amounts and taxes per rate.
extern const std::vector<FieldSpec> INVOICE_FIELDS;
// Field sets pages were read with before, newest first: each a leading part of INVOICE_FIELDS.
// A page the ledger knows under one of them is not sent again; its added fields are read on
// this computer.
extern const std::vector<std::vector<FieldSpec>> EARLIER_INVOICE_FIELD_SETS;
// Fields a page may well lack (a receipt without a registration number, an invoice at one rate):
// their absence is no missing value to type in.
extern const std::set<std::string> OPTIONAL_FIELDS;
// The tool's own CSV keeps the columns of its first files (the five fields) before 要確認,
// 修正した項目 and 備考; fields added to the set come after them.
inline constexpr std::size_t FIELDS_BEFORE_REVIEW_COLUMNS = 5;
extern const std::map<std::string, std::string> FIELD_LABELS_JA;

// The Japanese label of a field, or the field name itself when it has none.
std::string field_label(const std::string& name);

}  // namespace tavilo
