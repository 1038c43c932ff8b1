// The local engine with the real recogniser on drawn invoices and receipts: the values found,
// their normalised forms, the review actions, the outlines, and that no wrong value goes
// unflagged; then its failures, its signature and its use from several threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/digest.h"
#include "core/intake/images.h"
#include "core/intake/pages.h"
#include "core/local/local_engine.h"
#include "core/platform/recognizer_env.h"
#include "core/review/sheet.h"
#include "core/review/triage.h"
#include "core/service/fields.h"
#include "support.h"
#include "testkit/invoice_pages.h"

using namespace tavilo;
namespace fs = std::filesystem;
using testsupport::TempDir;

namespace tavilo {
void PrintTo(Action action, std::ostream* out) { *out << action_text(action); }
}  // namespace tavilo

namespace {

std::vector<std::string> field_names() {
    std::vector<std::string> names;
    for (const FieldSpec& field : INVOICE_FIELDS) names.push_back(field.name);
    return names;
}

bool typed(const std::string& field) {
    return field == "issue_date" || field == "total_amount" || field == "tax_amount" ||
           field == "amount_10" || field == "tax_10" || field == "amount_8" || field == "tax_8";
}

// The value to compare with the truth: the normalised one of dates and amounts, the printed
// one of text; null when the answer shows none.
Json shown(const Json& raw, const std::string& field) {
    const Json& data = raw["data"];
    if (!has_printed_value(&data["values"][field])) return Json();
    return typed(field) ? data["normalized"][field] : data["values"][field];
}

std::optional<Action> action_of(const Json& raw, const std::string& field) {
    for (const ReviewItem& item : triage_cells(raw, field_names()))
        if (item.path == field) return item.action;
    return std::nullopt;
}

// A drawn page and its answer.
struct Read {
    testkit::InvoiceSheet sheet;
    testkit::DrawnPage page;
    Json raw;
};

const std::optional<Action> SURE;
const std::optional<Action> TYPE_IN = Action::TYPE_IN, CHOOSE = Action::CHOOSE,
                            COMPARE = Action::COMPARE;

}  // namespace

class LocalEngineTest : public ::testing::Test {
  protected:
    // Every sample is read once, clean and photographed, by one engine.
    static void SetUpTestSuite() {
        engine_ = new LocalEngine();
        clean_ = new std::map<std::string, Read>;
        photos_ = new std::map<std::string, Read>;
        unsigned seed = 1;
        for (testkit::InvoiceSheet& sheet : testkit::sample_invoices()) {
            const testkit::DrawnPage clean = testkit::draw_invoice(sheet);
            const double degrees = seed % 2 ? 1.2 : -0.8;
            const testkit::DrawnPage photo = testkit::photographed(clean, degrees, seed++);
            const std::string name = sheet.name;
            (*clean_)[name] = {sheet, clean, engine_->ocr_fields(clean.bytes, INVOICE_FIELDS).raw};
            (*photos_)[name] = {sheet, photo, engine_->ocr_fields(photo.bytes, INVOICE_FIELDS).raw};
        }
    }
    static void TearDownTestSuite() {
        delete engine_;
        delete clean_;
        delete photos_;
    }

    static LocalEngine* engine_;
    static std::map<std::string, Read>* clean_;
    static std::map<std::string, Read>* photos_;
};

LocalEngine* LocalEngineTest::engine_ = nullptr;
std::map<std::string, Read>* LocalEngineTest::clean_ = nullptr;
std::map<std::string, Read>* LocalEngineTest::photos_ = nullptr;

