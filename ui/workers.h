#pragma once
// Slow service work for the window, each worker run once on a thread of its own
// (MainWindow::_run_in_thread). Workers report only through their signals.
#include <QObject>
#include <QString>
#include <filesystem>
#include <memory>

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

// One reading run of a whole folder.
class ReadWorker : public QObject {
    Q_OBJECT
  public:
    ReadWorker(std::filesystem::path folder, std::shared_ptr<KelvoraClient> client);

    std::filesystem::path folder;
    std::shared_ptr<KelvoraClient> client;

  public Q_SLOTS:
    void run();

  Q_SIGNALS:
    void progress(int done, int total, const QString& label);
    void finished(const tavilo::BatchResult& batch);
    void failed(const QString& message);
};

}  // namespace tavilo
