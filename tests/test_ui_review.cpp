// The review desk on a real window: the results table, the page display with its image cache,
// and the confirmation queue, on sheets built by the core from hand-made service answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QGraphicsPixmapItem>
#include <QGraphicsPolygonItem>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "support.h"
#include "testkit/hostile_files.h"
#include "ui/image_view.h"
#include "ui/main_window.h"
#include "ui/page_producer.h"
#include "ui_support.h"

using namespace tavilo;
using testsupport::TempDir;

namespace {

const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new uisupport::QtEnvironment);

QString qs(const std::string& text) { return QString::fromStdString(text); }

// ---- Hand-made pages and answers ----

// One field as the service answers it. A box is in thousandths of the page (left, top, right,
// bottom); without a box the cell has no quad. Without a cell the field is absent entirely.
struct FieldAnswer {
    std::string name;
    std::optional<std::string> printed;
    bool has_cell = true;
    std::vector<std::string> reasons = {};
    std::optional<bool> verified = true;
    std::optional<std::array<int, 4>> box = std::nullopt;
};

Json quad_of(const std::array<int, 4>& box) {
    JsonArray points;
    const int xs[] = {box[0], box[2], box[2], box[0]};
    const int ys[] = {box[1], box[1], box[3], box[3]};
    for (int i = 0; i < 4; ++i) points.push_back(Json(JsonObject{{"x", xs[i]}, {"y", ys[i]}}));
    return Json(points);
}

Json answer(const std::vector<FieldAnswer>& fields, QSize page) {
    Json values = Json::object();
    Json cells = Json::object();
    for (const FieldAnswer& f : fields) {
        if (f.printed) values.set(f.name, Json(*f.printed));
        if (!f.has_cell) continue;
        Json cell = Json::object();
        if (f.box) cell.set("quad", quad_of(*f.box));
        if (f.verified) cell.set("verified", Json(*f.verified));
        JsonArray reasons;
        for (const std::string& r : f.reasons) reasons.push_back(Json(r));
        cell.set("review", Json(JsonObject{{"reasons", Json(reasons)}}));
        cells.set(f.name, cell);
    }
    Json data = Json::object();
    data.set("values", values);
    data.set("cells", cells);
    data.set("image", Json(JsonObject{{"width", page.width()}, {"height", page.height()}}));
    return Json(JsonObject{{"data", data}});
}

// An invoice-like page with each printed value drawn inside its box.
void write_page(const std::filesystem::path& file, QSize size,
                const std::vector<FieldAnswer>& fields) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font("Noto Sans CJK JP");
    font.setPixelSize(size.height() / 40);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, size.height() / 30, size.width(), size.height() / 15),
                     Qt::AlignCenter, "請求書");
    for (const FieldAnswer& f : fields) {
        if (!f.box || !f.printed) continue;
        const auto& b = *f.box;
        const QRect rect(b[0] * size.width() / 1000, b[1] * size.height() / 1000,
                         (b[2] - b[0]) * size.width() / 1000, (b[3] - b[1]) * size.height() / 1000);
        painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, qs(*f.printed));
    }
    painter.end();
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
}

struct PageSpec {
    std::string file;
    std::vector<FieldAnswer> fields;  // empty with an error: a failed page
    std::optional<std::string> error = std::nullopt;
    bool from_ledger = false;
    QSize size = QSize(620, 877);
};

Sheet make_sheet(const TempDir& dir, const std::vector<PageSpec>& pages) {
    BatchResult batch;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PageSpec& wanted = pages[i];
        PageResult result;
        result.page = PageRef{dir / wanted.file, 1, 1, "image"};
        result.index = static_cast<int>(i);
        result.from_ledger = wanted.from_ledger;
        write_page(result.page.source, wanted.size, wanted.fields);
        if (wanted.error) {
            result.error = wanted.error;
        } else {
            result.raw = answer(wanted.fields, wanted.size);
        }
        batch.results.push_back(result);
    }
    batch.elapsed_sec = 12.34;
    batch.consumed_pages = 2;
    return build_sheet(batch, INVOICE_FIELDS);
}