TEST_F(LocalEngineTest, CleanPagesGiveTheValuesAndActionsExpected) {
    struct Want {
        const char* sheet;
        const char* field;
        Json value;  // normalised for dates and amounts, as printed for text; null: none
        std::optional<Action> action;
    };
    const Want wants[] = {
        {"invoice_reiwa", "issue_date", "2025-03-15", SURE},
        {"invoice_reiwa", "vendor", "有限会社テスト工業", SURE},
        {"invoice_reiwa", "subject", "事務用品一式", SURE},
        {"invoice_reiwa", "total_amount", 13200, SURE},
        {"invoice_reiwa", "tax_amount", 1200, SURE},
        // A stray mark before the date lowers the word's confidence.
        {"invoice_slash", "issue_date", "2026-01-05", COMPARE},
        {"invoice_slash", "vendor", "合同会社みどり企画", SURE},
        {"invoice_slash", "subject", "3月分保守サービス料", SURE},  // a blank is not seen
        {"invoice_slash", "total_amount", 55000, SURE},
        {"invoice_slash", "tax_amount", 5000, SURE},
        {"receipt_8pct", "issue_date", "2026-01-05", SURE},
        {"receipt_8pct", "vendor", "株式会社ミナト商店", SURE},
        {"receipt_8pct", "subject", "お品代として", SURE},
        {"receipt_8pct", "total_amount", 1080, SURE},
        {"receipt_8pct", "tax_amount", 80, SURE},
        {"register_receipt", "issue_date", "2019-05-01", SURE},
        {"register_receipt", "vendor", "合資会社ひかり書店", SURE},
        {"register_receipt", "subject", Json(), TYPE_IN},
        {"register_receipt", "total_amount", 2200, SURE},
        {"register_receipt", "tax_amount", 200, SURE},
        {"two_dates", "issue_date", "2026-01-20", CHOOSE},
        {"two_dates", "vendor", "株式会社ABCシステムズ", SURE},
        {"two_dates", "subject", "ソフトウェア利用料", CHOOSE},
        {"two_dates", "total_amount", 33000, SURE},
        {"two_dates", "tax_amount", 3000, SURE},
    };
    for (const Want& want : wants) {
        SCOPED_TRACE(std::string(want.sheet) + " " + want.field);
        const Json& raw = clean_->at(want.sheet).raw;
        EXPECT_EQ(shown(raw, want.field), want.value) << write_json_compact(raw["data"]["values"]);
        EXPECT_EQ(action_of(raw, want.field), want.action)
            << write_json_compact(raw["data"]["cells"][want.field]["review"]);
    }
}

TEST_F(LocalEngineTest, PhotographedPagesKeepTheirDatesAndAmounts) {
    for (const auto& [name, read] : *photos_) {
        SCOPED_TRACE(name);
        const Json truth = read.sheet.truth.to_json();
        for (const char* field : {"issue_date", "total_amount", "tax_amount"})
            EXPECT_EQ(shown(read.raw, field), truth[field]) << field;
    }
}

TEST_F(LocalEngineTest, NoWrongValueIsShownAsSure) {
    for (const auto* reads : {clean_, photos_}) {
        for (const auto& [name, read] : *reads) {
            const Json truth = read.sheet.truth.to_json();
            for (const std::string& field : field_names()) {
                // The drawn pages' truth knows the five fields they were first drawn for.
                if (!truth.find(field)) continue;
                Json want = truth[field];
                Json got = shown(read.raw, field);
                if (!typed(field) && got.is_string()) {
                    // A blank more or less is not a wrong value.
                    std::string a = got.as_string(), b = want.is_string() ? want.as_string() : "";
                    std::erase(a, ' ');
                    std::erase(b, ' ');
                    if (a == b) continue;
                }
                if (got == want) continue;
                EXPECT_TRUE(action_of(read.raw, field).has_value())
                    << name << " " << field << ": " << write_json_compact(got)
                    << " unflagged, truth " << write_json_compact(want);
            }
        }
    }
}

TEST_F(LocalEngineTest, OutlinesLieOnTheDrawnValues) {
    int outlines = 0;
    for (const auto* reads : {clean_, photos_}) {
        for (const auto& [name, read] : *reads) {
            const Json& data = read.raw["data"];
            ASSERT_EQ(data["image"]["width"], Json(read.page.width));
            ASSERT_EQ(data["image"]["height"], Json(read.page.height));
            for (const auto& [field, boxes] : read.page.value_boxes) {
                const Json& quad = data["cells"][field]["quad"];
                if (quad.is_null()) continue;
                SCOPED_TRACE(name + " " + field);
                ASSERT_EQ(quad.size(), 4u);
                // Thousandths back to pixels: corners 0 and 2 are top left and bottom right.
                const double left = quad.as_array()[0]["x"].as_double() * read.page.width / 1000;
                const double top = quad.as_array()[0]["y"].as_double() * read.page.height / 1000;
                const double right = quad.as_array()[2]["x"].as_double() * read.page.width / 1000;
                const double bottom = quad.as_array()[2]["y"].as_double() * read.page.height / 1000;
                // Intersection over union with one of the field's drawn boxes: the drawn box
                // holds the font's full line height, the outline only the ink.
                double best = 0;
                for (const testkit::PixelRect& box : boxes) {
                    const double w =
                        std::min(right, double(box.right)) - std::max(left, double(box.left));
                    const double h =
                        std::min(bottom, double(box.bottom)) - std::max(top, double(box.top));
                    const double common = std::max(w, 0.0) * std::max(h, 0.0);
                    const double both = (right - left) * (bottom - top) +
                                        double(box.right - box.left) * (box.bottom - box.top) -
                                        common;
                    best = std::max(best, common / both);
                }
                const bool on_a_box = best >= 0.4;
                EXPECT_TRUE(on_a_box) << write_json_compact(quad);
                ++outlines;
            }
        }
    }
    EXPECT_GE(outlines, 40);  // every value found has its outline checked
}

