// Arbitrary bytes as a page image: prepared or refused with an exception, nothing else.
#include <exception>

#include "core/intake/images.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto prepared = tavilo::prepare_image(std::string(fuzzsupport::as_text(data, size)));
        (void)prepared.data.size();
    } catch (const std::exception&) {
    }
    return 0;
}