// Three pages: a read page with every kind of flag, a failed page, and a page from the ledger.
std::vector<PageSpec> sample_pages() {
    return {
        {"scan1.png",
         {
             {"issue_date",
              "2024年4月1日",
              true,
              {"low_ocr_confidence"},
              true,
              std::array{600, 120, 900, 150}},
             {"vendor",
              "山田商店株式会社",
              true,
              {"overwide_box"},
              true,
              std::array{80, 200, 500, 235}},
             {"subject", "事務用品一式", true, {}, true, std::array{80, 300, 600, 330}},
             {"total_amount", std::nullopt, false},  // not found: typed in
             {"tax_amount", "15,000", true, {}, false, std::array{600, 700, 850, 730}},
         }},
        {"scan2.png", {}, "KelvoraError: HTTP 500 server_error"},
        {"scan10.png",
         {
             {"issue_date", "2024/05/10", true, {}, true, std::array{600, 120, 900, 150}},
             {"vendor", "鈴木商事", true, {}, true, std::array{80, 200, 500, 235}},
             {"subject",
              "コピー用紙",
              true,
              {"ambiguous_occurrence"},
              true,
              std::array{80, 300, 600, 330}},
             {"total_amount", "¥33,000-", true, {}, true, std::array{600, 650, 850, 680}},
             {"tax_amount", "3,000", true, {}, true, std::array{600, 700, 850, 730}},
         },
         std::nullopt,
         true},
    };
}

// A page where nothing is flagged.
PageSpec clean_page(const std::string& file) {
    return {file,
            {
                {"issue_date", "2024/06/01", true, {}, true, std::array{600, 120, 900, 150}},
                {"vendor", "田中工業", true, {}, true, std::array{80, 200, 500, 235}},
                {"subject", "部品", true, {}, true, std::array{80, 300, 600, 330}},
                {"total_amount", "11,000", true, {}, true, std::array{600, 650, 850, 680}},
                {"tax_amount", "1,000", true, {}, true, std::array{600, 700, 850, 730}},
            }};
}

class Desk : public ::testing::Test {
  protected:
    void SetUp() override {
        window.show();
        QApplication::processEvents();
    }
    void load(const std::vector<PageSpec>& pages) {
        window.load_sheet(make_sheet(dir, pages));
        settle();
    }
    // Lets the pages asked for be made and drawn.
    void settle() {
        QElapsedTimer clock;
        clock.start();
        while (!window._page_producer->idle() && clock.elapsed() < 60000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_TRUE(window._page_producer->idle());
        QApplication::processEvents();
    }
    // Selects a table cell and waits for its page.
    void select(int row, int column) {
        window.table->setCurrentCell(row, column);
        settle();
    }
    Cell& cell(int row, const std::string& field) {
        return *window._sheet->rows.at(row).cell(field);
    }
    QTableWidgetItem* item(int row, const std::string& field) {
        const auto& names = window._sheet->field_names;
        const int column =
            static_cast<int>(std::find(names.begin(), names.end(), field) - names.begin());
        return window.table->item(row, column + 1);
    }
    // Types into a table cell as a person would: the item's text changes.
    void edit(int row, const std::string& field, const QString& text) {
        item(row, field)->setText(text);
    }
    void go_to(int row, const std::string& field) {
        for (int i = 0; i < static_cast<int>(window._queue.size()); ++i) {
            if (window._queue[i].first == &window._sheet->rows.at(row) &&
                window._queue[i].second->path == field) {
                window._queue_index = i;
                window._show_queue_item();
                return;
            }
        }
        FAIL() << "not queued: " << row << " " << field;
    }

    TempDir dir;
    MainWindow window;
};

// ---- Results table ----

TEST_F(Desk, TableLayoutTextsAndEditability) {
    load(sample_pages());
    ASSERT_EQ(window.table->columnCount(), 7);
    ASSERT_EQ(window.table->rowCount(), 3);
    const QStringList headers = {"ページ", "日付", "取引先", "件名", "金額", "税額", "備考"};
    for (int c = 0; c < 7; ++c)
        EXPECT_EQ(window.table->horizontalHeaderItem(c)->text(), headers[c]);

    struct Case {
        int row;
        int column;
        const char* text;
        bool editable;
    };
    const Case cases[] = {
        {0, 0, "scan1.png", false},
        {0, 1, "2024年4月1日", true},
        {0, 4, "", true},  // not found by the service: typed in here
        {0, 6, "", false},
        {1, 0, "scan2.png", false},
        {1, 2, "", false},  // a failed page has nothing to correct
        {1, 6, "KelvoraError: HTTP 500 server_error", false},
        {2, 4, "¥33,000-", true},  // printed, not normalised
        {2, 6, "前回の結果を再利用（課金なし）", false},
    };
    for (const Case& c : cases) {
        QTableWidgetItem* it = window.table->item(c.row, c.column);
        ASSERT_NE(it, nullptr) << c.row << "," << c.column;
        EXPECT_EQ(it->text(), QString::fromUtf8(c.text)) << c.row << "," << c.column;
        EXPECT_EQ(bool(it->flags() & Qt::ItemIsEditable), c.editable) << c.row << "," << c.column;
    }
    EXPECT_TRUE(window.csv_button->isEnabled());
}

TEST_F(Desk, PaintedColoursAndTooltipsFollowCellStates) {
    load(sample_pages());
    cell(2, "vendor").edited_value = "鈴木商事株式会社";
    cell(2, "issue_date").confirmed = true;
    window._paint_table();

    struct Case {
        int row;
        const char* field;
        const char* colour;  // nullptr: unpainted
        const char* tooltip;
    };
    const Case cases[] = {
        {0, "total_amount", "#ffd9d9", "打つ：原本を見て入力してください\n理由: missing"},
        {0, "vendor", "#ffe7c4", "選ぶ：原本のどれが正しいか選んでください\n理由: overwide_box"},
        {0, "issue_date", "#fff6bf",
         "見比べる：原本と1文字ずつ見比べてください\n理由: low_ocr_confidence"},
        {0, "tax_amount", "#fff6bf",
         "見比べる：原本と1文字ずつ見比べてください\n理由: verified=false"},
        {0, "subject", nullptr, ""},
        {1, "subject", nullptr, ""},
        {2, "vendor", "#cdf0cd", "直した値です（CSV にはこの値が出ます）"},
        {2, "issue_date", "#dfe8fb", "確認済みです"},
    };
    for (const Case& c : cases) {
        QTableWidgetItem* it = item(c.row, c.field);
        if (c.colour) {
            EXPECT_EQ(it->background().color(), QColor(c.colour)) << c.row << c.field;
            EXPECT_EQ(it->foreground().color(), QColor(TEXT_COLOR)) << c.row << c.field;
        } else {
            EXPECT_EQ(it->background().style(), Qt::NoBrush) << c.row << c.field;
        }
        EXPECT_EQ(it->toolTip(), QString::fromUtf8(c.tooltip)) << c.row << c.field;
    }
    // Painting is no edit: nothing was confirmed by drawing the table.
    EXPECT_FALSE(cell(0, "subject").confirmed);
    EXPECT_EQ(window._sheet->total_pending(), 5);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(window.table->item(row, 0)->background().style(), Qt::NoBrush);
        EXPECT_EQ(window.table->item(row, 6)->background().style(), Qt::NoBrush);
    }
}

