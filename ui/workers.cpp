#include "ui/workers.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/service/fields.h"

namespace tavilo {

QuotaWorker::QuotaWorker(std::shared_ptr<KelvoraClient> client) : client_(std::move(client)) {}

void QuotaWorker::run() {
    Json amount;
    try {
        amount = client_->get_amount();
    } catch (const std::exception& failure) {
        // The message alone: for a KelvoraError that is its whole error text.
        Q_EMIT failed(QString::fromStdString(failure.what()));
        return;
    } catch (...) {
        Q_EMIT failed(QStringLiteral("不明なエラー"));
        return;
    }
    Q_EMIT finished(amount);
}

ReadWorker::ReadWorker(std::filesystem::path folder, std::shared_ptr<KelvoraClient> client)
    : folder(std::move(folder)), client(std::move(client)) {}

void ReadWorker::run() {
    RunOptions options;
    options.client = client;
    // Runs on pool threads, possibly several at once: it only emits, which is thread-safe.
    options.progress = [this](int done, int total, const PageResult& result) {
        Q_EMIT progress(done, total, QString::fromStdString(result.page.label()));
    };
    options.stop = stop->get_token();
    options.requests_before_asking = free_scans_left;
    options.ask_before_spending = [this](const SpendingQuestion& question,
                                         std::stop_token stopped) {
        SpendingAnswer answer{std::make_shared<std::promise<bool>>()};
        std::future<bool> reply = answer.promise->get_future();
        Q_EMIT spendingQuestion(question, answer);
        // A run stopped meanwhile (the window closing, say) takes no answer as a no.
        while (reply.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (stopped.stop_requested()) return false;
        }
        return reply.get();
    };
    BatchResult batch;
    try {
        // The folder, not the window's plan: the runner plans it again as it is now.
        batch = run_folder(folder, INVOICE_FIELDS, options);
    } catch (const std::exception& failure) {
        Q_EMIT failed(QString::fromStdString(failure_text(failure)));
        return;
    } catch (...) {
        Q_EMIT failed(QStringLiteral("UnknownError: 不明なエラー"));
        return;
    }
    Q_EMIT finished(batch);
}

}  // namespace tavilo
