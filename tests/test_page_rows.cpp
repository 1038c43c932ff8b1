// Recognised lines into rows and cells: what the field rules see of a page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/local/page_rows.h"

using namespace tavilo;

namespace {

// A word of one-code-point symbols, each 40 px wide from left, 40 px high from top.
OcrWord word(const std::string& text, int left, int top, float confidence = 95) {
    OcrWord made{text, {}, confidence, {}};
    int x = left;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        made.symbols.push_back({text.substr(i, length), {x, top, x + 40, top + 40}, 99});
        made.box = made.box.united({x, top, x + 40, top + 40});
        x += 40;
        i += length;
    }
    return made;
}

OcrLine line(std::vector<OcrWord> words) {
    OcrLine made;
    for (const OcrWord& w : words) made.box = made.box.united(w.box);
    made.words = std::move(words);
    return made;
}

std::vector<std::string> cell_texts(const PageRow& row) {
    std::vector<std::string> texts;
    for (const PageCell& cell : row.cells) texts.push_back(cell.text());
    return texts;
}

}  // namespace

TEST(PageRows, LinesOfTwoColumnsOnOneHeightShareARowInOrderOfPosition) {
    OcrPage page{2480, 3508, {}};
    // Tesseract gave the right column's line first, in a block of its own, a little lower.
    page.blocks.push_back({{}, {line({word("請求日", 1600, 410), word("2026/01/05", 1850, 412)})}});
    page.blocks.push_back(
        {{},
         {line({word("山田", 200, 400), word("太郎", 300, 400)}), line({word("件名", 200, 520)})}});
    const std::vector<PageRow> rows = page_rows(page);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(cell_texts(rows[0]), (std::vector<std::string>{"山田太郎", "請求日", "2026/01/05"}));
    EXPECT_EQ(cell_texts(rows[1]), std::vector<std::string>{"件名"});
}

TEST(PageRows, BlanksFollowTheGapsBetweenWords) {
    struct Case {
        const char* name;
        std::vector<OcrWord> words;
        std::vector<std::string> cells;
    };
    const Case cases[] = {
        {"Japanese words close together run on",
         {word("株", 0, 0), word("式会社", 48, 0)},
         {"株式会社"}},
        {"no blank beside Japanese, however wide the gap",
         {word("3月分", 0, 0), word("保守", 160, 0)},
         {"3月分保守"}},
        {"Latin words always get one", {word("INV", 0, 0), word("0315", 124, 0)}, {"INV 0315"}},
        {"a wide gap after ASCII punctuation",
         {word("¥2,", 0, 0), word("200", 140, 0)},
         {"¥2, 200"}},
        {"a gap wider than a cell's apart",
         {word("合計", 0, 0), word("13,200", 400, 0)},
         {"合計", "13,200"}},
        {"blank words are dropped",
         {word("小計", 0, 0), word(" ", 85, 0), word("12", 100, 0)},
         {"小計12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OcrPage page{1000, 1000, {{{}, {line(c.words)}}}};
        const std::vector<PageRow> rows = page_rows(page);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(cell_texts(rows[0]), c.cells);
    }
}

TEST(PageRows, EachCharacterKeepsItsBoxAndTheWordsLowerConfidence) {
    OcrPage page{1000, 1000, {{{}, {line({word("¥80", 100, 200, 41)})}}}};
    const std::vector<PageRow> rows = page_rows(page);
    ASSERT_EQ(rows.size(), 1u);
    const std::vector<PageChar>& chars = rows[0].cells.at(0).chars;
    ASSERT_EQ(chars.size(), 3u);
    EXPECT_EQ(chars[0].text, "¥");
    EXPECT_EQ(chars[2].box.left, 180);
    EXPECT_EQ(chars[2].box.bottom, 240);
    EXPECT_EQ(chars[1].confidence, 41);
}
