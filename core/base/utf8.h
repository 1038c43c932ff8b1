#pragma once
// UTF-8 text: decoding one sequence, encoding code points, making any bytes valid UTF-8, and
// paths as UTF-8 text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavilo {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
inline constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at text[i] and advances i past it; none for a malformed
// sequence, of which one byte is passed over.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i);

// The UTF-8 bytes of code points, which must be Unicode scalar values.
std::string encode_utf8(char32_t code_point);
std::string encode_utf8(std::u32string_view text);

// The text with U+FFFD in place of each byte that is not part of a UTF-8 sequence, as every
// JSON writer form writes it.
std::string valid_utf8(std::string_view text);

// A path as UTF-8 text, for messages and keys (bytes as they are on this system).
std::string path_text(const std::filesystem::path& path);

// The path that UTF-8 text names, path_text's inverse: the bytes as they are on POSIX, UTF-16
// on Windows (where a path made from a plain string would read it in the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace tavilo
