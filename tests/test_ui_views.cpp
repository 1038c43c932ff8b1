// The page view and crop view: quad mapping, outlines, zoom, scrolling, cut-outs and decoding.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <QApplication>
#include <QBuffer>
#include <QGraphicsPixmapItem>
#include <QGraphicsPolygonItem>
#include <QImage>
#include <QScrollBar>
#include <QWheelEvent>
#include <string>

#include "ui/image_view.h"
#include "ui/page_images.h"
#include "ui_support.h"

using namespace tavilo;

namespace {

const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new uisupport::QtEnvironment);

Json point(double x, double y) { return Json(JsonObject{{"x", Json(x)}, {"y", Json(y)}}); }

Json quad(std::initializer_list<std::pair<double, double>> points) {
    JsonArray items;
    for (auto [x, y] : points) items.push_back(point(x, y));
    return Json(items);
}

// A page whose pixels tell where they are: red = x mod 256, green = y mod 256.
QPixmap position_page(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, 0));
    return QPixmap::fromImage(image);
}

QPixmap plain_page(int width, int height) {
    QPixmap page(width, height);
    page.fill(Qt::white);
    return page;
}

std::string png_bytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

void send_wheel(PageView& view, QPoint angle) {
    QWheelEvent event(QPointF(10, 10), QPointF(10, 10), QPoint(), angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &event);
}

TEST(QuadToPolygon, MapsThousandthsToPixelsInOrder) {
    const QPolygonF polygon =
        quad_to_polygon(quad({{0, 0}, {1000, 0}, {1000, 500}, {250, 1000}}), QSizeF(400, 200));
    ASSERT_EQ(polygon.size(), 4);
    EXPECT_EQ(polygon[0], QPointF(0, 0));
    EXPECT_EQ(polygon[1], QPointF(400, 0));
    EXPECT_EQ(polygon[2], QPointF(400, 100));
    EXPECT_EQ(polygon[3], QPointF(100, 200));
    EXPECT_EQ(quad_to_polygon(Json::array(), QSizeF(400, 200)).size(), 0);
    EXPECT_EQ(quad_to_polygon(Json(), QSizeF(400, 200)).size(), 0);
}

TEST(PageView, ConstructionSettings) {
    PageView view;
    EXPECT_TRUE(view.renderHints().testFlag(QPainter::Antialiasing));
    EXPECT_TRUE(view.renderHints().testFlag(QPainter::SmoothPixmapTransform));
    EXPECT_EQ(view.dragMode(), QGraphicsView::ScrollHandDrag);
    EXPECT_EQ(view.backgroundBrush().color(), QColor(60, 60, 64));
    EXPECT_EQ(view.page_size(), QSize(0, 0));
    EXPECT_EQ(view.property("page_size").toSize(), QSize(0, 0));
}

TEST(PageView, ShowAndClearPage) {
    PageView view;
    view.show_page(plain_page(300, 500));
    EXPECT_EQ(view.page_size(), QSize(300, 500));
    EXPECT_EQ(view.scene()->sceneRect(), QRectF(0, 0, 300, 500));
    view.draw_quads({}, nullptr);
    view.clear_page();
    EXPECT_EQ(view.page_size(), QSize(0, 0));
    EXPECT_TRUE(view.scene()->items().isEmpty());
    EXPECT_TRUE(view.polygons().empty());
}

TEST(PageView, DrawQuadsBeforeAnyPageDrawsNothing) {
    PageView view;
    const Json a = quad({{100, 100}, {200, 100}, {200, 200}, {100, 200}});
    view.draw_quads({&a}, &a);
    EXPECT_TRUE(view.polygons().empty());
    EXPECT_TRUE(view.scene()->items().isEmpty());
}

// Two cells with equal outlines: the other cell's is drawn thin, the active one strong and last;
// the active quad itself in the list is not drawn twice; empty quads are skipped.
TEST(PageView, ActiveQuadIsMatchedByIdentity) {
    PageView view;
    view.show_page(plain_page(1000, 1000));
    const Json active = quad({{100, 100}, {200, 100}, {200, 200}, {100, 200}});
    const Json equal_other = active;
    const Json empty = Json::array();
    const Json absent;
    view.draw_quads({&active, &equal_other, &empty, &absent, nullptr}, &active);

    ASSERT_EQ(view.polygons().size(), 2u);
    struct Expect {
        QColor colour;
        int width;
    };
    const Expect expected[] = {{OTHER_PEN, 2}, {ACTIVE_PEN, 4}};
    for (int i = 0; i < 2; ++i) {
        QGraphicsPolygonItem* item = view.polygons()[i];
        EXPECT_EQ(item->pen().color(), expected[i].colour) << i;
        EXPECT_EQ(item->pen().width(), expected[i].width) << i;
        EXPECT_TRUE(item->pen().isCosmetic()) << i;
        EXPECT_EQ(item->brush().style(), Qt::NoBrush) << i;
        EXPECT_EQ(item->zValue(), 10) << i;
        EXPECT_EQ(item->polygon().boundingRect(), QRectF(100, 100, 100, 100)) << i;
    }

    // Redrawing replaces the outlines; without an active quad none is strong.
    view.draw_quads({&active, &equal_other}, nullptr);
    ASSERT_EQ(view.polygons().size(), 2u);
    EXPECT_EQ(view.polygons()[0]->pen().color(), OTHER_PEN);
    EXPECT_EQ(view.polygons()[1]->pen().color(), OTHER_PEN);
    EXPECT_EQ(view.scene()->items().size(), 3);  // the page and two outlines
}

