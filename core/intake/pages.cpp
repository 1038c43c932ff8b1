#include "core/intake/pages.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "core/base/json.h"
#include "core/intake/mupdf_document.h"
#include "core/intake/pdf_passwords.h"
#include "core/intake/tiff_pages.h"
#include "core/intake/vips_codec.h"

namespace tavilo {
namespace {

namespace fs = std::filesystem;

QString file_name_text(const fs::path& file) {
    return QString::fromStdString(path_text(file.filename()));
}

std::string read_whole_file(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) throw fs::filesystem_error("cannot read file", path, error);
    if (size > pages::MAX_IMAGE_FILE_BYTES) throw FileTooLarge(path, size);
    std::string bytes(size, '\0');
    std::ifstream in(path, std::ios::binary);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size)))
        throw fs::filesystem_error("cannot read file", path,
                                   std::make_error_code(std::errc::io_error));
    return bytes;
}

// The part of the name from its last dot, lower-cased; empty when the dot is the first or the
// last character of the name, or there is none.
std::string lower_suffix(const fs::path& file) {
    const QString name = file_name_text(file);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot).toLower().toStdString();
}

template <std::size_t N>
bool is_one_of(const std::string& suffix, const std::array<std::string_view, N>& suffixes) {
    return std::find(suffixes.begin(), suffixes.end(), suffix) != suffixes.end();
}

std::vector<fs::path> list_files(const fs::path& folder, bool recursive) {
    std::vector<fs::path> files;
    auto keep = [&files](const fs::directory_entry& entry) {
        std::error_code error;
        if (entry.is_regular_file(error)) files.push_back(entry.path());
    };
    if (recursive) {
        // Links to folders are not followed (no cycles); a subfolder that may not be read is
        // passed over rather than failing the whole plan.
        for (const auto& entry : fs::recursive_directory_iterator(
                 folder, fs::directory_options::skip_permission_denied))
            keep(entry);
    } else {
        for (const auto& entry : fs::directory_iterator(folder)) keep(entry);
    }
    return files;
}

// Files in the folders below folder, at any depth, as a recursive listing would find them.
int count_files_below(const fs::path& folder) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::error_code kind_error;
        if (!entry.is_directory(kind_error) || entry.is_symlink(kind_error)) continue;
        for (auto below = fs::recursive_directory_iterator(
                 entry.path(), fs::directory_options::skip_permission_denied, kind_error);
             !kind_error && below != fs::recursive_directory_iterator();
             below.increment(kind_error)) {
            std::error_code file_error;
            if (below->is_regular_file(file_error)) ++count;
        }
    }
    return count;
}

// True when the file is, or goes through, a link to somewhere outside root (canonical): an
// unpacked archive must not make the tool upload a private document from elsewhere.
bool leads_outside(const fs::path& file, const fs::path& root) {
    std::error_code error;
    const fs::path target = fs::canonical(file, error);
    if (error) return true;
    const fs::path relative = target.lexically_relative(root);
    return relative.empty() || *relative.begin() == "..";
}

bool is_valid_integer_text(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string describe_with_quota_text(const FolderPlan& plan, std::string_view free_remaining,
                                     std::string_view balance) {
    return plan.describe() + "／このあと" + std::to_string(plan.page_count()) +
           "回消費します（無料枠の残り" + std::string(free_remaining) + "回・購入済み残高" +
           std::string(balance) + "回。無料枠から先に使われます）";
}

RgbPixels decode_rgb_file(const fs::path& image_path) {
    const std::string bytes = read_whole_file(image_path);
    RgbPixels pixels;
    vips_guarded(sniff_format(bytes), [&] {
        VipsRef image = open_image_buffer(bytes);
        check_decodable(image.get());
        VipsRef rgb = to_rgb8(image.get());
        size_t size = 0;
        void* memory = vips_image_write_to_memory(rgb.get(), &size);
        if (!memory) throw vips_failure("cannot decode the image");
        pixels.width = vips_image_get_width(rgb.get());
        pixels.height = vips_image_get_height(rgb.get());
        try {
            pixels.samples.assign(static_cast<const char*>(memory), size);
        } catch (...) {
            g_free(memory);
            throw;
        }
        g_free(memory);
    });
    return pixels;
}

}  // namespace

FolderNotFound::FolderNotFound(const fs::path& folder)
    : std::runtime_error("フォルダが見つかりません: " +
                         path_text(fs::path(folder).make_preferred())) {}

