#include "core/local/tesseract_reader.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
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

// How much to enlarge a page before recognition: small or low-resolution images (72 dpi, a
// 150-dpi scan) read badly, enlarged to text of a 300-dpi page they read well. The text's size
// is the median height of its dark marks (glyphs and their parts): about 26 pixels at 300 dpi
// for 9 to 11 points, 12 at 150 dpi, 6 at 72 dpi.
double enlargement(Pix* pix) {
    PixRef grey(pixConvertTo8(pix, 0));
    if (!grey) return 1;
    PixRef ink(pixConvertTo1(grey.get(), 160));
    if (!ink) return 1;
    BOXA* boxes = pixConnCompBB(ink.get(), 8);
    if (!boxes) return 1;
    std::vector<int> heights;
    for (l_int32 i = 0, n = boxaGetCount(boxes); i < n; ++i) {
        l_int32 x = 0, y = 0, w = 0, h = 0;
        boxaGetBoxGeometry(boxes, i, &x, &y, &w, &h);
        if (h >= 2 && h <= 300 && w <= 4 * h) heights.push_back(h);  // no ruled lines
    }
    boxaDestroy(&boxes);
    if (heights.size() < 20) return 1;  // too little text to tell
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    const int median = heights[heights.size() / 2];
    if (median >= TEXT_HEIGHT_SMALL) return 1;
    const double scale = std::min(MAX_ENLARGEMENT, double(TEXT_HEIGHT_READ) / std::max(median, 1));
    const double pixels = double(pixGetWidth(pix)) * pixGetHeight(pix) * scale * scale;
    return pixels > MAX_ENLARGED_PIXELS ? 1 : scale;
}

OcrBox scaled_down(const OcrBox& box, double scale) {
    if (scale == 1 || box.empty()) return box;
    return {int(box.left / scale), int(box.top / scale), int(std::ceil(box.right / scale)),
            int(std::ceil(box.bottom / scale))};
}

// One recognition pass's words in blocks and lines, in the image's own pixels, with what tells
// whether the page is written vertically.
struct Recognised {
    std::vector<OcrBlock> blocks;
    int words = 0;
    int vertical_words = 0;    // in blocks Tesseract's layout found written top to bottom
    int clear_characters = 0;  // recognised with confidence VERTICAL_CLEAR or more

    // Vertical text read as horizontal gives a few words of low confidence, in blocks that
    // the layout analysis found vertical.
    bool wants_vertical_pass() const {
        return vertical_words > 0 && (2 * vertical_words >= words || clear_characters < 40);
    }
};

Recognised recognised(tesseract::TessBaseAPI& tess, double scale) {
    using tesseract::RIL_BLOCK, tesseract::RIL_SYMBOL, tesseract::RIL_TEXTLINE, tesseract::RIL_WORD;
    Recognised out;
    const std::unique_ptr<tesseract::ResultIterator> it(tess.GetIterator());
    if (!it || it->Empty(RIL_WORD)) return out;
    bool vertical_block = false;
    do {
        if (out.blocks.empty() || it->IsAtBeginningOf(RIL_BLOCK)) {
            out.blocks.push_back({scaled_down(box_at(*it, RIL_BLOCK), scale), {}});
            tesseract::Orientation orientation;
            tesseract::WritingDirection direction;
            tesseract::TextlineOrder order;
            float deskew = 0;
            it->Orientation(&orientation, &direction, &order, &deskew);
            vertical_block = direction == tesseract::WRITING_DIRECTION_TOP_TO_BOTTOM;
        }
        OcrBlock& block = out.blocks.back();
        if (block.lines.empty() || it->IsAtBeginningOf(RIL_TEXTLINE))
            block.lines.push_back({scaled_down(box_at(*it, RIL_TEXTLINE), scale), {}});
        OcrWord word{text_at(*it, RIL_WORD),
                     scaled_down(box_at(*it, RIL_WORD), scale),
                     it->Confidence(RIL_WORD),
                     {}};
        do {
            word.symbols.push_back({text_at(*it, RIL_SYMBOL),
                                    scaled_down(box_at(*it, RIL_SYMBOL), scale),
                                    it->Confidence(RIL_SYMBOL)});
            if (it->Confidence(RIL_SYMBOL) >= VERTICAL_CLEAR && word.confidence >= VERTICAL_CLEAR)
                ++out.clear_characters;
        } while (!it->IsAtFinalElement(RIL_WORD, RIL_SYMBOL) && it->Next(RIL_SYMBOL));
        if (word.text.empty()) continue;
        ++out.words;
        if (vertical_block) ++out.vertical_words;
        block.lines.back().words.push_back(std::move(word));
    } while (it->Next(RIL_WORD));
    return out;
}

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
    PixRef page;       // the page last read (enlarged), while reread_line may need it
    double scale = 1;  // its enlargement
    std::unique_ptr<tesseract::TessBaseAPI> vert;     // vertical text, made at the first need
    std::string vertical_folder, vertical_languages;  // where its data is; "" for none
    bool vertical_page = false;                       // the page last read was read so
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
    // Vertical text, when its data is there: its reading goes into the signature too, so
    // answers with and without it stay apart.
    std::string vertical;
    if (!options.vertical_languages.empty()) {
        const fs::path file = data_file(folder, options.vertical_languages);
        std::error_code error;
        if (fs::is_regular_file(file, error)) {
            api_->vertical_folder = folder_text;
            api_->vertical_languages = options.vertical_languages;
            const auto size = fs::file_size(file, error);
            vertical = " vertical psm 5 " + options.vertical_languages + ":" +
                       (error ? std::string("?") : std::to_string(size)) + ":" +
                       sha256_file_hex(file).substr(0, 12);
        }
    }
    signature_ = std::string("tesseract ") + tesseract::TessBaseAPI::Version() + " psm " +
                 std::to_string(options.page_segmentation) + " " + models + vertical +
                 " enlarged below " + std::to_string(TEXT_HEIGHT_SMALL) + "px";
}

