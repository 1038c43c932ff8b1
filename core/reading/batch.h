#pragma once
// Reads one folder: every page the ledger does not know is sent from a pool of threads under a
// per-minute limit on request starts; one result per page comes back, in page order.
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/intake/pages.h"
#include "core/intake/pdf_passwords.h"
#include "core/local/local_engine.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "core/reading/spending_gate.h"
#include "core/service/kelvora.h"

namespace tavilo {

struct ReviewSummary;  // core/review/triage.h

inline constexpr int DEFAULT_WORKERS = 6;
inline constexpr int DEFAULT_RATE_PER_MIN = 60;
inline constexpr double RATE_WINDOW_SEC = 60.0;
// Prepared pages that wait in line for a request start (besides one page per preparing thread
// that waits for room, and the one that waits for the start itself): enough that a start never
// waits for preparation, few enough that photographs' pixels do not pile up.
inline constexpr std::size_t PREPARED_AHEAD = 2;

// The error text of a page that a stopped run never started: it is not in the ledger, so the
// next read sends it.
inline constexpr const char* NOT_READ_AFTER_STOP = "中止したため読み取っていません";

// The error text of a page that a read from the kept answers only (RunOptions::kept_only) found
// no answer for: nothing was sent, and it is no failure; a read of the folder sends it.
inline constexpr const char* NOT_READ_YET =
    "まだ読み取っていません（これまでの読み取りの記録にありません）";

// The limiter's time: a monotonic clock in seconds and a sleep that ends early when stopped.
// Tests give a clock of their own to check the window exactly.
class LimiterClock {
  public:
    virtual ~LimiterClock() = default;
    virtual double now() = 0;
    virtual void sleep(double seconds, std::stop_token stop) = 0;
};

// The steady clock and a real sleep.
std::shared_ptr<LimiterClock> steady_limiter_clock();

// Told that request starts wait for the limit: seconds_left until the next start may go when a
// wait of at least MIN_REPORTED_WAIT_SEC begins and about once a second while it lasts, then 0
// once it has ended. Called on the waiting thread with no lock held. One waiting thread reports
// for all of them, so the calls never overlap and a wait is told once however many threads
// wait; when that thread gets its start, another still waiting long tells its wait afresh.
using WaitingCallback = std::function<void(double seconds_left)>;

// Waits shorter than this are the limit's normal pace between starts, not a pause worth telling.
inline constexpr double MIN_REPORTED_WAIT_SEC = 1.0;
// How often a reported wait is told again.
inline constexpr double WAITING_REPORT_EVERY_SEC = 1.0;

// Sliding-window limit on request starts: within any window_sec at most per_minute starts.
class RateLimiter {
  public:
    // Throws std::invalid_argument when per_minute is below 1 or window_sec is not positive.
    explicit RateLimiter(int per_minute = DEFAULT_RATE_PER_MIN, double window_sec = RATE_WINDOW_SEC,
                         std::shared_ptr<LimiterClock> clock = steady_limiter_clock(),
                         WaitingCallback on_waiting = {});

    // Blocks (sleeping, at least 0.01 s at a time, at most WAITING_REPORT_EVERY_SEC when waits
    // are told) until a start is allowed, then records it.
    void acquire();
    // The same, but gives up without recording a start once stop is requested: false then.
    bool acquire(std::stop_token stop);

    int per_minute() const { return per_minute_; }
    double window_sec() const { return window_sec_; }

  private:
    void report(double seconds_left);

