#pragma once
// A JSON value that keeps what the service sent: object member order, integers apart from
// reals, integers exact at any size. Parsing builds on nlohmann-json; the writer forms are ours
// because each of them is fixed byte for byte.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/utf8.h"

namespace tavilo {

class Json;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
using JsonObject = std::vector<JsonMember>;  // insertion order; names unique

class JsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Why a text was not read.
enum class JsonFault {
    syntax,               // not JSON: a misplaced character, a bad escape, text cut short
    number_out_of_range,  // a number beyond a double's range (1e400, an integer of 400 digits)
    too_deep,             // nested deeper than the reader goes
    byte_order_mark,      // a byte order mark in front, which a JSON text must not carry
    not_an_object,        // JSON, but not the object asked for
};

// A text the reader refused, and why.
class JsonParseError : public JsonError {
  public:
    JsonParseError(const std::string& what, JsonFault fault) : JsonError(what), fault_(fault) {}
    JsonFault fault() const { return fault_; }

  private:
    JsonFault fault_;
};

class Json {
  public:
    enum class Kind { Null, Bool, Integer, Real, String, Array, Object };

    Json() = default;  // null
    Json(std::nullptr_t) {}
    Json(bool value);
    Json(int value);
    Json(long value);
    Json(long long value);
    Json(unsigned value);
    Json(unsigned long value);
    Json(unsigned long long value);
    Json(double value);
    Json(const char* text);
    Json(std::string text);
    Json(std::string_view text);
    Json(JsonArray items);
    Json(JsonObject members);

    // An exact integer from its decimal text ("-123…", any length). Throws JsonError when the
    // text is not an optional minus followed by ASCII digits.
    static Json integer_from_text(std::string_view digits);
    static Json array() { return Json(JsonArray{}); }
    static Json object() { return Json(JsonObject{}); }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_integer() const { return kind_ == Kind::Integer; }
    bool is_real() const { return kind_ == Kind::Real; }
    bool is_number() const { return is_integer() || is_real(); }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // Accessors throw JsonError when the kind does not match.
    bool as_bool() const;
    const std::string& integer_text() const;       // exact decimal text of an integer, "-0" never
    std::optional<std::int64_t> as_int64() const;  // an integer that fits, else none
    double as_double() const;                      // an integer or a real, as a double
    const std::string& as_string() const;
    const JsonArray& as_array() const;
    JsonArray& as_array();
    const JsonObject& as_object() const;
    JsonObject& as_object();

    // Object member lookup: nullptr when this is not an object or the member is absent.
    const Json* find(std::string_view name) const;
    Json* find(std::string_view name);
    // The member, or a shared null value when absent (or when this is not an object).
    const Json& operator[](std::string_view name) const;
    // Replaces a member in its place, or appends it. Turns a null into an empty object.
    void set(std::string name, Json value);
    bool erase(std::string_view name);
    // Appends to an array. Turns a null into an empty array.
    void push_back(Json value);
    // Members of an object, items of an array, 0 otherwise.
    std::size_t size() const;
    // "Empty" in the sense of a service answer: null, or an empty object, array or text.
    bool is_empty_value() const;

    friend bool operator==(const Json& a, const Json& b);

  private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double real_ = 0.0;
    std::string text_;  // a string, or the decimal digits of an integer
    JsonArray array_;
    JsonObject object_;
};

// Parses one JSON text (UTF-8). Throws JsonParseError on invalid JSON, a byte order mark
// included.
Json parse_json(std::string_view text);
// Like parse_json, but none instead of throwing.
std::optional<Json> try_parse_json(std::string_view text);

// Request body form: ", " and ": " separators, every non-ASCII character as \u escapes of its
// UTF-16 code units, so the text is pure ASCII.
std::string write_json_ascii(const Json& value);
// Ledger and signature form: ", " and ": ", non-ASCII as itself, only the needed escapes.
std::string write_json_compact(const Json& value);
// Readable form: two-blank indent per level, UTF-8 as itself.
std::string write_json_pretty(const Json& value);

// Shortest text that reads back as the same double, always with a fraction or an exponent:
// 1.0, 0.0001, 1e-05, 1e+16. Plain notation for decimal exponents -4..15.
std::string format_real(double value);

// A value as the sheet shows it and the CSV writes it, before quoting: text unchanged, integers
// in plain digits of any length, reals in their shortest form (165000.0, 1e-05), null empty,
// anything else its JSON.
std::string value_text(const Json& value);

}  // namespace tavilo