TesseractReader::~TesseractReader() {
    if (api_->vert) api_->vert->End();
    api_->tess.End();
}

tesseract::TessBaseAPI* TesseractReader::vertical_api() {
    if (api_->vertical_languages.empty()) return nullptr;
    if (!api_->vert) {
        auto vert = std::make_unique<tesseract::TessBaseAPI>();
        if (vert->Init(api_->vertical_folder.c_str(), api_->vertical_languages.c_str(),
                       tesseract::OEM_LSTM_ONLY) != 0) {
            api_->vertical_languages.clear();  // unreadable: pages are read horizontally
            return nullptr;
        }
        api_->vert = std::move(vert);
    }
    return api_->vert.get();
}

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
    const double scale = enlargement(pix.get());
    if (scale > 1) {
        PixRef enlarged(pixScale(pix.get(), float(scale), float(scale)));
        if (enlarged) pix = std::move(enlarged);
    }
    page.enlargement = pix ? double(pixGetWidth(pix.get())) / page.width : 1;
    api_->scale = page.enlargement;
    tesseract::TessBaseAPI& tess = api_->tess;
    tess.SetPageSegMode(api_->mode);
    tess.SetImage(pix.get());
    api_->page = std::move(pix);
    if (tess.Recognize(nullptr) != 0) {
        forget_page();
        throw LocalEngineError("文字認識に失敗しました（" + std::to_string(page.width) + "×" +
                               std::to_string(page.height) + " の画像）");
    }
    Recognised horizontal = recognised(tess, page.enlargement);
    page.blocks = std::move(horizontal.blocks);
    if (horizontal.wants_vertical_pass() && vertical_api()) {
        tesseract::TessBaseAPI& vert = *api_->vert;
        vert.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK_VERT_TEXT);
        vert.SetImage(api_->page.get());
        if (vert.Recognize(nullptr) == 0) {
            Recognised vertical = recognised(vert, page.enlargement);
            // The reading that made out more characters clearly is the page's.
            if (vertical.clear_characters > horizontal.clear_characters) {
                page.blocks = std::move(vertical.blocks);
                page.vertical = true;
                api_->vertical_page = true;
            }
        }
    }
    return page;
}

std::string TesseractReader::reread_line(const OcrBox& box) {
    if (!api_->page) return {};
    keep_openmp_to_this_thread();
    const int width = pixGetWidth(api_->page.get()), height = pixGetHeight(api_->page.get());
    const double s = api_->scale;
    const OcrBox inside{std::max(int(box.left * s), 0), std::max(int(box.top * s), 0),
                        std::min(int(std::ceil(box.right * s)), width),
                        std::min(int(std::ceil(box.bottom * s)), height)};
    if (inside.empty()) return {};
    const bool vertical = api_->vertical_page && api_->vert;
    tesseract::TessBaseAPI& tess = vertical ? *api_->vert : api_->tess;
    tess.SetPageSegMode(vertical ? tesseract::PSM_SINGLE_BLOCK_VERT_TEXT
                                 : tesseract::PSM_SINGLE_LINE);
    tess.SetRectangle(inside.left, inside.top, inside.width(), inside.height());
    const std::unique_ptr<char[]> text(tess.GetUTF8Text());
    if (!vertical) tess.SetPageSegMode(api_->mode);
    std::string line = text ? valid_utf8(text.get()) : std::string();
    if (vertical) std::erase(line, '\n');  // one character a line
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

void TesseractReader::forget_page() {
    if (api_->vert) api_->vert->Clear();
    api_->vertical_page = false;
    api_->tess.Clear();
    api_->page.reset();
    api_->scale = 1;
}

}  // namespace tavilo
