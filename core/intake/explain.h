#pragma once
// What a failed page or file says to the person: a short Japanese cause, then the library's
// own first line in parentheses for support. One line, at most MAX_TEXT_CHARS characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavilo {

namespace explain {
inline constexpr std::size_t MAX_TEXT_CHARS = 200;

// Texts of refusals decided before any library failed.
inline constexpr std::string_view UNSUPPORTED_IMAGE =
    "対応していない画像形式です（BMP、JPEG、PNG、TIFF、WebP のみ）";
inline constexpr std::string_view NOT_AN_IMAGE =
    "画像として読めません（中身が BMP、JPEG、PNG、TIFF、WebP のどれでもありません）";
// Bytes that no loader of a real format takes, only ImageMagick's guess over all of its
// formats (a BMP whose file header is damaged, for one).
inline constexpr std::string_view DAMAGED_IMAGE =
    "画像の中身が壊れています（BMP、JPEG、PNG、TIFF、WebP のどれとしても読めません）";
inline constexpr std::string_view PDF_LOCKED = "パスワードが掛かった PDF です";
inline constexpr std::string_view PDF_WRONG_PASSWORD = "PDF のパスワードが違います";

// What the PDF code throws for a document that needs a password it was not given, or was
// given a password that does not open it; explain_pdf_failure turns them into PDF_LOCKED and
// PDF_WRONG_PASSWORD.
inline constexpr const char* PDF_NEEDS_PASSWORD = "document is protected by a password";
inline constexpr const char* PDF_PASSWORD_REFUSED = "the password given does not open the document";
}  // namespace explain

// format: the format the failing bytes are in ("jpeg", "png", "tiff", "webp", "bmp"), or
// empty when not known. library_text: what the library reported, any number of lines.
std::string explain_image_failure(std::string_view format, std::string_view library_text);

// library_text: MuPDF's message (or the PDF code's own).
std::string explain_pdf_failure(std::string_view library_text);

// The line of a library's report that says why it failed: its first line that is not one of
// the warnings libjpeg and libtiff report beside an error (libvips keeps both in one buffer,
// in the order they came), without ImageMagick's source location; the first line when every
// line is a warning. Any number of lines in, one line out (not yet cut to a length).
std::string cause_line(std::string_view library_text);

// What to tell about a file skipped for its suffix (lower-case, with its dot), after the
// suffix itself; empty when there is nothing to add.
std::string_view skipped_suffix_hint(std::string_view lower_suffix);

// The first non-empty line of text as valid UTF-8 without control characters, cut to at most
// max_chars characters (the last one then "…").
std::string first_line(std::string_view text, std::size_t max_chars);

}  // namespace tavilo
