#include "testkit/mixed_folder.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/drawing_pdf.h"

namespace tavilo::testkit {
namespace {

namespace fs = std::filesystem;

constexpr double A4_W = 595, A4_H = 842;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

fs::path write_mixed_folder(const fs::path& root) {
    const fs::path folder = root / "mixed";
    // The first PDF written creates the folder for the images after it.
    for (int pdf = 1; pdf <= 4; ++pdf) {
        std::vector<DrawingPage> pages;
        for (int i = 0; i < 10; ++i)
            pages.push_back({A4_W, A4_H, 60, 1'500, {}, 5000u + 10u * pdf + i});
        write_drawing_pdf(pages, folder / ("text" + std::to_string(pdf) + ".pdf"));
    }
    for (int pdf = 1; pdf <= 3; ++pdf) {
        std::vector<DrawingPage> pages;
        for (int i = 0; i < 10; ++i)
            pages.push_back({A4_W, A4_H, 0, 0, {2480, 3508, true}, 6000u + 10u * pdf + i});
        write_drawing_pdf(pages, folder / ("scan" + std::to_string(pdf) + ".pdf"));
    }
    for (int i = 1; i <= 10; ++i)
        write_file(folder / ("photo" + std::to_string(i) + ".jpg"),
                   photo_jpeg(4032, 3024, 7000u + i));
    for (int i = 1; i <= 20; ++i)
        write_file(folder / ("sheet" + std::to_string(i) + ".png"),
                   scanned_image(1654, 2339, i % 3 == 0 ? 3 : 1, 8000u + i, ".png"));
    return folder;
}

}  // namespace tavilo::testkit
