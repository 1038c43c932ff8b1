#include "core/reading/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "core/base/digest.h"
#include "core/base/join.h"
#include "core/intake/images.h"
#include "core/platform/type_name.h"
#include "core/reading/hand_off.h"
#include "core/reading/same_bytes.h"

namespace tavilo {

static_assert(images::MAX_SENT_BYTES == MAX_IMAGE_BYTES,
              "a prepared page must never be larger than the client sends");

namespace {

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const Json& data_member_object(const std::optional<Json>& raw, std::string_view name) {
    static const Json empty = Json::object();
    if (!raw) return empty;
    const Json& member = (*raw)["data"][name];
    return member.is_object() ? member : empty;
}

// The short name of a failure's type, e.g. "ImageError" or "filesystem_error".
std::string kind_name(const std::exception& failure) { return short_type_name(typeid(failure)); }

// A page prepared and not yet answered: it waits for a request start.
struct ReadyPage {
    PageResult result;
    PreparedImage prepared;
    std::string key;
    double started = 0.0;
};

// Request starts per minute when pages are read on this computer: no limit at all.
constexpr int UNLIMITED_RATE = std::numeric_limits<int>::max();

// A field set pages were read with before: its part of the ledger key, and the fields added to
// it since.
struct EarlierFields {
    std::string signature;
    std::vector<FieldSpec> added;
};

std::vector<EarlierFields> earlier_fields(const std::vector<FieldSpec>& fields,
                                          const RunOptions& options) {
    std::vector<EarlierFields> earlier;
    if (options.local_engine) return earlier;  // a local read costs nothing to repeat
    for (const std::vector<FieldSpec>& set : options.earlier_field_sets) {
        EarlierFields entry{fields_signature(set), {}};
        for (const FieldSpec& field : fields) {
            const bool kept = std::any_of(set.begin(), set.end(), [&](const FieldSpec& old) {
                return old.name == field.name;
            });
            if (!kept) entry.added.push_back(field);
        }
        earlier.push_back(std::move(entry));
    }
    return earlier;
}

// Everything the threads share during one run. Preparing threads (one per core) take pages in
// order and answer what the memo or the ledger knows; the pages to send wait in `ready` for the
// sending threads, one of which at a time waits for the next request start.
struct Run {
    Run(const std::vector<PageRef>& pages, const std::vector<FieldSpec>& fields,
        KelvoraClient* client, Ledger& ledger, PageMemo* memo, const RunOptions& options,
        int preparers)
        : pages(pages),
          fields(fields),
          signature(read_signature(fields, options.local_engine.get())),
          client(client),
          local(options.local_engine.get()),
          ledger(ledger),
          memo(memo),
          earlier(earlier_fields(fields, options)),
          make_supplement(options.supplement_engine),
          reread_supplemented(options.reread_supplemented && !options.local_engine),
          // Reading on this computer is neither limited per minute nor paid.
          limiter(options.local_engine ? UNLIMITED_RATE : options.rate_per_min,
                  options.rate_window_sec,
                  options.limiter_clock ? options.limiter_clock : steady_limiter_clock(),
                  options.on_waiting),
          gate(options.local_engine ? std::nullopt : options.requests_before_asking,
               options.local_engine ? SpendingQuestionCallback() : options.ask_before_spending),
          progress(options.progress),
          kept_only(options.kept_only),
          on_prepared(options.on_prepared),
          ready(PREPARED_AHEAD, preparers),
          slots(pages.size()) {}

    const std::vector<PageRef>& pages;
    const std::vector<FieldSpec>& fields;
    const std::string signature;
    KelvoraClient* client;         // none when the local engine reads
    const LocalEnginePool* local;  // none when the service reads
    Ledger& ledger;
    PageMemo* memo;  // none: every page is prepared
    const std::vector<EarlierFields> earlier;
    // Reads the fields added since, made on first need; none: they stay empty.
    const std::function<std::shared_ptr<const LocalEnginePool>()>& make_supplement;
    std::once_flag supplement_once;
    std::shared_ptr<const LocalEnginePool> supplement_pool;

