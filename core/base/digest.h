#pragma once
// SHA-256 digests as lowercase hexadecimal text: the keys under which pages and answers are kept.
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavilo {

// SHA-256 over the parts in order, with nothing between them, as 64 lowercase hex digits.
std::string sha256_hex(std::initializer_list<std::string_view> parts);

}  // namespace tavilo
