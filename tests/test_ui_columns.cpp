// The results table fits the window: its columns share the visible width, a long vendor or note
// is shown whole in its cell's tooltip, and a column width the person drags is kept for the
// next window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextDocument>
#include <QToolTip>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/review/column_widths.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "desk_support.h"

using namespace tavilo;
using desk::qpath;
using desk::wait_until;

namespace {

const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new desk::QtEnvironment);

const std::string LONG_VENDOR =
    "株式会社サンプル商事ホールディングス東日本営業本部第二営業部オフィス用品課";
const std::string LONG_NOTE =
    "通信に失敗しました: 接続できません（Failed to connect to 127.0.0.1 port 9 after 0 ms: "
    "Couldn't connect to server）";

// One page read with these printed values, or failed with `error`.
PageResult page(const testsupport::TempDir& folder, int index, const std::string& vendor,
                const std::string& subject, const std::string& error = {}) {
    PageResult result;
    result.index = index;
    result.page = PageRef{folder / ("請求書" + std::to_string(index + 1) + ".png"), 1, 1, "image"};
    desk::write_page_png(result.page.source, index + 1);
    result.content_key = content_key(result.page.source.filename().string(), "fields");
    if (!error.empty()) {
        result.error = error;
        return result;
    }
    Json values = Json::object();
    values.set("issue_date", "2026/01/08");
    values.set("vendor", vendor);
    values.set("subject", subject);
    values.set("total_amount", "¥1,234,567-");
    values.set("tax_amount", "¥112,233-");
    // Every value read cleanly but the long vendor, which is flagged (so it has a tip of its own).
    Json cells = Json::object();
    for (const auto& [name, value] : values.as_object()) {
        Json reasons = Json::array();
        if (name == "vendor" && vendor == LONG_VENDOR) reasons.push_back("low_ocr_confidence");
        cells.set(name, Json(JsonObject{{"verified", true},
                                        {"review", Json(JsonObject{{"reasons", reasons}})}}));
    }
    Json data = Json::object();
    data.set("values", values);
    data.set("cells", cells);
    data.set("image", Json(JsonObject{{"width", 620}, {"height", 877}}));
    result.raw = Json(JsonObject{{"data", data}});
    return result;
}

// Forty pages (more than the table shows, so its scroll bar takes room too), the first with a
// long vendor, the second failed with a long note.
Sheet long_texts_sheet(const testsupport::TempDir& folder) {
    BatchResult batch;
    batch.results.push_back(page(folder, 0, LONG_VENDOR, "ソフトウェア利用料 2025年12月分"));
    batch.results.push_back(page(folder, 1, "", "", LONG_NOTE));
    for (int i = 2; i < 40; ++i) batch.results.push_back(page(folder, i, "山田商店", "事務用品"));
    return build_sheet(batch, INVOICE_FIELDS);
}

int right_edge(const QTableWidget& table, int column) {
    return table.horizontalHeader()->sectionViewportPosition(column) + table.columnWidth(column);
}

class Columns : public ::testing::Test {
  protected:
    testsupport::TempDir appdata;
    testsupport::TempDir folder;
    testsupport::EnvGuard appdata_env{"APPDATA", appdata.path().string()};
    std::unique_ptr<MainWindow> window = std::make_unique<MainWindow>();

    void show_at(MainWindow& shown, int width, int height) {
        shown.resize(width, height);
        shown.show();
        QApplication::processEvents();
    }

    // Every column inside the visible width, and together exactly as wide.
    static void expect_filled(const QTableWidget& table) {
        const int visible = table.viewport()->width();
        int total = 0;
        for (int c = 0; c < table.columnCount(); ++c) {
            total += table.columnWidth(c);
            EXPECT_LE(right_edge(table, c), visible) << "column " << c;
            EXPECT_GE(table.columnWidth(c), MIN_COLUMN_WIDTH_PX) << "column " << c;
        }
        EXPECT_EQ(total, visible);
        EXPECT_FALSE(table.horizontalScrollBar()->isVisible());
    }

    // Drags the right edge of a column's header by dx pixels, as a person does.
    static void drag_edge(QTableWidget& table, int column, int dx) {
        QWidget* header = table.horizontalHeader()->viewport();
        const int y = table.horizontalHeader()->height() / 2;
        QPoint at(right_edge(table, column) - 1, y);
        auto send = [&](QEvent::Type type, QPoint where, Qt::MouseButtons buttons) {
            QMouseEvent event(type, where, header->mapToGlobal(where), Qt::LeftButton, buttons,
                              Qt::NoModifier);
            QApplication::sendEvent(header, &event);
        };
        send(QEvent::MouseMove, at, Qt::NoButton);  // the cursor over the edge first
        send(QEvent::MouseButtonPress, at, Qt::LeftButton);
        for (int step = 1; step <= 4; ++step)
            send(QEvent::MouseMove, at + QPoint(dx * step / 4, 0), Qt::LeftButton);
        send(QEvent::MouseButtonRelease, at + QPoint(dx, 0), Qt::NoButton);
        QApplication::processEvents();
    }
};