TEST_F(LocalEngineTest, AnswerHasTheServiceFormAndFeedsTheSheet) {
    const Json& raw = clean_->at("invoice_reiwa").raw;
    EXPECT_EQ(raw["usage"]["scans"], Json(0));
    EXPECT_EQ(raw["engine"], Json(engine_->signature()));
    const OcrResult result{raw};
    EXPECT_EQ(result.image_size(), (std::pair<long long, long long>{2480, 3508}));
    EXPECT_TRUE(result.flagged().is_array());
    for (const std::string& field : field_names()) {
        EXPECT_TRUE(result.values().find(field)) << field;
        EXPECT_TRUE(result.cells()[field]["review"]["reasons"].is_array()) << field;
        EXPECT_EQ(result.cells()[field].find("normalized") != nullptr, typed(field)) << field;
    }

    PageResult page;
    page.raw = raw;
    std::map<std::string, std::optional<std::string>> types;
    for (const FieldSpec& field : INVOICE_FIELDS) types[field.name] = field.type;
    const Row row = _build_row(page, field_names(), types);
    const Cell* total = row.cell("total_amount");
    ASSERT_NE(total, nullptr);
    EXPECT_FALSE(total->action.has_value());
    EXPECT_EQ(total->csv_value(), Json(13200));
    EXPECT_FALSE(total->quad.is_null());
    EXPECT_EQ(row.cell("issue_date")->csv_value(), Json("2025-03-15"));
    EXPECT_EQ(row.cell("vendor")->csv_value(), Json("有限会社テスト工業"));
}

TEST_F(LocalEngineTest, PdfPageReadThroughIntakeGivesTheSameValues) {
    TempDir folder;
    const Read& png = clean_->at("invoice_reiwa");
    testkit::write_image_pdf(png.page.bytes, 300, folder / "invoice.pdf");
    const FolderPlan plan = plan_folder(folder.path());
    ASSERT_EQ(plan.pages.size(), 1u);
    const std::string bytes = prepare_image(plan.pages[0].load_bytes()).data;
    const Json raw = engine_->ocr_fields(bytes, INVOICE_FIELDS).raw;
    for (const std::string& field : field_names()) {
        EXPECT_EQ(shown(raw, field), shown(png.raw, field)) << field;
        EXPECT_EQ(action_of(raw, field), action_of(png.raw, field)) << field;
    }
}

TEST_F(LocalEngineTest, BlankPageAsksForEveryField) {
    TempDir folder;
    testsupport::write_grey_png(folder / "blank.png", 1240, 1754);
    const Json raw =
        engine_->ocr_fields(load_image_bytes(folder / "blank.png"), INVOICE_FIELDS).raw;
    for (const std::string& field : field_names()) {
        EXPECT_TRUE(raw["data"]["values"][field].is_null()) << field;
        EXPECT_EQ(action_of(raw, field), TYPE_IN) << field;
    }
}

TEST_F(LocalEngineTest, BytesThatAreNoImageFailWithTheCause) {
    const std::string png = clean_->at("receipt_8pct").page.bytes;
    // A PNG whose header claims 60000 × 60000 pixels.
    std::string bomb = png;
    const char huge[8] = {0, 0, char(0xEA), 0x60, 0, 0, char(0xEA), 0x60};
    bomb.replace(16, 8, huge, 8);
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"text", "請求書ではありません", "ページ画像を読めません"},
        {"empty", "", "ページ画像を読めません"},
        {"cut short", png.substr(0, png.size() / 3), "ページ画像を読めません"},
        {"too many pixels", bomb, "画素数が多すぎます（60000×60000）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            engine_->ocr_fields(c.bytes, INVOICE_FIELDS);
            ADD_FAILURE() << "no error";
        } catch (const LocalEngineError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(LocalEngineData, MissingLanguageDataNamesTheFileAndThePackage) {
    TempDir empty;
    TesseractOptions options;
    options.data_folder = empty.path();
    try {
        LocalEngine engine(options);
        FAIL() << "no error";
    } catch (const KelvoraError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("文字認識の言語データがありません"), std::string::npos) << text;
        EXPECT_NE(text.find((empty / "jpn.traineddata").string()), std::string::npos) << text;
        EXPECT_NE(text.find("tesseract-ocr-jpn"), std::string::npos) << text;
    }
}

