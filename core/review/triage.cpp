#include "core/review/triage.h"

#include <algorithm>

namespace tavilo {

const std::map<std::string, Action> REASON_ACTIONS = {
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

const std::map<std::string, std::string> CHECK_REASON_TEXTS = {
    {"tax_rate_mismatch", "税額が金額の10%・8%（その組み合わせ）に合いません"},
    {"tax_exceeds_total", "税額が金額より大きくなっています"},
    {"tax_zero",
     "税額が 0 です（非課税・対象外の書類なら確認済みに、読み違いなら税額を直してください）"},
    {"date_in_future", "日付が今日より後です"},
    {"date_too_old", "日付が7年より前です"},
    {"rate_tax_mismatch", "税額がこの税率の対象金額に合いません（端数処理は税率ごとに1回です）"},
    {"rates_do_not_add_up", "税率ごとの対象金額の合計が金額と合いません"},
    {"rate_taxes_do_not_add_up", "税率ごとの税額の合計が税額と合いません"},
    {"possible_duplicate",
     "取引先・日付・金額が同じページがあります（二重の請求書かもしれません）"},
};

const std::map<std::string, std::string> NOTE_MEANINGS = {
    {"label_unresolved", "指定したラベルが原本で見つからない、または複数あるため効いていません"},
    {"type_coerced", "指定した型が API 側で別の型に置き換えられました"},
};

namespace {

// A member of the wrong kind counts as empty, like an absent one: the review never fails on an
// odd response.
const Json& object_or_empty(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

const JsonArray& array_or_empty(const Json& value) {
    static const JsonArray empty;
    return value.is_array() ? value.as_array() : empty;
}

std::string text_or_empty(const Json& value) {
    return value.is_string() ? value.as_string() : std::string();
}

// The texts of a reason list; anything that is not a text cannot name a reason and is passed
// over, so one odd entry does not hide the cell's other reasons.
std::vector<std::string> reasons_of(const Json& cell) {
    std::vector<std::string> reasons;
    for (const Json& reason : array_or_empty(object_or_empty(cell["review"])["reasons"])) {
        if (reason.is_string()) reasons.push_back(reason.as_string());
    }
    return reasons;
}

bool normalization_failed(const Json& normalized) {
    return normalized.size() > 0 && normalized["value"].is_null();
}

Json value_or_null(const Json* value) { return value ? *value : Json(); }

}  // namespace

const std::string& ReviewItem::hint() const { return ACTION_HINTS.at(action); }

bool ReviewItem::has_value() const { return has_printed_value(&value); }

bool has_printed_value(const Json* value) {
    if (value == nullptr || value->is_null()) return false;
    return !(value->is_string() && value->as_string().empty());
}

std::pair<Action, std::vector<std::string>> action_for_reasons(
    const std::vector<std::string>& reasons, bool has_value) {
    std::set<Action> listed;
    std::vector<std::string> unlisted;
    for (const std::string& reason : reasons) {
        auto found = REASON_ACTIONS.find(reason);
        if (found != REASON_ACTIONS.end()) {
            listed.insert(found->second);
        } else {
            unlisted.push_back(reason);
        }
    }
    if (listed.empty()) return {has_value ? Action::COMPARE : Action::TYPE_IN, unlisted};
    for (Action action : ACTION_ORDER) {
        if (listed.count(action)) return {action, unlisted};
    }
    return {Action::COMPARE, unlisted};  // not reached: every listed action is in ACTION_ORDER
}

std::vector<ReviewItem> triage_cells(const Json& raw,
                                     const std::optional<std::vector<std::string>>& declared) {
    const Json& data = object_or_empty(raw["data"]);
    const Json& cells = object_or_empty(data["cells"]);
    const Json& values = object_or_empty(data["values"]);

    std::vector<ReviewItem> items;
    for (const auto& [path, cell] : cells.as_object()) {
        if (!cell.is_object()) continue;
        std::vector<std::string> reasons = reasons_of(cell);
        const Json& verified_member = cell["verified"];
        std::optional<bool> verified;
        if (verified_member.is_bool()) verified = verified_member.as_bool();
        const Json& normalized = object_or_empty(cell["normalized"]);
        const Json* value = values.find(path);

        if (!reasons.empty()) {
            auto [action, unlisted] = action_for_reasons(reasons, has_printed_value(value));
            // A value the service could not parse has to be typed, whatever the flags say.
            if (normalization_failed(normalized)) action = Action::TYPE_IN;
            items.push_back({path, action, std::move(reasons), "api_flag", value_or_null(value),
                             normalized["value"], verified, std::move(unlisted)});
        } else if (verified == false) {
            // Two readings disagreed although nothing was flagged: check the characters.
            items.push_back({path,
                             Action::COMPARE,
                             {},
                             "verified_false",
                             value_or_null(value),
                             normalized["value"],
                             false,
                             {}});
        }
    }

    if (declared && !declared->empty()) {
        std::set<std::string> covered;
        for (const ReviewItem& item : items) covered.insert(item.path);
        // A field the service found nothing for is absent from the answer altogether.
        for (const std::string& name : *declared) {
            if (covered.count(name) || has_printed_value(values.find(name))) continue;
            items.push_back(
                {name, Action::TYPE_IN, {"missing"}, "app_missing", Json(), Json(), {}, {}});
        }
    }

    std::stable_sort(items.begin(), items.end(), [](const ReviewItem& a, const ReviewItem& b) {
        if (a.action != b.action) return action_rank(a.action) < action_rank(b.action);
        return a.path < b.path;  // UTF-8 byte order is code point order
    });
    return items;
}

ReviewSummary summarize(const Json& raw, const std::optional<std::vector<std::string>>& declared) {
    ReviewSummary summary;
    summary.items = triage_cells(raw, declared);
    const Json& review = object_or_empty(object_or_empty(raw["data"])["review"]);
    for (const Json& note : array_or_empty(review["notes"])) {
        if (note.is_object()) summary.notes.push_back(note);
    }
    return summary;
}

std::map<Action, int> ReviewSummary::counts() const {
    std::map<Action, int> counts;
    for (Action action : ACTION_ORDER) counts[action] = 0;
    for (const ReviewItem& item : items) ++counts[item.action];
    return counts;
}

int ReviewSummary::total() const { return static_cast<int>(items.size()); }

std::set<std::string> ReviewSummary::unknown_reasons() const {
    std::set<std::string> all;
    for (const ReviewItem& item : items)
        all.insert(item.unknown_reasons.begin(), item.unknown_reasons.end());
    return all;
}

std::vector<std::pair<std::string, std::string>> ReviewSummary::note_pairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Json& note : notes) {
        std::string issue = text_or_empty(note["issue"]);
        auto meaning = NOTE_MEANINGS.find(issue);
        pairs.emplace_back(text_or_empty(note["path"]),
                           meaning != NOTE_MEANINGS.end() ? meaning->second : issue);
    }
    return pairs;
}

std::vector<std::string> ReviewSummary::note_messages() const {
    std::vector<std::string> messages;
    for (const auto& [path, meaning] : note_pairs()) {
        messages.push_back(path.empty() ? meaning : path + ": " + meaning);
    }
    return messages;
}

std::string ReviewSummary::headline() const {
    if (items.empty())
        return "確認が必要な項目は、今回はありませんでした（全件の表で確認できます）";
    std::string text = "要確認 ";
    bool first = true;
    for (const auto& [action, count] : counts()) {
        if (count == 0) continue;
        if (!first) text += "／";
        text += action_text(action) + " " + std::to_string(count) + "件";
        first = false;
    }
    return text;
}

std::string ReviewSummary::completion_message() const {
    return "要確認" + std::to_string(total()) + "件を確認しました";
}

}  // namespace tavilo
