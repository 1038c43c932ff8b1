#pragma once
// Review triage: folds the service's reason codes and "verified" flags of one response into
// the three human actions, one review item per doubtful cell.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/action.h"
#include "core/base/json.h"

namespace tavilo {

// Reason code -> action. Codes not listed here are "unlisted" and never dropped.
extern const std::map<std::string, Action> REASON_ACTIONS;
// Reason code of a check before posting (core/review/checks.h) -> its Japanese text. Every one
// asks for COMPARE: the person looks at the paper, whichever value is off.
extern const std::map<std::string, std::string> CHECK_REASON_TEXTS;
// Field-definition note issue code -> its Japanese meaning.
extern const std::map<std::string, std::string> NOTE_MEANINGS;

// One cell that needs a person.
struct ReviewItem {
    std::string path;  // field name
    Action action = Action::TYPE_IN;
    std::vector<std::string> reasons;  // as the service listed them, repeats included
    std::string source;                // "api_flag", "verified_false" or "app_missing"
    Json value;                        // printed value from "values"; null when absent
    Json normalized_value;         // "value" of the cell's "normalized" object; null when absent
    std::optional<bool> verified;  // the cell's "verified" as given; none when absent
    std::vector<std::string> unknown_reasons;  // unlisted reasons, in order, repeats included

    const std::string& hint() const;
    bool has_value() const;
};

// The review result of one response.
struct ReviewSummary {
    std::vector<ReviewItem> items;  // triage order
    std::vector<Json> notes;        // the response's note objects, in order

    // One entry per action of ACTION_ORDER (zeros included); std::map iterates in that order.
    std::map<Action, int> counts() const;
    int total() const;
    std::set<std::string> unknown_reasons() const;
    // (path, meaning) per note; unlisted issue codes stand for themselves.
    std::vector<std::pair<std::string, std::string>> note_pairs() const;
    std::vector<std::string> note_messages() const;
    std::string headline() const;
    std::string completion_message() const;
};

// The printed-value test shared by every caller: absent, null and "" have no value; nothing is
// trimmed, and 0, false and blanks do have one.
bool has_printed_value(const Json* value);

// The one action for a reason list, and the unlisted reasons among them.
std::pair<Action, std::vector<std::string>> action_for_reasons(
    const std::vector<std::string>& reasons, bool has_value = true);

// The sorted review items of one response. `declared` names the fields the request asked for;
// a declared field without a value and without an item gets a TYPE_IN "app_missing" item.
std::vector<ReviewItem> triage_cells(
    const Json& raw, const std::optional<std::vector<std::string>>& declared = std::nullopt);

ReviewSummary summarize(const Json& raw,
                        const std::optional<std::vector<std::string>>& declared = std::nullopt);

}  // namespace tavilo
