#pragma once
// Makes page images for the window on pool threads, so that showing a new page never stalls
// it. Results come back as signals on the window's thread. Pages nobody wants any more when
// their turn comes are skipped, and results of an earlier sheet are dropped.
#include <QImage>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/intake/pages.h"
#include "ui/page_images.h"

namespace tavilo {

class PageProducer : public QObject {
    Q_OBJECT
  public:
    using MakePage = std::function<PageImage(const PageRef&, QSize fit)>;
    using MakeRegion = std::function<QImage(const PageRef&, QRect region)>;

    explicit PageProducer(QObject* parent = nullptr);
    ~PageProducer() override;  // waits for the pages under way

    // What makes pages and regions; tests put slow or failing ones here.
    MakePage make_page = make_page_image;
    MakeRegion make_region = make_page_region;

    // The pages (by key) worth making; a queued page outside them is skipped when its turn
    // comes. Set before requesting.
    void want_only(std::set<int> keys);
    // Makes the page unless it is under way already; urgent ones go before those made ahead.
    void request_page(int key, const PageRef& page, QSize fit, bool urgent);
    // Makes a region at full resolution; only the latest request is delivered.
    void request_region(int key, const PageRef& page, QRect region);
    // A new sheet: nothing asked before is delivered.
    void forget_all();

    bool is_making(int key) const { return _making.count(key) > 0; }
    bool idle() const { return _making.empty() && _regions_under_way == 0; }

  Q_SIGNALS:
    // The page's image, or an image that is null with the error.
    void page_ready(int key, const tavilo::PageImage& page);
    // The page was not made: nobody wanted it when its turn came. It may be asked for again.
    void page_skipped(int key);
    // The region of the page with this key, at full resolution; null when it failed.
    void region_ready(int key, QRect region, const QImage& image);

  private:
    struct Wanted {
        std::mutex mutex;
        std::set<int> keys;
        long long sheet = 0;
        long long region_ticket = 0;
    };

    void _page_done(long long sheet, int key, const PageImage& page, bool made);
    void _region_done(long long sheet, long long ticket, int key, QRect region,
                      const QImage& image);

    std::shared_ptr<Wanted> _wanted = std::make_shared<Wanted>();
    long long _sheet = 0;   // the window thread's copy
    std::set<int> _making;  // pages requested and not yet back
    int _regions_under_way = 0;
    QThreadPool _pool;
};

}  // namespace tavilo
