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
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "core/export/csvout.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: crash_writer ledger FILE | read FOLDER | csv DIR | csv-once FILE\n";
        return 2;
    }
    const std::string_view mode = argv[1];
    const fs::path target = argv[2];
    if (mode == "ledger") return save_ledger_forever(target);
    if (mode == "read") return read_folder(target);
    if (mode == "csv") return export_csv_forever(target);
    if (mode == "csv-once") {
        write_csv(big_sheet(), target);
        return 0;
    }
    std::cerr << "unknown mode: " << mode << "\n";
    return 2;
}
