#pragma once
// Test material: password-protected copies of PDFs, written by MuPDF as any PDF maker would.
#include <filesystem>
#include <string>

namespace tavilo::testkit {

// The bytes of plain_pdf saved with AES-256 encryption and the given passwords (UTF-8). An empty
// user password lets anyone open it (the owner password then only restricts editing).
std::string locked_pdf(const std::filesystem::path& plain_pdf, const std::string& user_password,
                       const std::string& owner_password);

}  // namespace tavilo::testkit