TEST(LocalEngineData, DamagedLanguageDataIsRefused) {
    TempDir folder;
    testsupport::write_file(folder / "jpn.traineddata", "not language data");
    fs::copy_file(DEFAULT_TESSDATA_FOLDER / "eng.traineddata", folder / "eng.traineddata");
    TesseractOptions options;
    options.data_folder = folder.path();
    try {
        LocalEngine engine(options);
        FAIL() << "no error";
    } catch (const LocalEngineError& error) {
        EXPECT_NE(std::string(error.what()).find("言語データを読み込めません"), std::string::npos)
            << error.what();
    }
}

TEST(LocalEngineData, SignatureNamesTheDataLoadedByContent) {
    const fs::path jpn = DEFAULT_TESSDATA_FOLDER / "jpn.traineddata";
    const LocalEngine engine;
    const std::string signature = engine.signature();
    EXPECT_EQ(signature.rfind(
                  "local rules " + std::to_string(LOCAL_RULES_REVISION) + "; tesseract 5.", 0),
              0u)
        << signature;
    EXPECT_NE(signature.find("jpn:" + std::to_string(fs::file_size(jpn)) + ":" +
                             sha256_file_hex(jpn).substr(0, 12)),
              std::string::npos)
        << signature;

    // The same data elsewhere signs the same; other data signs otherwise.
    TempDir copy;
    for (const char* name : {"jpn.traineddata", "eng.traineddata", "jpn_vert.traineddata"})
        fs::copy_file(DEFAULT_TESSDATA_FOLDER / name, copy / name);
    TesseractOptions moved;
    moved.data_folder = copy.path();
    EXPECT_EQ(LocalEngine(moved).signature(), signature);
    // Without the vertical data the engine reads otherwise, and signs so.
    fs::remove(copy / "jpn_vert.traineddata");
    EXPECT_NE(LocalEngine(moved).signature(), signature);
    TesseractOptions english;
    english.languages = "eng";
    EXPECT_NE(LocalEngine(english).signature(), signature);
}

TEST(LocalEnginePool, ThreadsReadAtOnceWithoutOpenMpTeams) {
    // Threads that carry the program's own name: the main thread, and the OpenMP team threads
    // it would start (libvips and glib name theirs).
    const auto unnamed_threads = [] {
        const auto name_of = [](const fs::path& task) {
            std::ifstream comm(task / "comm");
            std::string name;
            std::getline(comm, name);
            return name;
        };
        const std::string main_name = name_of("/proc/self");
        int count = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task"))
            count += name_of(task.path()) == main_name ? 1 : 0;
        return count;
    };
    std::vector<testkit::InvoiceSheet> sheets = testkit::sample_invoices();
    const std::string first = testkit::draw_invoice(sheets[2]).bytes;
    const std::string second = testkit::draw_invoice(sheets[3]).bytes;
    const int before = unnamed_threads();
    LocalEnginePool pool(TesseractOptions{}, 2);
    EXPECT_EQ(std::string(std::getenv("OMP_THREAD_LIMIT")), "1");
    const Json alone_first = pool.ocr_fields(first, INVOICE_FIELDS).raw;
    const Json alone_second = pool.ocr_fields(second, INVOICE_FIELDS).raw;
    // OpenMP keeps a team's threads for the thread that started it: none may have started.
    EXPECT_EQ(unnamed_threads(), before);

    Json together_first, together_second;
    std::thread a([&] { together_first = pool.ocr_fields(first, INVOICE_FIELDS).raw; });
    std::thread b([&] { together_second = pool.ocr_fields(second, INVOICE_FIELDS).raw; });
    a.join();
    b.join();
    EXPECT_EQ(together_first, alone_first);
    EXPECT_EQ(together_second, alone_second);
}
