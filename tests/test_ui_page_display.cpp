// How the window makes and shows page images: off its own thread, screen-sized, with outlines
// and crops measured on the full page exactly as when the whole page image was decoded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGraphicsPixmapItem>
#include <QGraphicsPolygonItem>
#include <QImage>
#include <QImageWriter>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/intake/pages.h"
#include "core/reading/batch.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"
#include "support.h"
#include "ui/image_view.h"
#include "ui/main_window.h"
#include "ui/page_images.h"
#include "ui/page_producer.h"
#include "ui_support.h"

using namespace tavilo;
using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;

const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new uisupport::QtEnvironment);

// Pages and the sizes they are made for shrink together in sanitizer builds, so every page
// takes the same road (shown shrunk or whole) as at full size.
constexpr int S = testsupport::FIXTURE_SHRINK;
QSize px(int width, int height) { return QSize(width / S, height / S); }
QSize shrunk_fit(QSize fit) { return fit / S; }

constexpr std::array<int, 4> DATE_BOX = {600 / S, 120 / S, 900 / S, 150 / S};
constexpr std::array<int, 4> VENDOR_BOX = {80 / S, 200 / S, 500 / S, 235 / S};

Json quad_of(const std::array<int, 4>& box) {
    JsonArray points;
    const int xs[] = {box[0], box[2], box[2], box[0]};
    const int ys[] = {box[1], box[1], box[3], box[3]};
    for (int i = 0; i < 4; ++i) points.push_back(Json(JsonObject{{"x", xs[i]}, {"y", ys[i]}}));
    return Json(points);
}

// The date flagged (so it is queued) and the vendor, each with a box.
Json answer_for(int seed) {
    Json values = Json::object();
    values.set("issue_date", Json("2024/06/" + std::to_string(10 + seed % 20)));
    values.set("vendor", Json("田中工業"));
    Json cells = Json::object();
    cells.set("issue_date",
              Json(JsonObject{
                  {"quad", quad_of(DATE_BOX)},
                  {"verified", Json(true)},
                  {"review", Json(JsonObject{{"reasons", Json(JsonArray{Json("low_ratio")})}})}}));
    cells.set("vendor", Json(JsonObject{{"quad", quad_of(VENDOR_BOX)}, {"verified", Json(true)}}));
    Json data = Json::object();
    data.set("values", values);
    data.set("cells", cells);
    return Json(JsonObject{{"data", data}});
}

QImage drawn_page(QSize size, int seed) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int i = 0; i < 12; ++i) {
        painter.fillRect(size.width() * (i % 3) / 4, size.height() * i / 13, size.width() / 5,
                         std::max(1, size.height() / 60),
                         QColor::fromHsv((seed * 41 + i * 29) % 360, 160, 120));
    }
    painter.end();
    return image;
}

void save(const QImage& image, const fs::path& file, const char* format) {
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), format)) << file;
}

Sheet sheet_of(const std::vector<PageRef>& pages) {
    BatchResult batch;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        PageResult result;
        result.page = pages[i];
        result.index = static_cast<int>(i);
        result.raw = answer_for(static_cast<int>(i));
        batch.results.push_back(result);
    }
    return build_sheet(batch, INVOICE_FIELDS);
}

// What the window showed when it decoded the whole page image on its own thread.
QPixmap whole_page_as_before(const PageRef& page) {
    const std::string bytes = page.load_bytes();
    QPixmap pixmap;
    pixmap.loadFromData(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())));
    return pixmap;
}

// Lets a test hold page making until it opens the gate; counts what was made.
class HeldMaker {
  public:
    PageImage make(const PageRef& page, QSize fit) {
        {
            std::unique_lock lock(mutex_);
            opened_.wait(lock, [this] { return open_; });
            made_.insert(page.source.filename().string());
        }
        return make_page_image(page, shrunk_fit(fit));
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    std::set<std::string> made() {
        std::lock_guard lock(mutex_);
        return made_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    std::set<std::string> made_;
};

class PageDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        if (S > 1) {
            window._page_producer->make_page = [](const PageRef& page, QSize fit) {
                return make_page_image(page, shrunk_fit(fit));
            };
        }
        window.show();
        QApplication::processEvents();
    }
    void TearDown() override { held.open(); }