    const LocalEnginePool* supplement() {
        std::call_once(supplement_once, [this] {
            try {
                if (make_supplement) supplement_pool = make_supplement();
            } catch (const std::exception&) {
                // Without this computer's engine the added fields stay empty.
            }
        });
        return supplement_pool.get();
    }
    const bool reread_supplemented;
    SourceDigests source_digests;
    RateLimiter limiter;
    SpendingGate gate;
    SameBytesClaims claims;  // keys being sent right now
    const ProgressCallback& progress;
    const bool kept_only;
    const std::function<void(int)>& on_prepared;
    std::stop_source stop;  // the caller's stop, or the person's no to spending

    HandOff<ReadyPage> ready;
    std::mutex start_lock;  // held by the one sending thread that waits for the next start
    std::vector<std::optional<PageResult>> slots;  // each written once, by its own page
    std::atomic<std::size_t> next_index{0};
    std::mutex done_lock;  // guards everything below
    int done = 0;
    int consumed = 0;
    int prepared = 0;
    int not_read = 0;
    int unstored = 0;  // paid answers the ledger could not keep
    std::string first_store_failure;
    // Ledger keys answered in this run, and by which page: a twin found in the ledger later
    // shares that page's answer rather than an earlier read's.
    std::map<std::string, int> answered_here;

    void answered(const std::string& key, int index) {
        std::lock_guard guard(done_lock);
        answered_here.emplace(key, index);
    }

    // The answer of the page with that key was just taken from the ledger.
    void taken_from_ledger(PageResult& result, const std::string& key) {
        result.from_ledger = true;
        std::lock_guard guard(done_lock);
        const auto found = answered_here.find(key);
        if (found != answered_here.end() && found->second != result.index)
            result.same_as = found->second;
    }

    int pages_left() {
        std::lock_guard guard(done_lock);
        return static_cast<int>(pages.size()) - done;
    }

    // Waits for the limiter and passes the spending gate; false when the request must not go.
    bool may_send() {
        if (!gate.admit(stop.get_token(), [this] { return pages_left(); })) {
            stop.request_stop();  // a no to spending ends the run as a stop does
            return false;
        }
        return limiter.acquire(stop.get_token());
    }

