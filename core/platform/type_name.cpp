#include "core/platform/type_name.h"

#include <cstdlib>
#include <memory>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

namespace tavilo {

std::string short_type_name(const std::type_info& type) {
    std::string name = type.name();
#if defined(__GNUC__)
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) name = demangled.get();
#endif
    for (const char* prefix : {"class ", "struct "}) {
        if (name.starts_with(prefix)) name.erase(0, std::char_traits<char>::length(prefix));
    }
    const std::size_t scope = name.rfind("::");
    return scope == std::string::npos ? name : name.substr(scope + 2);
}

}  // namespace tavilo
