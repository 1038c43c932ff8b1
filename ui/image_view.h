#pragma once
// The page view (whole page with value outlines) and the crop view (enlarged cut-out).
#include <QColor>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPolygonF>
#include <QRect>
#include <QSize>
#include <QTransform>
#include <vector>

#include "core/base/json.h"

class QGraphicsPixmapItem;
class QGraphicsPolygonItem;
class QGraphicsScene;

namespace tavilo {

// Quad coordinates run from 0 to this value across the image's width and height.
inline constexpr double NORMALIZED_MAX = 1000.0;
inline const QColor ACTIVE_PEN{220, 30, 30};
inline const QColor OTHER_PEN{120, 160, 220};
// The most Ctrl + wheel enlarges a page: screen pixels per page pixel. Eight makes a single
// pixel of a small scan's digit plainly visible; more only shows bigger blocks.
inline constexpr double PAGE_MAX_ZOOM = 8.0;
inline constexpr const char* PREPARING_TEXT = "表示の準備中…";

// A quad (points with "x" and "y" in 0..1000) in pixel coordinates of an image of this size.
QPolygonF quad_to_polygon(const Json& quad, QSizeF size);

// True when a quad is absent or has no points: the value has no position.
inline bool quad_is_empty(const Json* quad) { return quad == nullptr || quad->is_empty_value(); }

// The part of a page of full_size pixels that the crop view enlarges for the quad: its box with
// margins, within the page. Empty when nothing of it lies on the page.
QRect crop_area(const Json& quad, QSize full_size);

// The page, fitted whole. Scene coordinates are the page image's full pixels, whatever size the
// shown image has, so outlines sit on their values at every size. Ctrl + wheel zooms around the
// pointer, between the whole page and PAGE_MAX_ZOOM; the plain wheel zooms by steps around the
// middle, without limits; a left drag pans; a double-click fits the whole page again. While fitted,
// a resize fits again; after a zoom it keeps the zoom.
class PageView : public QGraphicsView {
    Q_OBJECT
    Q_PROPERTY(QSize page_size READ page_size)
  public:
    explicit PageView(QWidget* parent = nullptr);

    // The page as the image shown, stretched over its full size (none: the image's own).
    void show_page(const QPixmap& pixmap, QSize full_size = {});
    void clear_page();
    QSize page_size() const;  // full pixels; (0, 0) without a page
    // Says the next page is being prepared, over whatever is shown; false takes it away.
    void show_preparing(bool preparing);
    bool is_preparing() const;
    // Outlines of the page's values; the active quad is drawn last and stronger. A quad that is
    // the active one itself (same object) is not drawn twice; an equal quad of another cell is.
    void draw_quads(const std::vector<const Json*>& quads, const Json* active);
    // Scrolls the least amount that brings the quad (with 60-pixel margins) into view.
    void center_on_quad(const Json* quad);

    // The scale at which the whole page fits the view as it is now (1 without a page).
    double fitted_scale() const;
    // True while the page is shown as the last fit left it: no zoom since.
    bool is_fitted() const;

    QGraphicsPixmapItem* pixmap_item() const { return _pixmap_item; }
    const std::vector<QGraphicsPolygonItem*>& polygons() const { return _polygons; }

  public Q_SLOTS:
    void fit_page();

  protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void _add_outline(const Json& quad, const QColor& colour, int width);
    // Scales by the factor, kept within the zoom limits, so that the page point at the viewport
    // position stays there (as far as the scroll bars allow).
    void _zoom_at(double factor, QPointF at);

    QGraphicsScene* _scene = nullptr;
    QGraphicsPixmapItem* _pixmap_item = nullptr;
    QSize _page_size;
    QLabel* _preparing = nullptr;
    std::vector<QGraphicsPolygonItem*> _polygons;
    bool _fitted = false;
    QTransform _fit_transform;  // what the last fit left, to notice zooms made through scale()
};

class CropView : public QLabel {
    Q_OBJECT
  public:
    explicit CropView(QWidget* parent = nullptr);
    // Shows the part of the page around the quad (crop_area), enlarged once to the label's
    // current size, from the image shown of a page of full_size pixels (none: the image's
    // own). Gives that part, empty when nothing was shown.
    QRect show_crop(const QPixmap& pixmap, const Json* quad, QSize full_size = {});
    // The same part at full resolution, when it arrives.
    void show_region(const QImage& region);

  private:
    void _show_enlarged(const QPixmap& part);
};

}  // namespace tavilo
