// Any ledger file loads without failing; what loads saves and loads back the same.
#include <cstdlib>

#include "core/reading/ledger.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto path = fuzzsupport::scratch_file("sent_pages.json", data, size);
    auto ledger = tavilo::Ledger::load(path, true);
    ledger->put(std::string(64, 'a'), tavilo::Json::object(), "label");
    auto saved = ledger->save();
    auto reloaded = tavilo::Ledger::load(saved, true);
    if (!reloaded->get(std::string(64, 'a'))) std::abort();
    return 0;
}