TEST(PageView, NewPageResetsZoomWhileOutlinesKeepIt) {
    PageView view;
    view.resize(400, 300);
    view.show();
    QApplication::processEvents();
    view.show_page(plain_page(800, 1200));
    const QTransform fitted = view.transform();

    view.scale(3, 3);
    const QTransform zoomed = view.transform();
    const Json value = quad({{600, 800}, {700, 800}, {700, 850}, {600, 850}});
    view.draw_quads({&value}, &value);
    view.center_on_quad(&value);
    EXPECT_EQ(view.transform(), zoomed);
    view.resize(500, 350);  // resizing after the first fit keeps the zoom
    QApplication::processEvents();
    EXPECT_EQ(view.transform(), zoomed);

    view.show_page(plain_page(800, 1200));
    QApplication::processEvents();
    // The whole page is in view again (the fit replaces the zoom, whatever the scroll bars do).
    const QRect page = view.mapFromScene(QRectF(0, 0, 800, 1200)).boundingRect();
    EXPECT_TRUE(view.viewport()->rect().adjusted(-2, -2, 2, 2).contains(page));
    EXPECT_NEAR(view.transform().m11(), fitted.m11() * 350.0 / 300.0, 0.03);
    EXPECT_TRUE(view.polygons().empty());
}

TEST(PageView, CenterOnQuadScrollsWithMarginWithoutZoom) {
    PageView view;
    view.resize(400, 300);
    view.show();
    QApplication::processEvents();
    view.show_page(plain_page(2000, 2000));
    view.resetTransform();  // 1:1, so the page is far larger than the view
    view.horizontalScrollBar()->setValue(0);
    view.verticalScrollBar()->setValue(0);
    const Json value = quad({{900, 900}, {950, 900}, {950, 920}, {900, 920}});
    view.center_on_quad(&value);
    EXPECT_EQ(view.transform(), QTransform());
    const QRect shown = view.mapFromScene(QRectF(1800, 1800, 100, 40)).boundingRect();
    const QRect viewport = view.viewport()->rect();
    // Scrolled the least amount: the value sits 60 pixels in from the bottom right edges.
    EXPECT_NEAR(viewport.right() - shown.right(), 60, 2);
    EXPECT_NEAR(viewport.bottom() - shown.bottom(), 60, 2);

    const QTransform before = view.transform();
    const int h = view.horizontalScrollBar()->value();
    view.center_on_quad(nullptr);
    const Json empty = Json::array();
    view.center_on_quad(&empty);
    EXPECT_EQ(view.horizontalScrollBar()->value(), h);
    EXPECT_EQ(view.transform(), before);
}

TEST(PageView, WheelZoomsInAndOut) {
    PageView view;
    view.show_page(plain_page(800, 1200));
    struct Case {
        QPoint angle;
        double factor;
    };
    const Case cases[] = {
        {QPoint(0, 120), 1.15},
        {QPoint(0, -120), 1 / 1.15},
        {QPoint(120, 0), 1 / 1.15},  // no vertical component: zoom out
        {QPoint(0, 0), 1 / 1.15},
    };
    for (const Case& c : cases) {
        const double before = view.transform().m11();
        send_wheel(view, c.angle);
        EXPECT_NEAR(view.transform().m11() / before, c.factor, 1e-9) << c.angle.x();
        EXPECT_NEAR(view.transform().m22() / before, c.factor, 1e-9) << c.angle.x();
    }
}

