#pragma once
// Slow service work for the window, each worker run once on a thread of its own
// (MainWindow::_run_in_thread). Workers report only through their signals.
#include <QObject>
#include <QString>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/service/kelvora.h"

namespace tavilo {

// One free quota query (GET /amount).
class QuotaWorker : public QObject {
    Q_OBJECT
  public:
    // The client is the window's, shared with every other worker.
    explicit QuotaWorker(std::shared_ptr<KelvoraClient> client);

  public Q_SLOTS:
    void run();

  Q_SIGNALS:
    void finished(const tavilo::Json& amount);
    void failed(const QString& message);

  private:
    std::shared_ptr<KelvoraClient> client_;
};

// Where the window puts its answer to a spending question; the asking pool thread waits on it.
struct SpendingAnswer {
    std::shared_ptr<std::promise<bool>> promise;
};

// The limit a read keeps to and the limiter's clock: the service's own unless a test sets them.
struct ReadPace {
    int rate_per_min = DEFAULT_RATE_PER_MIN;
    double window_sec = RATE_WINDOW_SEC;
    std::shared_ptr<LimiterClock> clock;  // none: the steady clock
};

// One reading run of a whole folder.
class ReadWorker : public QObject {
    Q_OBJECT
  public:
    ReadWorker(std::filesystem::path folder, std::shared_ptr<KelvoraClient> client);

    std::filesystem::path folder;
    std::shared_ptr<KelvoraClient> client;
    // Stopped from the window's thread (stop sources are thread-safe): no new request starts.
    std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();
    // The free scans left per a quota answer given since the last read: past them the person is
    // asked first. None with the service: the read asks the service before its first request,
    // and without an answer the person is asked before it.
    std::optional<long long> free_scans_left;
    ReadPace pace;
    std::shared_ptr<const PdfPasswords> pdf_passwords;  // those the person gave this session
    // Set: the pages are read on this computer, and client is none.
    std::shared_ptr<const LocalEnginePool> local_engine;

  public Q_SLOTS:
    void run();

  Q_SIGNALS:
    void progress(int done, int total, const QString& label);
    // The quota answer the read asked for itself, before its first request.
    void quotaRead(const tavilo::Json& amount);
    // Every request start waits for the per-minute limit: seconds until the next may go, told
    // about once a second, then 0 when the wait has ended (RateLimiter's report).
    void waiting(double seconds_left);
    // The run's expected time left, once a few pages are done; after each page.
    void timeLeft(double seconds);
    // Emitted from a pool thread, which waits for the answer (or for the run to be stopped).
    void spendingQuestion(const tavilo::SpendingQuestion& question,
                          const tavilo::SpendingAnswer& answer);
    void finished(const tavilo::BatchResult& batch);
    void failed(const QString& message);
};

}  // namespace tavilo
