// Arbitrary bytes as a PDF: counted and rendered, or refused with an exception.
#include <exception>

#include "core/intake/pages.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto path = fuzzsupport::scratch_file("input.pdf", data, size);
    try {
        int count = tavilo::_pdf_page_count(path);
        // A low resolution keeps each input fast; the code path is the same.
        if (count > 0) (void)tavilo::render_pdf_page(path, 1, 18);
    } catch (const std::exception&) {
    }
    return 0;
}
