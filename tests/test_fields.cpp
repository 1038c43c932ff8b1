// The invoice field set: payloads in order, byte for byte, and the Japanese labels.
#include <gtest/gtest.h>

#include "core/service/fields.h"

using namespace tavilo;

// The five fields every page was read with first: their payloads stay byte for byte, as the
// ledger keys of those answers are made of them, and they lead the grown set.
TEST(InvoiceFields, PayloadsInColumnOrder) {
    Json payloads = Json::array();
    for (const FieldSpec& field : FIVE_INVOICE_FIELDS) payloads.push_back(field.to_payload());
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
    ASSERT_EQ(INVOICE_FIELDS.size(), 10u);
    for (std::size_t i = 0; i < FIVE_INVOICE_FIELDS.size(); ++i)
        EXPECT_EQ(write_json_compact(INVOICE_FIELDS[i].to_payload()),
                  write_json_compact(FIVE_INVOICE_FIELDS[i].to_payload()));
    ASSERT_EQ(EARLIER_INVOICE_FIELD_SETS.size(), 1u);
    EXPECT_EQ(EARLIER_INVOICE_FIELD_SETS[0].size(), 5u);
    for (const FieldSpec& field : INVOICE_FIELDS) {
        EXPECT_FALSE(field.required || field.pattern || field.max || field.enum_) << field.name;
        if (field.min) {
            EXPECT_TRUE(field.min->is_integer()) << field.name;
        }
    }
}

TEST(InvoiceFields, LabelsWithFallback) {
    std::vector<std::string> labels;
    for (const FieldSpec& field : INVOICE_FIELDS) labels.push_back(field_label(field.name));
    EXPECT_EQ(labels,
              (std::vector<std::string>{"日付", "取引先", "件名", "金額", "税額", "登録番号",
                                        "10%対象", "10%税額", "8%対象", "8%税額"}));
    EXPECT_EQ(FIELD_LABELS_JA.size(), 10u);
    for (const char* optional : {"registration_number", "amount_10", "tax_10", "amount_8", "tax_8"})
        EXPECT_TRUE(OPTIONAL_FIELDS.count(optional)) << optional;
    EXPECT_EQ(OPTIONAL_FIELDS.size(), 5u);
    EXPECT_EQ(field_label("due_date"), "due_date");
}
