// The natural order is a strict weak order on any pair of names.
#include <cstdlib>

#include "core/intake/pages.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzzsupport::as_text(data, size);
    auto cut = text.find('/');
    if (cut == std::string_view::npos) return 0;
    std::filesystem::path a(std::string(text.substr(0, cut)));
    std::filesystem::path b(std::string(text.substr(cut + 1)));
    bool ab = tavilo::_natural_less(a, b);
    bool ba = tavilo::_natural_less(b, a);
    if (ab && ba) std::abort();
    if (tavilo::_natural_less(a, a)) std::abort();
    return 0;
}
