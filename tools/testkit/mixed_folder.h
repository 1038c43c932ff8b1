#pragma once
// The 100-page folder of everyday pages that the memory benchmarks read and display.
#include <filesystem>

namespace tavilo::testkit {

// Writes root/mixed with 100 pages: 40 A4 text pages in four PDFs, 30 A4 scans in three PDFs,
// ten 4032 × 3024 JPEG photos and 20 PNG scans (every third one RGB, else grey). The same seeds
// every time, so each run reads the same pages. Returns the folder; throws std::runtime_error
// when a file cannot be written.
std::filesystem::path write_mixed_folder(const std::filesystem::path& root);

}  // namespace tavilo::testkit
