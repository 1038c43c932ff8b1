// The invoice field set: payloads in order, byte for byte, and the Japanese labels.
#include <gtest/gtest.h>

#include "core/service/fields.h"

using namespace tavilo;

// Runs INVOICE_FIELDS through to_payload() and through field_label(), comparing each result with a
// fixed list, so adding, dropping or reordering a field breaks both tests.
TEST(InvoiceFields, PayloadsInColumnOrder) {
    Json payloads = Json::array();
    for (const FieldSpec& field : INVOICE_FIELDS) payloads.push_back(field.to_payload());
    // Compared as text, not as parsed JSON, so member order and spacing count too, and an unset
    // limit must add no member.
    EXPECT_EQ(
        write_json_compact(payloads),
        R"([{"name": "issue_date", "type": "date", "description": "請求書の発行日", )"
        R"("label": ["発行日", "請求日", "日付"]}, )"
        R"({"name": "vendor", "type": "string", "description": "請求元（発行した会社）の名称", )"
        R"("label": ["請求元", "発行元"]}, )"
        R"({"name": "subject", "type": "string", "description": "件名・品目の概要", )"
        R"("label": ["件名", "品名", "内容"]}, )"
        R"({"name": "total_amount", "type": "number", "description": "税込の請求合計金額", )"
        R"("label": ["合計", "ご請求金額", "御請求額", "請求金額"], "min": 0}, )"
        R"({"name": "tax_amount", "type": "number", "description": "消費税額", )"
        R"("label": ["消費税", "消費税額", "税額"], "min": 0}])");
    for (const FieldSpec& field : INVOICE_FIELDS) {
        EXPECT_FALSE(field.required || field.pattern || field.max || field.enum_) << field.name;
        if (field.min) {
            // An integer minimum is written as 0, as the text above expects, and not as 0.0.
            EXPECT_TRUE(field.min->is_integer()) << field.name;
        }
    }
}

TEST(InvoiceFields, LabelsWithFallback) {
    std::vector<std::string> labels;
    for (const FieldSpec& field : INVOICE_FIELDS) labels.push_back(field_label(field.name));
    EXPECT_EQ(labels, (std::vector<std::string>{"日付", "取引先", "件名", "金額", "税額"}));
    EXPECT_EQ(FIELD_LABELS_JA.size(), 5u);
    // A name without a label comes back unchanged, neither empty nor an error.
    EXPECT_EQ(field_label("due_date"), "due_date");
}
