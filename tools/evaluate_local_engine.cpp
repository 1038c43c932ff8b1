// How well the local reading engine reads labelled invoices, field by field: values right,
// wrong but flagged for review, wrong and unflagged (silent), missing; and seconds per page.
//
//   evaluate_local_engine [--generate N] [--receipts N [--held-out]] [--keep] [--psm N]
//                         [--languages L] [--dump] [FOLDER…]
//
// A folder holds page files (images, PDFs) and truth.json, one entry per file name:
//   {"a.png": {"issue_date": "2026-01-05", "vendor": "株式会社…", "subject": null,
//              "total_amount": 13200, "tax_amount": 1200}, …}
// null: the page does not show the field, and no value is right. --generate N writes the
// fixed sample invoices and N varied ones into a temporary folder, as clean pages ("clean"),
// photographs ("photo") and image PDFs ("pdf"), and evaluates those too (--keep leaves them).
// --receipts N writes N pages of the realistic receipt generator (testkit/receipt_pages.h; the
// tuning mix, or the held-out mix with --held-out) as clean PNGs ("clean"), photo-like JPEGs
// ("photo"), 150-dpi ("dpi150") and 72-dpi ("dpi72") copies, and the pages that are no single
// invoice ("other": a quote, a delivery note, a cover letter, a notice, four receipts on a
// page, vertical receipts). Their truth also holds the per-rate fields, which are asked for
// and scored too, and "kind": such a page is right when its answer says what it is.
// Pages are read one after another on one thread: the seconds are one core's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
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
#include "testkit/receipt_pages.h"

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
    int dates_and_totals_right = 0;          // pages with both right
    int flagged_fields = 0;                  // of the five invoice fields, over all pages
    int other_pages = 0, others_told = 0;    // pages no single invoice, and those said to be so
    int single_pages = 0, singles_told = 0;  // single invoices, and those said not to be
    double receipt_seconds = 0, a4_seconds = 0;
    int receipt_pages = 0, a4_pages = 0;
};

// The registration number and the per-rate fields: asked for (when the field set does not
// hold them already) and scored when the truth has them.
const std::vector<FieldSpec> RATE_FIELDS = {
    {"registration_number", "string", {}, {}, {}, {}, {}, {}, {}},
    {"amount_10", "number", {}, {}, {}, {}, {}, {}, {}},
    {"tax_10", "number", {}, {}, {}, {}, {}, {}, {}},
    {"amount_8", "number", {}, {}, {}, {}, {}, {}, {}},
    {"tax_8", "number", {}, {}, {}, {}, {}, {}, {}},
};

std::vector<FieldSpec> asked_fields() {
    std::vector<FieldSpec> fields = INVOICE_FIELDS;
    for (const FieldSpec& rate : RATE_FIELDS)
        if (std::none_of(fields.begin(), fields.end(),
                         [&](const FieldSpec& f) { return f.name == rate.name; }))
            fields.push_back(rate);
    return fields;
}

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

void write_realistic(const fs::path& root, int count, testkit::ReceiptMix mix) {
    const unsigned first = mix == testkit::ReceiptMix::HeldOut ? 50001 : 1;
    std::map<std::string, Json> truths;
    auto put = [&](const std::string& set, const std::string& file, const std::string& bytes,
                   const testkit::InvoiceTruth& truth) {
        write_file_whole(root / set / file, bytes);
        if (!truths.count(set)) truths[set] = Json::object();
        truths[set].set(file, truth.to_json());
    };
    for (int i = 0; i < count; ++i) {
        const testkit::InvoiceSheet sheet = testkit::realistic_page(first + unsigned(i), mix);
        const testkit::DrawnPage clean = testkit::draw_invoice(sheet);
        if (sheet.width > 2000 && i % 2 == 0) {
            testkit::write_image_pdf(clean.bytes, 300, root / "clean" / (sheet.name + ".pdf"));
            truths["clean"].set(sheet.name + ".pdf", sheet.truth.to_json());
        } else {
            put("clean", sheet.name + ".png", clean.bytes, sheet.truth);
        }
        const double degrees = (i % 2 ? 1.0 : -1.0) * (0.4 + 0.4 * double(i % 4));
        put("photo", sheet.name + ".jpg",
            testkit::photographed(clean, degrees, unsigned(i + 7), 70).bytes, sheet.truth);
        put("dpi150", sheet.name + ".png", testkit::rescaled(clean, 0.5).bytes, sheet.truth);
        if (i % 3 == 0)
            put("dpi72", sheet.name + ".png", testkit::rescaled(clean, 0.24).bytes, sheet.truth);
    }
    const unsigned other_seed = first + 900;
    for (const char* kind : {"quote", "delivery_note", "cover_letter", "notice"}) {
        const testkit::InvoiceSheet sheet = testkit::other_document(other_seed, kind);
        put("other", sheet.name + ".png", testkit::draw_invoice(sheet).bytes, sheet.truth);
    }
    for (unsigned k = 0; k < 2; ++k) {
        const testkit::InvoiceSheet four = testkit::four_receipts_page(other_seed + k);
        put("other", four.name + ".png", testkit::draw_invoice(four).bytes, four.truth);
        const testkit::InvoiceSheet vertical = testkit::vertical_receipt_page(other_seed + k);
        put("other", vertical.name + ".png", testkit::draw_invoice(vertical).bytes, vertical.truth);
    }
    for (const auto& [set, truth] : truths)
        write_file_whole(root / set / "truth.json", write_json_pretty(truth));
}