    int per_minute_;
    double window_sec_;
    std::shared_ptr<LimiterClock> clock_;
    WaitingCallback on_waiting_;
    std::deque<double> _starts;  // monotonic times of the starts inside the window, oldest first
    std::mutex _lock;            // held only while deciding
    bool _reporting = false;     // a waiting thread reports the wait; guarded by _lock
};

// The outcome of one page.
struct PageResult {
    PageRef page;
    int index = 0;                     // position in the run's page list
    std::optional<Json> raw;           // the response; none when the page failed
    std::optional<std::string> error;  // the failure text; none when the page succeeded
    double elapsed_sec = 0.0;          // producing to outcome, limiter wait included
    bool from_ledger = false;          // raw came from the ledger, no request made
    // The page of this run (its index) whose answer this page shares because their bytes are
    // the same: that page was read once, in this run, and this one made no request. None for a
    // page answered from an earlier read's entry (from_ledger alone) or read itself.
    std::optional<int> same_as;
    // A read from the kept answers only found none for the page (error NOT_READ_YET).
    bool not_read_yet = false;
    bool resized = false;                          // the prepared image was resampled
    std::optional<std::pair<int, int>> sent_size;  // (width, height) of the prepared image
    // The ledger key of the prepared page; empty when the page never got that far. A person's
    // review of the page is kept under it, so it follows the content, not the file name.
    std::string content_key;

    bool ok() const { return raw.has_value(); }
    // "data"."values" and "data"."normalized" of raw; an empty object when missing.
    const Json& values() const;
    const Json& normalized() const;
    // The review summary of raw (of an empty object when the page failed), no declared names.
    // Defined with the review rules (core/review/batch_review.cpp).
    ReviewSummary review() const;
};

// The outcome of one run.
struct BatchResult {
    FolderPlan plan;                  // the whole folder's plan, also with only_pages
    std::vector<PageResult> results;  // ascending index
    double elapsed_sec = 0.0;         // pool phase only
    int consumed_pages = 0;           // responses returned by the service in this run
    bool read_locally = false;        // the local engine read the pages: nothing was paid
    int not_read_yet = 0;             // pages a read from the kept answers only found no answer for
    // Pages whose bytes were produced and prepared in this run; the others failed before, were
    // not read, or were answered through the page-key memo without either.
    int prepared_pages = 0;
    bool stopped = false;  // pages were left unread because the run was stopped
    // A damaged ledger was kept aside, or entries of its file form were left out: tell the user.
    std::optional<std::string> ledger_notice;

