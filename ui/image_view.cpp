#include "ui/image_view.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsPolygonItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QPen>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <string>

namespace tavilo {

namespace {

constexpr double WHEEL_ZOOM = 1.15;
constexpr int FIT_MARGIN_PX = 2;  // fitInView's own margin on each side
constexpr int CENTER_MARGIN_PX = 60;
constexpr int OTHER_PEN_WIDTH = 2;
constexpr int ACTIVE_PEN_WIDTH = 4;
constexpr qreal OUTLINE_Z = 10;
constexpr double CROP_MIN_MARGIN_X_PX = 40;
constexpr double CROP_MIN_MARGIN_Y_PX = 30;
constexpr double CROP_MARGIN_X_FACTOR = 0.6;
constexpr double CROP_MARGIN_Y_FACTOR = 1.5;
constexpr int CROP_INSET_PX = 8;

double point_member(const Json& point, std::string_view name) {
    const Json& member = point[name];
    return member.is_number() ? member.as_double() : 0.0;
}

}  // namespace

QPolygonF quad_to_polygon(const Json& quad, QSizeF size) {
    QPolygonF polygon;
    if (!quad.is_array()) return polygon;
    for (const Json& point : quad.as_array()) {
        polygon << QPointF(point_member(point, "x") / NORMALIZED_MAX * size.width(),
                           point_member(point, "y") / NORMALIZED_MAX * size.height());
    }
    return polygon;
}

QRect crop_area(const Json& quad, QSize full_size) {
    const QRectF box = quad_to_polygon(quad, QSizeF(full_size)).boundingRect();
    const double margin_x = std::max(CROP_MIN_MARGIN_X_PX, CROP_MARGIN_X_FACTOR * box.width());
    const double margin_y = std::max(CROP_MIN_MARGIN_Y_PX, CROP_MARGIN_Y_FACTOR * box.height());
    return box.adjusted(-margin_x, -margin_y, margin_x, margin_y)
        .intersected(QRectF(0, 0, full_size.width(), full_size.height()))
        .toRect();
}

// ---- PageView ----

PageView::PageView(QWidget* parent) : QGraphicsView(parent) {
    _scene = new QGraphicsScene(this);
    setScene(_scene);
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    setDragMode(QGraphicsView::ScrollHandDrag);
    setBackgroundBrush(QColor(60, 60, 64));
}

void PageView::show_page(const QPixmap& pixmap, QSize full_size) {
    _scene->clear();
    _polygons.clear();
    _page_size = full_size.isEmpty() ? pixmap.size() : full_size;
    _pixmap_item = _scene->addPixmap(pixmap);
    _pixmap_item->setTransformationMode(Qt::SmoothTransformation);
    if (!pixmap.isNull() && pixmap.size() != _page_size) {
        _pixmap_item->setTransform(
            QTransform::fromScale(double(_page_size.width()) / pixmap.width(),
                                  double(_page_size.height()) / pixmap.height()));
    }
    _scene->setSceneRect(0, 0, _page_size.width(), _page_size.height());
    show_preparing(false);
    fit_page();
}

void PageView::clear_page() {
    _scene->clear();
    _pixmap_item = nullptr;
    _page_size = QSize();
    _polygons.clear();
    show_preparing(false);
}

void PageView::show_preparing(bool preparing) {
    if (!preparing) {
        if (_preparing) _preparing->hide();
        return;
    }
    if (!_preparing) {
        _preparing = new QLabel(QString::fromUtf8(PREPARING_TEXT), viewport());
        _preparing->setTextFormat(Qt::PlainText);
        _preparing->setAlignment(Qt::AlignCenter);
        _preparing->setStyleSheet(
            "background: rgba(40, 40, 44, 200); color: #eeeeee; padding: 8px; border-radius: 4px;");
        _preparing->adjustSize();
    }
    _preparing->move((viewport()->width() - _preparing->width()) / 2,
                     (viewport()->height() - _preparing->height()) / 2);
    _preparing->show();
    _preparing->raise();
}

bool PageView::is_preparing() const { return _preparing && !_preparing->isHidden(); }

void PageView::fit_page() {
    if (!_pixmap_item) return;
    fitInView(_pixmap_item, Qt::KeepAspectRatio);
    _fit_transform = transform();
    _fitted = true;
}

double PageView::fitted_scale() const {
    const QSize page = page_size();
    if (page.isEmpty()) return 1.0;
    // Measured as fitInView does, on the viewport without scroll bars: at this scale the page
    // needs none.
    const QSize room = maximumViewportSize() - QSize(2 * FIT_MARGIN_PX, 2 * FIT_MARGIN_PX);
    return std::max(
        0.0, std::min(double(room.width()) / page.width(), double(room.height()) / page.height()));
}

bool PageView::is_fitted() const { return _fitted && transform() == _fit_transform; }

QSize PageView::page_size() const { return _pixmap_item ? _page_size : QSize(0, 0); }

void PageView::draw_quads(const std::vector<const Json*>& quads, const Json* active) {
    for (QGraphicsPolygonItem* item : _polygons) {
        _scene->removeItem(item);
        delete item;
    }
    _polygons.clear();
    if (page_size().isEmpty()) return;
    for (const Json* quad : quads) {
        if (quad_is_empty(quad) || quad == active) continue;
        _add_outline(*quad, OTHER_PEN, OTHER_PEN_WIDTH);
    }
    if (!quad_is_empty(active)) _add_outline(*active, ACTIVE_PEN, ACTIVE_PEN_WIDTH);
}

void PageView::_add_outline(const Json& quad, const QColor& colour, int width) {
    QPen pen(colour);
    pen.setWidth(width);
    pen.setCosmetic(true);  // same screen width at any zoom
    QGraphicsPolygonItem* item =
        _scene->addPolygon(quad_to_polygon(quad, QSizeF(page_size())), pen, Qt::NoBrush);
    item->setZValue(OUTLINE_Z);
    _polygons.push_back(item);
}

void PageView::center_on_quad(const Json* quad) {
    if (quad_is_empty(quad)) return;
    const QPolygonF polygon = quad_to_polygon(*quad, QSizeF(page_size()));
    ensureVisible(polygon.boundingRect(), CENTER_MARGIN_PX, CENTER_MARGIN_PX);
}

void PageView::wheelEvent(QWheelEvent* event) {
    event->accept();
    if (event->modifiers().testFlag(Qt::ControlModifier)) {
        // Fine-stepped wheels and touchpads send fractions of a notch; each zooms its share.
        const double notches =
            double(event->angleDelta().y()) / double(QWheelEvent::DefaultDeltasPerStep);
        if (notches != 0 && _pixmap_item)
            _zoom_at(std::pow(WHEEL_ZOOM, notches), event->position());
        return;
    }
    const double factor = event->angleDelta().y() > 0 ? WHEEL_ZOOM : 1.0 / WHEEL_ZOOM;
    scale(factor, factor);
    _fitted = false;
}

void PageView::_zoom_at(double factor, QPointF at) {
    const double current = transform().m11();
    if (current <= 0) return;
    const double lowest = fitted_scale();
    const double highest = std::max(lowest, PAGE_MAX_ZOOM);
    // Only towards the limits: a zoom the plain wheel left outside them does not jump.
    double target = current * factor;
    if (factor > 1)
        target = std::min(target, std::max(current, highest));
    else
        target = std::max(target, std::min(current, lowest));
    if (target == current) return;

    const QPointF anchor = viewportTransform().inverted().map(at);
    const ViewportAnchor before = transformationAnchor();
    setTransformationAnchor(NoAnchor);  // the view centre's anchor would move the page point
    scale(target / current, target / current);
    setTransformationAnchor(before);
    const QPointF drift = viewportTransform().map(anchor) - at;
    QScrollBar* across = horizontalScrollBar();
    across->setValue(across->value() + qRound(isRightToLeft() ? -drift.x() : drift.x()));
    verticalScrollBar()->setValue(verticalScrollBar()->value() + qRound(drift.y()));
    _fitted = false;
}

void PageView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    if (is_preparing()) show_preparing(true);  // centred again
    // A fitted page stays whole as the window changes; a zoom the user chose stays as it is.
    if (is_fitted()) fit_page();
}

