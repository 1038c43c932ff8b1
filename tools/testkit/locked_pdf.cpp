#include "testkit/locked_pdf.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/intake/mupdf_context.h"

namespace tavilo::testkit {

std::string locked_pdf(const std::filesystem::path& plain_pdf, const std::string& user_password,
                       const std::string& owner_password, Encryption encryption) {
    const std::filesystem::path locked = plain_pdf.string() + ".locked";
    MupdfContext context;
    fz_context* ctx = context.get();
    const std::string in = mupdf_file_name(plain_pdf);
    const std::string out = mupdf_file_name(locked);
    pdf_write_options options = pdf_default_write_options;
    options.do_encrypt = encryption == Encryption::aes_256   ? PDF_ENCRYPT_AES_256
                         : encryption == Encryption::aes_128 ? PDF_ENCRYPT_AES_128
                                                             : PDF_ENCRYPT_RC4_128;
    options.permissions = -1;
    if (user_password.size() >= sizeof options.upwd_utf8 ||
        owner_password.size() >= sizeof options.opwd_utf8)
        throw std::invalid_argument("locked_pdf: password too long");
    std::strncpy(options.upwd_utf8, user_password.c_str(), sizeof options.upwd_utf8 - 1);
    std::strncpy(options.opwd_utf8, owner_password.c_str(), sizeof options.opwd_utf8 - 1);
    pdf_document* doc = nullptr;
    bool failed = false;
    fz_var(doc);
    fz_try(ctx) {
        doc = pdf_open_document(ctx, in.c_str());
        pdf_save_document(ctx, doc, out.c_str(), &options);
    }
    fz_always(ctx) { pdf_drop_document(ctx, doc); }
    fz_catch(ctx) { failed = true; }
    if (failed) throw std::runtime_error("locked_pdf: MuPDF cannot write the copy");
    std::ifstream file(locked, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::filesystem::remove(locked);
    return bytes;
}

}  // namespace tavilo::testkit
