#include "core/local/page_rows.h"

#include <algorithm>

#include "core/base/utf8.h"

namespace tavilo {
namespace {

bool is_ascii_alnum(const std::string& text) {
    return text.size() == 1 &&
           ((text[0] >= '0' && text[0] <= '9') || (text[0] >= 'A' && text[0] <= 'Z') ||
            (text[0] >= 'a' && text[0] <= 'z'));
}

// A symbol's text may hold several code points; each gets the symbol's box. Its confidence is
// the word's when that is lower: the recogniser is sure of nearly every single character
// (98 or 99 on misread amounts too), while a word's confidence drops where it went wrong.
void append_symbol(PageCell& cell, const OcrSymbol& symbol, float word_confidence) {
    for (std::size_t i = 0; i < symbol.text.size();) {
        const std::size_t start = i;
        if (!decode_utf8(symbol.text, i)) continue;
        const std::string one = symbol.text.substr(start, i - start);
        if (one == " " || one == "\t") continue;
        cell.chars.push_back({one, symbol.box, std::min(symbol.confidence, word_confidence)});
    }
}

void append_word(PageCell& cell, const OcrWord& word, bool blank_before) {
    if (blank_before && !cell.chars.empty()) cell.chars.push_back({" ", {}, 100});
    if (word.symbols.empty()) {
        append_symbol(cell, {word.text, word.box, word.confidence}, word.confidence);
    } else {
        for (const OcrSymbol& symbol : word.symbols) append_symbol(cell, symbol, word.confidence);
    }
}

bool is_ascii(const std::string& text) {
    return text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80;
}

bool blank_only(const std::string& text) {
    return text.find_first_not_of(" \t\n") == std::string::npos;
}

// The height of the line's text: the median of its word heights, so a tall stray mark does not
// decide it.
int text_height(const std::vector<const OcrWord*>& words) {
    std::vector<int> heights;
    for (const OcrWord* word : words) heights.push_back(word->box.height());
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    return std::max(1, heights[heights.size() / 2]);
}

void cut_into_cells(const OcrLine& line, std::vector<PageCell>& cells) {
    std::vector<const OcrWord*> words;
    for (const OcrWord& word : line.words)
        if (!blank_only(word.text) && !word.box.empty()) words.push_back(&word);
    if (words.empty()) return;
    std::stable_sort(words.begin(), words.end(),
                     [](const OcrWord* a, const OcrWord* b) { return a->box.left < b->box.left; });
    const double height = text_height(words);
    PageCell cell;
    const OcrWord* previous = nullptr;
    for (const OcrWord* word : words) {
        const int gap = previous ? word->box.left - previous->box.right : 0;
        if (previous && gap > CELL_GAP * height) {
            cells.push_back(std::move(cell));
            cell = {};
            previous = nullptr;
        }
        bool blank = false;
        if (previous && !cell.chars.empty()) {
            const std::string& before = cell.chars.back().text;
            const std::string first = word->symbols.empty() ? word->text : word->symbols[0].text;
            blank = is_ascii(before) && is_ascii(first) &&
                    ((is_ascii_alnum(before) && is_ascii_alnum(first)) || gap > SPACE_GAP * height);
        }
        append_word(cell, *word, blank);
        previous = word;
    }
    if (!cell.chars.empty()) cells.push_back(std::move(cell));
}

int vertical_overlap(const OcrBox& a, const OcrBox& b) {
    return std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
}

}  // namespace

std::string PageCell::text() const {
    std::string out;
    for (const PageChar& c : chars) out += c.text;
    return out;
}

OcrBox PageCell::box() const {
    OcrBox box;
    for (const PageChar& c : chars) box = box.united(c.box);
    return box;
}

OcrBox PageRow::box() const {
    OcrBox box;
    for (const PageCell& cell : cells) box = box.united(cell.box());
    return box;
}

namespace {

OcrBox turned(const OcrBox& box, int width) {
    if (box.empty()) return box;
    return {box.top, width - box.right, box.bottom, width - box.left};
}

}  // namespace

OcrPage columns_as_lines(const OcrPage& page) {
    OcrPage out = page;
    out.width = page.height;
    out.height = page.width;
    out.vertical = false;
    for (OcrBlock& block : out.blocks) {
        block.box = turned(block.box, page.width);
        for (OcrLine& line : block.lines) {
            line.box = turned(line.box, page.width);
            // A column is one word: the gaps between its characters are the line spacing of
            // vertical writing, no blanks ("４，１００円" stays one amount).
            // The recogniser's boxes of single characters are of no use in vertical text
            // (zero wide); a word's box is shared out among its characters top to bottom.
            std::vector<const OcrWord*> words;
            for (const OcrWord& word : line.words) words.push_back(&word);
            std::stable_sort(words.begin(), words.end(), [](const OcrWord* a, const OcrWord* b) {
                return a->box.top < b->box.top;
            });
            OcrWord column;
            column.confidence = 100;
            for (const OcrWord* word : words) {
                column.box = column.box.united(turned(word->box, page.width));
                column.confidence = std::min(column.confidence, word->confidence);
                const int count = std::max<int>(1, int(word->symbols.size()));
                const OcrBox& box = word->box;
                for (int i = 0; i < int(word->symbols.size()); ++i) {
                    OcrSymbol symbol = word->symbols[std::size_t(i)];
                    symbol.box = turned({box.left, box.top + box.height() * i / count, box.right,
                                         box.top + box.height() * (i + 1) / count},
                                        page.width);
                    column.symbols.push_back(std::move(symbol));
                }
            }
            for (const OcrSymbol& symbol : column.symbols) column.text += symbol.text;
            line.words.clear();
            if (!column.text.empty()) line.words.push_back(std::move(column));
        }
    }
    return out;
}

OcrBox box_on_vertical_page(const OcrBox& box, const OcrPage& page) {
    if (box.empty()) return box;
    return {page.width - box.bottom, box.left, page.width - box.top, box.right};
}

std::vector<PageRow> page_rows(const OcrPage& page) {
    std::vector<PageCell> cells;
    for (const OcrBlock& block : page.blocks)
        for (const OcrLine& line : block.lines) cut_into_cells(line, cells);
    std::vector<OcrBox> boxes;
    for (const PageCell& cell : cells) boxes.push_back(cell.box());
    std::vector<std::size_t> order(cells.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return boxes[a].top + boxes[a].bottom < boxes[b].top + boxes[b].bottom;
    });

    std::vector<PageRow> rows;
    std::vector<OcrBox> row_boxes;
    for (std::size_t index : order) {
        const OcrBox& box = boxes[index];
        std::size_t found = rows.size();
        // Only the last few rows can still overlap a cell taken in order of its middle.
        for (std::size_t r = rows.size(); r-- > 0 && r + 4 >= rows.size();) {
            const int smaller = std::min(box.height(), row_boxes[r].height());
            if (2 * vertical_overlap(box, row_boxes[r]) >= smaller) {
                found = r;
                break;
            }
        }
        if (found == rows.size()) {
            rows.push_back({});
            row_boxes.push_back({});
        }
        rows[found].cells.push_back(std::move(cells[index]));
        row_boxes[found] = row_boxes[found].united(box);
    }
    for (PageRow& row : rows) {
        std::stable_sort(
            row.cells.begin(), row.cells.end(),
            [](const PageCell& a, const PageCell& b) { return a.box().left < b.box().left; });
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PageRow& a, const PageRow& b) { return a.box().top < b.box().top; });
    return rows;
}

}  // namespace tavilo
