// How well the local reading engine reads labelled invoices, field by field: values right,
// wrong but flagged for review, wrong and unflagged (silent), missing; and seconds per page.
//
//   evaluate_local_engine [--generate N] [--keep] [--psm N] [--languages L] [--dump] [FOLDER…]
//
// A folder holds page files (images, PDFs) and truth.json, one entry per file name:
//   {"a.png": {"issue_date": "2026-01-05", "vendor": "株式会社…", "subject": null,
//              "total_amount": 13200, "tax_amount": 1200}, …}
// null: the page does not show the field, and no value is right. --generate N writes the
// fixed sample invoices and N varied ones into a temporary folder, as clean pages ("clean"),
// photographs ("photo") and image PDFs ("pdf"), and evaluates those too (--keep leaves them).
// Pages are read one after another on one thread: the seconds are one core's.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/intake/images.h"
#include "core/intake/pages.h"
#include "core/local/local_engine.h"
#include "core/local/page_rows.h"
#include "core/platform/whole_file.h"
#include "core/review/triage.h"
#include "core/service/fields.h"
#include "testkit/invoice_pages.h"

namespace fs = std::filesystem;
using namespace tavilo;

namespace {

struct Tally {
    int correct = 0;
    int correct_flagged = 0;
    int wrong_flagged = 0;
    int silent = 0;
    int missing = 0;
    int total() const { return correct + wrong_flagged + silent + missing; }
};

struct FolderScore {
    std::map<std::string, Tally> fields;
    int pages = 0;
    int failed = 0;
    double seconds = 0, cpu_seconds = 0, slowest = 0;
    int dates_and_totals_right = 0;  // pages with both right
};

std::string without_blanks(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') continue;
        if (text.compare(i, 3, "\xE3\x80\x80") == 0) {  // U+3000
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

bool same_value(const Json& truth, const Json& value, const Json& normalized,
                const FieldSpec& field) {
    const bool shown = has_printed_value(&value);
    if (truth.is_null()) return !shown;
    if (!shown) return false;
    if (field.type == "date" || field.type == "number") return normalized == truth;
    return value.is_string() && truth.is_string() &&
           without_blanks(value.as_string()) == without_blanks(truth.as_string());
}

void write_generated(const fs::path& root, int varied) {
    std::vector<testkit::InvoiceSheet> sheets = testkit::sample_invoices();
    for (int seed = 1; seed <= varied; ++seed)
        sheets.push_back(testkit::varied_invoice(unsigned(seed)));
    Json truth_clean = Json::object(), truth_photo = Json::object(), truth_pdf = Json::object();
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const testkit::InvoiceSheet& sheet = sheets[i];
        const testkit::DrawnPage clean = testkit::draw_invoice(sheet);
        const double degrees = (i % 2 ? 1.0 : -1.0) * (0.6 + 0.3 * double(i % 4));
        const testkit::DrawnPage photo = testkit::photographed(clean, degrees, unsigned(i + 1));
        write_file_whole(root / "clean" / (sheet.name + ".png"), clean.bytes);
        write_file_whole(root / "photo" / (sheet.name + ".jpg"), photo.bytes);
        testkit::write_image_pdf(clean.bytes, 300, root / "pdf" / (sheet.name + ".pdf"));
        truth_clean.set(sheet.name + ".png", sheet.truth.to_json());
        truth_photo.set(sheet.name + ".jpg", sheet.truth.to_json());
        truth_pdf.set(sheet.name + ".pdf", sheet.truth.to_json());
    }
    write_file_whole(root / "clean" / "truth.json", write_json_pretty(truth_clean));
    write_file_whole(root / "photo" / "truth.json", write_json_pretty(truth_photo));
    write_file_whole(root / "pdf" / "truth.json", write_json_pretty(truth_pdf));
}

void dump_rows(const std::string& label, const OcrPage& page) {
    std::cout << "---- " << label << "\n";
    for (const PageRow& row : page_rows(page)) {
        std::cout << "  ";
        for (std::size_t c = 0; c < row.cells.size(); ++c) {
            float lowest = 100;
            for (const PageChar& ch : row.cells[c].chars)
                if (!ch.box.empty()) lowest = std::min(lowest, ch.confidence);
            std::cout << (c ? " | " : "") << row.cells[c].text() << " {" << int(lowest) << "}";
        }
        std::cout << "\n";
    }
}

FolderScore evaluate(const fs::path& folder, LocalEngine& engine, TesseractReader* dump_reader) {
    FolderScore score;
    const Json truth = parse_json(load_image_bytes(folder / "truth.json"));
    std::vector<std::string> declared;
    for (const FieldSpec& field : INVOICE_FIELDS) declared.push_back(field.name);
    for (const PageRef& page : plan_folder(folder).pages) {
        const std::string name = page.source.filename().string();
        const Json* expected = truth.find(name);
        if (!expected) continue;
        ++score.pages;
        Json raw;
        try {
            const std::string bytes = prepare_image(page.load_bytes()).data;
            const std::clock_t cpu_start = std::clock();
            const auto start = std::chrono::steady_clock::now();
            raw = engine.ocr_fields(bytes, INVOICE_FIELDS).raw;
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            score.seconds += seconds;
            score.slowest = std::max(score.slowest, seconds);
            score.cpu_seconds += double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
            if (dump_reader) dump_rows(name, dump_reader->read(bytes));
        } catch (const std::exception& failure) {
            std::cout << name << ": " << failure.what() << "\n";
            ++score.failed;
            continue;
        }
        std::map<std::string, bool> flagged;
        std::map<std::string, std::string> reasons;
        for (const ReviewItem& item : triage_cells(raw, declared)) {
            flagged[item.path] = true;
            for (const std::string& reason : item.reasons) reasons[item.path] += " " + reason;
        }
        const Json& data = raw["data"];
        bool dates_and_totals = true;
        for (const FieldSpec& field : INVOICE_FIELDS) {
            const Json& value = data["values"][field.name];
            const Json& normalized = data["normalized"][field.name];
            const Json& want = (*expected)[field.name];
            Tally& tally = score.fields[field.name];
            const bool right = same_value(want, value, normalized, field);
            const bool is_flagged = flagged[field.name];
            if (right) {
                ++tally.correct;
                if (is_flagged) ++tally.correct_flagged;
            } else if (!has_printed_value(&value) && is_flagged) {
                ++tally.missing;
            } else if (is_flagged) {
                ++tally.wrong_flagged;
            } else {
                ++tally.silent;
            }
            if ((field.name == "issue_date" || field.name == "total_amount") && !right)
                dates_and_totals = false;
            if (dump_reader && (!right || is_flagged))
                std::cout << "  " << field.name << ": " << write_json_compact(value) << " -> "
                          << write_json_compact(normalized) << ", truth "
                          << write_json_compact(want) << (right ? " right" : " WRONG")
                          << (is_flagged ? " (" + reasons[field.name] + " )" : " SILENT") << "\n";
        }
        if (dates_and_totals) ++score.dates_and_totals_right;
    }
    return score;
}

void print(const std::string& title, const FolderScore& score) {
    std::cout << "\n" << title << ": " << score.pages << " pages";
    if (score.failed) std::cout << " (" << score.failed << " failed)";
    std::cout << "\n  field          right (of which flagged)  wrong+flagged  silent  missing\n";
    int values = 0, silent = 0;
    for (const FieldSpec& field : INVOICE_FIELDS) {
        const Tally& t = score.fields.at(field.name);
        values += t.total();
        silent += t.silent;
        std::cout << "  " << std::left << std::setw(14) << field.name << std::right << std::setw(5)
                  << t.correct << "/" << t.total() << " (" << t.correct_flagged << ")"
                  << std::setw(20) << t.wrong_flagged << std::setw(8) << t.silent << std::setw(9)
                  << t.missing << "\n";
    }
    const int read = score.pages - score.failed;
    std::cout << std::fixed << std::setprecision(2) << "  dates and totals both right: "
              << 100.0 * score.dates_and_totals_right / std::max(read, 1) << " % of pages"
              << "; silent errors: " << 100.0 * silent / std::max(values, 1) << " % of values"
              << "\n  seconds per page: " << score.seconds / std::max(read, 1) << " (slowest "
              << score.slowest << "), CPU " << score.cpu_seconds / std::max(read, 1) << "\n";
}

int usage() {
    std::cerr << "usage: evaluate_local_engine [--generate N] [--keep] [--psm N] [--languages L] "
                 "[--dump] [FOLDER…]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int generate = -1;
    bool keep = false, dump = false;
    TesseractOptions options;
    std::vector<fs::path> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--generate" && i + 1 < argc) {
            generate = std::atoi(argv[++i]);
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--dump") {
            dump = true;
        } else if (arg == "--psm" && i + 1 < argc) {
            options.page_segmentation = std::atoi(argv[++i]);
        } else if (arg == "--languages" && i + 1 < argc) {
            options.languages = argv[++i];
        } else if (!arg.empty() && arg[0] != '-') {
            folders.emplace_back(arg);
        } else {
            return usage();
        }
    }
    if (generate < 0 && folders.empty()) return usage();
    fs::path generated;
    if (generate >= 0) {
        generated =
            fs::temp_directory_path() / ("local_engine_eval_" + std::to_string(std::time(nullptr)));
        write_generated(generated, generate);
        for (const char* kind : {"clean", "photo", "pdf"}) folders.push_back(generated / kind);
        std::cout << "generated " << generated.string() << "\n";
    }
    try {
        LocalEngine engine(options);
        std::unique_ptr<TesseractReader> dump_reader;
        if (dump) dump_reader = std::make_unique<TesseractReader>(options);
        std::cout << "engine: " << engine.signature() << "\n";
        for (const fs::path& folder : folders)
            print(folder.string(), evaluate(folder, engine, dump_reader.get()));
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    if (!generated.empty() && !keep) fs::remove_all(generated);
    return 0;
}
