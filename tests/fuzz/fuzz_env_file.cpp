// Any key file parses or fails with an exception, never a crash.
#include <exception>

#include "core/service/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto path = fuzzsupport::scratch_file("kelvora.env", data, size);
    try {
        auto values = tavilo::_parse_env_file(path);
        for (const auto& [name, value] : values) (void)(name.size() + value.size());
    } catch (const std::exception&) {
        // Undecodable files fail with their read failure; that is the expected outcome.
    }
    return 0;
}
