#pragma once
// The text of a JSON object split into the texts of its members, without reading their values:
// a member the reader refuses (a number beyond its range, nesting too deep, a bad escape)
// then costs only itself, and every other member can still be read.
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace tavilo {

// One member as it stands in the text: `"name": value`. Views into the text split.
struct JsonMemberText {
    std::string_view text;  // the whole member, name to the end of the value
    std::string_view name;  // the name, with its quotation marks
    std::string_view value;
};

struct JsonObjectText {
    std::vector<JsonMemberText> members;  // in text order
    // Set when the object stops being JSON before its end (a file cut short, a missing comma,
    // text after the closing brace other than white space and zero bytes, where the reader
    // stops): the members from there on cannot be told apart, and `members` holds those before.
    bool broken_off = false;
};

// Splits the text of an object. Throws JsonParseError when the text is no JSON object at all:
// a byte order mark in front, another kind of value, nothing but white space, or no JSON.
JsonObjectText split_json_object(std::string_view text);

// Reads one member's text (`"name": value`) as the object of that member alone, its nesting
// counted as within the object it came from. Throws JsonParseError.
JsonMember parse_json_member(std::string_view member_text);

}  // namespace tavilo
