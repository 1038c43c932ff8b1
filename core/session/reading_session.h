#pragma once
// One folder's road from the engine choice to the written file, the same for the window and
// tavilo-read: plan → engine → spending rule and quota → run → sheet → kept review → settings
// check → export. The front ends only present what it computes (dialogs, progress, exit codes).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/json.h"
#include "core/export/export_settings.h"
#include "core/export/exporter.h"
#include "core/export/formats.h"
#include "core/intake/pages.h"
#include "core/intake/pdf_passwords.h"
#include "core/local/local_engine.h"
#include "core/reading/batch.h"
#include "core/reading/engine_choice.h"
#include "core/reading/plan_cost.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/service/kelvora.h"

namespace tavilo {

// Whether a key is there to read with. A key that is there but unusable counts, so that the
// service's own message says what is wrong with it.
bool key_found();

// The engine a read uses: the one named (the window's box, `--engine`), else the kept choice,
// else the service when a key is found, else this computer.
ReadingEngine engine_to_use(std::optional<ReadingEngine> named);

// How many requests a read may send before it stops or asks.
struct SpendingRule {
    enum class Kind {
        unlimited,      // no limit
        cap,            // stop before passing `requests`, no question (tavilo-read --max-scans)
        ask_past_free,  // ask before the first request beyond the free scans (the window)
    };
    Kind kind = Kind::unlimited;
    std::optional<long long> requests;  // cap: the cap; ask_past_free: free scans known now

    static SpendingRule unlimited() { return {}; }
    static SpendingRule cap(long long requests) { return {Kind::cap, requests}; }
    // free_scans_known: from a quota answer given since the last paid read; none lets the read
    // ask the service itself before its first request.
    static SpendingRule ask_past_free(std::optional<long long> free_scans_known) {
        return {Kind::ask_past_free, free_scans_known};
    }
};

// The limit a read keeps to and the limiter's clock: the service's own unless a test sets them.
struct ReadPace {
    int rate_per_min = DEFAULT_RATE_PER_MIN;
    double window_sec = RATE_WINDOW_SEC;
    std::shared_ptr<LimiterClock> clock;  // none: the steady clock
};

// What a front end is told while a read runs, each on the thread the run calls it from.
struct ReadHooks {
    ProgressCallback progress;
    WaitingCallback on_waiting;
    // Asked when the spending rule is ask_past_free; without it that rule is a hard cap.
    SpendingQuestionCallback ask_before_spending;
    // The quota answer the read asked for itself, before its first request.
    std::function<void(const Json& amount)> quota_read;
    std::stop_token stop;
};

// One read of one folder, made on the front end's thread and run on another: every member is
// fixed before read() starts, so the value may be copied to the reading thread.
class ReadingSession {
  public:
    ReadingSession(std::filesystem::path folder, ReadingEngine engine);

    const std::filesystem::path& folder() const { return folder_; }
    ReadingEngine engine() const { return engine_; }
    bool local() const { return engine_ == ReadingEngine::local; }

    // The engine's parts, shared with other reads; open_engine() makes the missing one.
    void use_client(std::shared_ptr<KelvoraClient> client) { client_ = std::move(client); }
    void use_local_engine(std::shared_ptr<const LocalEnginePool> pool) {
        local_engine_ = std::move(pool);
    }
    // Makes the client (CredentialsNotFound without a key) or the local engine (it fails
    // without its data) unless one was given.
    void open_engine();
    const std::shared_ptr<KelvoraClient>& client() const { return client_; }

    void use_passwords(std::shared_ptr<const PdfPasswords> passwords) {
        passwords_ = std::move(passwords);
    }
    void set_pace(const ReadPace& pace) { pace_ = pace; }
    const ReadPace& pace() const { return pace_; }
    void set_spending(const SpendingRule& rule) { spending_ = rule; }
    // The person asks that fields read on this computer to complete earlier answers be read
    // through the service after all (each such page is one more request).
    void set_reread_supplemented(bool reread) { reread_supplemented_ = reread; }
    // Whether the files of the folders below are read too (default: the folder's own only).
    void set_recursive(bool recursive) { recursive_ = recursive; }
    bool recursive() const { return recursive_; }
    // Pages are answered only from what the ledger and the page-key memo keep, as a folder
    // read before is shown again: nothing is sent, no client is needed or made, no quota is
    // asked, and pages without a kept answer are left unread (NOT_READ_YET), not failed.
    void set_kept_only(bool kept_only) { kept_only_ = kept_only; }
    bool kept_only() const { return kept_only_; }

    // The folder as it is now, with the passwords given. Throws as plan_folder.
    FolderPlan plan() const;
    // What reading the plan would send, from the ledger and the page-key memo, without
    // preparing or sending anything; none when the ledger cannot be opened, or the local
    // engine is not open yet (its answers are kept under keys of its own). Opening the ledger
    // may set aside a damaged one or leave out entries of its file form: ledger_notice then
    // says so, once, as a read would.
    std::optional<PlanCost> cost(const FolderPlan& plan,
                                 std::optional<std::string>* ledger_notice = nullptr) const;
    // The plan line with the cost and the quota answer given.
    std::string plan_line(const FolderPlan& plan, const std::optional<Json>& quota,
                          std::optional<std::string>* ledger_notice = nullptr) const;
    // The service's quota answer (GET /amount); none for a read on this computer. Throws the
    // client's errors.
    std::optional<Json> ask_quota() const;

    // Reads every page. The runner plans the folder again as it is now. Throws as run_folder.
    BatchResult read(const ReadHooks& hooks) const;

  private:
    BatchResult read_kept(const ReadHooks& hooks) const;

    std::filesystem::path folder_;
    ReadingEngine engine_;
    std::shared_ptr<KelvoraClient> client_;
    std::shared_ptr<const LocalEnginePool> local_engine_;
    std::shared_ptr<const PdfPasswords> passwords_;
    ReadPace pace_;
    SpendingRule spending_;
    bool reread_supplemented_ = false;
    bool recursive_ = false;
    bool kept_only_ = false;
};

// Said once per read when no register is imported: numbers were checked for their form only.
inline constexpr const char* REGISTER_MISSING_NOTE =
    "登録番号は形だけを確かめました。登録番号データを取り込むと、公表されている登録と照らし合わせま"
    "す";

// The sheet's registration numbers checked against the register on this computer (when one was
// imported), with the checks before posting applied again.
void check_against_register(Sheet& sheet);

// The sheet of a read: the invoice fields of every page, checked for posting as of today and
// against the register.
Sheet sheet_of_read(const BatchResult& batch);
// The same with the review kept for its pages (none: no review to restore).
Sheet reviewed_sheet(const BatchResult& batch, const ReviewStore* review);

struct WrittenExport {
    ExportReport report;
    ExportSettings settings;  // what the lines were written with
};

// The settings an export in `format` writes with, checked (usable_export_settings), then the
// file written. Throws ExportSettingsError before anything is written, then as write_export.
WrittenExport export_sheet(const Sheet& sheet, const ExportFormat& format,
                           const std::filesystem::path& output);

}  // namespace tavilo