TEST(CropView, ConstructionSettings) {
    CropView crop;
    EXPECT_EQ(crop.alignment(), Qt::AlignCenter);
    EXPECT_EQ(crop.minimumHeight(), 120);
    EXPECT_EQ(crop.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(crop.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(crop.styleSheet(), "background:#2b2b2e; color:#cccccc; border:1px solid #555;");
    EXPECT_EQ(crop.text(), "確認する項目を選ぶと、ここに該当箇所を拡大して出します");
}

TEST(CropView, TextsWhenNothingCanBeCut) {
    const QPixmap page = plain_page(1000, 800);
    const Json far = quad({{5000, 5000}, {5100, 5000}, {5100, 5100}, {5000, 5100}});
    const Json empty = Json::array();
    const Json inside = quad({{100, 100}, {200, 100}, {200, 200}, {100, 200}});
    struct Case {
        const char* name;
        QPixmap pixmap;
        const Json* quad;
        const char* text;
    };
    const Case cases[] = {
        {"far outside", page, &far, "（表示できる範囲がありませんでした）"},
        {"absent", page, nullptr,
         "（この項目には位置情報がありません。原本を見て入力してください）"},
        {"empty", page, &empty, "（この項目には位置情報がありません。原本を見て入力してください）"},
        {"null image", QPixmap(), &inside,
         "（この項目には位置情報がありません。原本を見て入力してください）"},
    };
    for (const Case& c : cases) {
        CropView crop;
        crop.resize(300, 120);
        crop.show_crop(page, &inside);  // an image first, which the text must replace
        ASSERT_FALSE(crop.pixmap().isNull());
        crop.show_crop(c.pixmap, c.quad);
        EXPECT_EQ(crop.text(), QString::fromUtf8(c.text)) << c.name;
        EXPECT_TRUE(crop.pixmap().isNull()) << c.name;
    }
}

// Coinciding points give an 80 × 60 cut-out around the point, clipped at the page's edges.
TEST(CropView, CoincidingPointsCutEightyBySixty) {
    const QPixmap page = position_page(1000, 800);
    struct Case {
        const char* name;
        Json quad;
        QRect area;  // in page pixels
    };
    const Case cases[] = {
        {"middle", quad({{500, 500}, {500, 500}, {500, 500}, {500, 500}}), QRect(460, 370, 80, 60)},
        {"top left corner", quad({{0, 0}, {0, 0}, {0, 0}, {0, 0}}), QRect(0, 0, 40, 30)},
        {"right edge", quad({{1000, 500}, {1000, 500}}), QRect(960, 370, 40, 60)},
    };
    for (const Case& c : cases) {
        CropView crop;
        crop.resize(88, 128);  // room 80 × 120: a width-bound fit
        crop.show_crop(page, &c.quad);
        const QImage shown = crop.pixmap().toImage();
        const QImage expected =
            page.copy(c.area)
                .scaled(QSize(80, 120), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                .toImage();
        EXPECT_EQ(shown.size(), expected.size()) << c.name;
        EXPECT_EQ(shown, expected) << c.name;
        EXPECT_TRUE(crop.text().isEmpty()) << c.name;
    }
}

TEST(CropView, MarginsGrowWithTheValueAndScaleOnce) {
    const QPixmap page = position_page(2000, 1000);
    // A value box of 500 × 20 pixels: margins 300 sideways (0.6 × width) and 30 up and down.
    const Json value = quad({{250, 480}, {500, 480}, {500, 500}, {250, 500}});
    CropView crop;
    crop.resize(1100 + 8, 200);  // room 1100 × 192: the cut-out fits unscaled
    crop.show_crop(page, &value);
    EXPECT_EQ(crop.pixmap().toImage(), page.copy(QRect(200, 450, 1100, 80)).toImage());

    const QSize made = crop.pixmap().size();
    crop.resize(300, 200);
    EXPECT_EQ(crop.pixmap().size(), made);
}

TEST(ImageFromBytes, QtFormatsCodecFormatsAndFailures) {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(qRgb(10, 200, 30));
    const QImage png = image_from_bytes(png_bytes(image));
    EXPECT_EQ(png.size(), QSize(64, 48));

    // A 16-bit TIFF with alpha, made by the codec: Qt reads it or the codec converts it.
    VIPS_INIT("test_ui_views");
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, 30, 20, "bands", 4, nullptr), 0);
    VipsImage* wide = nullptr;
    ASSERT_EQ(vips_cast_ushort(black, &wide, nullptr), 0);
    void* tiff = nullptr;
    size_t tiff_size = 0;
    ASSERT_EQ(vips_tiffsave_buffer(wide, &tiff, &tiff_size, nullptr), 0);
    const std::string tiff_bytes(static_cast<const char*>(tiff), tiff_size);
    g_free(tiff);
    g_object_unref(wide);
    g_object_unref(black);
    const QImage from_tiff = image_from_bytes(tiff_bytes);
    EXPECT_EQ(from_tiff.size(), QSize(30, 20));

    EXPECT_THROW(image_from_bytes("this is no image"), ImageDecodeError);
    EXPECT_THROW(image_from_bytes(""), ImageDecodeError);
}

}  // namespace
