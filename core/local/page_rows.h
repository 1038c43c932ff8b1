#pragma once
// The recognised page as a person scans it: rows from top to bottom, each a few cells (a label,
// a value, a name) from left to right, each cell its characters with their boxes. Tesseract's
// own lines may join two columns or split one row; the field rules read rows and cells.
#include <string>
#include <vector>

#include "core/local/tesseract_reader.h"

namespace tavilo {

// One code point as read; a space put between words has an empty box.
struct PageChar {
    std::string text;  // UTF-8 of one code point
    OcrBox box;
    float confidence = 100;  // 0..100
};

// A stretch of text on one row with no wide gap inside.
struct PageCell {
    std::vector<PageChar> chars;

    std::string text() const;
    OcrBox box() const;  // of the characters with a box
};

struct PageRow {
    std::vector<PageCell> cells;  // left to right

    OcrBox box() const;
};

// A gap between words wider than this many text heights starts a new cell. Inside a cell, a
// word break between Latin letters or digits is a blank, as is a gap of SPACE_GAP between other
// ASCII characters. Beside Japanese nothing is: Tesseract splits it into words at will, and its
// boxes leave the same gap (about one height) between 品 and 代 of お品代 as before a printed
// blank.
inline constexpr double CELL_GAP = 1.5;
inline constexpr double SPACE_GAP = 0.3;

// A vertical page's columns as lines of a horizontal one, so the rows read them in order: the
// rightmost column is the top row, each column's characters left to right as they run top to
// bottom. Boxes are turned a quarter (x from the top, y from the right edge).
OcrPage columns_as_lines(const OcrPage& page);
// A box of the turned page back on the vertical page.
OcrBox box_on_vertical_page(const OcrBox& turned, const OcrPage& page);

// Rows of the page, top to bottom. A cell joins a row that it overlaps vertically by at least
// half the smaller of their heights.
std::vector<PageRow> page_rows(const OcrPage& page);

}  // namespace tavilo