void PageView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QGraphicsView::mouseDoubleClickEvent(event);
        return;
    }
    fit_page();
    event->accept();
}

// ---- CropView ----

CropView::CropView(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);  // it shows library messages too
    setAlignment(Qt::AlignCenter);
    setMinimumHeight(120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setStyleSheet("background:#2b2b2e; color:#cccccc; border:1px solid #555;");
    setText("確認する項目を選ぶと、ここに該当箇所を拡大して出します");
}

QRect CropView::show_crop(const QPixmap& pixmap, const Json* quad, QSize full_size) {
    if (quad_is_empty(quad) || pixmap.isNull()) {
        setPixmap(QPixmap());
        setText("（この項目には位置情報がありません。原本を見て入力してください）");
        return {};
    }
    const QSize full = full_size.isEmpty() ? pixmap.size() : full_size;
    const QRect area = crop_area(*quad, full);
    if (area.isEmpty()) {
        setPixmap(QPixmap());
        setText("（表示できる範囲がありませんでした）");
        return {};
    }
    // The same part of the smaller image shown; the full-resolution one may follow.
    const double across = double(pixmap.width()) / full.width();
    const double down = double(pixmap.height()) / full.height();
    const QRect shown =
        QRectF(area.x() * across, area.y() * down, area.width() * across, area.height() * down)
            .toAlignedRect()
            .intersected(pixmap.rect());
    _show_enlarged(pixmap.copy(shown.isEmpty() ? pixmap.rect() : shown));
    return area;
}

void CropView::show_region(const QImage& region) {
    if (!region.isNull()) _show_enlarged(QPixmap::fromImage(region));
}

void CropView::_show_enlarged(const QPixmap& part) {
    const QSize room(std::max(1, width() - CROP_INSET_PX), std::max(1, height() - CROP_INSET_PX));
    setPixmap(part.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace tavilo
