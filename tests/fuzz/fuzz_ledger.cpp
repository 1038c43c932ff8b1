// Any file form imports without failing; what it holds exports and imports back the same.
#include <cstdlib>
#include <filesystem>

#include "core/reading/ledger.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const fs::path file_form = fuzzsupport::scratch_file("sent_pages.json", data, size);
    const fs::path folder = file_form.parent_path();
    for (const char* name :
         {"tavilo.sqlite3", "tavilo.sqlite3-wal", "tavilo.sqlite3-shm", "exported.json"})
        fs::remove(folder / name);
    // The second database has a folder of its own: beside the input it would import it too.
    fs::remove_all(folder / "again");
    std::string exported;
    {
        tavilo::Ledger ledger(folder / "tavilo.sqlite3");  // imports sent_pages.json
        ledger.put(std::string(64, 'a'), tavilo::Json::object(), "label");
        if (!ledger.get(std::string(64, 'a'))) std::abort();
        exported = ledger.export_text();
        ledger.export_to(folder / "exported.json");
    }
    tavilo::Ledger again(folder / "again" / "tavilo.sqlite3");
    again.import_file(folder / "exported.json");
    if (again.export_text() != exported) std::abort();
    return 0;
}
