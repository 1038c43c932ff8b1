#include "testkit/register_files.h"

#include <zip.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "core/base/utf8.h"
#include "core/platform/whole_file.h"
#include "core/register/registration_number.h"

namespace tavilo::testkit {

namespace fs = std::filesystem;
using tavilo::IssuerRecord;

std::string corporate_registration_number(std::int64_t serial) {
    char base[32];
    // Base numbers of registered companies: a registry office's code, the company kind (01),
    // then a serial of six digits; serials past a million move on to the next office.
    std::snprintf(base, sizeof base, "%04lld01%06lld", 1000 + (long long)(serial / 1'000'000),
                  (long long)(serial % 1'000'000));
    return "T" + std::to_string(tavilo::corporate_check_digit(base)) + base;
}

IssuerRecord corporation(std::int64_t serial, const std::string& name,
                         const std::string& registration_date) {
    IssuerRecord r;
    r.sequence = std::to_string(serial + 1);
    r.number = corporate_registration_number(serial);
    r.process = "01";
    r.correct = "0";
    r.kind = "2";
    r.country = "1";
    r.latest = "1";
    r.registration_date = registration_date;
    r.update_date = registration_date;
    r.address = "東京都千代田区霞が関３丁目１－１";
    r.kana = "";
    r.name = name;
    return r;
}

IssuerRecord sole_proprietor(const std::string& number, const std::string& registration_date) {
    IssuerRecord r;
    r.sequence = "1";
    r.number = number;
    r.process = "01";
    r.correct = "0";
    r.kind = "1";
    r.country = "1";
    r.latest = "1";
    r.registration_date = registration_date;
    r.update_date = registration_date;
    return r;
}

std::string register_line(const IssuerRecord& record) {
    std::string line;
    bool first = true;
    for (const std::string& column : tavilo::record_columns(record)) {
        if (!first) line += ',';
        first = false;
        line += '"';
        for (const char c : column) {
            if (c == '"') line += '"';
            line += c;
        }
        line += '"';
    }
    return line + "\r\n";
}

void write_register_csv(const fs::path& path, const std::vector<IssuerRecord>& records) {
    std::string text;
    for (const IssuerRecord& r : records) text += register_line(r);
    tavilo::write_file_whole(path, text);
}

namespace {

void add_and_close(zip_t* archive, zip_source_t* source, const std::string& member,
                   const fs::path& path) {
    if (!source || zip_file_add(archive, member.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        if (source) zip_source_free(source);
        const std::string reason = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("cannot add to " + tavilo::path_text(path) + ": " + reason);
    }
    if (zip_close(archive) != 0) {
        const std::string reason = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("cannot write " + tavilo::path_text(path) + ": " + reason);
    }
}

zip_t* new_zip(const fs::path& path) {
    int code = 0;
    zip_t* archive = zip_open(tavilo::path_text(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) throw std::runtime_error("cannot create " + tavilo::path_text(path));
    return archive;
}

}  // namespace

void write_register_zip(const fs::path& path, const std::string& member,
                        const std::vector<IssuerRecord>& records) {
    std::string text;
    for (const IssuerRecord& r : records) text += register_line(r);
    zip_t* archive = new_zip(path);
    // libzip reads the buffer when the archive is closed; keep it until then.
    zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
    add_and_close(archive, source, member, path);
}

void write_large_register_zip(const fs::path& path, const std::string& member, std::int64_t count,
                              const std::function<IssuerRecord(std::int64_t)>& record) {
    fs::path csv = path;
    csv += ".csv-part";
    {
        std::ofstream out(csv, std::ios::binary | std::ios::trunc);
        for (std::int64_t i = 0; i < count; ++i) out << register_line(record(i));
        if (!out) throw std::runtime_error("cannot write " + tavilo::path_text(csv));
    }
    zip_t* archive = new_zip(path);
    zip_source_t* source = zip_source_file(archive, tavilo::path_text(csv).c_str(), 0, -1);
    add_and_close(archive, source, member, path);
    fs::remove(csv);
}

std::string full_file_name(const std::string& yyyymmdd, const std::string& extension) {
    return "00_zenkoku_all_" + yyyymmdd + "." + extension;
}

std::string difference_file_name(const std::string& yyyymmdd, const std::string& extension) {
    return "diff_" + yyyymmdd + "." + extension;
}

}  // namespace tavilo::testkit
