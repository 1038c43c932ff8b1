#pragma once
// Type names as people read them: GCC and Clang give mangled names, MSVC "class " prefixes.
#include <string>
#include <typeinfo>

namespace tavilo {

// The type's name without namespaces or prefixes, e.g. "ImageError" or "filesystem_error".
std::string short_type_name(const std::type_info& type);

}  // namespace tavilo
