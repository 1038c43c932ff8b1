// The local engine with the real recogniser on receipts from the realistic generator: the
// shop's name with its branch, the total and both rates' taxes confirmed by the receipt's own
// arithmetic, a 72-dpi invoice (enlarged before recognition), and a vertical receipt (read
// again with the vertical model, column by column).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/local/local_engine.h"
#include "core/review/triage.h"
#include "core/service/fields.h"
#include "testkit/invoice_pages.h"
#include "testkit/receipt_pages.h"

using namespace tavilo;

namespace {

// A receipt of the tuning mix with both rates and a misread "%" (1096対象), and an invoice.
constexpr unsigned RECEIPT_SEED = 1, INVOICE_SEED = 4;

const std::vector<FieldSpec> FIELDS = [] {
    // The qualified invoice's fields, whether the field set holds them or not.
    std::vector<FieldSpec> fields = INVOICE_FIELDS;
    const std::pair<const char*, const char*> wanted[] = {{"registration_number", "string"},
                                                          {"amount_10", "number"},
                                                          {"tax_10", "number"},
                                                          {"amount_8", "number"},
                                                          {"tax_8", "number"}};
    for (const auto& [name, type] : wanted)
        if (std::none_of(fields.begin(), fields.end(),
                         [&](const FieldSpec& f) { return f.name == name; }))
            fields.push_back({name, type, {}, {}, {}, {}, {}, {}, {}});
    return fields;
}();

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const FieldSpec& field : FIELDS) out.push_back(field.name);
    return out;
}

bool typed(const FieldSpec& field) { return field.type == "date" || field.type == "number"; }

// The shown value compared with the truth, blanks aside for text.
Json shown(const Json& raw, const FieldSpec& field) {
    const Json& data = raw["data"];
    if (!has_printed_value(&data["values"][field.name])) return Json();
    if (typed(field)) return data["normalized"][field.name];
    std::string text = data["values"][field.name].as_string();
    std::erase(text, ' ');
    return Json(text);
}

Json truth_of(const testkit::InvoiceTruth& truth, const FieldSpec& field) {
    Json value = truth.to_json()[field.name];
    if (value.is_string()) {
        std::string text = value.as_string();
        std::erase(text, ' ');
        return Json(text);
    }
    return value;
}

bool flagged(const Json& raw, const std::string& field) {
    for (const ReviewItem& item : triage_cells(raw, names()))
        if (item.path == field) return true;
    return false;
}

class ReceiptReading : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { engine_ = new LocalEngine(); }
    static void TearDownTestSuite() { delete engine_; }
    static LocalEngine* engine_;
};

LocalEngine* ReceiptReading::engine_ = nullptr;

}  // namespace

// Every value asked for as the truth has it, or flagged.
void expect_right_or_flagged(const Json& raw, const testkit::InvoiceTruth& truth) {
    for (const FieldSpec& field : FIELDS) {
        if (shown(raw, field) == truth_of(truth, field)) continue;
        EXPECT_TRUE(flagged(raw, field.name))
            << field.name << ": " << write_json_compact(shown(raw, field)) << " unflagged";
    }
}

void expect_values(const Json& raw, const testkit::InvoiceTruth& truth,
                   const std::vector<std::string>& fields) {
    for (const std::string& name : fields) {
        const FieldSpec& field = *std::find_if(FIELDS.begin(), FIELDS.end(),
                                               [&](const FieldSpec& f) { return f.name == name; });
        EXPECT_EQ(write_json_compact(shown(raw, field)), write_json_compact(truth_of(truth, field)))
            << name;
    }
}

TEST_F(ReceiptReading, ReceiptWithTwoRatesGivesItsValuesConfirmed) {
    const testkit::InvoiceSheet sheet =
        testkit::register_receipt_page(RECEIPT_SEED, testkit::ReceiptMix::Tuning, 3);
    ASSERT_TRUE(sheet.truth.amount_8 && sheet.truth.amount_10) << "the fixture has both rates";
    const Json raw = engine_->ocr_fields(testkit::draw_invoice(sheet).bytes, FIELDS).raw;
    expect_values(raw, sheet.truth,
                  {"issue_date", "vendor", "total_amount", "tax_amount", "amount_10", "tax_10",
                   "amount_8", "tax_8", "registration_number"});
    // Confirmed by the rates and the change: nothing to look at.
    EXPECT_FALSE(flagged(raw, "total_amount"));
    EXPECT_FALSE(flagged(raw, "tax_amount"));
    expect_right_or_flagged(raw, sheet.truth);
}

TEST_F(ReceiptReading, InvoiceAt72DpiIsEnlargedAndRead) {
    const testkit::InvoiceSheet sheet =
        testkit::business_invoice_page(INVOICE_SEED, testkit::ReceiptMix::Tuning);
    const testkit::DrawnPage small = testkit::rescaled(testkit::draw_invoice(sheet), 0.24);
    ASSERT_LT(small.width, 600);
    const Json raw = engine_->ocr_fields(small.bytes, FIELDS).raw;
    EXPECT_EQ(raw["data"]["image"]["width"], Json(small.width));
    expect_values(raw, sheet.truth, {"issue_date", "vendor", "total_amount"});
    expect_right_or_flagged(raw, sheet.truth);
    // The outline is in the small image's own thousandths: on the total's drawn place.
    const Json& quad = raw["data"]["cells"]["total_amount"]["quad"];
    ASSERT_EQ(quad.size(), 4u);
    const double left = quad.as_array()[0]["x"].as_double() * small.width / 1000;
    const double top = quad.as_array()[0]["y"].as_double() * small.height / 1000;
    bool on_a_box = false;
    for (const testkit::PixelRect& box : small.value_boxes.at("total_amount"))
        on_a_box = on_a_box || (left >= box.left - 4 && left <= box.right && top >= box.top - 4 &&
                                top <= box.bottom);
    EXPECT_TRUE(on_a_box) << write_json_compact(quad);
}

TEST_F(ReceiptReading, VerticalReceiptIsReadColumnByColumn) {
    const testkit::InvoiceSheet sheet = testkit::vertical_receipt_page(1);
    const testkit::DrawnPage page = testkit::draw_invoice(sheet);
    const Json raw = engine_->ocr_fields(page.bytes, FIELDS).raw;
    expect_values(raw, sheet.truth,
                  {"issue_date", "vendor", "subject", "total_amount", "tax_amount"});
    expect_right_or_flagged(raw, sheet.truth);
    // The total's outline lies on its column of the page, not on the turned rows.
    const Json& quad = raw["data"]["cells"]["total_amount"]["quad"];
    ASSERT_EQ(quad.size(), 4u) << write_json_compact(raw["data"]["cells"]["total_amount"]);
    const double middle_x =
        (quad.as_array()[0]["x"].as_double() + quad.as_array()[2]["x"].as_double()) / 2 *
        page.width / 1000;
    const double middle_y =
        (quad.as_array()[0]["y"].as_double() + quad.as_array()[2]["y"].as_double()) / 2 *
        page.height / 1000;
    const testkit::PixelRect& drawn = page.value_boxes.at("total_amount").front();
    EXPECT_GT(middle_x, drawn.left);
    EXPECT_LT(middle_x, drawn.right);
    EXPECT_GT(middle_y, drawn.top);
    EXPECT_LT(middle_y, drawn.bottom);
}