// What typing into a table cell does to the cell.
TEST_F(Desk, TableEditsMoveCellStates) {
    struct Case {
        const char* name;
        int row;
        const char* field;
        std::optional<std::string> before;  // an earlier correction
        const char* typed;
        std::optional<std::string> edited_after;
        bool confirmed_after;
        const char* colour;
    };
    const Case cases[] = {
        {"printed back, never flagged", 0, "subject", "事務用品", "事務用品一式", std::nullopt,
         true, CONFIRMED_COLOR},
        {"printed back, flagged", 0, "vendor", "", "山田商店株式会社", std::nullopt, true,
         CONFIRMED_COLOR},
        {"trailing blank", 0, "vendor", std::nullopt, "山田商店株式会社 ", "山田商店株式会社 ",
         false, EDITED_COLOR},
        {"another value", 0, "issue_date", std::nullopt, "2024年4月7日", "2024年4月7日", false,
         EDITED_COLOR},
        {"nothing", 0, "tax_amount", std::nullopt, "", "", false, EDITED_COLOR},
        {"typed into a missing value", 0, "total_amount", std::nullopt, "165,000", "165,000", false,
         EDITED_COLOR},
        {"correction undone", 2, "vendor", "鈴木", "鈴木商事", std::nullopt, true, CONFIRMED_COLOR},
    };
    for (const Case& c : cases) {
        load(sample_pages());
        if (c.before) {
            cell(c.row, c.field).edited_value = c.before;
            window._sync_table_from_sheet();
        }
        edit(c.row, c.field, QString::fromUtf8(c.typed));
        const Cell& changed = cell(c.row, c.field);
        EXPECT_EQ(changed.edited_value, c.edited_after) << c.name;
        EXPECT_EQ(changed.confirmed, c.confirmed_after) << c.name;
        EXPECT_EQ(item(c.row, c.field)->background().color(), QColor(c.colour)) << c.name;
    }
}

