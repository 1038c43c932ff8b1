#include "ui/page_producer.h"

#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <exception>
#include <utility>

#include "core/intake/images.h"

namespace tavilo {
namespace {

// Two threads: one makes the page asked for while the other makes one ahead.
constexpr int PRODUCER_THREADS = 2;
constexpr int URGENT_PRIORITY = 2;
constexpr int REGION_PRIORITY = 1;
constexpr int AHEAD_PRIORITY = 0;

}  // namespace

PageProducer::PageProducer(QObject* parent) : QObject(parent) {
    _pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, PRODUCER_THREADS));
}

PageProducer::~PageProducer() {
    _pool.clear();
    _pool.waitForDone();
}

void PageProducer::want_only(std::set<int> keys) {
    std::lock_guard lock(_wanted->mutex);
    _wanted->keys = std::move(keys);
}

void PageProducer::forget_all() {
    std::lock_guard lock(_wanted->mutex);
    _wanted->keys.clear();
    _sheet = ++_wanted->sheet;
    // Work of the earlier sheet still comes back, and is dropped then.
    _making.clear();
    _regions_under_way = 0;
}

void PageProducer::request_page(int key, const PageRef& page, QSize fit, bool urgent) {
    if (_making.count(key)) return;
    _making.insert(key);
    const long long sheet = _sheet;
    std::shared_ptr<Wanted> wanted = _wanted;
    MakePage make = make_page;
    _pool.start(
        [=, this] {
            bool still_wanted = false;
            {
                std::lock_guard lock(wanted->mutex);
                still_wanted = wanted->sheet == sheet && wanted->keys.count(key) > 0;
            }
            PageImage made;
            if (still_wanted) {
                try {
                    made = make(page, fit);
                } catch (const std::exception& failure) {
                    made.error = QString::fromUtf8(failure.what());
                }
                image_thread_shutdown();  // pool threads live on; libvips' buffers need not
            }
            // The producer waits for its pool before it goes, so it is alive here; a queued
            // call to a producer gone since is dropped by Qt.
            QMetaObject::invokeMethod(
                this,
                [this, sheet, key, made = std::move(made), still_wanted] {
                    _page_done(sheet, key, made, still_wanted);
                },
                Qt::QueuedConnection);
        },
        urgent ? URGENT_PRIORITY : AHEAD_PRIORITY);
}

void PageProducer::request_region(int key, const PageRef& page, QRect region) {
    long long ticket = 0;
    {
        std::lock_guard lock(_wanted->mutex);
        ticket = ++_wanted->region_ticket;
    }
    ++_regions_under_way;
    const long long sheet = _sheet;
    std::shared_ptr<Wanted> wanted = _wanted;
    MakeRegion make = make_region;
    _pool.start(
        [=, this] {
            bool latest = false;
            {
                std::lock_guard lock(wanted->mutex);
                latest = wanted->sheet == sheet && wanted->region_ticket == ticket;
            }
            QImage image;
            if (latest) {
                try {
                    image = make(page, region);
                } catch (const std::exception&) {
                    image = QImage();  // the crop stays as the page image shows it
                }
                image_thread_shutdown();
            }
            QMetaObject::invokeMethod(
                this,
                [this, sheet, key, region, image = std::move(image), ticket] {
                    _region_done(sheet, ticket, key, region, image);
                },
                Qt::QueuedConnection);
        },
        REGION_PRIORITY);
}

void PageProducer::_page_done(long long sheet, int key, const PageImage& page, bool made) {
    if (sheet != _sheet) return;  // an earlier sheet's; its key may be under way again now
    _making.erase(key);
    if (made)
        Q_EMIT page_ready(key, page);
    else
        Q_EMIT page_skipped(key);
}

void PageProducer::_region_done(long long sheet, long long ticket, int key, QRect region,
                                const QImage& image) {
    if (sheet != _sheet) return;
    --_regions_under_way;
    bool latest = false;
    {
        std::lock_guard lock(_wanted->mutex);
        latest = _wanted->region_ticket == ticket;
    }
    if (latest && !image.isNull()) Q_EMIT region_ready(key, region, image);
}

}  // namespace tavilo
