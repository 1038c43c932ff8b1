// The page view's zoom: Ctrl + wheel around the pointer within limits, left drag to pan,
// double-click to fit, outlines on their values at every zoom, resizes while fitted or zoomed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsPolygonItem>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <string>
#include <vector>

#include "ui/image_view.h"
#include "ui_support.h"

using namespace tavilo;

namespace {

const auto* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new uisupport::QtEnvironment);

constexpr double STEP = 1.15;  // one wheel notch
constexpr int NOTCH = 120;

Json quad(std::initializer_list<std::pair<double, double>> points) {
    JsonArray items;
    for (auto [x, y] : points) items.push_back(Json(JsonObject{{"x", Json(x)}, {"y", Json(y)}}));
    return Json(items);
}

QPixmap white_page(QSize size) {
    QPixmap page(size);
    page.fill(Qt::white);
    return page;
}

// A shown view of the given size with a page fitted in it.
void show_with_page(PageView& view, QSize view_size, QSize page_size) {
    view.resize(view_size);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.show_page(white_page(page_size));
    QApplication::processEvents();
    ASSERT_TRUE(view.is_fitted());
}

void send_wheel(PageView& view, QPointF at, QPoint angle, bool ctrl = true) {
    QWheelEvent event(at, view.viewport()->mapToGlobal(at), QPoint(), angle, Qt::NoButton,
                      ctrl ? Qt::ControlModifier : Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &event);
}

// Where a page point is drawn in the viewport now.
QPointF on_screen(const PageView& view, QPointF page_point) {
    return view.viewportTransform().map(view.pixmap_item()->mapToScene(page_point));
}

// The page point drawn at a viewport position now.
QPointF under(const PageView& view, QPointF at) {
    return view.pixmap_item()->mapFromScene(view.viewportTransform().inverted().map(at));
}

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

// Each Ctrl + wheel step keeps the page point under the pointer where it was; the scale changes
// by 1.15 a notch (fractions of a notch zoom their share).
TEST(PageZoom, CtrlWheelKeepsThePointUnderThePointer) {
    PageView view;
    show_with_page(view, QSize(600, 450), QSize(1600, 1200));
    struct Step {
        QPointF at;
        int delta;
    };
    const Step steps[] = {
        {{300, 225}, NOTCH},     {{120, 90}, NOTCH},   {{480, 360}, 2 * NOTCH},
        {{200, 300}, NOTCH / 2}, {{400, 150}, -NOTCH}, {{250, 200}, -NOTCH / 2},
    };
    for (const Step& step : steps) {
        const QPointF page_point = under(view, step.at);
        const double before = view.transform().m11();
        send_wheel(view, step.at, QPoint(0, step.delta));
        const double expected = std::pow(STEP, double(step.delta) / NOTCH);
        EXPECT_NEAR(view.transform().m11() / before, expected, 1e-9) << step.delta;
        EXPECT_NEAR(view.transform().m22() / before, expected, 1e-9) << step.delta;
        EXPECT_LE(distance(on_screen(view, page_point), step.at), 1.0)
            << step.at.x() << "," << step.at.y();
        EXPECT_FALSE(view.is_fitted());
    }
}

