#include "core/service/fields.h"

namespace tavilo {

namespace {

FieldSpec field(std::string name, std::string type, std::string description,
                std::vector<std::string> labels, std::optional<Json> min = std::nullopt) {
    FieldSpec made;
    made.name = std::move(name);
    made.type = std::move(type);
    made.description = std::move(description);
    made.label = std::move(labels);
    made.min = std::move(min);
    return made;
}

}  // namespace

// Any change here changes the ledger key, so every page would be sent and billed again.
const std::vector<FieldSpec> INVOICE_FIELDS = {
    field("issue_date", "date", "請求書の発行日", {"発行日", "請求日", "日付"}),
    field("vendor", "string", "請求元（発行した会社）の名称", {"請求元", "発行元"}),
    field("subject", "string", "件名・品目の概要", {"件名", "品名", "内容"}),
    field("total_amount", "number", "税込の請求合計金額",
          {"合計", "ご請求金額", "御請求額", "請求金額"}, Json(0)),
    field("tax_amount", "number", "消費税額", {"消費税", "消費税額", "税額"}, Json(0)),
};

// None yet: every page so far was read with the fields above.
const std::vector<std::vector<FieldSpec>> EARLIER_INVOICE_FIELD_SETS = {};

const std::set<std::string> OPTIONAL_FIELDS = {};

const std::map<std::string, std::string> FIELD_LABELS_JA = {
    {"issue_date", "日付"},   {"vendor", "取引先"},   {"subject", "件名"},
    {"total_amount", "金額"}, {"tax_amount", "税額"},
};

std::string field_label(const std::string& name) {
    auto found = FIELD_LABELS_JA.find(name);
    return found != FIELD_LABELS_JA.end() ? found->second : name;
}

}  // namespace tavilo