// Whether the answer says the page is no single invoice or receipt: a note on the page.
bool told_other(const Json& raw) {
    const Json& notes = raw["data"]["review"]["notes"];
    return notes.is_array() && notes.size() > 0;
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
    const std::vector<FieldSpec> fields = asked_fields();
    for (const FieldSpec& field : fields) declared.push_back(field.name);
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
            raw = engine.ocr_fields(bytes, fields).raw;
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A4 by its shape (√2), whatever its resolution; receipts are narrower.
            const double width = double(raw["data"]["image"]["width"].as_int64().value_or(1));
            const double height = double(raw["data"]["image"]["height"].as_int64().value_or(0));
            if (std::abs(height / width - 1.414) < 0.05) {
                score.a4_seconds += seconds;
                ++score.a4_pages;
            } else {
                score.receipt_seconds += seconds;
                ++score.receipt_pages;
            }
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
        const Json* kind = expected->find("kind");
        const bool single = !kind;
        if (!single) {
            ++score.other_pages;
            const bool told = told_other(raw);
            if (told) ++score.others_told;
            if (dump_reader)
                std::cout << "  kind " << write_json_compact(*kind)
                          << (told ? " told: " + write_json_compact(data["review"]["notes"])
                                   : " NOT TOLD")
                          << "\n";
            continue;
        }
        ++score.single_pages;
        if (told_other(raw)) {
            ++score.singles_told;
            if (dump_reader)
                std::cout << "  told " << write_json_compact(data["review"]["notes"]) << "\n";
        }
        bool dates_and_totals = true;
        for (const FieldSpec& field : fields) {
            const bool main = field.name == "issue_date" || field.name == "vendor" ||
                              field.name == "subject" || field.name == "total_amount" ||
                              field.name == "tax_amount";
            if (!main && !expected->find(field.name)) continue;
            if (main && flagged[field.name]) ++score.flagged_fields;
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
    if (score.other_pages)
        std::cout << "; " << score.other_pages << " no single invoice, " << score.others_told
                  << " said so";
    if (score.singles_told) std::cout << "; " << score.singles_told << " invoices said not to be";
    if (score.fields.empty()) {
        std::cout << "\n";
        return;
    }
    std::cout << "\n  field          right (of which flagged)  wrong+flagged  silent  missing\n";
    int values = 0, silent = 0, right = 0, right_unflagged = 0;
    for (const FieldSpec& field : asked_fields()) {
        if (!score.fields.count(field.name)) continue;
        const Tally& t = score.fields.at(field.name);
        const bool main = field.name == "issue_date" || field.name == "vendor" ||
                          field.name == "subject" || field.name == "total_amount" ||
                          field.name == "tax_amount";
        if (main) {
            values += t.total();
            silent += t.silent;
            right += t.correct;
            right_unflagged += t.correct - t.correct_flagged;
        }
        std::cout << "  " << std::left << std::setw(14) << field.name << std::right << std::setw(5)
                  << t.correct << "/" << t.total() << " (" << t.correct_flagged << ")"
                  << std::setw(20) << t.wrong_flagged << std::setw(8) << t.silent << std::setw(9)
                  << t.missing << "\n";
    }
    const int read = score.pages - score.failed;
    const int singles = std::max(score.single_pages, 1);
    const Tally& totals = score.fields.at("total_amount");
    const Tally& vendors = score.fields.at("vendor");
    std::cout << std::fixed << std::setprecision(1) << "  total right "
              << 100.0 * totals.correct / singles << " %, vendor right "
              << 100.0 * vendors.correct / singles << " %, dates and totals both right "
              << 100.0 * score.dates_and_totals_right / singles << " %\n  silent errors " << silent
              << " of " << values << " values (" << std::setprecision(2)
              << 100.0 * silent / std::max(values, 1) << " %), fields flagged per page "
              << double(score.flagged_fields) / singles << " of 5, right values unflagged "
              << right_unflagged << " of " << right << ", right totals flagged "
              << totals.correct_flagged << " of " << totals.correct
              << "\n  seconds per page: " << score.seconds / std::max(read, 1) << " (slowest "
              << score.slowest << "), CPU " << score.cpu_seconds / std::max(read, 1);
    if (score.receipt_pages)
        std::cout << "; receipt " << score.receipt_seconds / score.receipt_pages;
    if (score.a4_pages) std::cout << ", A4 " << score.a4_seconds / score.a4_pages;
    std::cout << "\n";
}

int usage() {
    std::cerr << "usage: evaluate_local_engine [--generate N] [--keep] [--psm N] [--languages L] "
                 "[--dump] [FOLDER…]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int generate = -1, receipts = -1;
    bool keep = false, dump = false, held_out = false;
    TesseractOptions options;
    std::vector<fs::path> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--generate" && i + 1 < argc) {
            generate = std::atoi(argv[++i]);
        } else if (arg == "--receipts" && i + 1 < argc) {
            receipts = std::atoi(argv[++i]);
        } else if (arg == "--held-out") {
            held_out = true;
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
    if (generate < 0 && receipts < 0 && folders.empty()) return usage();
    fs::path generated;
    if (generate >= 0 || receipts >= 0) {
        generated =
            fs::temp_directory_path() / ("local_engine_eval_" + std::to_string(std::time(nullptr)) +
                                         "_" + std::to_string(std::random_device()() % 100000));
        if (generate >= 0) {
            write_generated(generated, generate);
            for (const char* kind : {"clean", "photo", "pdf"}) folders.push_back(generated / kind);
        } else {
            write_realistic(generated, receipts,
                            held_out ? testkit::ReceiptMix::HeldOut : testkit::ReceiptMix::Tuning);
            for (const char* kind : {"clean", "photo", "dpi150", "dpi72", "other"})
                folders.push_back(generated / kind);
        }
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