// Ctrl + wheel never makes the page smaller than the fit nor larger than 8 screen pixels a page
// pixel; a zoom the plain wheel left outside the limits only moves back towards them.
TEST(PageZoom, CtrlWheelStaysWithinTheLimits) {
    struct Steps {
        int delta;
        int count;
        bool ctrl;
    };
    struct Case {
        const char* name;
        QSize page;
        std::vector<Steps> steps;
        double (*expected)(double fitted);
    };
    const Case cases[] = {
        {"three in",
         {800, 600},
         {{NOTCH, 3, true}},
         [](double f) { return f * std::pow(STEP, 3); }},
        {"far in", {800, 600}, {{NOTCH, 60, true}}, [](double) { return PAGE_MAX_ZOOM; }},
        {"far in, two out",
         {800, 600},
         {{NOTCH, 60, true}, {-NOTCH, 2, true}},
         [](double) { return PAGE_MAX_ZOOM / STEP / STEP; }},
        {"out from the fit", {800, 600}, {{-NOTCH, 5, true}}, [](double f) { return f; }},
        {"far in, far out",
         {800, 600},
         {{NOTCH, 60, true}, {-NOTCH, 60, true}},
         [](double f) { return f; }},
        {"five in, two out",
         {800, 600},
         {{NOTCH, 5, true}, {-NOTCH, 2, true}},
         [](double f) { return f * std::pow(STEP, 3); }},
        {"sideways only", {800, 600}, {{0, 3, true}}, [](double f) { return f; }},
        {"plain wheel below the fit, then Ctrl out",
         {800, 600},
         {{-NOTCH, 2, false}, {-NOTCH, 3, true}},
         [](double f) { return f / STEP / STEP; }},
        {"plain wheel below the fit, then Ctrl in",
         {800, 600},
         {{-NOTCH, 3, false}, {NOTCH, 1, true}},
         [](double f) { return f / STEP / STEP; }},
        {"plain wheel beyond the top, then Ctrl in",
         {800, 600},
         {{NOTCH, 40, false}, {NOTCH, 2, true}},
         [](double f) { return f * std::pow(STEP, 40); }},
        // A page so small that its fit is already above 8: the fit is the only scale.
        {"tiny page in", {20, 15}, {{NOTCH, 4, true}}, [](double f) { return f; }},
        {"tiny page out", {20, 15}, {{-NOTCH, 4, true}}, [](double f) { return f; }},
    };
    for (const Case& c : cases) {
        PageView view;
        show_with_page(view, QSize(400, 300), c.page);
        const double fitted = view.transform().m11();
        ASSERT_NEAR(view.fitted_scale(), fitted, 1e-9) << c.name;
        for (const Steps& steps : c.steps) {
            for (int i = 0; i < steps.count; ++i) {
                const QPoint angle = steps.delta == 0 ? QPoint(NOTCH, 0) : QPoint(0, steps.delta);
                send_wheel(view, QPointF(150, 120), angle, steps.ctrl);
            }
        }
        const double expected = c.expected(fitted);
        EXPECT_NEAR(view.transform().m11() / expected, 1.0, 1e-9) << c.name;
        EXPECT_NEAR(view.transform().m22() / expected, 1.0, 1e-9) << c.name;
    }
}

TEST(PageZoom, DoubleClickFitsThePageAgain) {
    PageView view;
    show_with_page(view, QSize(400, 300), QSize(800, 1200));
    const QTransform fitted = view.transform();
    for (int i = 0; i < 6; ++i) send_wheel(view, QPointF(100, 80), QPoint(0, NOTCH));
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(200, 150));
    QTest::mouseMove(view.viewport(), QPoint(150, 100));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, QPoint(150, 100));
    ASSERT_NE(view.transform(), fitted);

    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, QPoint(250, 200));
    QApplication::processEvents();
    EXPECT_NEAR(view.transform().m11(), fitted.m11(), 1e-9);
    EXPECT_NEAR(view.transform().m22(), fitted.m22(), 1e-9);
    EXPECT_TRUE(view.is_fitted());
    const QRect page = view.mapFromScene(QRectF(0, 0, 800, 1200)).boundingRect();
    EXPECT_TRUE(view.viewport()->rect().adjusted(-2, -2, 2, 2).contains(page));
}

// A left drag moves the page with the pointer: the scroll bars move against the drag.
TEST(PageZoom, LeftDragPans) {
    struct Case {
        QPoint from;
        QPoint to;
    };
    const Case cases[] = {
        {{300, 200}, {250, 170}},
        {{100, 100}, {180, 160}},
        {{200, 150}, {200, 60}},
    };
    for (const Case& c : cases) {
        PageView view;
        show_with_page(view, QSize(400, 300), QSize(800, 600));
        for (int i = 0; i < 8; ++i) send_wheel(view, QPointF(200, 150), QPoint(0, NOTCH));
        const QTransform zoomed = view.transform();
        const int h = view.horizontalScrollBar()->value();
        const int v = view.verticalScrollBar()->value();
        const QPointF grabbed = under(view, c.from);

        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, c.from);
        QTest::mouseMove(view.viewport(), c.to);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, c.to);

        const QPoint moved = c.to - c.from;
        EXPECT_EQ(view.horizontalScrollBar()->value(), h - moved.x()) << c.to.x();
        EXPECT_EQ(view.verticalScrollBar()->value(), v - moved.y()) << c.to.y();
        EXPECT_LE(distance(on_screen(view, grabbed), c.to), 1.0) << c.to.x();
        EXPECT_EQ(view.transform(), zoomed);
    }
}

