#pragma once
// A chosen folder as the ordered list of pages to send: files in natural order, PDFs and
// multi-frame TIFFs split into pages. Page bytes are produced on demand (the file itself, one
// later TIFF frame as PNG, or one PDF page rendered to PNG).
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/intake/mupdf_document.h"

namespace tavilo {

// Constants of the page module. They live in their own namespace because image preparation
// has a limit of the same name (images::MAX_LONG_EDGE_PX).
namespace pages {
// Lower-case suffixes of files read as images; no other image suffix is accepted.
inline constexpr std::array<std::string_view, 7> IMAGE_SUFFIXES = {".bmp", ".jpg",  ".jpeg", ".png",
                                                                   ".tif", ".tiff", ".webp"};
// The image suffixes whose files are planned as one page per frame; any other image is one
// page (a TIFF under another suffix too: counting frames costs a header read per file).
inline constexpr std::array<std::string_view, 2> TIFF_SUFFIXES = {".tif", ".tiff"};
// Lower-case suffixes of files read as PDFs.
inline constexpr std::array<std::string_view, 1> PDF_SUFFIXES = {".pdf"};
// Resolution at which a PDF page is rendered.
inline constexpr int RENDER_DPI = 300;
// Longest edge a PDF page rendering may have before a lower resolution is chosen.
inline constexpr int MAX_LONG_EDGE_PX = 4000;
// An image file larger than any page could be is refused before it is read into memory (six
// pages are read at a time); the service takes at most 18 MB of image.
inline constexpr std::uintmax_t MAX_IMAGE_FILE_BYTES = 100'000'000;
}  // namespace pages

inline constexpr std::string_view PAGE_KIND_IMAGE = "image";
inline constexpr std::string_view PAGE_KIND_PDF = "pdf";

// The chosen path does not name an existing folder.
class FolderNotFound : public std::runtime_error {
  public:
    explicit FolderNotFound(const std::filesystem::path& folder);
};

// An image file above pages::MAX_IMAGE_FILE_BYTES.
class FileTooLarge : public std::runtime_error {
  public:
    FileTooLarge(const std::filesystem::path& file, std::uintmax_t bytes);
};

// MuPDF could not open, count or render a PDF, or the PDF needs a password. The text is one
// line for the person: a short Japanese cause, then MuPDF's own text in parentheses.
class PdfError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A PDF that needs a password: none was given (explain::PDF_LOCKED), or the given one does not
// open it (explain::PDF_WRONG_PASSWORD).
class PdfLocked : public PdfError {
  public:
    PdfLocked(const std::string& text, bool wrong_password)
        : PdfError(text), wrong_password_(wrong_password) {}
    bool wrong_password() const { return wrong_password_; }

  private:
    bool wrong_password_;
};

// One page to send: where its bytes come from. A plain value, freely copied.
struct PageRef {
    std::filesystem::path source;  // the file, as listed from the chosen folder
    int page_number = 1;           // 1-based page (PDF) or full-resolution frame (TIFF)
    int page_count = 1;            // pages of source; 1 for an image of one page
    std::string kind = std::string(PAGE_KIND_IMAGE);  // "image" (frames too) or "pdf"
    // The password that opens a locked PDF, as the person gave it; empty for any other page.
    // Held in memory only: nothing that writes or shows a page uses it.
    std::string pdf_password = {};
    // For an image, the frame (0-based TIFF directory, previews counted) the page is; 0 for
    // any other. Page numbers skip previews, frames do not.
    int frame = 0;
    // The folder below the chosen one that holds source ("2026-11", "a/b"); empty for a file
    // of the chosen folder itself. Only the label shows it: no key depends on it.
    std::filesystem::path subfolder = {};

    // Where the page's content lies in its file, the same however pages are numbered: the PDF
    // page, or the image's frame counted from 1 (before previews were left out, page numbers
    // were these).
    int place_in_source() const { return kind == PAGE_KIND_IMAGE ? frame + 1 : page_number; }

    // UTF-8 text naming the page: "report.pdf（3/10ページ）", "scan.tif（2/3ページ）", or the
    // file name of an image of one frame; a file in a subfolder has its path below the chosen
    // folder, with "/" between the parts: "2026-11/請求書.pdf（1/2ページ）".
    std::string label() const;
    // The page's bytes, produced afresh on every call: an image file's whole content
    // unchanged (for a TIFF's first frame too), any later TIFF frame alone as PNG
    // (tiff_frame_png), or the PDF page rendered to PNG at RENDER_DPI. Failures pass to the
    // caller.
    std::string load_bytes() const;

