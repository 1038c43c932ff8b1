// Any typed correction normalises without failing; a correction never vanishes as empty text.
#include <cstdlib>

#include "core/service/normalize.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const types[] = {"date", "number", "string"};
    std::optional<std::string> type;
    if (data[0] % 4 < 3) type = types[data[0] % 4];
    std::string text(fuzzsupport::as_text(data + 1, size - 1));
    auto value = tavilo::normalize_manual(text, type);
    if (value.is_string() && value.as_string().empty()) std::abort();
    (void)tavilo::_parse_date(text);
    return 0;
}
