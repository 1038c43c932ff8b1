#pragma once
// The forms in which a password the person typed may have been stored in a PDF.
#include <string>
#include <string_view>

namespace tavilo {

// The password as PDF 2.0 says AES-256 documents (security handler revisions 5 and 6) take it
// (ISO 32000-2, 7.6.4.3.3): prepared with the SASLprep profile of stringprep (RFC 4013,
// RFC 3454), then UTF-8, cut to its first 127 bytes. So "S\u00AASL\u00ADprep" is "SaSLprep",
// a full-width "２０２６" is "2026", an ideographic space a plain one.
//
// Mapping and normalisation only: SASLprep's last steps refuse some strings (controls,
// private-use characters, mixed writing directions) rather than change them. A writer that
// follows the standard refuses such a password, so a document locked with one was written by
// another that stored the bytes as typed, and the caller tries those too.
std::string pdf_saslprep_password(std::string_view utf8);

}  // namespace tavilo
