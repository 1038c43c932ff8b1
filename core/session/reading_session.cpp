#include "core/session/reading_session.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/reading/database.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "core/reading/plan_line.h"
#include "core/register/issuer_register.h"
#include "core/review/checks.h"
#include "core/service/config.h"
#include "core/service/fields.h"
#include "core/service/quota.h"

namespace tavilo {

bool key_found() {
    try {
        load_credentials();
        return true;
    } catch (const CredentialsNotFound&) {
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

ReadingEngine engine_to_use(std::optional<ReadingEngine> named) {
    if (named) return *named;
    return default_engine(load_engine_choice(), key_found());
}

ReadingSession::ReadingSession(std::filesystem::path folder, ReadingEngine engine)
    : folder_(std::move(folder)), engine_(engine) {}

void ReadingSession::open_engine() {
    if (local()) {
        if (!local_engine_) local_engine_ = std::make_shared<LocalEnginePool>();
    } else if (!client_) {
        client_ = std::make_shared<KelvoraClient>();  // the key from the environment or a file
    }
}

FolderPlan ReadingSession::plan() const {
    return plan_folder(folder_, recursive_, passwords_.get());
}

std::optional<PlanCost> ReadingSession::cost(const FolderPlan& plan,
                                             std::optional<std::string>* ledger_notice) const {
    if (local() && !local_engine_) return std::nullopt;
    const std::string signature = read_signature(INVOICE_FIELDS, local_engine_.get());
    // Planning makes no database: without one nothing is kept yet.
    std::error_code error;
    if (!chosen_store().shared() && !std::filesystem::exists(default_database_path(), error))
        return plan_cost(plan.pages, signature, nullptr, nullptr);
    try {
        const Ledger ledger;
        if (ledger_notice) *ledger_notice = ledger.notice();
        const PageMemo memo(ledger.location());
        std::vector<std::string> earlier;
        if (!local())
            for (const std::vector<FieldSpec>& set : EARLIER_INVOICE_FIELD_SETS)
                earlier.push_back(read_signature(set, nullptr));
        return plan_cost(plan.pages, signature, &ledger, &memo, earlier);
    } catch (const std::exception&) {
        return std::nullopt;  // the read itself says what is wrong with the ledger
    }
}

std::string ReadingSession::plan_line(const FolderPlan& plan, const std::optional<Json>& quota,
                                      std::optional<std::string>* ledger_notice) const {
    return tavilo::plan_line(plan, quota, local(), cost(plan, ledger_notice));
}

std::optional<Json> ReadingSession::ask_quota() const {
    if (local() || !client_) return std::nullopt;
    return client_->get_amount();
}

BatchResult ReadingSession::read(const ReadHooks& hooks) const {
    if (kept_only_) return read_kept(hooks);
    RunOptions options;
    if (local()) {
        options.local_engine = local_engine_;
        if (!options.local_engine) options.local_engine = std::make_shared<LocalEnginePool>();
    } else {
        options.client = client_;  // none: the runner makes one with the key found
        // Pages read before the field set grew keep their paid answers; this computer reads
        // the fields added since, free, when it can.
        options.earlier_field_sets = EARLIER_INVOICE_FIELD_SETS;
        options.supplement_engine =
            [pool = local_engine_]() -> std::shared_ptr<const LocalEnginePool> {
            return pool ? pool : std::make_shared<LocalEnginePool>();
        };
        options.reread_supplemented = reread_supplemented_;
    }
    options.pdf_passwords = passwords_;
    options.recursive = recursive_;
    options.rate_per_min = pace_.rate_per_min;
    options.rate_window_sec = pace_.window_sec;
    options.limiter_clock = pace_.clock;
    options.progress = hooks.progress;
    options.on_waiting = hooks.on_waiting;
    options.stop = hooks.stop;
    switch (spending_.kind) {
        case SpendingRule::Kind::unlimited:
            break;
        case SpendingRule::Kind::cap:
            // No question: the limit is a hard cap.
            options.requests_before_asking = spending_.requests.value_or(0);
            break;
        case SpendingRule::Kind::ask_past_free:
            if (local()) break;  // nothing is paid: nothing to ask
            options.ask_before_spending = hooks.ask_before_spending;
            options.requests_before_asking = spending_.requests;
            if (!options.requests_before_asking) {
                // No figure to trust: ask the service now; without an answer the person is
                // asked before the first request (a limit of 0).
                options.requests_before_asking = 0;
                try {
                    const std::optional<Json> amount = ask_quota();
                    const std::optional<long long> left =
                        amount ? read_quota(*amount).free_remaining : std::nullopt;
                    if (left) {
                        options.requests_before_asking = *left;
                        if (hooks.quota_read) hooks.quota_read(*amount);
                    }
                } catch (const std::exception&) {
                    // Unknown: the question comes before the first request.
                }
            }
            break;
    }
    return run_folder(folder_, INVOICE_FIELDS, options);
}

BatchResult ReadingSession::read_kept(const ReadHooks& hooks) const {
    std::error_code error;
    if (!std::filesystem::exists(default_database_path(), error)) {
        // Nothing is kept yet, and showing a folder makes no database.
        BatchResult batch;
        batch.plan = plan();
        batch.read_locally = local();
        for (const PageRef& page : batch.plan.pages) {
            PageResult result;
            result.page = page;
            result.index = static_cast<int>(batch.results.size());
            result.error = NOT_READ_YET;
            result.not_read_yet = true;
            batch.results.push_back(std::move(result));
        }
        batch.not_read_yet = static_cast<int>(batch.results.size());
        return batch;
    }
    RunOptions options;
    options.kept_only = true;
    if (local()) {
        // Its signature is part of the keys its answers are kept under.
        options.local_engine = local_engine_;
        if (!options.local_engine) options.local_engine = std::make_shared<LocalEnginePool>();
    }
    options.pdf_passwords = passwords_;
    options.recursive = recursive_;
    options.progress = hooks.progress;
    options.stop = hooks.stop;
    return run_folder(folder_, INVOICE_FIELDS, options);
}

void check_against_register(Sheet& sheet) {
    std::error_code error;
    if (std::filesystem::exists(default_register_path(), error)) {
        try {
            auto issuers = std::make_shared<const IssuerRegister>();
            if (issuers->imported()) sheet.issuers = std::move(issuers);
        } catch (const std::exception&) {
            // An unreadable register checks nothing: the numbers' form is still checked.
        }
    }
    const bool numbers = std::any_of(sheet.rows.begin(), sheet.rows.end(), [](const Row& row) {
        const Cell* number = row.cell("registration_number");
        return number && !number->display().empty();
    });
    if (!sheet.issuers && numbers)
        sheet.note_entries.emplace_back("registration_number", REGISTER_MISSING_NOTE);
    apply_checks(sheet);
}

Sheet sheet_of_read(const BatchResult& batch) {
    Sheet sheet = build_sheet(batch, INVOICE_FIELDS);
    check_against_register(sheet);
    return sheet;
}

Sheet reviewed_sheet(const BatchResult& batch, const ReviewStore* review) {
    Sheet sheet = sheet_of_read(batch);
    if (review) review->restore(sheet);
    return sheet;
}

WrittenExport export_sheet(const Sheet& sheet, const ExportFormat& format,
                           const std::filesystem::path& output) {
    WrittenExport written;
    written.settings = usable_export_settings(format);
    written.report = write_export(sheet, format, written.settings, output);
    return written;
}

}  // namespace tavilo
