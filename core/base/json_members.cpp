#include "core/base/json_members.h"

#include <string>

namespace tavilo {

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters of a number, true, false or null.
bool is_word_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
}

// Passes over values by their outline alone: where a string, a bracketed value or a word
// ends. What lies inside is left to the reader, member by member.
class Outline {
  public:
    explicit Outline(std::string_view text) : text_(text) {}

    std::size_t at() const { return at_; }
    bool at_end() const { return at_ == text_.size(); }
    // Where the reader stops too: at a zero byte (a file padded with zeros after a crash).
    bool at_end_of_json() const { return at_end() || text_[at_] == '\0'; }
    void skip_white_space() {
        while (!at_end() && is_white_space(text_[at_])) ++at_;
    }
    bool take(char c) {
        if (at_end() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    // A string up to its closing quotation mark; a backslash hides the character after it.
    bool pass_string() {
        if (!take('"')) return false;
        while (!at_end()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (c == '\\' && !at_end()) ++at_;
        }
        return false;
    }

    bool pass_value() {
        if (at_end()) return false;
        if (text_[at_] == '"') return pass_string();
        if (text_[at_] == '{' || text_[at_] == '[') return pass_brackets();
        const std::size_t start = at_;
        while (!at_end() && is_word_character(text_[at_])) ++at_;
        return at_ > start;
    }

  private:
    // Brackets matched to any depth, with no recursion: a file must not exhaust the stack.
    bool pass_brackets() {
        std::string closers;  // the closing brackets awaited, innermost last
        do {
            const char c = text_[at_];
            if (c == '"') {
                if (!pass_string()) return false;
                continue;
            }
            ++at_;
            if (c == '{' || c == '[') {
                closers += c == '{' ? '}' : ']';
            } else if (c == '}' || c == ']') {
                if (closers.back() != c) return false;
                closers.pop_back();
            }
        } while (!closers.empty() && !at_end());
        return closers.empty();
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Why a text that does not open an object was refused: the reader's own fault, or only its
// kind.
[[noreturn]] void refuse_whole(std::string_view text) {
    parse_json(text);  // throws for anything that is not JSON
    throw JsonParseError("JSON text is not an object", JsonFault::not_an_object);
}

// The members up to the closing brace; false when the text stops being JSON first.
bool split_members(Outline& outline, std::string_view text, std::vector<JsonMemberText>& members) {
    outline.skip_white_space();
    if (outline.take('}')) return true;
    for (;;) {
        outline.skip_white_space();
        const std::size_t start = outline.at();
        if (!outline.pass_string()) return false;
        const std::size_t name_end = outline.at();
        outline.skip_white_space();
        if (!outline.take(':')) return false;
        outline.skip_white_space();
        const std::size_t value_start = outline.at();
        if (!outline.pass_value()) return false;
        const std::size_t end = outline.at();
        members.push_back({text.substr(start, end - start), text.substr(start, name_end - start),
                           text.substr(value_start, end - value_start)});
        outline.skip_white_space();
        if (outline.take('}')) return true;
        if (!outline.take(',')) return false;
    }
}

}  // namespace

JsonObjectText split_json_object(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        throw JsonParseError("JSON text begins with a byte order mark", JsonFault::byte_order_mark);
    Outline outline(text);
    outline.skip_white_space();
    if (!outline.take('{')) refuse_whole(text);
    JsonObjectText object;
    const bool closed = split_members(outline, text, object.members);
    outline.skip_white_space();
    object.broken_off = !closed || !outline.at_end_of_json();
    return object;
}

JsonMember parse_json_member(std::string_view member_text) {
    // Within braces the reader counts the member's nesting as the whole object's reading did.
    Json alone = parse_json("{" + std::string(member_text) + "}");
    if (alone.size() != 1) throw JsonParseError("not the text of one member", JsonFault::syntax);
    return std::move(alone.as_object().front());
}

}  // namespace tavilo