    void load(const std::vector<PageRef>& pages) {
        window.load_sheet(sheet_of(pages));
        settle();
    }
    void settle() {
        QElapsedTimer clock;
        clock.start();
        while (!window._page_producer->idle() && clock.elapsed() < 60000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_TRUE(window._page_producer->idle());
        QApplication::processEvents();
    }
    // Image pages p0.png, p1.png, … of an A4-like size.
    std::vector<PageRef> image_pages(int count) {
        std::vector<PageRef> pages;
        for (int i = 0; i < count; ++i) {
            const fs::path file = dir.path() / ("p" + std::to_string(i) + ".png");
            save(drawn_page(px(620, 877), i), file, "PNG");
            pages.push_back(PageRef{file, 1, 1, "image"});
        }
        return pages;
    }

    TempDir dir;
    HeldMaker held;
    MainWindow window;
};

// Outlines in scene coordinates and the crop's pixels are those of the whole page image, for
// pages shown shrunk (a PDF page, a tall strip) and whole (a turned photo, a tiny scan).
TEST_F(PageDisplay, OutlinesAndCropMatchTheWholePageImage) {
    const fs::path a4_png = dir.path() / "a4.png";
    save(drawn_page(px(620, 877), 1), a4_png, "PNG");
    const fs::path pdf = make_pdf_from_images({a4_png}, dir.path() / "invoice.pdf");

    const fs::path turned = dir.path() / "turned.jpg";
    const fs::path turned_large = dir.path() / "turned-large.jpg";
    for (const auto& [file, size] :
         {std::pair{turned, px(800, 600)}, std::pair{turned_large, px(3000, 2000)}}) {
        QImageWriter writer(QString::fromStdString(file.string()), "jpeg");
        writer.setTransformation(QImageIOHandler::TransformationRotate90);
        ASSERT_TRUE(writer.write(drawn_page(size, 2)));
    }
    const fs::path strip = dir.path() / "strip.png";
    save(drawn_page(px(300, 6000), 3), strip, "PNG");
    const fs::path tiny = dir.path() / "tiny.png";
    save(drawn_page(QSize(40, 30), 4), tiny, "PNG");

    struct Case {
        const char* name;
        PageRef page;
        bool shrunk;
    };
    const Case cases[] = {
        {"PDF page at 300 dpi", PageRef{pdf, 1, 1, "pdf"}, true},
        {"photo turned by its orientation tag", PageRef{turned, 1, 1, "image"}, false},
        {"large photo turned by its tag", PageRef{turned_large, 1, 1, "image"}, true},
        {"tall strip", PageRef{strip, 1, 1, "image"}, true},
        {"tiny scan", PageRef{tiny, 1, 1, "image"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load({c.page});
        window.table->setCurrentCell(0, 1);  // the date: active outline and crop
        settle();

        const QPixmap before = whole_page_as_before(c.page);
        ASSERT_FALSE(before.isNull());
        const QSizeF full(before.size());
        EXPECT_EQ(window.page_view->page_size(), before.size());
        EXPECT_EQ(window.page_view->sceneRect(), QRectF(QPointF(0, 0), full));
        const QSize shown = window.page_view->pixmap_item()->pixmap().size();
        EXPECT_EQ(shown != before.size(), c.shrunk) << shown.width() << "×" << shown.height();
        EXPECT_EQ(window.page_view->pixmap_item()->sceneBoundingRect(),
                  QRectF(QPointF(0, 0), full));

        const auto& outlines = window.page_view->polygons();
        ASSERT_EQ(outlines.size(), 2u);
        EXPECT_EQ(outlines[0]->polygon(), quad_to_polygon(quad_of(VENDOR_BOX), full));
        EXPECT_EQ(outlines[1]->polygon(), quad_to_polygon(quad_of(DATE_BOX), full));
        EXPECT_EQ(outlines[1]->pen().color(), ACTIVE_PEN);

        const QRect area = crop_area(quad_of(DATE_BOX), before.size());
        const QSize room(window.crop_view->width() - 8, window.crop_view->height() - 8);
        const QImage expected =
            before.copy(area).scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage();
        EXPECT_EQ(window.crop_view->pixmap().toImage(), expected);
    }
}

// While a page is made the window goes on handling events and says the page is being
// prepared; pages passed over before their turn are never made.
TEST_F(PageDisplay, ASlowPageNeverBlocksTheWindow) {
    load(image_pages(7));
    window._page_producer->make_page = [this](const PageRef& page, QSize fit) {
        return held.make(page, fit);
    };
    window._page_images.clear();

    window.table->setCurrentCell(1, 1);
    EXPECT_TRUE(window.page_view->is_preparing());
    EXPECT_EQ(window.page_view->findChild<QLabel*>()->text(), QString::fromUtf8(PREPARING_TEXT));
    EXPECT_EQ(window.crop_view->text(), QString::fromUtf8(PREPARING_TEXT));
    EXPECT_EQ(window._current_row, &window._sheet->rows[0]);  // the old page stays under it

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(1);
    // The page stays held, so the loop must keep ticking however slow the machine is.
    QElapsedTimer clock;
    clock.start();
    while (ticks <= 10 && clock.elapsed() < 120000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_GT(ticks, 10);
    EXPECT_TRUE(window.page_view->is_preparing());
    // For a person to look at (tools/screenshot.sh sets the folder).
    if (const char* out = std::getenv("TAVILO_SCREENSHOT_DIR"))
        EXPECT_TRUE(window.grab().save(QString::fromLocal8Bit(out) + "/preparing.png"));

    window.table->setCurrentCell(3, 1);  // passes over the page below 1 and the one above 3
    window.table->setCurrentCell(5, 1);
    held.open();
    settle();
    EXPECT_FALSE(window.page_view->is_preparing());
    EXPECT_EQ(window._current_row, &window._sheet->rows[5]);
    EXPECT_EQ(window.page_label->text(), "p5.png");
    EXPECT_FALSE(window.crop_view->pixmap().isNull());
    const std::set<std::string> made = held.made();
    EXPECT_TRUE(made.count("p5.png") && made.count("p6.png") && made.count("p4.png"));
    EXPECT_FALSE(made.count("p3.png"));  // wanted only while the first two were held
}

// Confirming in the queue moves to a page made ahead: it is drawn at once, no waiting.
TEST_F(PageDisplay, TheQueuesNextPageIsReadyBeforeEnter) {
    load(image_pages(6));
    window.tabs->setCurrentIndex(1);
    const int entries = static_cast<int>(window._queue.size());
    ASSERT_GT(entries, 6);  // several entries per page, every page queued
    for (int entry = 0; entry + 1 < entries; ++entry) {
        settle();  // the person looks at the page
        const Row* next = window._queue[entry + 1].first;
        ASSERT_TRUE(next == window._current_row || window._page_images.find(next->index)) << entry;
        window.next_button->click();
        EXPECT_FALSE(window.page_view->is_preparing()) << entry;
        EXPECT_EQ(window._current_row, next) << entry;
        EXPECT_EQ(window.page_label->text(), QString::fromStdString(next->label()));
    }
}

// The crop of a page shown shrunk comes at full resolution; without one it stays as cut from
// the shrunk image.
TEST_F(PageDisplay, CropRegionsComeAtFullResolution) {
    const fs::path big = dir.path() / "big.png";
    save(drawn_page(px(2480, 3508), 5), big, "PNG");
    const PageRef page{big, 1, 1, "image"};
    const QRect area = crop_area(quad_of(DATE_BOX), px(2480, 3508));
    EXPECT_EQ(make_page_region(page, area), whole_page_as_before(page).copy(area).toImage());

    std::atomic<int> regions{0};
    load({page});
    window._page_producer->make_region = [&](const PageRef& p, QRect r) {
        ++regions;
        return make_page_region(p, r);
    };
    window.table->setCurrentCell(0, 2);  // the vendor
    settle();
    EXPECT_EQ(regions.load(), 1);
    const QSize room(window.crop_view->width() - 8, window.crop_view->height() - 8);
    const QPixmap before = whole_page_as_before(page);
    EXPECT_EQ(window.crop_view->pixmap().toImage(),
              before.copy(crop_area(quad_of(VENDOR_BOX), before.size()))
                  .scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                  .toImage());

    window._page_producer->make_region = [&](const PageRef&, QRect) -> QImage {
        ++regions;
        throw ImageDecodeError("gone");
    };
    window.table->setCurrentCell(0, 1);
    settle();
    EXPECT_EQ(regions.load(), 2);
    EXPECT_FALSE(window.crop_view->pixmap().isNull());  // the shrunk image's cut stays
}

// A PDF region drawn on its own has the very pixels of that part of the whole rendering.
TEST(PagePictures, RegionsAndShrunkPagesOfAPdf) {
    TempDir dir;
    const fs::path png = dir.path() / "page.png";
    save(drawn_page(px(620, 877), 6), png, "PNG");
    const fs::path pdf = make_pdf_from_images({png}, dir.path() / "doc.pdf");
    const PageRef page{pdf, 1, 1, "pdf"};
    const QImage whole = whole_page_as_before(page).toImage();

    struct Case {
        const char* name;
        QRect region;
    };
    const Case cases[] = {
        {"inside", QRect(1488 / S, 400 / S, 744 / S, 180 / S)},
        {"at the corner", QRect(0, 0, 50, 40)},
        {"over the edge is clipped", QRect(whole.width() - 30, whole.height() - 20, 100, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect clipped = c.region.intersected(whole.rect());
        EXPECT_EQ(make_page_region(page, c.region), whole.copy(clipped));
    }
    EXPECT_THROW(make_page_region(page, QRect(whole.width() + 5, 0, 10, 10)),
                 std::invalid_argument);

    const PageImage shrunk = make_page_image(page, px(800, 800));
    ASSERT_TRUE(shrunk.ok()) << shrunk.error.toStdString();
    EXPECT_EQ(shrunk.full_size, whole.size());
    EXPECT_EQ(shrunk.image.height(), 800 / S);
    EXPECT_NEAR(shrunk.image.width(), 800.0 / S * whole.width() / whole.height(), 1.0);

    const PageImage missing = make_page_image(PageRef{dir.path() / "gone.pdf", 1, 1, "pdf"}, {});
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error.isEmpty());
}

}  // namespace
