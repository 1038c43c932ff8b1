#include "ui/image_view.h"

#include <vips/vips.h>

#include <QByteArray>
#include <QGraphicsPixmapItem>
#include <QGraphicsPolygonItem>
#include <QGraphicsScene>
#include <QPen>
#include <QResizeEvent>
#include <QWheelEvent>
#include <algorithm>
#include <mutex>
#include <string>

namespace tavilo {

namespace {

constexpr double WHEEL_ZOOM = 1.15;
constexpr int CENTER_MARGIN_PX = 60;
constexpr int OTHER_PEN_WIDTH = 2;
constexpr int ACTIVE_PEN_WIDTH = 4;
constexpr qreal OUTLINE_Z = 10;
constexpr double CROP_MIN_MARGIN_X_PX = 40;
constexpr double CROP_MIN_MARGIN_Y_PX = 30;
constexpr double CROP_MARGIN_X_FACTOR = 0.6;
constexpr double CROP_MARGIN_Y_FACTOR = 1.5;
constexpr int CROP_INSET_PX = 8;

// Holds one vips image reference and drops it on every way out.
struct VipsRef {
    VipsImage* image = nullptr;
    ~VipsRef() {
        if (image) g_object_unref(image);
    }
};

[[noreturn]] void throw_vips_error(const std::string& what) {
    std::string detail = vips_error_buffer();
    vips_error_clear();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    throw ImageDecodeError(detail.empty() ? what : what + ": " + detail);
}

// Decodes bytes Qt could not read: the codec converts them to 8-bit RGB PNG, which Qt reads.
QPixmap pixmap_through_codec(std::string_view data) {
    static std::once_flag vips_ready;
    std::call_once(vips_ready, [] { VIPS_INIT("tavilo"); });

    VipsRef in;
    in.image = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
    if (!in.image) throw_vips_error("画像を開けませんでした");
    VipsImage* current = in.image;

    VipsRef opaque;
    if (vips_image_hasalpha(current)) {
        if (vips_extract_band(current, &opaque.image, 0, "n", current->Bands - 1, nullptr))
            throw_vips_error("画像を変換できませんでした");
        current = opaque.image;
    }
    VipsRef rgb;
    if (vips_colourspace(current, &rgb.image, VIPS_INTERPRETATION_sRGB, nullptr))
        throw_vips_error("画像を変換できませんでした");
    VipsRef bytes8;
    if (vips_cast_uchar(rgb.image, &bytes8.image, nullptr))
        throw_vips_error("画像を変換できませんでした");

    void* png = nullptr;
    size_t png_size = 0;
    // Only for display: the fastest compression will do.
    if (vips_pngsave_buffer(bytes8.image, &png, &png_size, "compression", 1, nullptr))
        throw_vips_error("画像を変換できませんでした");
    QPixmap pixmap;
    pixmap.loadFromData(static_cast<const uchar*>(png), static_cast<uint>(png_size), "PNG");
    g_free(png);
    return pixmap;
}

double point_member(const Json& point, std::string_view name) {
    const Json& member = point[name];
    return member.is_number() ? member.as_double() : 0.0;
}

}  // namespace

QPixmap pixmap_from_bytes(std::string_view data) {
    QPixmap pixmap;
    const QByteArray bytes =
        QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()));
    if (pixmap.loadFromData(bytes) && !pixmap.isNull()) return pixmap;
    return pixmap_through_codec(data);
}

QPolygonF quad_to_polygon(const Json& quad, QSizeF size) {
    QPolygonF polygon;
    if (!quad.is_array()) return polygon;
    for (const Json& point : quad.as_array()) {
        polygon << QPointF(point_member(point, "x") / NORMALIZED_MAX * size.width(),
                           point_member(point, "y") / NORMALIZED_MAX * size.height());
    }
    return polygon;
}

// ---- PageView ----

PageView::PageView(QWidget* parent) : QGraphicsView(parent) {
    _scene = new QGraphicsScene(this);
    setScene(_scene);
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    setDragMode(QGraphicsView::ScrollHandDrag);
    setBackgroundBrush(QColor(60, 60, 64));
}

void PageView::show_page(const QPixmap& pixmap) {
    _scene->clear();
    _polygons.clear();
    _pixmap_item = _scene->addPixmap(pixmap);
    _scene->setSceneRect(0, 0, pixmap.width(), pixmap.height());
    fit_page();
}

void PageView::clear_page() {
    _scene->clear();
    _pixmap_item = nullptr;
    _polygons.clear();
}

void PageView::fit_page() {
    if (!_pixmap_item) return;
    fitInView(_pixmap_item, Qt::KeepAspectRatio);
    _fitted = true;
}

QSize PageView::page_size() const {
    return _pixmap_item ? _pixmap_item->pixmap().size() : QSize(0, 0);
}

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
    const double factor = event->angleDelta().y() > 0 ? WHEEL_ZOOM : 1.0 / WHEEL_ZOOM;
    scale(factor, factor);
    event->accept();
}

void PageView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    if (!_fitted) fit_page();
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

void CropView::show_crop(const QPixmap& pixmap, const Json* quad) {
    if (quad_is_empty(quad) || pixmap.isNull()) {
        setPixmap(QPixmap());
        setText("（この項目には位置情報がありません。原本を見て入力してください）");
        return;
    }
    const QRectF box = quad_to_polygon(*quad, QSizeF(pixmap.size())).boundingRect();
    const double margin_x = std::max(CROP_MIN_MARGIN_X_PX, CROP_MARGIN_X_FACTOR * box.width());
    const double margin_y = std::max(CROP_MIN_MARGIN_Y_PX, CROP_MARGIN_Y_FACTOR * box.height());
    const QRect area = box.adjusted(-margin_x, -margin_y, margin_x, margin_y)
                           .intersected(QRectF(0, 0, pixmap.width(), pixmap.height()))
                           .toRect();
    if (area.isEmpty()) {
        setPixmap(QPixmap());
        setText("（表示できる範囲がありませんでした）");
        return;
    }
    const QSize room(std::max(1, width() - CROP_INSET_PX), std::max(1, height() - CROP_INSET_PX));
    setPixmap(pixmap.copy(area).scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace tavilo
