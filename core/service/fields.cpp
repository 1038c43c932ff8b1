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

// Any change here changes the ledger key, so every page would be sent and billed again: the
// set read before qualified invoices, kept byte for byte so that its answers are still found.
const std::vector<FieldSpec> FIVE_INVOICE_FIELDS = {
    field("issue_date", "date", "請求書の発行日", {"発行日", "請求日", "日付"}),
    field("vendor", "string", "請求元（発行した会社）の名称", {"請求元", "発行元"}),
    field("subject", "string", "件名・品目の概要", {"件名", "品名", "内容"}),
    field("total_amount", "number", "税込の請求合計金額",
          {"合計", "ご請求金額", "御請求額", "請求金額"}, Json(0)),
    field("tax_amount", "number", "消費税額", {"消費税", "消費税額", "税額"}, Json(0)),
};

namespace {

// What a qualified invoice adds: the issuer's registration number and the amounts and taxes per
// rate, labelled as invoices and receipts print them. The amounts are taken as printed, with or
// without the tax; the checks tell which from the page's own arithmetic.
std::vector<FieldSpec> qualified_invoice_fields() {
    std::vector<FieldSpec> fields = FIVE_INVOICE_FIELDS;
    fields.push_back(field("registration_number", "string",
                           "適格請求書発行事業者の登録番号（T＋13桁の数字）",
                           {"登録番号", "適格請求書発行事業者登録番号", "事業者登録番号",
                            "インボイス登録番号", "登録番号T"}));
    fields.push_back(field("amount_10", "number", "標準税率10%の対象金額（印字どおり）",
                           {"10%対象", "10％対象", "10%対象計", "標準税率対象", "10%対象額"},
                           Json(0)));
    fields.push_back(field("tax_10", "number", "標準税率10%の消費税額",
                           {"10%消費税", "消費税10%", "内消費税10%", "(内税10%)", "10%税額"},
                           Json(0)));
    fields.push_back(field("amount_8", "number", "軽減税率8%の対象金額（印字どおり）",
                           {"8%対象", "8％対象", "軽減税率対象", "※印は軽減税率対象", "8%対象額"},
                           Json(0)));
    fields.push_back(field("tax_8", "number", "軽減税率8%の消費税額",
                           {"8%消費税", "消費税8%", "内消費税8%", "(内税8%)", "8%税額"}, Json(0)));
    return fields;
}

}  // namespace

const std::vector<FieldSpec> INVOICE_FIELDS = qualified_invoice_fields();

const std::vector<std::vector<FieldSpec>> EARLIER_INVOICE_FIELD_SETS = {FIVE_INVOICE_FIELDS};

const std::set<std::string> OPTIONAL_FIELDS = {"registration_number", "amount_10", "tax_10",
                                               "amount_8", "tax_8"};

const std::map<std::string, std::string> FIELD_LABELS_JA = {
    {"issue_date", "日付"},   {"vendor", "取引先"},   {"subject", "件名"},
    {"total_amount", "金額"}, {"tax_amount", "税額"}, {"registration_number", "登録番号"},
    {"amount_10", "10%対象"}, {"tax_10", "10%税額"},  {"amount_8", "8%対象"},
    {"tax_8", "8%税額"},
};

std::string field_label(const std::string& name) {
    auto found = FIELD_LABELS_JA.find(name);
    return found != FIELD_LABELS_JA.end() ? found->second : name;
}

}  // namespace tavilo
