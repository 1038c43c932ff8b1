#pragma once
// Crafted hostile and odd files for tests and benchmarks: image headers that lie about their
// size, truncated images, PDFs with huge pages, encryption or broken page trees.
#include <cstdint>
#include <string>
#include <vector>

namespace tavilo::testkit {

// A valid PNG header claiming width × height RGB pixels, followed by a few compressed rows.
std::string png_claiming(std::uint32_t width, std::uint32_t height);

// width × height of random pixels encoded by suffix (".jpg", ".png", …): a busy photo.
std::string encoded(int width, int height, const char* suffix);

// A real JPEG whose start-of-frame is rewritten to claim width × height.
std::string jpeg_claiming(std::uint16_t width, std::uint16_t height);

// The first `kept` fraction of bytes.
std::string truncated(std::string bytes, double kept);

// A PDF from numbered object bodies (object 1 is the catalogue), with a correct cross-reference
// table, so that MuPDF reads it as written rather than repairing it.
std::string pdf_from_objects(const std::vector<std::string>& objects,
                             const std::string& trailer_extra = "");

// A stream object body holding content.
std::string stream_object(const std::string& content);

// One page of side × side points, filled with a grey square.
std::string square_page_pdf(int side);

// Standard security handler with a user password: the /U entry does not match the empty
// password, so the document cannot be opened without one.
std::string encrypted_pdf();

// The root's only kid is a page-tree node whose kid is the root again.
std::string looping_tree_pdf();

// A page tree node that lists itself, with a count claiming many pages.
std::string self_kid_pdf();

// A well-formed one-page tree whose count claims 500,000 pages.
std::string overcounted_pdf();

}  // namespace tavilo::testkit
