#pragma once
// SHA-256 digests as lowercase hexadecimal text: the keys under which pages and answers are kept.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavilo {

// SHA-256 over the parts in order, with nothing between them, as 64 lowercase hex digits.
std::string sha256_hex(std::initializer_list<std::string_view> parts);

// SHA-256 of a whole file's bytes, read a piece at a time. Throws std::runtime_error when the
// file cannot be read.
std::string sha256_file_hex(const std::filesystem::path& file);

}  // namespace tavilo
