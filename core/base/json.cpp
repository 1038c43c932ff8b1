#include "core/base/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "core/base/utf8.h"

namespace tavilo {

namespace {

// Deeper documents are refused so that neither parsing nor writing can exhaust the stack.
constexpr std::size_t MAX_DEPTH = 512;

bool is_integer_text(std::string_view text) {
    std::size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Canonical decimal text: no leading zeros, no "-0".
std::string canonical_integer(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = text.substr(negative ? 1 : 0);
    std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    std::string out = negative ? "-" : "";
    out.append(digits.substr(first));
    return out;
}

[[noreturn]] void kind_error(const char* wanted) {
    throw JsonError(std::string("JSON value is not ") + wanted);
}

}  // namespace

Json::Json(bool value) : kind_(Kind::Bool), bool_(value) {}
Json::Json(int value) : kind_(Kind::Integer), text_(std::to_string(value)) {}
Json::Json(long value) : kind_(Kind::Integer), text_(std::to_string(value)) {}
Json::Json(long long value) : kind_(Kind::Integer), text_(std::to_string(value)) {}
Json::Json(unsigned value) : kind_(Kind::Integer), text_(std::to_string(value)) {}
Json::Json(unsigned long value) : kind_(Kind::Integer), text_(std::to_string(value)) {}
Json::Json(unsigned long long value) : kind_(Kind::Integer), text_(std::to_string(value)) {}
Json::Json(double value) : kind_(Kind::Real), real_(value) {}
Json::Json(const char* text) : kind_(Kind::String), text_(text) {}
Json::Json(std::string text) : kind_(Kind::String), text_(std::move(text)) {}
Json::Json(std::string_view text) : kind_(Kind::String), text_(text) {}
Json::Json(JsonArray items) : kind_(Kind::Array), array_(std::move(items)) {}
Json::Json(JsonObject members) : kind_(Kind::Object), object_(std::move(members)) {}

Json Json::integer_from_text(std::string_view digits) {
    if (!is_integer_text(digits))
        throw JsonError("not an integer text: \"" + std::string(digits) + "\"");
    Json value;
    value.kind_ = Kind::Integer;
    value.text_ = canonical_integer(digits);
    return value;
}

bool Json::as_bool() const {
    if (!is_bool()) kind_error("a boolean");
    return bool_;
}

const std::string& Json::integer_text() const {
    if (!is_integer()) kind_error("an integer");
    return text_;
}

std::optional<std::int64_t> Json::as_int64() const {
    if (!is_integer()) kind_error("an integer");
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
    if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
    return out;
}

double Json::as_double() const {
    if (is_real()) return real_;
    if (!is_integer()) kind_error("a number");
    double out = 0.0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
    if (ec == std::errc::result_out_of_range) return text_[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return out;
}

const std::string& Json::as_string() const {
    if (!is_string()) kind_error("a string");
    return text_;
}

const JsonArray& Json::as_array() const {
    if (!is_array()) kind_error("an array");
    return array_;
}

JsonArray& Json::as_array() {
    if (!is_array()) kind_error("an array");
    return array_;
}

const JsonObject& Json::as_object() const {
    if (!is_object()) kind_error("an object");
    return object_;
}

JsonObject& Json::as_object() {
    if (!is_object()) kind_error("an object");
    return object_;
}

const Json* Json::find(std::string_view name) const {
    if (!is_object()) return nullptr;
    for (const auto& member : object_)
        if (member.first == name) return &member.second;
    return nullptr;
}

Json* Json::find(std::string_view name) {
    return const_cast<Json*>(std::as_const(*this).find(name));
}

const Json& Json::operator[](std::string_view name) const {
    static const Json null_value;
    const Json* found = find(name);
    return found ? *found : null_value;
}

void Json::set(std::string name, Json value) {
    if (is_null()) kind_ = Kind::Object;
    if (!is_object()) kind_error("an object");
    if (Json* existing = find(name)) {
        *existing = std::move(value);
        return;
    }
    object_.emplace_back(std::move(name), std::move(value));
}

bool Json::erase(std::string_view name) {
    if (!is_object()) return false;
    for (auto it = object_.begin(); it != object_.end(); ++it) {
        if (it->first == name) {
            object_.erase(it);
            return true;
        }
    }
    return false;
}

void Json::push_back(Json value) {
    if (is_null()) kind_ = Kind::Array;
    if (!is_array()) kind_error("an array");
    array_.push_back(std::move(value));
}

std::size_t Json::size() const {
    if (is_object()) return object_.size();
    if (is_array()) return array_.size();
    return 0;
}

bool Json::is_empty_value() const {
    switch (kind_) {
        case Kind::Null:
            return true;
        case Kind::String:
            return text_.empty();
        case Kind::Array:
            return array_.empty();
        case Kind::Object:
            return object_.empty();
        default:
            return false;
    }
}

bool operator==(const Json& a, const Json& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Json::Kind::Null:
            return true;
        case Json::Kind::Bool:
            return a.bool_ == b.bool_;
        case Json::Kind::Real:
            return a.real_ == b.real_;
        case Json::Kind::Integer:
        case Json::Kind::String:
            return a.text_ == b.text_;
        case Json::Kind::Array:
            return a.array_ == b.array_;
        case Json::Kind::Object:
            return a.object_ == b.object_;  // member order counts
    }
    return false;
}

// ---- Parsing ----

namespace {

// Builds Json values from nlohmann's SAX events, so member order and exact integers survive.
class Builder {
  public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return add(Json()); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(number_integer_t value) { return add(Json(static_cast<long long>(value))); }
    bool number_unsigned(number_unsigned_t value) {
        return add(Json(static_cast<unsigned long long>(value)));
    }
    bool number_float(number_float_t value, const string_t& text) {
        // An integer too large for 64 bits arrives here; its text is still exact.
        if (is_integer_text(text)) return add(Json::integer_from_text(text));
        return add(Json(value));
    }
    bool string(string_t& value) { return add(Json(std::move(value))); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& name) {
        frames_.back().key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = error.what();
        // 406: a number whose double is not finite. The text is valid JSON all the same.
        if (error.id == 406) fault_ = JsonFault::number_out_of_range;
        return false;
    }

