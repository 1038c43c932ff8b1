#pragma once
// Text recognition of one page image with Tesseract: words with their pixel boxes and
// confidences, grouped into lines and blocks as Tesseract's layout analysis found them.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/kelvora.h"

namespace tesseract {
class TessBaseAPI;
}

namespace tavilo {

// The local engine could not read: its language data is missing or unreadable, or the page
// image cannot be decoded. A KelvoraError whose text is the Japanese message alone, so a page
// that fails shows it as it shows a failed service call.
class LocalEngineError : public KelvoraError {
  public:
    explicit LocalEngineError(std::string message) : KelvoraError(std::move(message)) {}
};

// Pixels of the page image; right and bottom are outside the box.
struct OcrBox {
    int left = 0, top = 0, right = 0, bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    // The smallest box holding both; an empty box adds nothing.
    OcrBox united(const OcrBox& other) const;
};

// One character as recognised. Confidence 0..100.
struct OcrSymbol {
    std::string text;  // UTF-8, usually one code point
    OcrBox box;
    float confidence = 0;
};

struct OcrWord {
    std::string text;  // UTF-8
    OcrBox box;
    float confidence = 0;            // 0..100
    std::vector<OcrSymbol> symbols;  // in reading order; their texts make up text
};

struct OcrLine {
    OcrBox box;
    std::vector<OcrWord> words;
};

struct OcrBlock {
    OcrBox box;
    std::vector<OcrLine> lines;
};

struct OcrPage {
    int width = 0;  // pixels of the image read; every box is in these pixels
    int height = 0;
    std::vector<OcrBlock> blocks;
    double enlargement = 1;  // how much the image was enlarged for recognition
    bool vertical = false;   // read as vertical text: each line a column, right to left
};

// Where Tesseract's data is and how it reads. The defaults are the tool's own.
struct TesseractOptions {
    // None: TESSDATA_PREFIX when set, else DEFAULT_TESSDATA_FOLDER.
    std::optional<std::filesystem::path> data_folder;
    std::string languages = "jpn+eng";
    // Tesseract's page segmentation mode: 3 (automatic layout, no orientation detection).
    // Sparse text (11) loses the order within invoice tables and read the fixtures worse.
    int page_segmentation = 3;
    // The data for vertical text (縦書き), when it is in the folder: a page whose layout
    // analysis finds vertical blocks, and whose horizontal reading made out little, is read
    // again with it (one column after the other, psm 5) and the clearer reading kept. "":
    // pages are read horizontally only.
    std::string vertical_languages = "jpn_vert";
};

// Where Debian's tesseract-ocr-* packages put the language data.
inline const std::filesystem::path DEFAULT_TESSDATA_FOLDER = "/usr/share/tesseract-ocr/5/tessdata";
// Pages whose text is smaller than TEXT_HEIGHT_SMALL pixels (the median height of its marks)
// are enlarged, at most MAX_ENLARGEMENT times and to MAX_ENLARGED_PIXELS, so that it is about
// TEXT_HEIGHT_READ pixels high, as on a 300-dpi page.
inline constexpr int TEXT_HEIGHT_SMALL = 18;
inline constexpr int TEXT_HEIGHT_READ = 26;
inline constexpr double MAX_ENLARGEMENT = 4;
inline constexpr double MAX_ENLARGED_PIXELS = 40'000'000;
// A character recognised with this confidence or more counts as made out, when a vertical and a
// horizontal reading of one page are compared.
inline constexpr float VERTICAL_CLEAR = 60;
// Larger images are refused before decoding, as page preparation refuses them.
inline constexpr long long MAX_LOCAL_PIXELS = 200'000'000;

// One Tesseract instance. Not for two threads at once: each thread that reads pages uses an
// instance of its own (or borrows one from LocalEnginePool); one may pass from thread to
// thread between pages.
class TesseractReader {
  public:
    // Loads the language data. Throws LocalEngineError naming the missing or unreadable file.
    explicit TesseractReader(TesseractOptions options = {});
    ~TesseractReader();
    TesseractReader(const TesseractReader&) = delete;
    TesseractReader& operator=(const TesseractReader&) = delete;

    // Recognises one page image (PNG or JPEG; TIFF, BMP and WebP also decode), enlarged first
    // when its text is small (boxes are given in the image's own pixels). Throws
    // LocalEngineError when the bytes are no image it can decode or claim too many pixels.
    OcrPage read(std::string_view image_bytes);

    // A second, independent reading of the text inside box on the page last read, as a single
    // line without the page's layout analysis; "" when nothing is read there. The page stays
    // held for this until forget_page() or the next read.
    std::string reread_line(const OcrBox& box);
    void forget_page();

    // "tesseract 5.3.0 psm 3 jpn:2471260:1a2b3c4d5e6f+eng:4113088:…": the version, the mode
    // and every language data file actually loaded, by size and the start of its SHA-256.
    const std::string& signature() const { return signature_; }

  private:
    struct Api;
    // The recogniser for vertical text, loaded at the first page that needs it; none when its
    // data is not there or cannot be read.
    tesseract::TessBaseAPI* vertical_api();

    std::unique_ptr<Api> api_;
    std::string signature_;
};

}  // namespace tavilo
