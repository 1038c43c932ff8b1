/*
 * Checks how an extraction response in JSON becomes a list of review items, each with an action
 * (type in, choose or compare), a source and its reasons. The tests go from the inside out: the
 * reason table, the choice of one action from several reasons, the item raised by a single cell,
 * the items added for declared names, the sort order, and finally the summary with its texts. Most
 * are tables of cases run in a loop, with a scoped trace to tell which row failed. Malformed JSON
 * shapes are covered too, and are expected to give no item rather than an error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/review/triage.h"

using namespace tavilo;
using Texts = std::vector<std::string>;

namespace {

// A response with one cell "f" and, when given, its printed value.
Json one_cell(const std::string& cell, const std::string& value_member = "") {
    // Both arguments are spliced in as raw JSON text, so a string value must bring its own quotes,
    // and a cell may be something other than an object. An empty value_member leaves "values" as
    // {}, which makes "f" absent rather than null or empty.
    return parse_json(R"({"data": {"values": {)" + value_member + R"(}, "cells": {"f": )" + cell +
                      "}}}");
}

// Keeps the order of the items, so comparing its result checks the sorting as well as which paths
// are there.
std::vector<std::string> paths_of(const std::vector<ReviewItem>& items) {
    std::vector<std::string> paths;
    for (const ReviewItem& item : items) paths.push_back(item.path);
    return paths;
}

}  // namespace

TEST(Triage, ReasonTableHasTheTwelveCodes) {
    const std::vector<std::pair<std::string, Action>> expected = {
        {"missing", Action::TYPE_IN},
        {"nobox", Action::TYPE_IN},
        {"weak_source", Action::TYPE_IN},
        {"type_mismatch", Action::TYPE_IN},
        {"ambiguous_occurrence", Action::CHOOSE},
        {"overwide_box", Action::CHOOSE},
        {"pattern_mismatch", Action::CHOOSE},
        {"out_of_range", Action::CHOOSE},
        {"text_mismatch", Action::COMPARE},
        {"low_ocr_confidence", Action::COMPARE},
        {"crop_mismatch", Action::COMPARE},
        {"low_ratio", Action::COMPARE},
    };
    // The loop below only looks up the codes listed here; the size check is what catches a code
    // added to the table without being added to this list.
    EXPECT_EQ(REASON_ACTIONS.size(), expected.size());
    for (const auto& [code, action] : expected) EXPECT_EQ(REASON_ACTIONS.at(code), action) << code;
}

TEST(Triage, ActionForReasons) {
    struct Case {
        Texts reasons;
        bool has_value;
        Action action;
        Texts unlisted;
    };
    // The strongest listed reason wins whatever its position: TYPE_IN beats CHOOSE, which beats
    // COMPARE. So "low_ratio" followed by "nobox" gives TYPE_IN. has_value matters only when no
    // reason is listed, giving COMPARE with a value and TYPE_IN without one. Unlisted reasons come
    // back in input order with repeats kept, as in "x", "y", "x".
    const Case cases[] = {
        {{"overwide_box", "low_ocr_confidence"}, true, Action::CHOOSE, {}},
        {{"low_ratio", "nobox"}, true, Action::TYPE_IN, {}},
        {{"low_ocr_confidence", "out_of_range", "crop_mismatch"}, true, Action::CHOOSE, {}},
        {{"text_mismatch", "brand_new"}, true, Action::COMPARE, {"brand_new"}},
        // A listed reason decides even without a value; unlisted ones are still reported.
        {{"brand_new", "overwide_box"}, false, Action::CHOOSE, {"brand_new"}},
        {{"brand_new"}, true, Action::COMPARE, {"brand_new"}},
        {{"brand_new"}, false, Action::TYPE_IN, {"brand_new"}},
        {{"x", "low_ratio", "y", "x"}, true, Action::COMPARE, {"x", "y", "x"}},
        {{}, true, Action::COMPARE, {}},
        {{}, false, Action::TYPE_IN, {}},
    };
    for (const Case& c : cases) {
        // The two rows with only "brand_new" print the same trace; has_value and the expected
        // action tell them apart.
        SCOPED_TRACE(testing::PrintToString(c.reasons));
        const auto [action, unlisted] = action_for_reasons(c.reasons, c.has_value);
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(unlisted, c.unlisted);
    }
    EXPECT_EQ(action_for_reasons({"brand_new"}).first, Action::COMPARE);  // has_value defaults on
}

// One cell at a time: what item (if any) it raises.
TEST(Triage, CellTable) {
    struct Expected {
        Action action;
        const char* source;
        Texts reasons;
        Texts unknown;
        // Empty when the cell has no verified flag, which is distinct from an explicit false.
        std::optional<bool> verified;
    };
    struct Case {
        const char* name;
        std::string cell;
        std::string value_member;  // inside "values"; empty: no printed value
        // Empty means the cell must raise no item at all.
        std::optional<Expected> item;
    };
    // The "unlisted" rows pin down what counts as a value: absent, null and "" do not, while
    // blanks and the number 0 do. A non-empty "normalized" whose value is null or absent forces
    // TYPE_IN, even though "low_ratio" alone would give COMPARE and "x" was printed; an empty
    // "normalized" has no such effect. It raises no item by itself, as the "verified true" row
    // shows, and does not alter the COMPARE of a verified_false item. Only the boolean false
    // raises that item, not null or the text "false". Non-text entries among the reasons are
    // dropped.
    const Case cases[] = {
        {"unlisted, value", R"({"review": {"reasons": ["zz"]}})", R"("f": "165,000")",
         Expected{Action::COMPARE, "api_flag", {"zz"}, {"zz"}, std::nullopt}},
        {"unlisted, no value", R"({"review": {"reasons": ["zz"]}})", "",
         Expected{Action::TYPE_IN, "api_flag", {"zz"}, {"zz"}, std::nullopt}},
        {"unlisted, null value", R"({"review": {"reasons": ["zz"]}})", R"("f": null)",
         Expected{Action::TYPE_IN, "api_flag", {"zz"}, {"zz"}, std::nullopt}},
        {"unlisted, empty text", R"({"review": {"reasons": ["zz"]}})", R"("f": "")",
         Expected{Action::TYPE_IN, "api_flag", {"zz"}, {"zz"}, std::nullopt}},
        {"unlisted, blanks", R"({"review": {"reasons": ["zz"]}})", R"("f": "  ")",
         Expected{Action::COMPARE, "api_flag", {"zz"}, {"zz"}, std::nullopt}},
        {"unlisted, zero", R"({"review": {"reasons": ["zz"]}})", R"("f": 0)",
         Expected{Action::COMPARE, "api_flag", {"zz"}, {"zz"}, std::nullopt}},
        {"failed normalisation",
         R"({"review": {"reasons": ["low_ratio"]}, "normalized": {"value": null}})", R"("f": "x")",
         Expected{Action::TYPE_IN, "api_flag", {"low_ratio"}, {}, std::nullopt}},
        {"normalized without value member",
         R"({"review": {"reasons": ["low_ratio"]}, "normalized": {"raw": "x"}})", R"("f": "x")",
         Expected{Action::TYPE_IN, "api_flag", {"low_ratio"}, {}, std::nullopt}},
        {"empty normalized", R"({"review": {"reasons": ["low_ratio"]}, "normalized": {}})",
         R"("f": "x")", Expected{Action::COMPARE, "api_flag", {"low_ratio"}, {}, std::nullopt}},
        {"normalized zero", R"({"review": {"reasons": ["low_ratio"]}, "normalized": {"value": 0}})",
         R"("f": "x")", Expected{Action::COMPARE, "api_flag", {"low_ratio"}, {}, std::nullopt}},
        {"flagged and verified true",
         R"({"review": {"reasons": ["overwide_box"]}, "verified": true})", R"("f": "x")",
         Expected{Action::CHOOSE, "api_flag", {"overwide_box"}, {}, true}},
        {"verified false, empty value", R"({"verified": false, "normalized": {"value": null}})",
         R"("f": "")", Expected{Action::COMPARE, "verified_false", {}, {}, false}},
        {"verified null", R"({"verified": null})", R"("f": "")", std::nullopt},
        {"verified absent", R"({"review": {"reasons": []}})", R"("f": "x")", std::nullopt},
        {"verified true, failed normalisation",
         R"({"verified": true, "normalized": {"value": null}})", R"("f": "x")", std::nullopt},
        {"verified as text", R"({"verified": "false"})", R"("f": "x")", std::nullopt},
        {"cell not an object", R"(["low_ratio"])", R"("f": "x")", std::nullopt},
        {"reasons not a list", R"({"review": {"reasons": "low_ratio"}})", R"("f": "x")",
         std::nullopt},
        {"review not an object", R"({"review": ["low_ratio"]})", R"("f": "x")", std::nullopt},
        {"odd entries among reasons", R"({"review": {"reasons": [3, "nobox", null]}})",
         R"("f": "x")", Expected{Action::TYPE_IN, "api_flag", {"nobox"}, {}, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json raw = one_cell(c.cell, c.value_member);
        const std::vector<ReviewItem> items = triage_cells(raw);
        // Rows without an expected item must stop here, because the checks below dereference
        // c.item.
        if (!c.item) {
            EXPECT_TRUE(items.empty());
            continue;
        }
        // The fatal form is needed: with an empty list, items[0] below would be out of bounds.
        ASSERT_EQ(items.size(), 1u);
        const ReviewItem& item = items[0];
        EXPECT_EQ(item.path, "f");
        EXPECT_EQ(item.action, c.item->action);
        EXPECT_EQ(item.source, c.item->source);
        EXPECT_EQ(item.reasons, c.item->reasons);
        EXPECT_EQ(item.unknown_reasons, c.item->unknown);
        EXPECT_EQ(item.verified, c.item->verified);
        // Many rows have no printed value or no "normalized" member, so these two lookups rely on
        // const indexing accepting absent members, even when a further key is looked up on the
        // result.
        EXPECT_EQ(item.value, raw["data"]["values"]["f"]);
        EXPECT_EQ(item.normalized_value, raw["data"]["cells"]["f"]["normalized"]["value"]);
        EXPECT_EQ(item.hint(), ACTION_HINTS.at(item.action));
    }
}

TEST(Triage, DeclaredNamesTable) {
    // Deliberately not in alphabetical order, since the expected paths are sorted.
    const Texts five = {"issue_date", "vendor", "subject", "total_amount", "tax_amount"};
    struct Case {
        const char* name;
        std::string raw;
        std::optional<Texts> declared;
        Texts paths;
        Texts sources;
    };
    // A declared name gets an app_missing item when it has no value and no other item covers it.
    // So "vendor" with "" gets one, while a vendor already flagged "nobox" keeps just its api_flag
    // item. Declaring names does not filter cells: "extra" stays though only "a" is declared.
    // Repeated names are not merged, and members of the wrong type count as absent.
    const Case cases[] = {
        {"no data, no names", "{}", std::nullopt, {}, {}},
        {"no data, five names",
         "{}",
         five,
         {"issue_date", "subject", "tax_amount", "total_amount", "vendor"},
         {"app_missing", "app_missing", "app_missing", "app_missing", "app_missing"}},
        {"empty name list", "{}", Texts{}, {}, {}},
        {"quiet cell with empty value",
         R"({"data": {"values": {"vendor": ""}, "cells": {"vendor": {"verified": null}}}})",
         Texts{"vendor"},
         {"vendor"},
         {"app_missing"}},
        {"value present", R"({"data": {"values": {"vendor": "A社"}}})", Texts{"vendor"}, {}, {}},
        {"item already there",
         R"({"data": {"cells": {"vendor": {"review": {"reasons": ["nobox"]}}}}})",
         Texts{"vendor"},
         {"vendor"},
         {"api_flag"}},
        {"undeclared cell kept",
         R"({"data": {"values": {"a": "1"}, "cells": {"extra": {"verified": false}}}})",
         Texts{"a"},
         {"extra"},
         {"verified_false"}},
        {"repeated name", "{}", Texts{"a", "a"}, {"a", "a"}, {"app_missing", "app_missing"}},
        {"malformed members",
         R"({"data": {"values": "x", "cells": [1, 2], "review": 5}})",
         Texts{"a"},
         {"a"},
         {"app_missing"}},
        {"data not an object", R"({"data": [1]})", Texts{"a"}, {"a"}, {"app_missing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ReviewItem> items = triage_cells(parse_json(c.raw), c.declared);
        EXPECT_EQ(paths_of(items), c.paths);
        Texts sources;
        for (const ReviewItem& item : items) {
            sources.push_back(item.source);
            // These items are built from the name alone. The value is null even in the row where
            // the response printed "" for vendor, and the reason is the listed code "missing",
            // which maps to TYPE_IN.
            if (item.source == "app_missing") {
                EXPECT_EQ(item.action, Action::TYPE_IN);
                EXPECT_EQ(item.reasons, Texts{"missing"});
                EXPECT_TRUE(item.value.is_null());
                EXPECT_TRUE(item.normalized_value.is_null());
                EXPECT_FALSE(item.verified.has_value());
                EXPECT_FALSE(item.has_value());
            }
        }
        EXPECT_EQ(sources, c.sources);
    }
}

TEST(Triage, ItemsSortByActionThenPathWhateverTheCellOrder) {
    const std::string cells[] = {
        R"("b": {"review": {"reasons": ["low_ratio"]}})",
        R"("é": {"review": {"reasons": ["nobox"]}})",
        R"("a": {"verified": false})",
        R"("c": {"review": {"reasons": ["overwide_box"]}})",
        R"("Z": {"review": {"reasons": ["nobox"]}})",
        R"("a2": {"review": {"reasons": ["pattern_mismatch", "nobox"]}})",
    };
    // TYPE_IN comes first with Z, a2 and é, then CHOOSE with c, then COMPARE with a and b. "a2" is
    // in the first group because "nobox" outranks its "pattern_mismatch". Within a group paths
    // sort by bytes, not by language rules: "Z" is before "a", and "é" comes last because its
    // UTF-8 lead byte is above ASCII.
    const Texts expected = {"Z", "a2", "é", "c", "a", "b"};
    std::string forward, backward;
    // Builds the same members in both orders; for i = 0 backward takes the last entry, index 5.
    // The separator is skipped on the first pass to keep the JSON valid.
    for (std::size_t i = 0; i < std::size(cells); ++i) {
        forward += (i ? ", " : "") + cells[i];
        backward += (i ? ", " : "") + cells[std::size(cells) - 1 - i];
    }
    for (const std::string& order : {forward, backward}) {
        const auto items = triage_cells(parse_json(R"({"data": {"cells": {)" + order + "}}}"));
        EXPECT_EQ(paths_of(items), expected);
    }
}

TEST(Triage, SummaryCountsAndHeadlines) {
    struct Case {
        std::string cells;
        int type_in, choose, compare;
        const char* headline;
        std::set<std::string> unknown;
    };
    // In the last row a and d need typing, d because "missing" outranks the unlisted "r". b has
    // only unlisted reasons but a printed value, and c is verified false, so both are compared.
    // The headline leaves out actions with a zero count, and the repeated "q" appears once in the
    // set.
    const Case cases[] = {
        {"", 0, 0, 0, "確認が必要な項目は、今回はありませんでした（全件の表で確認できます）", {}},
        {R"("a": {"review": {"reasons": ["overwide_box"]}})", 0, 1, 0, "要確認 選ぶ 1件", {}},
        {R"("a": {"review": {"reasons": ["nobox"]}}, "b": {"review": {"reasons": ["q", "q"]}},)"
         R"("c": {"verified": false}, "d": {"review": {"reasons": ["r", "missing"]}})",
         2,
         0,
         2,
         "要確認 打つ 2件／見比べる 2件",
         {"q", "r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headline);
        // Only "b" has a printed value; without it, that cell would move from COMPARE to TYPE_IN
        // and change the counts.
        const ReviewSummary summary = summarize(
            parse_json(R"({"data": {"values": {"b": "v"}, "cells": {)" + c.cells + "}}}"));
        // Map equality also compares keys, so counts() must hold all three actions, including
        // those with zero items.
        const std::map<Action, int> expected = {
            {Action::TYPE_IN, c.type_in}, {Action::CHOOSE, c.choose}, {Action::COMPARE, c.compare}};
        EXPECT_EQ(summary.counts(), expected);
        EXPECT_EQ(summary.total(), c.type_in + c.choose + c.compare);
        EXPECT_EQ(summary.headline(), c.headline);
        EXPECT_EQ(summary.unknown_reasons(), c.unknown);
        EXPECT_EQ(summary.completion_message(),
                  "要確認" + std::to_string(summary.total()) + "件を確認しました");
    }
}

TEST(Triage, NotesPairsAndMessages) {
    const ReviewSummary summary = summarize(parse_json(R"({"data": {"review": {"notes": [
        {"issue": "type_coerced", "path": "total_amount"},
        {"issue": "brand_new_issue"},
        {"issue": "label_unresolved", "path": null},
        "not a note",
        {"path": "vendor", "issue": 7}
    ]}}})"));
    ASSERT_EQ(summary.notes.size(), 4u);  // the text entry is no note
    // A known issue code is replaced by its text, while an unknown one is shown as it is. An
    // absent or null path becomes an empty string, and so does an issue that is not text, like the
    // 7 for vendor.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"total_amount", "指定した型が API 側で別の型に置き換えられました"},
        {"", "brand_new_issue"},
        {"", "指定したラベルが原本で見つからない、または複数あるため効いていません"},
        {"vendor", ""},
    };
    EXPECT_EQ(summary.note_pairs(), pairs);
    // The "path: " prefix appears only when the path is not empty. It stays when the text is
    // empty, which gives "vendor: " with a trailing space.
    const Texts messages = {
        "total_amount: 指定した型が API 側で別の型に置き換えられました",
        "brand_new_issue",
        "指定したラベルが原本で見つからない、または複数あるため効いていません",
        "vendor: ",
    };
    EXPECT_EQ(summary.note_messages(), messages);
    // Notes given as an object instead of a list are ignored as a whole.
    EXPECT_TRUE(
        summarize(parse_json(R"({"data": {"review": {"notes": {"a": 1}}}})")).notes.empty());
}