TEST_F(Desk, EditsUpdateCountsOnlyWhenCellsAreFlagged) {
    load(sample_pages());
    window.status_label->setText("前の表示");
    edit(0, "vendor", "山田商店");
    EXPECT_EQ(window.status_label->text(), "要確認5件のうち1件を確認しました");
    EXPECT_EQ(window.confirm_progress->text(), "1 / 5 件目　（残り4件）");

    load({clean_page("a.png")});
    window.status_label->setText("前の表示");
    edit(0, "vendor", "田中工業株式会社");
    EXPECT_EQ(window.status_label->text(), "前の表示");
    EXPECT_EQ(window.confirm_progress->text(), "");
    EXPECT_TRUE(cell(0, "vendor").edited());
}

TEST_F(Desk, EditsOutsideFieldCellsAndProgramWritesAreIgnored) {
    load(sample_pages());
    window.table->item(0, 0)->setText("other.png");
    window.table->item(0, 6)->setText("note");
    window._updating_table = true;
    edit(0, "subject", "書き換え");
    window._updating_table = false;
    EXPECT_FALSE(cell(0, "subject").edited());
    EXPECT_FALSE(cell(0, "subject").confirmed);
    EXPECT_EQ(window._sheet->total_pending(), 5);
}

// ---- Column fitting ----

TEST_F(Desk, FitColumnsPadsThenSharesTheVisibleWidthWithAFloor) {
    struct Case {
        const char* name;
        std::vector<int> (*before)(int visible);
        std::vector<int> (*after)(int visible);
    };
    const Case cases[] = {
        // Padded 112 and 62: the room left goes to both in proportion, filling the width.
        {"room to spare: padding, then filled in proportion",
         [](int) {
             return std::vector<int>{100, 64};
         },
         [](int v) {
             const int extra = v - 112 - 76;
             std::vector<int> widths{112 + extra * 112 / 188, 76 + extra * 76 / 188};
             // What rounding leaves goes one pixel each to the first columns.
             for (int i = 0; widths[0] + widths[1] < v; ++i) ++widths[i];
             return widths;
         }},
        {"too wide: the wide columns share equally",
         [](int v) {
             return std::vector<int>{2 * v - 12, v - 12, v - 12};
         },
         [](int v) {
             return std::vector<int>{v / 3 + (v % 3 > 0), v / 3 + (v % 3 > 1), v / 3};
         }},
        {"too wide: narrow columns keep their width, the long one takes the rest",
         [](int v) {
             return std::vector<int>{4 * v - 12, 64, 70};
         },
         [](int v) {
             return std::vector<int>{v - 76 - 82, 76, 82};
         }},
        {"no room: the 64 floor, and the table scrolls",
         [](int v) {
             return std::vector<int>(v / 64 + 2, v);
         },
         [](int v) {
             return std::vector<int>(v / 64 + 2, 64);
         }},
    };
    for (const Case& c : cases) {
        const int v = window.table->viewport()->width();
        ASSERT_GT(v, 300);
        const std::vector<int> before = c.before(v);
        window.table->setColumnCount(static_cast<int>(before.size()));
        for (int i = 0; i < static_cast<int>(before.size()); ++i)
            window.table->setColumnWidth(i, before[i]);
        ASSERT_EQ(window.table->viewport()->width(), v);
        for (int i = 0; i < static_cast<int>(before.size()); ++i)
            ASSERT_EQ(window.table->columnWidth(i), before[i]) << c.name;
        window._fit_columns();
        const std::vector<int> after = c.after(v);
        for (int i = 0; i < static_cast<int>(after.size()); ++i)
            EXPECT_EQ(window.table->columnWidth(i), after[i]) << c.name << " column " << i;
    }
}

TEST_F(Desk, FillingSizesColumnsToContentsThenFillsTheTable) {
    load({clean_page("a.png")});
    std::vector<int> filled;
    int total = 0;
    for (int c = 0; c < window.table->columnCount(); ++c) {
        filled.push_back(window.table->columnWidth(c));
        total += filled.back();
    }
    EXPECT_EQ(total, window.table->viewport()->width());
    window.table->resizeColumnsToContents();
    for (int c = 0; c < window.table->columnCount(); ++c)
        EXPECT_GE(filled[c], window.table->columnWidth(c) + 12) << c;
}

// ---- Page display and cache ----

