#pragma once
// Microsoft's code page 932 (Shift_JIS with the NEC and IBM extensions), which accounting
// software on Windows reads: which characters it holds and their bytes.
#include <optional>
#include <stdexcept>
#include <string>

namespace tavilo {

// This build has no converter for code page 932 (a Qt without ICU).
class Cp932Unavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The one or two bytes of a code point in code page 932; none when the code page has no place
// that reads back as exactly this code point (emoji, rare kanji, U+2212, U+301C, …), and none
// for control characters. Throws Cp932Unavailable.
std::optional<std::string> cp932_bytes(char32_t code_point);

// The text of code page 932 bytes, for tests and checks; none for bytes that are no text there.
// Throws Cp932Unavailable.
std::optional<std::u32string> cp932_text(std::string_view bytes);

}  // namespace tavilo
