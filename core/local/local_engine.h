#pragma once
// The free, offline reading engine: one page image and the fields asked for in, an answer in
// exactly the form the Kelvora service gives out, so the review road takes it unchanged.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/local/invoice_rules.h"
#include "core/local/tesseract_reader.h"
#include "core/service/kelvora.h"

namespace tavilo {

// Changes whenever the field rules read a page differently. It goes into the signature, so an
// answer kept from older rules is never taken for one of these.
inline constexpr int LOCAL_RULES_REVISION = 3;

// The answer for the readings of a page of width × height pixels: "data" with "values" (as
// printed; null when not found), "normalized" (dates and numbers), "cells" (each with
// "review"."reasons", the value's outline "quad" in thousandths of the image's width and
// height, "normalized" for dates and numbers), "review"."flagged" and "notes" (each note
// {"path": "", "issue": its Japanese text}), and "image"; then "usage" (no scan) and "engine"
// (the signature).
Json local_answer(const std::map<std::string, FieldReading>& readings, int width, int height,
                  const std::vector<FieldSpec>& fields, const std::string& signature,
                  const std::vector<std::string>& notes = {});

// One recogniser and the field rules. Like TesseractReader, for one thread at a time.
class LocalEngine {
  public:
    // Throws LocalEngineError when the language data is missing or unreadable.
    explicit LocalEngine(TesseractOptions options = {});

    // Reads one page image (the bytes the service would be sent). Throws LocalEngineError
    // when the bytes are no image it can decode.
    OcrResult ocr_fields(const std::string& image_bytes, const std::vector<FieldSpec>& fields);

    // "local rules 1; tesseract 5.3.0 psm 3 jpn:2471260:…+eng:4113088:…": what makes this
    // engine's answers, for ledger keys that keep them apart from paid ones and from other
    // versions of the engine or its data.
    const std::string& signature() const { return signature_; }

  private:
    // A value no check on the page confirmed, read again from its outline alone (as a column
    // on a vertical page); a second reading that differs flags it "crop_mismatch".
    void verify(FieldReading& reading, const std::string& type, bool vertical);

    TesseractReader reader_;
    std::string signature_;
};

// Engines for a pool of threads: each call borrows an idle engine, making one while fewer than
// max_engines exist, else waiting for one. More engines than cores would only take turns, each
// holding its own language data (about 60 MB).
class LocalEnginePool {
  public:
    // Makes the first engine at once, so missing language data fails here, on the calling
    // thread, before any page. max_engines below 1 means one per core.
    explicit LocalEnginePool(TesseractOptions options = {}, int max_engines = 0);
    ~LocalEnginePool();
    LocalEnginePool(const LocalEnginePool&) = delete;
    LocalEnginePool& operator=(const LocalEnginePool&) = delete;

    // Safe from many threads at once. Throws as LocalEngine does.
    OcrResult ocr_fields(const std::string& image_bytes,
                         const std::vector<FieldSpec>& fields) const;

    const std::string& signature() const { return signature_; }
    int max_engines() const { return max_engines_; }

  private:
    const TesseractOptions options_;
    const int max_engines_;
    std::string signature_;
    mutable std::mutex lock_;  // guards idle_ and made_
    mutable std::condition_variable returned_;
    mutable std::vector<std::unique_ptr<LocalEngine>> idle_;
    mutable int made_ = 0;
};

}  // namespace tavilo