    std::vector<PageResult> ok_results() const;
    std::vector<PageResult> failed_results() const;
    // Action text -> items over the ok pages; only non-zero totals, in order of first addition.
    std::vector<std::pair<std::string, int>> review_counts() const;
    // "5ページを読み取りました（1ページは失敗）。要確認 打つ 2件／見比べる 1件"
    std::string headline() const;
};

// Called once per finished page, on the pool thread that finished it, with no lock held.
// done counts finished pages (order of completion), total is the number of pages in the run.
using ProgressCallback = std::function<void(int done, int total, const PageResult& result)>;

struct RunOptions {
    std::shared_ptr<KelvoraClient> client;  // none: a new client (credentials looked up)
    // Set: pages are read on this computer instead, free and offline. No client is made, no
    // request limit or spending question applies, and answers are kept under keys of their
    // own, so a local answer never stands in for a paid one nor the other way round.
    std::shared_ptr<const LocalEnginePool> local_engine;
    int workers = DEFAULT_WORKERS;            // below 1 counts as 1
    int rate_per_min = DEFAULT_RATE_PER_MIN;  // at least 1
    std::shared_ptr<Ledger> ledger;           // none: the default ledger, enabled = use_ledger
    // None: the memo in the ledger's database, when the ledger is enabled.
    std::shared_ptr<PageMemo> page_memo;
    bool use_ledger = true;
    bool recursive = false;
    // Passwords the person gave for locked PDFs of the folder (none: such PDFs are left out).
    std::shared_ptr<const PdfPasswords> pdf_passwords;
    ProgressCallback progress;
    std::optional<std::vector<PageRef>> only_pages;  // read these instead of the plan's pages
    double rate_window_sec = RATE_WINDOW_SEC;        // the limiter's window; only tests shorten it
    // Stopping starts no new page and no new request; requests in flight finish and are stored,
    // and every page not read carries NOT_READ_AFTER_STOP.
    std::stop_token stop;
    // Requests the run may make before it asks ask_before_spending (none: no limit). Without
    // a callback the limit is a hard cap: the run stops before passing it.
    std::optional<long long> requests_before_asking;
    SpendingQuestionCallback ask_before_spending;
    // Told when every request start waits for the limit, so a display never looks hung.
    WaitingCallback on_waiting;
    std::shared_ptr<LimiterClock> limiter_clock;  // none: the steady clock; only tests set one
    // Only what the ledger and the page-key memo keep answers pages: nothing is sent, no client
    // is needed, and the other pages carry NOT_READ_YET (not_read_yet), not as failures.
    bool kept_only = false;
    // Told, on the preparing thread, the index of each page whose bytes were just prepared.
    std::function<void(int index)> on_prepared;
    // Field sets the service read pages with before, newest first, each a leading part of the
    // run's fields. A page the ledger knows under one of them is not sent again: it keeps that
    // answer, and the fields added since are read by supplement_engine on this computer, free
    // (made on first need, once; none, or a failure to make it: they stay empty). Only for
    // reads through the service.
    std::vector<std::vector<FieldSpec>> earlier_field_sets;
    std::function<std::shared_ptr<const LocalEnginePool>()> supplement_engine;
    // The person asked: pages whose added fields were read on this computer are sent again
    // with every field, through the spending gate like any request.
    bool reread_supplemented = false;
};

// The member of an answer that lists the fields read on this computer to complete an answer
// the service gave for an earlier field set, and the one that names that earlier answer's page
// key and answer digest, so that a person's review of the page carries over.
inline constexpr const char* READ_LOCALLY_MEMBER = "read_locally";
inline constexpr const char* EARLIER_ANSWER_MEMBER = "earlier_answer";

// Whether the answer's data lists fields read on this computer to complete it.
bool has_locally_read_fields(const Json& answer);

// "1分あたりの上限に達したため待っています（あと42秒）": the wait in whole seconds, rounded up.
std::string waiting_text(double seconds_left);

// The time a run has left, from the pages done so far and the limit on request starts. Not
// thread-safe: a caller on several pool threads holds its own lock around it.
class TimeLeftEstimate {
  public:
    // Pages done before any estimate is given: the first pages say little about the pace.
    static constexpr int MIN_PAGES = 3;

    explicit TimeLeftEstimate(int rate_per_min = DEFAULT_RATE_PER_MIN,
                              double window_sec = RATE_WINDOW_SEC);
    // One more page is done; requested when it made a request to the service.
    void page_done(bool requested);
    void page_done(const PageResult& result);
    // Seconds until the last of total pages is done, elapsed_sec after the run began: the
    // pace so far, but never sooner than the limit lets the requests still to come start
    // (as many, in proportion, as the pages done needed). None before MIN_PAGES are done.
    std::optional<double> seconds_left(int total, double elapsed_sec) const;

  private:
    int rate_per_min_;
    double window_sec_;
    int done_ = 0;
    int requested_ = 0;
};

// Whether the page cost a request: it was sent, answered or refused, rather than taken from the
// ledger, failed before sending, or left by a stop.
bool made_request(const PageResult& result);

// "残り約3分", "残り約40秒", or "残りわずか" below ten seconds.
std::string time_left_text(double seconds);

// JSON text (writer form) of the payloads with members sorted by name: part of every ledger key.
std::string fields_signature(const std::vector<FieldSpec>& fields);

// A read's part of every ledger and memo key: the fields signature, and the local engine's own
// signature when it reads (local: none when the service reads).
std::string read_signature(const std::vector<FieldSpec>& fields, const LocalEnginePool* local);

// Reads the folder. Throws when the folder is missing, no client can be made, or the ledger
// cannot be opened; a page's own failure becomes its error text. Each answer is in the
// ledger before its page counts as done.
BatchResult run_folder(const std::filesystem::path& folder, const std::vector<FieldSpec>& fields,
                       const RunOptions& options = {});

// A failure as the run records it: a KelvoraError's own text, anything else "{kind}: {message}".
std::string failure_text(const std::exception& failure);

}  // namespace tavilo
