// crash_writer: a child for the crash-safety tests, which kill it with SIGKILL while it writes.
//
//   crash_writer ledger FILE   opens the ledger database FILE, prints "ready", then stores the
//                              entry "round" again and again, each time holding the next number
//                              (counting on from the number the database holds), printing
//                              "stored N" after each commit
//   crash_writer read FOLDER   prints "ready", then reads FOLDER into the default ledger with the
//                              service and key of the environment, six pages at a time and no
//                              rate limit worth the name
//   crash_writer csv DIR       prints "ready", then exports the same sheet as DIR/out-1.csv,
//                              DIR/out-2.csv, … and over DIR/out.csv, without end, printing
//                              "written N" after each pair
//   crash_writer csv-once FILE exports that sheet once to FILE (the whole file to compare with)
//   crash_writer review FILE SEED [PAUSE_US]
//                              opens the review store in the database FILE, prints "ready", then
//                              saves one cell review after another, printing "stored N" after
//                              each save (and pausing PAUSE_US microseconds, none by default):
//                              review N (from 1) is of page "review-SEED-P" with
//                              P = (N - 1) / 5, answer key "answer-SEED", field (N - 1) % 5 of
//                              the invoice fields, the correction "N", confirmed when N is even;
//                              writers with different seeds never touch each other's records
//   crash_writer hold FILE     opens the database FILE, begins a write transaction, prints
//                              "ready" and holds it until killed, as another program's long
//                              write would
//   crash_writer memo FILE SEED COUNT
//                              opens the page-key memo in the database FILE and remembers COUNT
//                              entries, key "memo-SEED-N" to content key "content-SEED-N" of
//                              size N × (N + 1), then prints "stored COUNT" and exits
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/export/csvout.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
#include "core/reading/page_memo.h"
#include "core/review/saved_review.h"
#include "core/review/sheet.h"
#include "core/service/fields.h"

namespace fs = std::filesystem;
using namespace tavilo;

namespace {

// Enough rows that one export takes a while, each with every kind of CSV value.
Sheet big_sheet() {
    constexpr int ROWS = 3000;
    BatchResult batch;
    for (int i = 0; i < ROWS; ++i) {
        PageResult result;
        result.page.source = "請求書_" + std::to_string(i) + ".png";
        result.index = i;
        result.raw = parse_json(
            R"({"data": {"values": {"issue_date": "令和8年8月10日", "vendor": "山田商事, 本店",)"
            R"( "subject": "=1+1 \"特急\"", "total_amount": "¥165,000-", "tax_amount": "15,000"},)"
            R"( "cells": {"total_amount": {"normalized": {"value": )" +
            std::to_string(1000 + i) + R"(}}}}})");
        batch.plan.pages.push_back(result.page);
        batch.results.push_back(std::move(result));
    }
    return build_sheet(batch, INVOICE_FIELDS);
}

void say_ready() { std::cout << "ready" << std::endl; }

int save_ledger_forever(const fs::path& file) {
    Ledger ledger(file);
    // Counting on from the round the file holds, so every save differs from the one before.
    long long round = 0;
    if (const std::optional<Json> last = ledger.get("round"))
        round = (*last)["round"].as_int64().value_or(0);
    say_ready();
    for (++round;; ++round) {
        Json response = Json::object();  // a response is always an object
        response.set("round", round);
        ledger.put("round", response, "round");
        std::cout << "stored " << round << std::endl;
    }
}

int read_folder(const fs::path& folder) {
    RunOptions options;
    options.rate_per_min = 1'000'000;  // the service's pace, not the limiter's, is what counts
    say_ready();
    run_folder(folder, INVOICE_FIELDS, options);
    return 0;
}

int export_csv_forever(const fs::path& dir) {
    const Sheet sheet = big_sheet();
    say_ready();
    for (long long round = 1;; ++round) {
        write_csv(sheet, dir / ("out-" + std::to_string(round) + ".csv"));
        write_csv(sheet, dir / "out.csv");
        std::cout << "written " << round << std::endl;
    }
}

// The row of one page of the review writer: only what the store keeps a review under.
Row review_row(const std::string& seed, long long page) {
    Row row;
    row.page_key = "review-" + seed + "-" + std::to_string(page);
    row.answer_key = "answer-" + seed;
    for (const FieldSpec& field : INVOICE_FIELDS) {
        Cell cell;
        cell.path = field.name;
        row.cells.push_back(std::move(cell));
    }
    return row;
}

int save_reviews_forever(const fs::path& file, const std::string& seed,
                         std::chrono::microseconds pause) {
    ReviewStore store(file);
    const long long fields = static_cast<long long>(INVOICE_FIELDS.size());
    say_ready();
    Row row;
    for (long long n = 1;; ++n) {
        const long long page = (n - 1) / fields;
        if ((n - 1) % fields == 0) row = review_row(seed, page);
        Cell& cell = row.cells[static_cast<std::size_t>((n - 1) % fields)];
        cell.edited_value = std::to_string(n);
        cell.confirmed = n % 2 == 0;
        store.save(row, cell);
        std::cout << "stored " << n << std::endl;
        // Saving back to back, one writer would hold the lock nearly always and another would
        // wait in SQLite's sleeps; a person's pace leaves gaps.
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

int remember_in_memo(const fs::path& file, const std::string& seed, int count) {
    PageMemo memo(file);
    for (int n = 1; n <= count; ++n) {
        const std::string tag = seed + "-" + std::to_string(n);
        memo.remember("memo-" + tag, MemoEntry{"content-" + tag, n, n + 1, n % 2 == 0});
    }
    std::cout << "stored " << count << std::endl;
    return 0;
}

// SQLite alone, as another program would: nothing of this one's schema is touched.
int hold_a_write(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 1;
    sqlite3_busy_timeout(db, 60'000);
    if (sqlite3_exec(db,
                     "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS held_by_another_program (n "
                     "INTEGER);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return 1;
    say_ready();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    const bool arguments_fit = mode == "review" ? argc == 4 || argc == 5
                               : mode == "memo" ? argc == 5
                                                : argc == 3;
    if (!arguments_fit) {
        std::cerr << "usage: crash_writer ledger FILE | read FOLDER | csv DIR | csv-once FILE | "
                     "review FILE SEED [PAUSE_US] | memo FILE SEED COUNT | hold FILE\n";
        return 2;
    }
    const fs::path target = argv[2];
    if (mode == "memo") return remember_in_memo(target, argv[3], std::atoi(argv[4]));
    if (mode == "review")
        return save_reviews_forever(target, argv[3],
                                    std::chrono::microseconds(argc == 5 ? std::atoi(argv[4]) : 0));
    if (mode == "ledger") return save_ledger_forever(target);
    if (mode == "hold") return hold_a_write(target);
    if (mode == "read") return read_folder(target);
    if (mode == "csv") return export_csv_forever(target);
    if (mode == "csv-once") {
        write_csv(big_sheet(), target);
        return 0;
    }
    std::cerr << "unknown mode: " << mode << "\n";
    return 2;
}
