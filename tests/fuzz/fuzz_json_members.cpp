// Any text splits without failing; an object the reader takes whole splits into members that,
// read one by one, make the same object, and a text that is no object is refused.
#include <cstdlib>

#include "core/base/json.h"
#include "core/base/json_members.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzsupport::as_text(data, size);
    const std::optional<tavilo::Json> whole = tavilo::try_parse_json(text);
    tavilo::JsonObjectText object;
    try {
        object = tavilo::split_json_object(text);
    } catch (const tavilo::JsonParseError&) {
        if (whole && whole->is_object()) std::abort();
        return 0;
    }
    if (!whole) return 0;
    if (!whole->is_object() || object.broken_off) std::abort();
    tavilo::Json members = tavilo::Json::object();
    for (const tavilo::JsonMemberText& member : object.members) {
        tavilo::JsonMember read = tavilo::parse_json_member(member.text);  // throws: a finding
        members.set(std::move(read.first), std::move(read.second));
    }
    if (!(members == *whole)) std::abort();
    return 0;
}