    bool operator==(const PageRef&) const = default;
};

// What planning found. All lists are in natural order of their files.
struct FolderPlan {
    std::vector<std::filesystem::path> image_files;  // files with an image suffix
    std::vector<std::filesystem::path> pdf_files;    // PDFs that opened and have pages
    std::vector<PageRef> pages;                      // every page of those files
    std::vector<std::filesystem::path> skipped;      // any other suffix, or none
    // PDFs that failed to open or count, need a password, or have no page, with the reason.
    std::vector<std::pair<std::filesystem::path, std::string>> unreadable;
    // The PDFs among unreadable that need a password no given one opens.
    std::vector<std::filesystem::path> locked;
    // Files inside subfolders, which a plan without recursion leaves unread (0 with it).
    int files_in_subfolders = 0;

    int page_count() const { return static_cast<int>(pages.size()); }
    // "画像2枚＋PDF1本＝5ページ", or "読み取れるファイルがありませんでした".
    std::string describe() const;
    // describe() followed by what a read will consume, given the service's remaining free
    // allowance and bought balance.
    std::string describe_with_quota(long long free_remaining, long long balance) const;
    // The same with both figures as the service's exact decimal integer text (an optional '-'
    // and ASCII digits, any length), for answers beyond 64 bits. Throws std::invalid_argument
    // for any other text.
    std::string describe_with_quota(std::string_view free_remaining,
                                    std::string_view balance) const;
};

// Lists the folder (and, with recursive, every folder below it), in natural order of the file
// names, classified by suffix; without recursive, the files of the folders below are only
// counted (files_in_subfolders). Reads nothing but each PDF's page count and each TIFF's
// directories (tiff_page_frames: previews and masks are no pages). A PDF that needs a password is
// planned with the one passwords holds for it; without one it is listed unreadable and locked with
// explain::PDF_LOCKED, with a wrong one with explain::PDF_WRONG_PASSWORD. Throws FolderNotFound
// when folder is not an existing folder; listing failures pass unchanged.
class PdfPasswords;
FolderPlan plan_folder(const std::filesystem::path& folder, bool recursive = false,
                       const PdfPasswords* passwords = nullptr);

// PNG bytes of one page (1-based) rendered as RGB without alpha. A page whose rendering at dpi
// would have a long edge above pages::MAX_LONG_EDGE_PX is rendered at the lower resolution
// max(1, trunc(dpi * 4000 / long edge)) instead; the page is rendered only once.
// Throws PdfError (MuPDF's text, or a missing page), std::invalid_argument for dpi below 1.
std::string render_pdf_page(const std::filesystem::path& pdf_path, int page_number,
                            int dpi = pages::RENDER_DPI, std::string_view password = {});

// What a viewer shows of a PDF page, drawn as render_pdf_page renders it (same resolution, same
// pixels at full scale): region (none: the whole page) shrunk to fit fit_width × fit_height
// (0: no limit). Throws PdfError, std::invalid_argument for a region outside the page.
PagePicture render_pdf_picture(const PageRef& page, std::optional<PixelBox> region = std::nullopt,
                               int fit_width = 0, int fit_height = 0);

// Number of pages of a PDF, read without rendering. Throws PdfError.
int _pdf_page_count(const std::filesystem::path& pdf_path);

// Sort key of a file name (its last path component): lower-cased, split into text parts and
// runs of Unicode decimal digits, the runs compared by exact value however long.
struct NaturalKey {
    std::vector<std::u32string> texts;  // always one more than numbers: text, number, ..., text
    std::vector<std::string> numbers;   // each run's value in ASCII digits, no leading zeros

    bool operator==(const NaturalKey&) const = default;
};
bool operator<(const NaturalKey& a, const NaturalKey& b);

NaturalKey _natural_key(const std::filesystem::path& file);
// Natural order of two files by their names alone.
bool _natural_less(const std::filesystem::path& a, const std::filesystem::path& b);

// A lazy sequence of (page, bytes) pairs: a page's bytes are produced only when the consumer
// reaches it, and failures of load_bytes surface there. Single pass.
class PageBytesRange {
  public:
    using value_type = std::pair<PageRef, std::string>;

    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = PageBytesRange::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        iterator& operator++();
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const;

      private:
        friend class PageBytesRange;
        explicit iterator(PageBytesRange* range) : range_(range) {}
        PageBytesRange* range_ = nullptr;
    };

    explicit PageBytesRange(std::vector<PageRef> pages) : pages_(std::move(pages)) {}
    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() const { return {}; }

  private:
    std::vector<PageRef> pages_;
    std::size_t position_ = 0;
    mutable std::optional<value_type> current_;
};

PageBytesRange iter_page_bytes(std::vector<PageRef> pages);

// Test material: writes one PDF with one image per page, in list order, creating the folders
// of out_path as needed. Returns out_path. Throws std::invalid_argument for an empty list.
std::filesystem::path make_pdf_from_images(const std::vector<std::filesystem::path>& image_paths,
                                           const std::filesystem::path& out_path);

}  // namespace tavilo
