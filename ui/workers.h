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
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/reading/store_location.h"
#include "core/service/kelvora.h"
#include "core/session/reading_session.h"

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

// One reading run of a whole folder: the session's read, on a thread of its own.
class ReadWorker : public QObject {
    Q_OBJECT
  public:
    explicit ReadWorker(ReadingSession session);

    const ReadingSession session;
    // Stopped from the window's thread (stop sources are thread-safe): no new request starts.
    std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();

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

// One import of downloaded register files into the register file (import_register_files).
class RegisterImportWorker : public QObject {
    Q_OBJECT
  public:
    RegisterImportWorker(std::filesystem::path register_path,
                         std::vector<std::filesystem::path> files);

  public Q_SLOTS:
    void run();

  Q_SIGNALS:
    void progress(const QString& line);
    void finished(const QString& line);  // the result line
    void failed(const QString& message);

  private:
    const std::filesystem::path register_path_;
    const std::vector<std::filesystem::path> files_;
};

// One check of a shared database's connection string (check_server or check_typed_server):
// connecting may take the whole connect time-out.
class ServerCheckWorker : public QObject {
    Q_OBJECT
  public:
    // typed: a string from the settings' field, refused when it could not be saved; otherwise
    // the string in use (the environment variable's), checked as it is.
    ServerCheckWorker(std::string conninfo, bool typed);

  public Q_SLOTS:
    void run();

  Q_SIGNALS:
    void finished(bool usable, const QString& text);
    void failed(const QString& message);

  private:
    const std::string conninfo_;
    const bool typed_;
};

// One move of this computer's store to an office's server (move_store).
class LedgerMoveWorker : public QObject {
    Q_OBJECT
  public:
    explicit LedgerMoveWorker(StoreLocation to) : to_(std::move(to)) {}

  public Q_SLOTS:
    void run();

  Q_SIGNALS:
    void finished(const QString& line);  // what was moved (store_move_text)
    void failed(const QString& message);

  private:
    const StoreLocation to_;
};

}  // namespace tavilo
