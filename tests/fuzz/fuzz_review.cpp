// Any response object: triage, sheet building and CSV records never fail.
#include "core/reading/batch.h"
#include "core/service/fields.h"
#include "core/review/sheet.h"
#include "core/review/triage.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = tavilo::try_parse_json(fuzzsupport::as_text(data, size));
    if (!parsed) return 0;
    std::vector<std::string> declared;
    for (const auto& field : tavilo::INVOICE_FIELDS) declared.push_back(field.name);
    auto summary = tavilo::summarize(*parsed, declared);
    (void)summary.headline();
    (void)summary.note_messages();

    tavilo::BatchResult batch;
    tavilo::PageResult ok;
    ok.page.source = "scan1.png";
    ok.raw = *parsed;
    tavilo::PageResult failed;
    failed.page.source = "scan2.png";
    failed.index = 1;
    failed.error = "KelvoraError: x";
    batch.results = {ok, failed};
    auto sheet = tavilo::build_sheet(batch, tavilo::INVOICE_FIELDS);
    (void)sheet.headline();
    (void)sheet.note_lines();
    (void)sheet.csv_header();
    (void)sheet.csv_rows();
    return 0;
}