TEST_F(Desk, SelectionShowsThePageWithOutlinesAndCrop) {
    load(sample_pages());
    // load_sheet selects the first field of the first page.
    EXPECT_EQ(window.page_label->text(), "scan1.png");
    EXPECT_EQ(window.page_view->page_size(), QSize(620, 877));
    ASSERT_EQ(window.page_view->polygons().size(), 4u);  // every cell with a quad
    EXPECT_EQ(window.page_view->polygons().back()->pen().color(), ACTIVE_PEN);
    EXPECT_FALSE(window.crop_view->pixmap().isNull());

    // The page column: all outlines, none emphasised, and the no-position text.
    window.table->setCurrentCell(0, 0);
    ASSERT_EQ(window.page_view->polygons().size(), 4u);
    for (auto* polygon : window.page_view->polygons()) EXPECT_EQ(polygon->pen().color(), OTHER_PEN);
    EXPECT_EQ(window.crop_view->text(),
              "（この項目には位置情報がありません。原本を見て入力してください）");

    select(2, 6);  // the note column of another page
    EXPECT_EQ(window.page_label->text(), "scan10.png");
    EXPECT_EQ(window.page_view->polygons().size(), 5u);
    EXPECT_EQ(window._current_row, &window._sheet->rows[2]);
}

TEST_F(Desk, SamePageKeepsZoomAndAnotherPageResetsIt) {
    load(sample_pages());
    window.table->setCurrentCell(0, 1);
    window.page_view->scale(2.5, 2.5);
    const QTransform zoomed = window.page_view->transform();
    window.table->setCurrentCell(0, 2);  // same page, another value
    EXPECT_EQ(window.page_view->transform(), zoomed);
    select(2, 2);
    EXPECT_NE(window.page_view->transform(), zoomed);
}

TEST_F(Desk, CacheKeepsEightPagesWithTheNeighboursReady) {
    std::vector<PageSpec> pages;
    for (int i = 0; i < 12; ++i) pages.push_back(clean_page("p" + std::to_string(i) + ".png"));
    load(pages);
    for (int row = 1; row <= 9; ++row) select(row, 1);
    EXPECT_EQ(window._page_images.size(), 8u);
    std::vector<int> cached;
    window._page_images.for_each_key([&](int key) { cached.push_back(key); });
    // First in, first out; the page below the current one was made ahead.
    EXPECT_EQ(cached, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
}

// A 300-dpi page is kept screen-sized; outlines and the page size stay those of the full page.
TEST_F(Desk, LargePagesAreKeptScreenSized) {
    std::vector<PageSpec> pages;
    for (int i = 0; i < 5; ++i) {
        PageSpec page = clean_page("a4-" + std::to_string(i) + ".png");
        page.size = QSize(2480, 3509);  // 35 MB each once decoded whole
        pages.push_back(page);
    }
    load(pages);
    for (int row : {1, 2, 3, 4}) select(row, 1);
    EXPECT_EQ(window._page_images.size(), 5u);
    EXPECT_LE(window._page_images.bytes(), 5u * 2000 * 2000 * 4);
    EXPECT_EQ(window.page_view->page_size(), QSize(2480, 3509));
    const QSize shown = window.page_view->pixmap_item()->pixmap().size();
    EXPECT_LT(shown.height(), 3509);
    EXPECT_GE(shown.height(), std::min(3509, PAGE_DISPLAY_MIN_FIT_PX));
    // Outlines are measured on the full page, whatever size is shown.
    EXPECT_EQ(window.page_view->polygons().back()->polygon(),
              quad_to_polygon(cell(4, "issue_date").quad, QSizeF(2480, 3509)));
}

TEST_F(Desk, UndecodablePageLeavesThePreviousPageAndIsNotCached) {
    Sheet sheet = make_sheet(dir, {clean_page("good.png"), clean_page("bad.png")});
    testsupport::write_file(dir / "bad.png", "this is not an image");
    window.load_sheet(std::move(sheet));
    settle();
    ASSERT_EQ(window.page_label->text(), "good.png");
    QGraphicsPixmapItem* shown = window.page_view->pixmap_item();

    select(1, 2);
    EXPECT_TRUE(window.page_label->text().startsWith("原本を表示できませんでした: "))
        << window.page_label->text().toStdString();
    EXPECT_EQ(window.page_view->pixmap_item(), shown);
    EXPECT_FALSE(window.page_view->is_preparing());
    EXPECT_EQ(window._current_row, &window._sheet->rows[0]);
    EXPECT_EQ(window._page_images.size(), 1u);

    // The next look tries again.
    std::filesystem::remove(dir / "bad.png");
    select(0, 2);
    select(1, 3);
    EXPECT_TRUE(window.page_label->text().startsWith("原本を表示できませんでした: "));
    EXPECT_EQ(window._page_images.size(), 1u);
}

// The window refuses what the read refuses, from the header alone: a page claiming 60,000 ×
// 60,000 pixels, or one in a format the read does not take (here a GIF), is never decoded.
TEST_F(Desk, PagesTheReadRefusesAreNotDecodedForDisplay) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"too many pixels", testkit::png_claiming(60000, 60000),
         "原本を表示できませんでした: 画素数が多すぎます（60000×60000）"},
        {"a format the read does not take", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14),
         "原本を表示できませんでした: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sheet sheet = make_sheet(dir, {clean_page("good.png"), clean_page("refused.png")});
        testsupport::write_file(dir / "refused.png", c.bytes);
        window.load_sheet(std::move(sheet));
        settle();
        select(1, 2);
        EXPECT_TRUE(window.page_label->text().startsWith(QString::fromStdString(c.message)))
            << window.page_label->text().toStdString();
        EXPECT_EQ(window._current_row, &window._sheet->rows[0]);
        // Back on the first page, so the next sheet's filling shows no other page first.
        select(0, 2);
    }
}