    Json take() { return std::move(root_); }
    const std::string& error() const { return error_; }
    JsonFault fault() const { return fault_; }

  private:
    struct Frame {
        Json value;
        std::string key;
        std::unordered_map<std::string, std::size_t> index;  // member positions, for duplicates
    };

    bool open(Json container) {
        if (frames_.size() >= MAX_DEPTH) {
            error_ = "JSON nesting too deep";
            fault_ = JsonFault::too_deep;
            return false;
        }
        frames_.push_back(Frame{std::move(container), {}, {}});
        return true;
    }

    bool close() {
        Json done = std::move(frames_.back().value);
        frames_.pop_back();
        return add(std::move(done));
    }

    bool add(Json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& top = frames_.back();
        if (top.value.is_array()) {
            top.value.as_array().push_back(std::move(value));
            return true;
        }
        // A repeated name keeps its first place and takes the later value.
        JsonObject& members = top.value.as_object();
        auto [it, inserted] = top.index.try_emplace(top.key, members.size());
        if (inserted)
            members.emplace_back(std::move(top.key), std::move(value));
        else
            members[it->second].second = std::move(value);
        return true;
    }

    std::vector<Frame> frames_;
    Json root_;
    std::string error_;
    JsonFault fault_ = JsonFault::syntax;
};

}  // namespace

Json parse_json(std::string_view text) {
    // nlohmann skips a byte order mark silently; a JSON text must not carry one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        throw JsonParseError("JSON text begins with a byte order mark", JsonFault::byte_order_mark);
    Builder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception& error) {
        throw JsonParseError(error.what(), JsonFault::syntax);
    }
    if (!ok)
        throw JsonParseError(builder.error().empty() ? "invalid JSON" : builder.error(),
                             builder.fault());
    return builder.take();
}

std::optional<Json> try_parse_json(std::string_view text) {
    try {
        return parse_json(text);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// ---- Writing ----

namespace {

const char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// The escapes every form shares: quotation mark, backslash and the control characters.
bool append_simple_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return true;
        case '\\':
            out += "\\\\";
            return true;
        case '\b':
            out += "\\b";
            return true;
        case '\f':
            out += "\\f";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        default:
            if (c < 0x20) {
                append_u_escape(out, c);
                return true;
            }
            return false;
    }
}

void write_string(std::string& out, std::string_view text, bool ascii_only) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // Copy a run of characters that need no escape in one go (Base64 images are long).
        std::size_t run = i;
        while (run < text.size()) {
            auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++run;
        }
        out.append(text, i, run - i);
        if (run == text.size()) break;
        i = run;
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!append_simple_escape(out, c)) out += static_cast<char>(c);
            ++i;
        } else if (!ascii_only) {
            // Text that is not UTF-8 (a file name from another system, say) is written with
            // U+FFFD in place of each bad byte: a writer form is always valid UTF-8.
            const std::size_t start = i;
            if (decode_utf8(text, i))
                out.append(text, start, i - start);
            else
                out += REPLACEMENT_UTF8;
        } else {
            char32_t cp = decode_utf8(text, i).value_or(REPLACEMENT_CHARACTER);
            if (cp >= 0x10000) {
                cp -= 0x10000;
                append_u_escape(out, 0xD800 + (cp >> 10));
                append_u_escape(out, 0xDC00 + (cp & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
        }
    }
    out += '"';
}

struct WriteForm {
    bool ascii_only;
    int indent;  // 0: one line with ", " and ": "
};

void write_value(std::string& out, const Json& value, const WriteForm& form, int depth) {
    if (static_cast<std::size_t>(depth) > MAX_DEPTH) throw JsonError("JSON nesting too deep");
    auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(form.indent * level), ' ');
    };
    switch (value.kind()) {
        case Json::Kind::Null:
            out += "null";
            return;
        case Json::Kind::Bool:
            out += value.as_bool() ? "true" : "false";
            return;
        case Json::Kind::Integer:
            out += value.integer_text();
            return;
        case Json::Kind::Real:
            out += format_real(value.as_double());
            return;
        case Json::Kind::String:
            write_string(out, value.as_string(), form.ascii_only);
            return;
        case Json::Kind::Array: {
            const JsonArray& items = value.as_array();
            out += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out += form.indent ? "," : ", ";
                if (form.indent) newline(depth + 1);
                write_value(out, items[i], form, depth + 1);
            }
            if (form.indent && !items.empty()) newline(depth);
            out += ']';
            return;
        }
        case Json::Kind::Object: {
            const JsonObject& members = value.as_object();
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out += form.indent ? "," : ", ";
                if (form.indent) newline(depth + 1);
                write_string(out, members[i].first, form.ascii_only);
                out += ": ";
                write_value(out, members[i].second, form, depth + 1);
            }
            if (form.indent && !members.empty()) newline(depth);
            out += '}';
            return;
        }
    }
}

std::string write_with(const Json& value, WriteForm form) {
    std::string out;
    write_value(out, value, form, 0);
    return out;
}

}  // namespace

std::string write_json_ascii(const Json& value) { return write_with(value, {true, 0}); }
std::string write_json_compact(const Json& value) { return write_with(value, {false, 0}); }
std::string write_json_pretty(const Json& value) { return write_with(value, {false, 2}); }

std::string format_real(double value) {
    if (!std::isfinite(value)) throw JsonError("JSON has no text for a non-finite number");
    // Shortest round-trip digits in scientific form, e.g. "1.2345e-05", then laid out anew.
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    if (sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exponent) + 1);
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::string value_text(const Json& value) {
    switch (value.kind()) {
        case Json::Kind::Null:
            return "";
        case Json::Kind::Integer:
            return value.integer_text();
        case Json::Kind::Real:
            return format_real(value.as_double());
        case Json::Kind::String:
            return value.as_string();
        default:
            return write_json_compact(value);  // a boolean, list or object: its JSON text
    }
}

}  // namespace tavilo
