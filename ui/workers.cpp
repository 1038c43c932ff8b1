#include "ui/workers.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/service/fields.h"
#include "core/service/quota.h"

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
    options.local_engine = local_engine;
    options.pdf_passwords = pdf_passwords;
    options.rate_per_min = pace.rate_per_min;
    options.rate_window_sec = pace.window_sec;
    options.limiter_clock = pace.clock;
    const std::shared_ptr<LimiterClock> clock = pace.clock ? pace.clock : steady_limiter_clock();
    const double started = clock->now();
    std::mutex estimate_lock;  // the pool threads finish pages at once
    TimeLeftEstimate estimate(pace.rate_per_min, pace.window_sec);
    // Runs on pool threads, possibly several at once: beyond the estimate it only emits, which
    // is thread-safe.
    options.progress = [&, this](int done, int total, const PageResult& result) {
        Q_EMIT progress(done, total, QString::fromStdString(result.page.label()));
        // Emitted under the lock, so that the estimates arrive in the order they were made.
        std::lock_guard guard(estimate_lock);
        estimate.page_done(result);
        if (const std::optional<double> left = estimate.seconds_left(total, clock->now() - started))
            Q_EMIT timeLeft(*left);
    };
    options.on_waiting = [this](double seconds_left) { Q_EMIT waiting(seconds_left); };
    options.stop = stop->get_token();
    options.requests_before_asking = free_scans_left;
    if (client && !local_engine && !free_scans_left) {
        // No figure the window may trust: ask now; without an answer the person is asked
        // before the first request (a limit of 0).
        options.requests_before_asking = 0;
        try {
            const Json amount = client->get_amount();
            if (const std::optional<long long> left = read_quota(amount).free_remaining) {
                options.requests_before_asking = *left;
                Q_EMIT quotaRead(amount);
            }
        } catch (const std::exception&) {
            // Unknown: the question comes before the first request.
        }
    }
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