// ---- Confirmation queue ----

TEST_F(Desk, QueueFollowsActionOrderThenPagesThenFields) {
    load(sample_pages());
    std::vector<std::pair<int, std::string>> order;
    for (const auto& [row, c] : window._queue) order.emplace_back(row->index, c->path);
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "total_amount"}, {0, "vendor"}, {2, "subject"}, {0, "issue_date"}, {0, "tax_amount"}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(window._queue_index, 0);

    window.tabs->setCurrentIndex(1);
    EXPECT_EQ(window.confirm_action->text(), "打つ");
    EXPECT_EQ(window.confirm_hint->text(), "原本を見て入力してください");
    EXPECT_EQ(window.confirm_where->text(), "scan1.png");
    EXPECT_EQ(window.confirm_field->text(), "金額");
    EXPECT_EQ(window.confirm_edit->text(), "");
    EXPECT_EQ(window.confirm_reason->text(), "未確認　/　理由: missing");
    EXPECT_EQ(window.confirm_progress->text(), "1 / 5 件目　（残り5件）");
    EXPECT_EQ(window.crop_view->text(),
              "（この項目には位置情報がありません。原本を見て入力してください）");

    window._move_queue(1);
    EXPECT_EQ(window.confirm_action->text(), "選ぶ");
    EXPECT_EQ(window.confirm_field->text(), "取引先");
    EXPECT_EQ(window.confirm_edit->text(), "山田商店株式会社");
    EXPECT_EQ(window.confirm_edit->selectedText(), "山田商店株式会社");
    EXPECT_EQ(window.confirm_reason->text(), "未確認　/　理由: overwide_box");
    EXPECT_EQ(window.page_view->polygons().back()->pen().color(), ACTIVE_PEN);

    window.prev_button->click();
    window.prev_button->click();  // at the first entry it stays
    EXPECT_EQ(window._queue_index, 0);
    window._move_queue(99);
    EXPECT_EQ(window._queue_index, 4);
    EXPECT_EQ(window.confirm_reason->text(), "未確認　/　理由: verified=false");
}

