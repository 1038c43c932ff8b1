#pragma once
// Sheets made from answers written out in a test, and an encoder independent of the one the
// export uses.
#include <iconv.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/base/json.h"
#include "core/reading/batch.h"
#include "core/reading/ledger.h"

namespace testsupport {

// A page of /papers read with the given answer (the service's JSON).
inline tavilo::PageResult answered_page(int index, const std::string& file,
                                        const std::string& answer) {
    tavilo::PageResult result;
    result.index = index;
    result.page.source = std::filesystem::path("/papers") / file;
    result.raw = tavilo::parse_json(answer);
    result.content_key = tavilo::content_key(file, "fields");
    return result;
}

// UTF-8 text as glibc's iconv writes it in CP932. Throws when iconv cannot.
inline std::string iconv_cp932(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no CP932 in iconv");
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    char* at = out.data();
    std::size_t out_left = out.size();
    const std::size_t done = iconv(cd, &in, &in_left, &at, &out_left);
    iconv_close(cd);
    if (done == static_cast<std::size_t>(-1)) throw std::runtime_error("iconv refused");
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace testsupport