    void mark_not_read(PageResult& result) {
        result.error = NOT_READ_AFTER_STOP;
        std::lock_guard guard(done_lock);
        ++not_read;
    }
};

// The page's answer is final: counted, shown and kept in its slot.
void finish(Run& run, PageResult result, double started) {
    result.elapsed_sec = monotonic_seconds() - started;
    int done_count = 0;
    {
        std::lock_guard guard(run.done_lock);
        done_count = ++run.done;
    }
    if (run.progress) {
        try {
            run.progress(done_count, static_cast<int>(run.pages.size()), result);
        } catch (...) {
            // Progress is only shown; a failing display must not cost the page its result.
        }
    }
    const auto index = static_cast<std::size_t>(result.index);
    run.slots[index] = std::move(result);
}

void record_failure(PageResult& result) {
    try {
        throw;
    } catch (const std::exception& failure) {
        result.error = failure_text(failure);
    } catch (...) {
        result.error = "UnknownError: 不明なエラー";
    }
}

// Keeps an answer in the ledger. A failure to keep it does not fail the page: the person still
// gets the answer (a paid one above all), and is told it was not kept.
void store(Run& run, const std::string& key, const Json& answer, const std::string& label) {
    try {
        run.ledger.put(key, answer, label);
    } catch (const std::exception& failure) {
        std::lock_guard guard(run.done_lock);
        if (run.unstored++ == 0) run.first_store_failure = failure_text(failure);
    }
}

// The earlier answer with the added fields' values and cells from the local engine's reading
// of the same prepared image; none when this computer cannot read it.
std::optional<Json> supplemented(Run& run, const Json& earlier, const EarlierFields& set,
                                 const std::string& image, const std::string& earlier_key) {
    const LocalEnginePool* engine = set.added.empty() ? nullptr : run.supplement();
    if (!engine) return std::nullopt;
    Json local;
    try {
        local = engine->ocr_fields(image, set.added).raw;
    } catch (const std::exception&) {
        return std::nullopt;  // the added fields stay empty; a later read tries again
    }
    Json merged = earlier;
    if (!merged.is_object() || !merged["data"].is_object()) return std::nullopt;
    Json& data = *merged.find("data");
    // Both members made first: adding one to the object may move the other.
    for (const char* name : {"values", "cells"})
        if (!data[name].is_object()) data.set(name, Json::object());
    Json& values = *data.find("values");
    Json& cells = *data.find("cells");
    Json read_locally = Json::array();
    for (const FieldSpec& field : set.added) {
        const Json& local_data = local["data"];
        if (const Json* value = local_data["values"].find(field.name))
            values.set(field.name, *value);
        if (const Json* cell = local_data["cells"].find(field.name)) cells.set(field.name, *cell);
        read_locally.push_back(Json(field.name));
    }
    data.set(READ_LOCALLY_MEMBER, std::move(read_locally));
    Json basis = Json::object();
    basis.set("page_key", Json(earlier_key));
    basis.set("answer_key", Json(sha256_hex({write_json_compact(earlier)})));
    data.set(EARLIER_ANSWER_MEMBER, std::move(basis));
    return merged;
}

// A page the ledger knows under an earlier field set keeps that answer; its added fields are
// read on this computer and the whole is kept under the page's key for this field set, so the
// next read finds it at once (through the memo too). False when no earlier answer is kept.
bool answer_from_earlier_fields(Run& run, ReadyPage& page) {
    PageResult& result = page.result;
    for (const EarlierFields& set : run.earlier) {
        const std::string earlier_key = content_key(page.prepared.data, set.signature);
        std::optional<Json> earlier = run.ledger.get(earlier_key);
        if (!earlier) continue;
        result.from_ledger = true;
        if (std::optional<Json> merged =
                supplemented(run, *earlier, set, page.prepared.data, earlier_key)) {
            store(run, page.key, *merged, result.page.label());
            result.raw = std::move(*merged);
        } else {
            // Not kept under the new key: the next read tries the added fields again.
            result.raw = std::move(*earlier);
            result.content_key = earlier_key;
        }
        return true;
    }
    return false;
}

// A kept answer that stands for the page: any, unless the person asked that pages completed on
// this computer be sent again.
bool stands(const Run& run, const Json& answer) {
    return !(run.reread_supplemented && has_locally_read_fields(answer));
}

// Sends the page; the caller holds its claim and found no answer for it (sending_thread).
void send(Run& run, ReadyPage& page) {
    PageResult& result = page.result;
    if (run.local) {
        result.raw = run.local->ocr_fields(page.prepared.data, run.fields).raw;
        // Before the ledger has it: a twin that finds it there knows it was read here.
        run.answered(page.key, result.index);
        store(run, page.key, *result.raw, result.page.label());
        return;
    }
    Json response = run.client->ocr_fields(page.prepared.data, run.fields).raw;
    {
        // Counted as soon as the service answered: that scan is paid for.
        std::lock_guard guard(run.done_lock);
        ++run.consumed;
    }
    run.answered(page.key, result.index);
    store(run, page.key, response, result.page.label());
    result.raw = std::move(response);
}

// The memo's key of the page; none without a memo or when its file cannot be read.
std::optional<std::string> memo_key_of(Run& run, const PageRef& page) {
    if (!run.memo) return std::nullopt;
    const std::optional<std::string> digest = run.source_digests.of(page.source);
    if (!digest) return std::nullopt;
    return page_memo_key(*digest, page, run.signature);
}

// Answers the page from the ledger through the memo; false when the memo does not know the page
// or the ledger no longer holds its answer.
bool answer_from_memo(Run& run, const std::string& memo_key, PageResult& result) {
    std::optional<MemoEntry> entry;
    try {
        entry = run.memo->find(memo_key);
    } catch (const DatabaseError&) {
        return false;  // only a shortcut: the page is prepared instead
    }
    if (!entry) return false;
    std::optional<Json> stored = run.ledger.get(entry->content_key);
    if (!stored || !stands(run, *stored)) return false;
    result.raw = std::move(*stored);
    run.taken_from_ledger(result, entry->content_key);
    result.content_key = entry->content_key;
    result.resized = entry->resized;
    result.sent_size = std::pair(entry->width, entry->height);
    return true;
}

void remember_in_memo(Run& run, const std::string& memo_key, const PageResult& result) {
    try {
        run.memo->remember(memo_key, MemoEntry{result.content_key, result.sent_size->first,
                                               result.sent_size->second, result.resized});
    } catch (const DatabaseError&) {
        // Only a shortcut: the next read prepares the page again.
    }
}

// Answers the page from what is kept, or prepares it for sending. Either the page is finished
// here or it is returned to wait for a request start.
std::optional<ReadyPage> prepare(Run& run, std::size_t index) {
    ReadyPage page;
    PageResult& result = page.result;
    result.page = run.pages[index];
    result.index = static_cast<int>(index);
    page.started = monotonic_seconds();
    if (run.stop.stop_requested()) {
        run.mark_not_read(result);
        finish(run, std::move(result), page.started);
        return std::nullopt;
    }
    try {
        const std::optional<std::string> memo_key = memo_key_of(run, result.page);
        if (memo_key && answer_from_memo(run, *memo_key, result)) {
            finish(run, std::move(result), page.started);
            return std::nullopt;
        }
        page.prepared = prepare_image(result.page.load_bytes());
        {
            std::lock_guard guard(run.done_lock);
            ++run.prepared;
        }
        if (run.on_prepared) run.on_prepared(static_cast<int>(index));
        result.resized = page.prepared.resized;
        result.sent_size = std::pair(page.prepared.width, page.prepared.height);
        page.key = content_key(page.prepared.data, run.signature);
        result.content_key = page.key;
        // Saved again since its digest: these bytes are not the digested file's.
        if (memo_key && run.source_digests.unchanged_since_digest(result.page.source))
            remember_in_memo(run, *memo_key, result);
        std::optional<Json> stored = run.ledger.get(page.key);
        if (stored && stands(run, *stored)) {
            result.raw = std::move(*stored);
            run.taken_from_ledger(result, page.key);
            finish(run, std::move(result), page.started);
            return std::nullopt;
        }
        if (!stored && !run.reread_supplemented && answer_from_earlier_fields(run, page)) {
            finish(run, std::move(result), page.started);
            return std::nullopt;
        }
        if (run.kept_only) {
            result.error = NOT_READ_YET;
            result.not_read_yet = true;
            finish(run, std::move(result), page.started);
            return std::nullopt;
        }
    } catch (...) {
        record_failure(result);
        finish(run, std::move(result), page.started);
        return std::nullopt;
    }
    return page;
}

// Marks the calling thread's share of the makers done however it ends.
struct MakerDone {
    HandOff<ReadyPage>& ready;
    ~MakerDone() { ready.maker_done(); }
};

void keep_escaped(std::exception_ptr& escaped, std::mutex& escaped_lock) {
    std::lock_guard guard(escaped_lock);
    if (!escaped) escaped = std::current_exception();
}

// One preparing thread: takes the next page in page order until none is left.
void preparing_thread(Run& run, std::exception_ptr& escaped, std::mutex& escaped_lock) {
    {
        const MakerDone done{run.ready};
        try {
            for (;;) {
                const std::size_t index = run.next_index.fetch_add(1);
                if (index >= run.pages.size()) break;
                std::optional<ReadyPage> page = prepare(run, index);
                if (!page || run.ready.push(std::move(*page), run.stop.get_token())) continue;
                // Stopped while it waited for room: it is not sent.
                run.mark_not_read(page->result);
                finish(run, std::move(page->result), page->started);
            }
        } catch (...) {
            keep_escaped(escaped, escaped_lock);
            run.stop.request_stop();
        }
    }
    image_thread_shutdown();
}

// Whether a prepared page is sent, decided with its claim held: claim → ledger → gate →
// limiter, in that order, because only a request really sent may count against the money and
// the limits. The claim makes a page whose twin is in flight wait for that answer; the ledger
// then answers it (or any page answered since it was prepared); only a page still without an
// answer takes a pass of the spending gate and a start of the per-minute limit.
bool goes_out(Run& run, ReadyPage& page) {
    try {
        std::optional<Json> stored = run.ledger.get(page.key);
        if (stored && stands(run, *stored)) {
            page.result.raw = std::move(*stored);
            run.taken_from_ledger(page.result, page.key);
            return false;
        }
        if (run.may_send()) return true;
        run.mark_not_read(page.result);
    } catch (...) {
        record_failure(page.result);
    }
    return false;
}

// The shared ledger's claim on the page's key, if no other program holds it; none also when
// the server cannot be asked (the waiting claim below then asks again, and says why).
std::unique_ptr<KeyClaim> try_office_claim(Run& run, ReadyPage& page) {
    try {
        return run.ledger.try_claim(page.key);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The same, waiting while another program holds it; none when the run stops meanwhile (the
// page is then not read) or the server cannot be asked.
std::unique_ptr<KeyClaim> office_claim_waited(Run& run, ReadyPage& page) {
    try {
        std::unique_ptr<KeyClaim> claim = run.ledger.claim(page.key, run.stop.get_token());
        if (!claim) run.mark_not_read(page.result);
        return claim;
    } catch (...) {
        record_failure(page.result);
        return nullptr;
    }
}

// One sending thread: takes prepared pages in the order they became ready. Only the thread
// holding start_lock waits for a start, so the pages waiting for one stay in `ready`, bounded;
// a page whose twin is being sent waits for it without holding start_lock.
void sending_thread(Run& run, std::exception_ptr& escaped, std::mutex& escaped_lock) {
    try {
        for (;;) {
            std::optional<ReadyPage> page;
            std::optional<SameBytesClaim> claim;
            // Other programs' claims on a shared ledger: held until the answer is stored.
            std::unique_ptr<KeyClaim> office_claim;
            bool go = false;
            bool decided = false;
            {
                std::lock_guard start(run.start_lock);
                page = run.ready.pop();
                if (!page) break;
                if (run.claims.try_claim(page->key)) {
                    claim.emplace(run.claims, page->key, std::adopt_lock);
                    if ((office_claim = try_office_claim(run, *page))) {
                        go = goes_out(run, *page);
                        decided = true;
                    }
                }
            }
            if (!decided) {
                if (!claim) claim.emplace(run.claims, page->key);
                if (!office_claim) office_claim = office_claim_waited(run, *page);
                std::lock_guard start(run.start_lock);
                if (office_claim) go = goes_out(run, *page);
            }
            if (go) {
                try {
                    send(run, *page);
                } catch (...) {
                    record_failure(page->result);
                }
            }
            claim.reset();
            finish(run, std::move(page->result), page->started);
        }
    } catch (...) {
        keep_escaped(escaped, escaped_lock);
        run.stop.request_stop();
    }
}

}  // namespace

namespace {

class SteadyLimiterClock : public LimiterClock {
  public:
    double now() override { return monotonic_seconds(); }
    // Sleeps, but wakes at once when the run is stopped.
    void sleep(double seconds, std::stop_token stop) override {
        std::mutex sleep_lock;
        std::condition_variable_any stopped;
        std::unique_lock sleeping(sleep_lock);
        stopped.wait_for(sleeping, stop, std::chrono::duration<double>(seconds),
                         [] { return false; });
    }
};

}  // namespace

std::shared_ptr<LimiterClock> steady_limiter_clock() {
    static const auto clock = std::make_shared<SteadyLimiterClock>();
    return clock;
}

RateLimiter::RateLimiter(int per_minute, double window_sec, std::shared_ptr<LimiterClock> clock,
                         WaitingCallback on_waiting)
    : per_minute_(per_minute),
      window_sec_(window_sec),
      clock_(std::move(clock)),
      on_waiting_(std::move(on_waiting)) {
    if (per_minute < 1) throw std::invalid_argument("rate_per_min must be at least 1");
    if (!(window_sec > 0.0)) throw std::invalid_argument("window_sec must be positive");
}

void RateLimiter::acquire() { acquire(std::stop_token()); }

bool RateLimiter::acquire(std::stop_token stop) {
    // All waiting threads wait for the same window: the first to wait long enough reports for
    // all, and until its report has ended with 0 no other thread starts one, so a display
    // sees one wait at a time, in order.
    bool reporter = false;
    const auto done = [&](bool started) {
        if (reporter) {
            report(0.0);
            std::lock_guard guard(_lock);
            _reporting = false;
        }
        return started;
    };
    for (;;) {
        if (stop.stop_requested()) return done(false);
        bool started = false;
        double left = 0.0;  // until the oldest start leaves the window
        {
            std::lock_guard guard(_lock);
            const double now = clock_->now();
            while (!_starts.empty() && now - _starts.front() >= window_sec_) _starts.pop_front();
            if (static_cast<int>(_starts.size()) < per_minute_) {
                _starts.push_back(now);
                started = true;
            } else {
                left = window_sec_ - (now - _starts.front());
                if (on_waiting_ && !reporter && !_reporting && left >= MIN_REPORTED_WAIT_SEC) {
                    _reporting = true;
                    reporter = true;
                }
            }
        }
        if (started) return done(true);
        if (reporter) report(left);
        double wait = left + 0.01;
        // While waits are told, everyone wakes each second: the reporter to tell the time
        // left, the others to take over the telling should the reporter get its start first.
        if (on_waiting_) wait = std::min(wait, WAITING_REPORT_EVERY_SEC);
        clock_->sleep(std::max(0.01, wait), stop);
    }
}

void RateLimiter::report(double seconds_left) {
    try {
        on_waiting_(seconds_left);
    } catch (...) {
        // The wait is only shown; a failing display must not cost the run its start.
    }
}

const Json& PageResult::values() const { return data_member_object(raw, "values"); }

const Json& PageResult::normalized() const { return data_member_object(raw, "normalized"); }

std::vector<PageResult> BatchResult::ok_results() const {
    std::vector<PageResult> ok;
    std::copy_if(results.begin(), results.end(), std::back_inserter(ok),
                 [](const PageResult& r) { return r.ok(); });
    return ok;
}

std::vector<PageResult> BatchResult::failed_results() const {
    std::vector<PageResult> failed;
    std::copy_if(results.begin(), results.end(), std::back_inserter(failed),
                 [](const PageResult& r) { return !r.ok(); });
    return failed;
}

std::string waiting_text(double seconds_left) {
    const long seconds = std::max(1L, static_cast<long>(std::ceil(seconds_left - 1e-9)));
    return "1分あたりの上限に達したため待っています（あと" + std::to_string(seconds) + "秒）";
}

TimeLeftEstimate::TimeLeftEstimate(int rate_per_min, double window_sec)
    : rate_per_min_(std::max(1, rate_per_min)), window_sec_(window_sec) {}

void TimeLeftEstimate::page_done(bool requested) {
    ++done_;
    if (requested) ++requested_;
}

void TimeLeftEstimate::page_done(const PageResult& result) { page_done(made_request(result)); }

std::optional<double> TimeLeftEstimate::seconds_left(int total, double elapsed_sec) const {
    if (done_ < MIN_PAGES) return std::nullopt;
    const int left = std::max(0, total - done_);
    if (left == 0) return 0.0;
    const double per_page = std::max(0.0, elapsed_sec) / done_;
    const double at_pace = per_page * left;
    // Requests still to come, in the proportion the pages done needed them; the last of all
    // the run's requests cannot start before its window opens, and the pages of that window
    // still take their time after it.
    const long long requests =
        requested_ +
        static_cast<long long>(std::ceil(static_cast<double>(left) * requested_ / done_));
    if (requests <= requested_) return at_pace;
    const long long windows_before_last = (requests - 1) / rate_per_min_;
    const long long in_last_window = std::min<long long>(
        left, requests - windows_before_last * static_cast<long long>(rate_per_min_));
    const double by_limit = static_cast<double>(windows_before_last) * window_sec_ +
                            per_page * static_cast<double>(in_last_window) - elapsed_sec;
    return std::max(at_pace, by_limit);
}

bool made_request(const PageResult& result) {
    return !result.from_ledger && !result.content_key.empty() &&
           !(result.error && *result.error == NOT_READ_AFTER_STOP);
}

std::string time_left_text(double seconds) {
    if (seconds < 10.0) return "残りわずか";
    if (seconds < 55.0) return "残り約" + std::to_string(std::lround(seconds / 10.0) * 10) + "秒";
    return "残り約" + std::to_string(std::max(1L, std::lround(seconds / 60.0))) + "分";
}

std::string fields_signature(const std::vector<FieldSpec>& fields) {
    Json signature = Json::array();
    for (const FieldSpec& field : fields) {
        JsonObject members = field.to_payload().as_object();
        std::stable_sort(
            members.begin(), members.end(),
            [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
        signature.push_back(Json(std::move(members)));
    }
    return write_json_compact(signature);
}

std::string failure_text(const std::exception& failure) {
    if (dynamic_cast<const KelvoraError*>(&failure)) return failure.what();
    // Page images and PDFs fail with texts written for the person: no class name in front.
    if (dynamic_cast<const ImageError*>(&failure) || dynamic_cast<const PdfError*>(&failure))
        return failure.what();
    return kind_name(failure) + ": " + failure.what();
}

bool has_locally_read_fields(const Json& answer) {
    const Json& listed = answer["data"][READ_LOCALLY_MEMBER];
    return listed.is_array() && listed.size() > 0;
}

std::string read_signature(const std::vector<FieldSpec>& fields, const LocalEnginePool* local) {
    return local ? fields_signature(fields) + "\n" + local->signature() : fields_signature(fields);
}

BatchResult run_folder(const std::filesystem::path& folder, const std::vector<FieldSpec>& fields,
                       const RunOptions& options) {
    BatchResult batch;
    batch.plan = plan_folder(folder, options.recursive, options.pdf_passwords.get());
    const std::vector<PageRef>& pages = options.only_pages ? *options.only_pages : batch.plan.pages;
    std::shared_ptr<KelvoraClient> client = options.client;
    if (!client && !options.local_engine && !options.kept_only)
        client = std::make_shared<KelvoraClient>();
    std::optional<std::string> store_notice;
    std::shared_ptr<Ledger> ledger =
        options.ledger ? options.ledger
                       : open_ledger_for_read(options.use_ledger, options.local_engine != nullptr,
                                              store_notice);

    std::shared_ptr<PageMemo> memo = options.page_memo;
    if (!memo && ledger->enabled()) {
        try {
            memo = std::make_shared<PageMemo>(ledger->location());
        } catch (const DatabaseError&) {
            // Only a shortcut: without it every page is prepared, as it always was.
        }
    }
    // Preparing is CPU work: one thread per core, but never more than the senders can take.
    const int workers = std::max(1, options.workers);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int preparers = std::clamp(cores, 1, workers);
    Run run(pages, fields, options.local_engine ? nullptr : client.get(), *ledger, memo.get(),
            options, preparers);
    std::stop_callback forward_stop(options.stop, [&run] { run.stop.request_stop(); });

    const double started = monotonic_seconds();
    std::exception_ptr escaped;
    std::mutex escaped_lock;
    if (!pages.empty()) {
        std::vector<std::thread> threads;
        int preparing = 0;
        int sending = 0;
        std::exception_ptr not_started;
        try {
            for (; sending < workers; ++sending)
                threads.emplace_back(sending_thread, std::ref(run), std::ref(escaped),
                                     std::ref(escaped_lock));
            for (; preparing < preparers; ++preparing)
                threads.emplace_back(preparing_thread, std::ref(run), std::ref(escaped),
                                     std::ref(escaped_lock));
        } catch (const std::system_error&) {
            // The threads already started take every page, given one of each kind.
            not_started = std::current_exception();
            for (int missing = preparing; missing < preparers; ++missing) run.ready.maker_done();
        }
        for (std::thread& thread : threads) thread.join();
        if (preparing == 0 || sending == 0) std::rethrow_exception(not_started);
    }
    batch.elapsed_sec = monotonic_seconds() - started;

    if (escaped) std::rethrow_exception(escaped);

    batch.results.reserve(pages.size());
    for (std::optional<PageResult>& slot : run.slots) batch.results.push_back(std::move(*slot));
    batch.consumed_pages = run.consumed;
    batch.read_locally = options.local_engine != nullptr;
    batch.prepared_pages = run.prepared;
    batch.not_read_yet = static_cast<int>(
        std::count_if(batch.results.begin(), batch.results.end(),
                      [](const PageResult& result) { return result.not_read_yet; }));
    batch.stopped = run.not_read > 0;
    // Each of these is something the person must know: none replaces another.
    std::vector<std::string> notices;
    if (const std::optional<std::string> damaged = ledger->notice()) notices.push_back(*damaged);
    if (store_notice) notices.push_back(*store_notice);
    if (run.unstored > 0)
        notices.push_back(
            std::to_string(run.unstored) +
            "ページの回答を台帳に保存できませんでした。次の読み取りでは再送されます（" +
            run.first_store_failure + "）");
    if (!notices.empty()) batch.ledger_notice = joined(notices, "\n");
    return batch;
}

}  // namespace tavilo
