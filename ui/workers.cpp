#include "ui/workers.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/reading/database_setup.h"
#include "core/reading/ledger.h"
#include "core/register/issuer_register.h"
#include "core/review/store_move.h"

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

ReadWorker::ReadWorker(ReadingSession session) : session(std::move(session)) {}

void ReadWorker::run() {
    const std::shared_ptr<LimiterClock> clock =
        session.pace().clock ? session.pace().clock : steady_limiter_clock();
    const double started = clock->now();
    std::mutex estimate_lock;  // the pool threads finish pages at once
    TimeLeftEstimate estimate(session.pace().rate_per_min, session.pace().window_sec);
    ReadHooks hooks;
    // Runs on pool threads, possibly several at once: beyond the estimate it only emits, which
    // is thread-safe.
    hooks.progress = [&, this](int done, int total, const PageResult& result) {
        Q_EMIT progress(done, total, QString::fromStdString(result.page.label()));
        // Emitted under the lock, so that the estimates arrive in the order they were made.
        std::lock_guard guard(estimate_lock);
        estimate.page_done(result);
        if (const std::optional<double> left = estimate.seconds_left(total, clock->now() - started))
            Q_EMIT timeLeft(*left);
    };
    hooks.on_waiting = [this](double seconds_left) { Q_EMIT waiting(seconds_left); };
    hooks.quota_read = [this](const Json& amount) { Q_EMIT quotaRead(amount); };
    hooks.stop = stop->get_token();
    hooks.ask_before_spending = [this](const SpendingQuestion& question, std::stop_token stopped) {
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
        batch = session.read(hooks);
    } catch (const std::exception& failure) {
        Q_EMIT failed(QString::fromStdString(failure_text(failure)));
        return;
    } catch (...) {
        Q_EMIT failed(QStringLiteral("UnknownError: 不明なエラー"));
        return;
    }
    Q_EMIT finished(batch);
}

RegisterImportWorker::RegisterImportWorker(std::filesystem::path register_path,
                                           std::vector<std::filesystem::path> files)
    : register_path_(std::move(register_path)), files_(std::move(files)) {}

void RegisterImportWorker::run() {
    try {
        const RegisterImport done = import_register_files(
            register_path_, files_,
            [this](const std::string& line) { Q_EMIT progress(QString::fromStdString(line)); });
        Q_EMIT finished(QString::fromStdString(done.line()));
    } catch (const std::exception& failure) {
        Q_EMIT failed(QString::fromStdString(failure.what()));
    } catch (...) {
        Q_EMIT failed(QStringLiteral("不明なエラー"));
    }
}

ServerCheckWorker::ServerCheckWorker(std::string conninfo, bool typed)
    : conninfo_(std::move(conninfo)), typed_(typed) {}

void ServerCheckWorker::run() {
    try {
        const ServerCheck found = typed_ ? check_typed_server(conninfo_) : check_server(conninfo_);
        Q_EMIT finished(found.usable, QString::fromStdString(found.text));
    } catch (const std::exception& failure) {
        Q_EMIT failed(QString::fromStdString(failure.what()));
    } catch (...) {
        Q_EMIT failed(QStringLiteral("不明なエラー"));
    }
}

void LedgerMoveWorker::run() {
    try {
        Q_EMIT finished(
            QString::fromStdString(store_move_text(move_store(StoreLocation::embedded(), to_))));
    } catch (const std::exception& failure) {
        Q_EMIT failed(QString::fromStdString(failure.what()));
    } catch (...) {
        Q_EMIT failed(QStringLiteral("不明なエラー"));
    }
}

}  // namespace tavilo