TEST_F(Columns, At1600PixelsTheColumnsFillTheTableAndEveryOneIsVisible) {
    show_at(*window, 1600, 1000);
    window->load_sheet(long_texts_sheet(folder));
    QApplication::processEvents();
    ASSERT_EQ(window->table->columnCount(), 7);
    ASSERT_TRUE(window->table->verticalScrollBar()->isVisible());
    expect_filled(*window->table);
    // The long vendor and note share what the short columns leave; the date and the amounts
    // keep the width their contents want.
    window->table->resizeColumnToContents(5);
    const int tax_wanted = window->table->columnWidth(5) + 12;
    window->_fit_columns();
    EXPECT_EQ(window->table->columnWidth(5), tax_wanted);
    EXPECT_GT(window->table->columnWidth(2), window->table->columnWidth(1));
    expect_filled(*window->table);
    desk::screenshot(*window, "long_texts_1600.png");

    // The window narrower, then wider: the columns follow.
    for (int width : {1100, 1920, 1600}) {
        SCOPED_TRACE(width);
        window->resize(width, 1000);
        QApplication::processEvents();
        expect_filled(*window->table);
    }
}

TEST_F(Columns, ACutVendorOrNoteIsShownWholeInItsTooltip) {
    show_at(*window, 1600, 1000);
    window->load_sheet(long_texts_sheet(folder));
    QApplication::processEvents();
    QTableWidget& table = *window->table;
    ASSERT_EQ(table.item(0, 2)->text(), QString::fromStdString(LONG_VENDOR));
    ASSERT_EQ(table.item(1, 6)->text(), QString::fromStdString(LONG_NOTE));

    struct Case {
        const char* name;
        int row, column;
        QString shown;  // the tooltip as plain text
    };
    const QString vendor = QString::fromStdString(LONG_VENDOR);
    const Case cases[] = {
        {"long vendor: whole, then the cell's own tip", 0, 2,
         vendor + "\n" + table.item(0, 2)->toolTip()},
        {"long note: whole", 1, 6, QString::fromStdString(LONG_NOTE)},
        {"short vendor: the cell's own tip alone", 2, 2, table.item(2, 2)->toolTip()},
    };
    ASSERT_FALSE(table.item(0, 2)->toolTip().isEmpty()) << "the long vendor is flagged";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QToolTip::hideText();  // hidden a moment later
        ASSERT_TRUE(wait_until([] { return !QToolTip::isVisible(); }, 5000));
        const QRect cell = table.visualItemRect(table.item(c.row, c.column));
        ASSERT_TRUE(table.viewport()->rect().contains(cell.center()));
        QHelpEvent hover(QEvent::ToolTip, cell.center(),
                         table.viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(table.viewport(), &hover);
        if (c.shown.isEmpty()) {
            EXPECT_FALSE(QToolTip::isVisible()) << QToolTip::text().toStdString();
            continue;
        }
        ASSERT_TRUE(QToolTip::isVisible());
        QTextDocument document;
        document.setHtml(QToolTip::text());
        EXPECT_EQ(document.toPlainText(), c.shown);
    }
    QToolTip::hideText();
}

TEST_F(Columns, AWidthThePersonDragsIsKeptForTheNextWindow) {
    show_at(*window, 1600, 1000);
    window->load_sheet(long_texts_sheet(folder));
    QApplication::processEvents();
    QTableWidget& table = *window->table;
    const int vendor_before = table.columnWidth(2);
    drag_edge(table, 2, -80);
    const int vendor_set = table.columnWidth(2);
    EXPECT_NEAR(vendor_set, vendor_before - 80, 2);
    // The others take up the room it gave.
    ASSERT_TRUE(wait_until([&] {
        int total = 0;
        for (int c = 0; c < table.columnCount(); ++c) total += table.columnWidth(c);
        return total == table.viewport()->width();
    }));
    EXPECT_EQ(table.columnWidth(2), vendor_set);

    // Kept owner-only beside the ledger once the drag is over.
    const auto file = appdata / "KelvoraDemo" / "table_columns.json";
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(file); }, 5000));
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(load_column_widths(file), (KeptColumnWidths{{"vendor", vendor_set}}));

    // A new window, as at the next start: the vendor column keeps the width, the rest fill.
    window.reset();
    auto next = std::make_unique<MainWindow>();
    show_at(*next, 1600, 1000);
    next->load_sheet(long_texts_sheet(folder));
    QApplication::processEvents();
    EXPECT_EQ(next->table->columnWidth(2), vendor_set);
    expect_filled(*next->table);
    // Filling the table with a new sheet does not count as the person's width.
    EXPECT_EQ(load_column_widths(file), (KeptColumnWidths{{"vendor", vendor_set}}));
}

}  // namespace
