#pragma once
// Test material: password-protected copies of PDFs, written by MuPDF as any PDF maker would.
#include <filesystem>
#include <string>

namespace tavilo::testkit {

// The security handlers MuPDF writes: AES-256 (revision 6), AES-128 (4), RC4 128-bit (3).
enum class Encryption { aes_256, aes_128, rc4_128 };

// The bytes of plain_pdf saved with the encryption and the given passwords (UTF-8), as MuPDF
// writes them: the password's bytes as given for AES-256, in PDFDocEncoding for the others.
// An empty user password lets anyone open it (the owner password then only restricts editing).
std::string locked_pdf(const std::filesystem::path& plain_pdf, const std::string& user_password,
                       const std::string& owner_password,
                       Encryption encryption = Encryption::aes_256);

}  // namespace tavilo::testkit
