// How the results table's columns share its width, and the widths a person set, kept in a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <optional>
#include <vector>

#include "core/platform/whole_file.h"
#include "core/review/column_widths.h"
#include "support.h"

using namespace tavilo;

namespace {

int sum(const std::vector<int>& widths) { return std::accumulate(widths.begin(), widths.end(), 0); }

TEST(ShareColumnWidths, FillTheVisibleWidthKeepingNarrowColumnsWhole) {
    const std::optional<int> none;
    struct Case {
        const char* name;
        std::vector<int> wanted;
        std::vector<std::optional<int>> kept;
        int visible;
        std::vector<int> widths;
    };
    const Case cases[] = {
        {"room to spare goes in proportion", {100, 100, 200}, {}, 800, {200, 200, 400}},
        {"rounding pixels go to the first columns", {100, 100, 100}, {}, 302, {101, 101, 100}},
        {"exactly enough", {100, 200}, {}, 300, {100, 200}},
        // A long note wants 2000 pixels: the page, date and amounts keep theirs, the vendor and
        // the note share what is left.
        {"one long column does not squeeze the others",
         {150, 100, 500, 80, 2000},
         {},
         1000,
         {150, 100, 335, 80, 335}},
        {"two long columns share equally", {100, 900, 900}, {}, 700, {100, 300, 300}},
        {"no room: the minimum, and the table scrolls", {300, 300, 300}, {}, 100, {64, 64, 64}},
        {"below the minimum is raised to it", {10, 100}, {}, 164, {64, 100}},
        {"a kept width stays and the others fill the rest",
         {100, 100, 100},
         {none, 400, none},
         800,
         {200, 400, 200}},
        {"kept widths wider than the table", {100, 100}, {900, none}, 800, {900, 64}},
        {"every width kept", {100, 100}, {250, 300}, 800, {250, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> widths = share_column_widths(c.wanted, c.kept, c.visible);
        EXPECT_EQ(widths, c.widths);
        for (int width : widths) EXPECT_GE(width, MIN_COLUMN_WIDTH_PX);
    }
}

// Whatever the wanted widths, the columns fill the table exactly when the minimum allows.
TEST(ShareColumnWidths, SumIsTheVisibleWidthWheneverTheMinimumFits) {
    for (int visible : {448, 500, 777, 951, 1600}) {
        for (int seed = 1; seed < 60; ++seed) {
            std::vector<int> wanted;
            for (int c = 0; c < 7; ++c) wanted.push_back((seed * 97 + c * 331) % 1900 + 20);
            const std::vector<int> widths = share_column_widths(wanted, {}, visible);
            EXPECT_EQ(sum(widths), visible) << visible << " " << seed;
        }
    }
}

TEST(KeptColumnWidths, SurviveInAnOwnerOnlyFileAndNonsenseIsLeftOut) {
    testsupport::TempDir folder;
    const auto file = folder / "kept" / "table_columns.json";
    EXPECT_TRUE(load_column_widths(file).empty());  // none yet

    const KeptColumnWidths widths = {{"page", 220}, {"vendor", 310}, {"note", 64}};
    save_column_widths(widths, file);
    EXPECT_EQ(load_column_widths(file), widths);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    struct Case {
        const char* name;
        const char* text;
        KeptColumnWidths kept;
    };
    const Case cases[] = {
        {"not JSON", "{\"widths\": {\"page\": 2", {}},
        {"no widths", "{\"engine\": \"local\"}", {}},
        {"widths not an object", "{\"widths\": [200]}", {}},
        {"odd values left out",
         R"({"widths": {"page": 200, "date": "wide", "vendor": 10, "note": 99999999, "tax": 80.5}})",
         {{"page", 200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(file, c.text);
        EXPECT_EQ(load_column_widths(file), c.kept);
    }
}

TEST(KeptColumnWidths, AFolderThatCannotBeWrittenIsAFileWriteError) {
    testsupport::TempDir folder;
    testsupport::write_file(folder / "blocker", "a file where a folder should be");
    EXPECT_THROW(save_column_widths({{"page", 100}}, folder / "blocker" / "table_columns.json"),
                 FileWriteError);
}

}  // namespace