// The outlines are drawn on their values at every zoom and scroll: the polygons map as the page
// does, and the pixels on the active quad's edges are its colour while the page next to them
// stays white.
TEST(PageZoom, OutlinesFollowThePage) {
    PageView view;
    show_with_page(view, QSize(400, 300), QSize(800, 600));
    const Json other = quad({{700, 200}, {800, 200}, {800, 300}, {700, 300}});
    const Json active = quad({{300, 400}, {500, 400}, {500, 500}, {300, 500}});
    view.draw_quads({&active, &other}, &active);
    ASSERT_EQ(view.polygons().size(), 2u);
    // The values' places in page pixels, in drawing order (the active one last).
    const QRectF places[] = {QRectF(560, 120, 80, 60), QRectF(240, 240, 160, 60)};

    struct Move {
        const char* name;
        QPointF at;
        int delta;  // Ctrl + wheel; 0 for a drag by `drag`
        QPoint drag;
    };
    const Move moves[] = {
        {"fitted", {}, 0, {}},
        {"three in", {130, 140}, 3 * NOTCH, {}},
        {"three more in", {200, 150}, 3 * NOTCH, {}},
        {"dragged", {200, 150}, 0, {-40, -25}},
        {"two out", {160, 120}, -2 * NOTCH, {}},
    };
    QPointF last;
    for (const Move& move : moves) {
        if (move.delta != 0) send_wheel(view, move.at, QPoint(0, move.delta));
        if (!move.drag.isNull()) {
            const QPoint from = move.at.toPoint();
            QTest::mousePress(view.viewport(), Qt::LeftButton, {}, from);
            QTest::mouseMove(view.viewport(), from + move.drag);
            QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, from + move.drag);
        }
        for (int i = 0; i < 2; ++i) {
            QGraphicsPolygonItem* item = view.polygons()[i];
            const QRectF drawn =
                view.viewportTransform().map(item->mapToScene(item->polygon())).boundingRect();
            EXPECT_LE(distance(drawn.topLeft(), on_screen(view, places[i].topLeft())), 1e-6)
                << move.name << " outline " << i;
            EXPECT_LE(distance(drawn.bottomRight(), on_screen(view, places[i].bottomRight())), 1e-6)
                << move.name << " outline " << i;
        }
        // Each move changes where the value is drawn, so the pixels below are new places.
        const QPointF corner = on_screen(view, places[1].topLeft());
        EXPECT_GT(distance(corner, last), 5.0) << move.name;
        last = corner;

        const QImage shot = view.viewport()->grab().toImage();
        const QRectF box = places[1];
        const QPointF middles[] = {{box.center().x(), box.top()},
                                   {box.right(), box.center().y()},
                                   {box.center().x(), box.bottom()},
                                   {box.left(), box.center().y()}};
        int checked = 0;
        for (const QPointF& middle : middles) {
            const QPointF edge = on_screen(view, middle);
            if (!QRectF(shot.rect()).adjusted(8, 8, -8, -8).contains(edge)) continue;
            const QColor pen = shot.pixelColor(edge.toPoint());
            EXPECT_GT(pen.red(), 180) << move.name << " at " << middle.x() << "," << middle.y();
            EXPECT_LT(pen.green(), 90) << move.name << " at " << middle.x() << "," << middle.y();
            EXPECT_LT(pen.blue(), 90) << move.name << " at " << middle.x() << "," << middle.y();
            // Six screen pixels inside the box: the page's white, not the outline.
            const QPointF inward = box.center() - middle;
            const QPointF step = inward / std::hypot(inward.x(), inward.y()) * 6.0;
            EXPECT_EQ(shot.pixelColor((edge + step).toPoint()), QColor(Qt::white))
                << move.name << " at " << middle.x() << "," << middle.y();
            ++checked;
        }
        EXPECT_GE(checked, 2) << move.name;
    }
}

// While fitted, a resize fits the page to the new size; after a Ctrl + wheel zoom it keeps the
// zoom and the scroll.
TEST(PageZoom, ResizeFitsOnlyWhileFitted) {
    for (const bool zoomed : {false, true}) {
        PageView view;
        show_with_page(view, QSize(400, 300), QSize(800, 600));
        if (zoomed) send_wheel(view, QPointF(300, 200), QPoint(0, 6 * NOTCH));
        const QTransform before = view.transform();
        const int h = view.horizontalScrollBar()->value();
        const int v = view.verticalScrollBar()->value();
        view.resize(450, 340);  // the zoomed page still needs both scroll bars
        QApplication::processEvents();
        if (zoomed) {
            ASSERT_GT(h, 0);
            ASSERT_GT(v, 0);
            EXPECT_EQ(view.transform(), before);
            EXPECT_EQ(view.horizontalScrollBar()->value(), h);
            EXPECT_EQ(view.verticalScrollBar()->value(), v);
            EXPECT_FALSE(view.is_fitted());
        } else {
            EXPECT_NEAR(view.transform().m11(), view.fitted_scale(), 1e-9);
            EXPECT_GT(view.transform().m11(), before.m11() * 1.1);
            EXPECT_TRUE(view.is_fitted());
        }
    }
}

}  // namespace
