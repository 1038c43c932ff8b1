#include "core/local/tesseract_reader.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/base/digest.h"
#include "core/base/utf8.h"
#include "core/platform/recognizer_env.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> language_list(const std::string& languages) {
    std::vector<std::string> list;
    std::size_t start = 0;
    while (start <= languages.size()) {
        const std::size_t plus = std::min(languages.find('+', start), languages.size());
        if (plus > start) list.push_back(languages.substr(start, plus - start));
        start = plus + 1;
    }
    return list;
}

fs::path data_file(const fs::path& folder, const std::string& language) {
    return folder / (language + ".traineddata");
}

// The Debian package that brings a language's data ("jpn_vert" -> "tesseract-ocr-jpn-vert").
std::string package_of(std::string language) {
    std::replace(language.begin(), language.end(), '_', '-');
    return "tesseract-ocr-" + language;
}

// Tesseract and Leptonica talk on standard error (resolution guesses, decoding failures);
// their results and our exceptions say what matters. Both settings are process-wide (any
// instance sets Tesseract's), so once.
void silence_libraries(tesseract::TessBaseAPI& any) {
    static std::once_flag once;
    std::call_once(once, [&] {
        setMsgSeverity(L_SEVERITY_NONE);
        any.SetVariable("debug_file", null_device());
    });
}

OcrBox box_at(const tesseract::PageIterator& it, tesseract::PageIteratorLevel level) {
    OcrBox box;
    if (!it.BoundingBox(level, &box.left, &box.top, &box.right, &box.bottom)) return {};
    return box;
}

std::string text_at(const tesseract::ResultIterator& it, tesseract::PageIteratorLevel level) {
    const std::unique_ptr<char[]> text(it.GetUTF8Text(level));
    return text ? valid_utf8(text.get()) : std::string();
}

struct PixFree {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixRef = std::unique_ptr<Pix, PixFree>;

}  // namespace

OcrBox OcrBox::united(const OcrBox& other) const {
    if (other.empty()) return *this;
    if (empty()) return other;
    return {std::min(left, other.left), std::min(top, other.top), std::max(right, other.right),
            std::max(bottom, other.bottom)};
}

struct TesseractReader::Api {
    tesseract::TessBaseAPI tess;
    tesseract::PageSegMode mode = tesseract::PSM_AUTO;
    PixRef page;  // the page last read, while reread_line may need it
};

TesseractReader::TesseractReader(TesseractOptions options) : api_(std::make_unique<Api>()) {
    silence_libraries(api_->tess);
    const fs::path folder = options.data_folder
                                ? *options.data_folder
                                : tessdata_prefix().value_or(DEFAULT_TESSDATA_FOLDER);
    for (const std::string& language : language_list(options.languages)) {
        std::error_code error;
        if (!fs::is_regular_file(data_file(folder, language), error)) {
            throw LocalEngineError(
                "文字認識の言語データがありません: " + path_text(data_file(folder, language)) +
                "（" + package_of(language) + " を入れてください）");
        }
    }
    // Tesseract wants the folder with its trailing separator.
    const std::string folder_text = path_text(folder / "");
    if (api_->tess.Init(folder_text.c_str(), options.languages.c_str(), tesseract::OEM_LSTM_ONLY) !=
        0) {
        throw LocalEngineError("文字認識の言語データを読み込めません: " + path_text(folder) + "（" +
                               options.languages + "、壊れているか版が合いません）");
    }
    api_->mode = static_cast<tesseract::PageSegMode>(options.page_segmentation);
    api_->tess.SetPageSegMode(api_->mode);

    // Tesseract passes over a language whose data it cannot read and starts with the others.
    std::vector<std::string> loaded;
    api_->tess.GetLoadedLanguagesAsVector(&loaded);
    for (const std::string& language : language_list(options.languages)) {
        if (std::find(loaded.begin(), loaded.end(), language) == loaded.end()) {
            throw LocalEngineError(
                "文字認識の言語データを読み込めません: " + path_text(data_file(folder, language)) +
                "（壊れているか版が合いません）");
        }
    }
    std::string models;
    for (const std::string& language : loaded) {
        const fs::path file = data_file(folder, language);
        std::error_code error;
        const auto size = fs::file_size(file, error);
        models += (models.empty() ? "" : "+") + language + ":" +
                  (error ? std::string("?") : std::to_string(size)) + ":" +
                  sha256_file_hex(file).substr(0, 12);
    }
    signature_ = std::string("tesseract ") + tesseract::TessBaseAPI::Version() + " psm " +
                 std::to_string(options.page_segmentation) + " " + models;
}

