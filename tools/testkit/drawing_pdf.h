#pragma once
// Heavy PDF pages as drawing offices and scanners make them, for memory benchmarks: large page
// sizes, dense vector content (line work and text) and big embedded scans.
#include <filesystem>
#include <string>
#include <vector>

namespace tavilo::testkit {

// A scanned-looking image embedded in a page, stretched over its whole area.
struct EmbeddedScan {
    int width = 0;     // pixels; 0: none
    int height = 0;    // pixels
    bool jpeg = true;  // RGB JPEG (DCT), as scanners write; else grey pixels flate-compressed
};

// One page: its size in points and what is drawn on it, different for every seed.
struct DrawingPage {
    double width_pt = 595;
    double height_pt = 842;
    int lines = 0;  // straight strokes of random length and width
    int texts = 0;  // short Helvetica strings of random size
    EmbeddedScan scan;
    unsigned seed = 1;
};

// Writes one PDF with the pages in order (content streams compressed), creating the folders of
// out_path as needed. Throws std::runtime_error with MuPDF's text.
void write_drawing_pdf(const std::vector<DrawingPage>& pages,
                       const std::filesystem::path& out_path);

// Encoded bytes of a scanned-looking page: light paper with noise, dark text-like strokes.
// format ".jpg" (quality 85) or ".png"; grey when channels is 1, else RGB.
std::string scanned_image(int width, int height, int channels, unsigned seed, const char* format);

// A photograph-like image: smooth colour gradients with sensor noise, JPEG quality 90.
std::string photo_jpeg(int width, int height, unsigned seed);

}  // namespace tavilo::testkit
