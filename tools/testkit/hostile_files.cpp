#include "testkit/hostile_files.h"

#include <vips/vips.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <stdexcept>

#include "core/intake/vips_init.h"

namespace tavilo::testkit {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

std::string png_chunk(const std::string& type, const std::string& data) {
    std::string chunk;
    put_u32(chunk, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    chunk += body;
    put_u32(chunk, static_cast<std::uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    return chunk;
}

// Random pixels, so that JPEG and PNG sizes are those of a busy photo, not of a flat area.
VipsImage* noise_image(int width, int height) {
    ensure_vips();
    static std::mt19937 random(5);
    const std::size_t size = static_cast<std::size_t>(width) * height * 3;
    auto* pixels = static_cast<unsigned char*>(g_malloc(size));
    for (std::size_t i = 0; i < size; ++i) pixels[i] = static_cast<unsigned char>(random());
    VipsImage* image =
        vips_image_new_from_memory_copy(pixels, size, width, height, 3, VIPS_FORMAT_UCHAR);
    g_free(pixels);
    if (!image) throw std::runtime_error("cannot make a test image");
    return image;
}

}  // namespace

// A valid PNG header claiming width × height RGB pixels, followed by a few compressed rows.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    std::string ihdr;
    put_u32(ihdr, width);
    put_u32(ihdr, height);
    ihdr +=
        std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
    std::string raw(1 + 3 * 64, '\0');
    std::string packed(compressBound(raw.size()), '\0');
    uLongf packed_size = packed.size();
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
             reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    packed.resize(packed_size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", packed) + png_chunk("IEND", "");
}

std::string encoded(int width, int height, const char* suffix) {
    VipsImage* image = noise_image(width, height);
    void* buffer = nullptr;
    size_t size = 0;
    const int failed = vips_image_write_to_buffer(image, suffix, &buffer, &size, nullptr);
    g_object_unref(image);
    if (failed) throw std::runtime_error("cannot encode test image");
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// A real JPEG whose start-of-frame is rewritten to claim width × height.
std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
    std::string bytes = encoded(64, 48, ".jpg");
    const std::size_t sof = bytes.find("\xFF\xC0");
    if (sof == std::string::npos) throw std::runtime_error("no baseline frame header");
    // FF C0, length (2), precision (1), height (2), width (2)
    bytes[sof + 5] = static_cast<char>(height >> 8);
    bytes[sof + 6] = static_cast<char>(height & 0xFF);
    bytes[sof + 7] = static_cast<char>(width >> 8);
    bytes[sof + 8] = static_cast<char>(width & 0xFF);
    return bytes;
}

std::string truncated(std::string bytes, double kept) {
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * kept));
    return bytes;
}

// A PDF from numbered object bodies (object 1 is the catalogue), with a correct cross-reference
// table, so that MuPDF reads it as written rather than repairing it.
std::string pdf_from_objects(const std::vector<std::string>& objects,
                             const std::string& trailer_extra) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " +
           trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string stream_object(const std::string& content) {
    return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "\nendstream";
}

// One page of side × side points, filled with a grey square.
std::string square_page_pdf(int side) {
    const std::string s = std::to_string(side);
    return pdf_from_objects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + s + " " + s + "] /Contents 4 0 R >>",
         stream_object("0.5 g 0 0 " + s + " " + s + " re f")});
}

// Standard security handler with a user password: the /U entry does not match the empty
// password, so the document cannot be opened without one.
std::string encrypted_pdf() {
    const std::string o(64, 'A'), u(64, 'B');
    return pdf_from_objects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
         "<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + o + "> /U <" + u + "> >>"},
        "/Encrypt 4 0 R /ID [<00112233445566778899AABBCCDDEEFF> "
        "<00112233445566778899AABBCCDDEEFF>]");
}

// The root's only kid is a page-tree node whose kid is the root again.
std::string looping_tree_pdf() {
    return pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R >>",
                             "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>"});
}

// A page tree node that lists itself, with a count claiming many pages.
std::string self_kid_pdf() {
    return pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R >>",
                             "<< /Type /Pages /Kids [2 0 R 2 0 R] /Count 1000000 >>"});
}

// A well-formed one-page tree whose count claims 500,000 pages.
std::string overcounted_pdf() {
    return pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R >>",
                             "<< /Type /Pages /Kids [3 0 R] /Count 500000 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"});
}

}  // namespace tavilo::testkit
