#pragma once
// Deterministic, plausible answers of the Kelvora service, derived from the image bytes, so
// the whole reading road can be run and measured without the paid service.
#include <cstdint>
#include <string>

#include "core/base/json.h"

namespace tavilo::testkit {

// The answer of GET /amount after `scans_used` billed requests: the free allowance (100) is
// used up first, then the bought balance (5000).
Json fake_amount_answer(std::uint64_t scans_used);

// The answer of POST /ocr/fields for these image bytes and field payloads ("name", "type").
// Same bytes and fields, same answer. Now and then: fields not found, normalisations that
// failed, every review reason (an unlisted one too), `verified` false, notes of every kind.
Json fake_ocr_answer(const std::string& image_bytes, const Json& fields);

// Pixel size from a PNG or JPEG header; none for other formats.
bool read_image_size(const std::string& image_bytes, long long& width, long long& height);

// Standard Base64 with padding; throws std::invalid_argument on malformed text.
std::string decode_base64(const std::string& text);

}  // namespace tavilo::testkit