// What the two confirmation buttons (and Return) do to the current cell.
TEST_F(Desk, ConfirmationsMoveCellStates) {
    enum class Press { KEEP, NEXT, RETURN };
    struct Case {
        const char* name;
        int row;
        const char* field;
        std::optional<std::string> before;
        std::optional<const char*> typed;  // none: the box as shown
        Press press;
        std::optional<std::string> edited_after;
        bool confirmed_after;
        const char* state_text;
    };
    const Case cases[] = {
        {"keep discards what was typed", 0, "vendor", std::nullopt, "山田商会", Press::KEEP,
         std::nullopt, true, "確認済み"},
        {"keep drops an earlier correction", 0, "vendor", "山田", std::nullopt, Press::KEEP,
         std::nullopt, true, "確認済み"},
        {"next with a new value corrects", 0, "issue_date", std::nullopt, "2024年4月7日",
         Press::NEXT, "2024年4月7日", false, "直しました"},
        {"Return acts like next", 0, "issue_date", std::nullopt, "2024年4月8日", Press::RETURN,
         "2024年4月8日", false, "直しました"},
        {"next on an unchanged box confirms the printed value", 0, "tax_amount", std::nullopt,
         std::nullopt, Press::NEXT, std::nullopt, true, "確認済み"},
        {"next keeps an earlier correction", 2, "subject", "コピー用紙A4", std::nullopt,
         Press::NEXT, "コピー用紙A4", false, "直しました"},
        {"the printed value typed back confirms", 2, "subject", "コピー用紙A4", "コピー用紙",
         Press::NEXT, std::nullopt, true, "確認済み"},
        {"a trailing blank is a correction", 2, "subject", std::nullopt, "コピー用紙 ", Press::NEXT,
         "コピー用紙 ", false, "直しました"},
    };
    for (const Case& c : cases) {
        load(sample_pages());
        if (c.before) cell(c.row, c.field).edited_value = c.before;
        window._sync_table_from_sheet();
        go_to(c.row, c.field);
        const int index = window._queue_index;
        if (c.typed) window.confirm_edit->setText(QString::fromUtf8(*c.typed));
        switch (c.press) {
            case Press::KEEP:
                window.keep_button->click();
                break;
            case Press::NEXT:
                window.next_button->click();
                break;
            case Press::RETURN: {
                QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                QApplication::sendEvent(window.confirm_edit, &key);
                break;
            }
        }
        const Cell& changed = cell(c.row, c.field);
        EXPECT_EQ(changed.edited_value, c.edited_after) << c.name;
        EXPECT_EQ(changed.confirmed, c.confirmed_after) << c.name;
        EXPECT_EQ(item(c.row, c.field)->text(), qs(changed.display())) << c.name;
        EXPECT_EQ(item(c.row, c.field)->background().color(),
                  QColor(changed.edited() ? EDITED_COLOR : CONFIRMED_COLOR))
            << c.name;
        const bool last = index == static_cast<int>(window._queue.size()) - 1;
        EXPECT_EQ(window._queue_index, last ? index : index + 1) << c.name;
        if (last) {
            EXPECT_TRUE(window.confirm_reason->text().startsWith(QString::fromUtf8(c.state_text)))
                << c.name;
        }
        EXPECT_EQ(window.status_label->text(), QStringLiteral("要確認5件のうち%1件を確認しました")
                                                   .arg(5 - window._sheet->total_pending()))
            << c.name;
    }
}

TEST_F(Desk, LastEntryStaysOnScreenWithItsNewState) {
    load(sample_pages());
    window.tabs->setCurrentIndex(1);
    for (int i = 0; i < 4; ++i) window.keep_button->click();
    ASSERT_EQ(window._queue_index, 4);
    EXPECT_EQ(window.confirm_progress->text(), "5 / 5 件目　（残り1件）");

    window.confirm_edit->setText("15,600");
    window.next_button->click();
    EXPECT_EQ(window._queue_index, 4);
    EXPECT_EQ(window.confirm_field->text(), "税額");
    EXPECT_EQ(window.confirm_edit->text(), "15,600");
    EXPECT_EQ(window.confirm_reason->text(), "直しました　/　理由: verified=false");
    EXPECT_EQ(window.confirm_progress->text(), "5 / 5 件目　（残り0件）");
    EXPECT_EQ(window._queue.size(), 5u);  // confirmed entries stay for going back

    window.keep_button->click();
    EXPECT_EQ(window.confirm_edit->text(), "15,000");
    EXPECT_EQ(window.confirm_reason->text(), "確認済み　/　理由: verified=false");
    EXPECT_EQ(window.status_label->text(), "要確認5件のうち5件を確認しました");
}

TEST_F(Desk, TableCorrectionShowsInThePanel) {
    load(sample_pages());
    edit(0, "vendor", "山田商店");
    window.tabs->setCurrentIndex(0);
    go_to(0, "total_amount");
    window.tabs->setCurrentIndex(1);
    window._move_queue(1);
    EXPECT_EQ(window.confirm_edit->text(), "山田商店");
    EXPECT_EQ(window.confirm_reason->text(), "直しました　/　理由: overwide_box");

    edit(0, "vendor", "山田商店株式");
    window.tabs->setCurrentIndex(0);
    window.tabs->setCurrentIndex(1);  // showing the tab again redraws the entry
    EXPECT_EQ(window.confirm_edit->text(), "山田商店株式");
}