FileTooLarge::FileTooLarge(const fs::path& file, std::uintmax_t bytes)
    : std::runtime_error(
          "ファイルが大きすぎます（" + std::to_string(bytes) +
          " バイト。画像は 100 MB までです）: " + valid_utf8(path_text(file.filename()))) {}

std::string PageRef::label() const {
    // A name that is not UTF-8 (from an archive made on another system) must not carry its
    // bytes into the ledger, the CSV or the window.
    std::string name = valid_utf8(path_text(source.filename()));
    // "/" between the parts on every system, as the person reads a path below the folder.
    for (auto part = subfolder.end(); part != subfolder.begin();)
        name = valid_utf8(path_text(*--part)) + "/" + name;
    if (kind == PAGE_KIND_IMAGE && page_count <= 1) return name;
    return name + "（" + std::to_string(page_number) + "/" + std::to_string(page_count) +
           "ページ）";
}

std::string PageRef::load_bytes() const {
    if (kind != PAGE_KIND_IMAGE)
        return render_pdf_page(source, page_number, pages::RENDER_DPI, pdf_password);
    // The first frame goes out as the whole file, as before frames were counted, so that
    // pages already read keep their ledger keys; a later frame as the PNG it always was.
    std::string bytes = read_whole_file(source);
    if (frame <= 0) return bytes;
    return tiff_frame_png(bytes, frame);
}

std::string FolderPlan::describe() const {
    std::vector<std::string> parts;
    if (!image_files.empty()) parts.push_back("画像" + std::to_string(image_files.size()) + "枚");
    if (!pdf_files.empty()) parts.push_back("PDF" + std::to_string(pdf_files.size()) + "本");
    if (parts.empty()) return "読み取れるファイルがありませんでした";
    std::string text = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) text += "＋" + parts[i];
    return text + "＝" + std::to_string(page_count()) + "ページ";
}

std::string FolderPlan::describe_with_quota(long long free_remaining, long long balance) const {
    return describe_with_quota_text(*this, std::to_string(free_remaining), std::to_string(balance));
}

std::string FolderPlan::describe_with_quota(std::string_view free_remaining,
                                            std::string_view balance) const {
    if (!is_valid_integer_text(free_remaining) || !is_valid_integer_text(balance))
        throw std::invalid_argument("quota figures must be decimal integers");
    return describe_with_quota_text(*this, free_remaining, balance);
}

FolderPlan plan_folder(const fs::path& folder, bool recursive, const PdfPasswords* passwords) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) throw FolderNotFound(folder);

    std::vector<fs::path> files = list_files(folder, recursive);
    const int in_subfolders = recursive ? 0 : count_files_below(folder);
    std::vector<std::pair<NaturalKey, fs::path>> keyed;
    keyed.reserve(files.size());
    for (fs::path& file : files) keyed.emplace_back(_natural_key(file), std::move(file));
    // Files of one name in several subfolders (one per month) go in their folders' order, not
    // in the order the system happens to list them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first < b.first) return true;
        if (b.first < a.first) return false;
        return a.second.parent_path() < b.second.parent_path();
    });

    const fs::path root = fs::canonical(folder, error);
    if (error) throw FolderNotFound(folder);
    FolderPlan plan;
    plan.files_in_subfolders = in_subfolders;
    for (auto& [key, file] : keyed) {
        const fs::path subfolder = file.parent_path().lexically_relative(folder);
        const fs::path below = subfolder == "." ? fs::path() : subfolder;
        if (leads_outside(file, root)) {
            plan.unreadable.emplace_back(file,
                                         "選んだフォルダの外を指すリンクのため読み取りません");
            continue;
        }
        const std::string suffix = lower_suffix(file);
        if (is_one_of(suffix, pages::IMAGE_SUFFIXES)) {
            plan.image_files.push_back(file);
            const std::vector<int> frames = is_one_of(suffix, pages::TIFF_SUFFIXES)
                                                ? tiff_file_page_frames(file)
                                                : std::vector{0};
            const int count = static_cast<int>(frames.size());
            for (int page = 1; page <= count; ++page)
                plan.pages.push_back(PageRef{
                    file, page, count, std::string(PAGE_KIND_IMAGE), {}, frames[page - 1], below});
        } else if (is_one_of(suffix, pages::PDF_SUFFIXES)) {
            const std::string password(passwords ? passwords->find(file) : std::string_view());
            int count = 0;
            try {
                count = mupdf_page_count(file, password);
            } catch (const PdfLocked& failure) {
                plan.unreadable.emplace_back(file, failure.what());
                plan.locked.push_back(file);
                continue;
            } catch (const PdfError& failure) {
                plan.unreadable.emplace_back(file, failure.what());
                continue;
            }
            if (count <= 0) {
                plan.unreadable.emplace_back(file, "ページがありません");
                continue;
            }
            plan.pdf_files.push_back(file);
            for (int page = 1; page <= count; ++page)
                plan.pages.push_back(
                    PageRef{file, page, count, std::string(PAGE_KIND_PDF), password, 0, below});
        } else {
            plan.skipped.push_back(file);
        }
    }
    return plan;
}

