// Any JSON the parser accepts survives every writer form and reads back unchanged.
#include <cstdlib>

#include "core/base/json.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = tavilo::try_parse_json(fuzzsupport::as_text(data, size));
    if (!parsed) return 0;
    for (auto writer : {tavilo::write_json_compact, tavilo::write_json_ascii,
                        tavilo::write_json_pretty}) {
        auto again = tavilo::try_parse_json(writer(*parsed));
        if (!again || !(*again == *parsed)) std::abort();
    }
    return 0;
}