TEST_F(Desk, EmptyQueueStates) {
    const QString before_read = "読み取ると、ここに確認が必要な項目が順に出ます";
    const QString nothing_flagged = "今回、確認が必要な項目はありませんでした";
    const QString no_guarantee =
        "ただし、確認が要らないことを保証するものではありません。全件の表でいつでも見られます。";
    struct Case {
        const char* name;
        std::optional<std::vector<PageSpec>> pages;  // none: no sheet at all
        QString action;
        QString hint;
    };
    const Case cases[] = {
        {"no sheet", std::nullopt, before_read, ""},
        {"sheet without rows", std::vector<PageSpec>{}, before_read, ""},
        {"nothing flagged", std::vector<PageSpec>{clean_page("a.png"), clean_page("b.png")},
         nothing_flagged, no_guarantee},
        {"every page failed",
         std::vector<PageSpec>{{"a.png", {}, "OSError: gone"}, {"b.png", {}, "OSError: gone"}},
         nothing_flagged, no_guarantee},
    };
    for (const Case& c : cases) {
        MainWindow fresh;
        fresh.show();
        if (c.pages) fresh.load_sheet(make_sheet(dir, *c.pages));
        fresh.confirm_edit->setText("leftover");
        fresh.tabs->setCurrentIndex(1);
        EXPECT_EQ(fresh.confirm_action->text(), c.action) << c.name;
        EXPECT_EQ(fresh.confirm_hint->text(), c.hint) << c.name;
        for (QLabel* label : {fresh.confirm_where, fresh.confirm_field, fresh.confirm_reason,
                              fresh.confirm_progress})
            EXPECT_EQ(label->text(), "") << c.name;
        EXPECT_EQ(fresh.confirm_edit->text(), "") << c.name;
        for (QWidget* widget :
             {static_cast<QWidget*>(fresh.confirm_edit), static_cast<QWidget*>(fresh.prev_button),
              static_cast<QWidget*>(fresh.keep_button), static_cast<QWidget*>(fresh.next_button)})
            EXPECT_FALSE(widget->isEnabled()) << c.name;
        // The handlers do nothing on an empty queue.
        fresh.keep_and_next();
        fresh.confirm_and_next();
        fresh._move_queue(1);
        EXPECT_EQ(fresh._queue_index, 0) << c.name;
        EXPECT_EQ(fresh.csv_button->isEnabled(), c.pages && !c.pages->empty()) << c.name;
    }
}

// Pictures of the desk for a person to look at: written only when TAVILO_SCREENSHOT_DIR is set
// (tools/screenshot.sh sets it).
TEST_F(Desk, Screenshots) {
    const char* out = std::getenv("TAVILO_SCREENSHOT_DIR");
    if (!out) GTEST_SKIP() << "TAVILO_SCREENSHOT_DIR is not set";
    const QString folder = QString::fromLocal8Bit(out);
    QDir().mkpath(folder);
    MainWindow fresh;
    fresh.show();
    QApplication::processEvents();
    EXPECT_TRUE(fresh.grab().save(folder + "/frame.png"));

    std::vector<PageSpec> pages = sample_pages();
    pages.insert(pages.end(), {clean_page("scan11.png"), clean_page("scan12.pdf.png")});
    load(pages);
    edit(2, "vendor", "鈴木商事株式会社");
    edit(3, "subject", "部品一式");
    window.table->setCurrentCell(0, 2);
    QApplication::processEvents();
    EXPECT_TRUE(window.grab().save(folder + "/table.png"));
    window.tabs->setCurrentIndex(1);
    window._move_queue(1);
    QApplication::processEvents();
    EXPECT_TRUE(window.grab().save(folder + "/queue.png"));
}

}  // namespace

namespace {

// ---- Untrusted text ----

// Texts from the service, file names and library messages are shown as written: an answer
// holding markup cannot show an image, a link or styled text in any label. Only the legend,
// which the program writes itself, is rich text.
TEST_F(Desk, ServiceTextsAreShownLiterallyInEveryLabel) {
    const std::string markup_reason = "<img src=\"file:///etc/passwd\">";
    std::vector<PageSpec> pages = {
        {"<b>bold<i>.png",
         {{"issue_date",
           "<a href=\"http://example.invalid\">click</a>",
           true,
           {markup_reason},
           true,
           std::array{100, 100, 300, 130}}}},
        {"failed.png", {}, std::string("<a href=\"http://example.invalid\">failed</a>")},
    };
    load(pages);
    for (int row = 0; row < 2; ++row) {
        window.table->setCurrentCell(row, 1);
        QApplication::processEvents();
        for (QLabel* label : window.findChildren<QLabel*>()) {
            if (label->text() == MainWindow::_legend_html()) continue;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
    EXPECT_TRUE(window.notes_label->text().contains(QString::fromStdString(markup_reason)))
        << window.notes_label->text().toStdString();
    window.table->setCurrentCell(0, 1);
    QApplication::processEvents();
    EXPECT_TRUE(window.page_label->text().contains(QStringLiteral("<b>bold<i>.png")))
        << window.page_label->text().toStdString();
}

}  // namespace
