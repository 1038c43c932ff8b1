// Writes a folder of Japanese sample invoices and receipts to try the tool on without any
// documents of one's own: clean scans (PNG), phone photographs of them (JPEG) and a PDF.
//
//   build/tools/write_sample_invoices FOLDER      (./dev samples writes ~/tavilo-samples)
//
// The values printed on each page are in FOLDER/truth.json.
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/base/json.h"
#include "core/platform/whole_file.h"
#include "testkit/invoice_pages.h"

int main(int argc, char** argv) {
    // An option is no folder: "--help" would otherwise become one, filled with pages.
    if (argc != 2 || argv[1][0] == '-') {
        std::cerr << "usage: write_sample_invoices FOLDER\n";
        return 2;
    }
    namespace fs = std::filesystem;
    using namespace tavilo;
    const fs::path folder = argv[1];
    try {
        Json truth = Json::object();
        unsigned seed = 1;
        for (const testkit::InvoiceSheet& sheet : testkit::sample_invoices()) {
            const testkit::DrawnPage page = testkit::draw_invoice(sheet);
            write_file_whole(folder / (sheet.name + ".png"), page.bytes);
            truth.set(sheet.name + ".png", sheet.truth.to_json());
            if (seed % 2 == 1) {
                const std::string photo = sheet.name + "-写真.jpg";
                write_file_whole(
                    folder / photo,
                    testkit::photographed(page, seed % 4 == 1 ? 1.5 : -2.0, seed).bytes);
                truth.set(photo, sheet.truth.to_json());
            }
            if (seed == 2) {
                const std::string pdf = sheet.name + ".pdf";
                testkit::write_image_pdf(page.bytes, 300, folder / pdf);
                truth.set(pdf, sheet.truth.to_json());
            }
            ++seed;
        }
        write_file_whole(folder / "truth.json", write_json_compact(truth) + "\n");
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    std::cout << folder.string() << "\n";
    return 0;
}