std::string render_pdf_page(const fs::path& pdf_path, int page_number, int dpi,
                            std::string_view password) {
    if (dpi < 1) throw std::invalid_argument("dpi must be at least 1");
    return mupdf_render_png(pdf_path, page_number, dpi, pages::MAX_LONG_EDGE_PX, password);
}

PagePicture render_pdf_picture(const PageRef& page, std::optional<PixelBox> region, int fit_width,
                               int fit_height) {
    return mupdf_render_picture(page.source, page.page_number, pages::RENDER_DPI,
                                pages::MAX_LONG_EDGE_PX, page.pdf_password, region, fit_width,
                                fit_height);
}

int _pdf_page_count(const fs::path& pdf_path) { return mupdf_page_count(pdf_path); }

NaturalKey _natural_key(const fs::path& file) {
    const auto chars = file_name_text(file).toLower().toUcs4();
    NaturalKey key;
    key.texts.emplace_back();
    bool in_number = false;
    for (const char32_t c : chars) {
        if (QChar::category(c) == QChar::Number_DecimalDigit) {
            if (!in_number) key.numbers.emplace_back();
            in_number = true;
            std::string& digits = key.numbers.back();
            const char digit = static_cast<char>('0' + QChar::digitValue(c));
            if (digits == "0")
                digits[0] = digit;  // a leading zero does not count
            else
                digits.push_back(digit);
        } else {
            if (in_number) key.texts.emplace_back();
            in_number = false;
            key.texts.back().push_back(c);
        }
    }
    if (in_number) key.texts.emplace_back();
    return key;
}

bool operator<(const NaturalKey& a, const NaturalKey& b) {
    // Parts alternate text, number, text, ...; part i of both keys has the same kind.
    const std::size_t parts_a = a.texts.size() + a.numbers.size();
    const std::size_t parts_b = b.texts.size() + b.numbers.size();
    for (std::size_t i = 0; i < std::min(parts_a, parts_b); ++i) {
        if (i % 2 == 0) {
            const int order = a.texts[i / 2].compare(b.texts[i / 2]);
            if (order != 0) return order < 0;
        } else {
            // Without leading zeros, a shorter digit run is a smaller value.
            const std::string& x = a.numbers[i / 2];
            const std::string& y = b.numbers[i / 2];
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
        }
    }
    return parts_a < parts_b;
}

bool _natural_less(const fs::path& a, const fs::path& b) {
    return _natural_key(a) < _natural_key(b);
}

const PageBytesRange::value_type& PageBytesRange::iterator::operator*() const {
    if (!range_->current_) {
        const PageRef& page = range_->pages_[range_->position_];
        range_->current_.emplace(page, page.load_bytes());
    }
    return *range_->current_;
}

PageBytesRange::iterator& PageBytesRange::iterator::operator++() {
    ++range_->position_;
    range_->current_.reset();
    return *this;
}

bool PageBytesRange::iterator::operator==(std::default_sentinel_t) const {
    return range_ == nullptr || range_->position_ >= range_->pages_.size();
}

PageBytesRange iter_page_bytes(std::vector<PageRef> pages) {
    return PageBytesRange(std::move(pages));
}

fs::path make_pdf_from_images(const std::vector<fs::path>& image_paths, const fs::path& out_path) {
    if (image_paths.empty()) throw std::invalid_argument("make_pdf_from_images: no images");
    std::vector<RgbPixels> images;
    images.reserve(image_paths.size());
    for (const fs::path& image_path : image_paths) images.push_back(decode_rgb_file(image_path));
    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
    mupdf_write_image_pdf(images, out_path);
    return out_path;
}

}  // namespace tavilo
