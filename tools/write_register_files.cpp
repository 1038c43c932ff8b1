// Writes download files of the register of invoice issuers in the published layout, for
// trying the import and for measuring it: a full register of COUNT corporations as of
// 2026-11-30 (zip) and one day's difference file (zip and CSV).
//
//   build/tools/write_register_files FOLDER [COUNT]      (COUNT: 1000 unless given)
#include <charconv>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "testkit/register_files.h"

namespace testkit = tavilo::testkit;

int main(int argc, char** argv) {
    if ((argc != 2 && argc != 3) || argv[1][0] == '-') {  // an option is no folder
        std::cerr << "usage: write_register_files FOLDER [COUNT]\n";
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path folder = argv[1];
    long long count = 1000;
    if (argc == 3) {
        const std::string text = argv[2];
        if (std::from_chars(text.data(), text.data() + text.size(), count).ec != std::errc() ||
            count < 1) {
            std::cerr << "COUNT must be a positive whole number\n";
            return 2;
        }
    }
    try {
        fs::create_directories(folder);
        const fs::path full = folder / testkit::full_file_name("20261130", "zip");
        testkit::write_large_register_zip(
            full, testkit::full_file_name("20261130", "csv"), count, [](std::int64_t i) {
                return testkit::corporation(i, "株式会社テスト商事" + std::to_string(i));
            });
        tavilo::IssuerRecord changed =
            testkit::corporation(0, "株式会社テスト商事ホールディングス");
        changed.process = "02";
        changed.update_date = "2026-12-18";
        tavilo::IssuerRecord added =
            testkit::corporation(count, "合同会社あたらしい", "2026-12-18");
        const std::vector<tavilo::IssuerRecord> day{changed, added};
        testkit::write_register_zip(folder / testkit::difference_file_name("20261218", "zip"),
                                    testkit::difference_file_name("20261218", "csv"), day);
        testkit::write_register_csv(folder / testkit::difference_file_name("20261218", "csv"), day);
        std::cout << full.string() << "\n";
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    return 0;
}