TesseractReader::~TesseractReader() { api_->tess.End(); }

OcrPage TesseractReader::read(std::string_view image_bytes) {
    keep_openmp_to_this_thread();
    forget_page();
    const auto* data = reinterpret_cast<const l_uint8*>(image_bytes.data());
    l_int32 format = 0, width = 0, height = 0, bits = 0, samples = 0, colour_map = 0;
    if (image_bytes.empty() || pixReadHeaderMem(data, image_bytes.size(), &format, &width, &height,
                                                &bits, &samples, &colour_map) != 0) {
        throw LocalEngineError("ページ画像を読めません（画像の形式ではないか、壊れています）");
    }
    if (static_cast<long long>(width) * height > MAX_LOCAL_PIXELS) {
        throw LocalEngineError("画素数が多すぎます（" + std::to_string(width) + "×" +
                               std::to_string(height) + "）");
    }
    PixRef pix(pixReadMem(data, image_bytes.size()));
    if (!pix) throw LocalEngineError("ページ画像を読めません（途中で切れているか、壊れています）");

    OcrPage page;
    page.width = pixGetWidth(pix.get());
    page.height = pixGetHeight(pix.get());
    tesseract::TessBaseAPI& tess = api_->tess;
    tess.SetPageSegMode(api_->mode);
    tess.SetImage(pix.get());
    api_->page = std::move(pix);
    if (tess.Recognize(nullptr) != 0) {
        forget_page();
        throw LocalEngineError("文字認識に失敗しました（" + std::to_string(page.width) + "×" +
                               std::to_string(page.height) + " の画像）");
    }
    using tesseract::RIL_BLOCK, tesseract::RIL_SYMBOL, tesseract::RIL_TEXTLINE, tesseract::RIL_WORD;
    const std::unique_ptr<tesseract::ResultIterator> it(tess.GetIterator());
    if (it && !it->Empty(RIL_WORD)) {
        do {
            if (page.blocks.empty() || it->IsAtBeginningOf(RIL_BLOCK))
                page.blocks.push_back({box_at(*it, RIL_BLOCK), {}});
            OcrBlock& block = page.blocks.back();
            if (block.lines.empty() || it->IsAtBeginningOf(RIL_TEXTLINE))
                block.lines.push_back({box_at(*it, RIL_TEXTLINE), {}});
            OcrWord word{
                text_at(*it, RIL_WORD), box_at(*it, RIL_WORD), it->Confidence(RIL_WORD), {}};
            do {
                word.symbols.push_back({text_at(*it, RIL_SYMBOL), box_at(*it, RIL_SYMBOL),
                                        it->Confidence(RIL_SYMBOL)});
            } while (!it->IsAtFinalElement(RIL_WORD, RIL_SYMBOL) && it->Next(RIL_SYMBOL));
            if (!word.text.empty()) block.lines.back().words.push_back(std::move(word));
        } while (it->Next(RIL_WORD));
    }
    return page;
}

std::string TesseractReader::reread_line(const OcrBox& box) {
    if (!api_->page) return {};
    keep_openmp_to_this_thread();
    const int width = pixGetWidth(api_->page.get()), height = pixGetHeight(api_->page.get());
    const OcrBox inside{std::max(box.left, 0), std::max(box.top, 0), std::min(box.right, width),
                        std::min(box.bottom, height)};
    if (inside.empty()) return {};
    tesseract::TessBaseAPI& tess = api_->tess;
    tess.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    tess.SetRectangle(inside.left, inside.top, inside.width(), inside.height());
    const std::unique_ptr<char[]> text(tess.GetUTF8Text());
    tess.SetPageSegMode(api_->mode);
    std::string line = text ? valid_utf8(text.get()) : std::string();
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

void TesseractReader::forget_page() {
    api_->tess.Clear();
    api_->page.reset();
}

}  // namespace tavilo
