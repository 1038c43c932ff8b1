#pragma once
// Download files of the register of invoice issuers, written in the published layout
// (core/register/register_layout.h) for tests and benchmarks: full and difference data, as
// CSV or zipped as the publication site serves them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/register/register_layout.h"

namespace tavilo::testkit {

// "T" + a corporate number whose check digit holds, made from serial.
std::string corporate_registration_number(std::int64_t serial);

// A registered corporation's record (株式会社 + a name of its own), registered on
// registration_date; sequence numbers count from 1 in each file.
tavilo::IssuerRecord corporation(std::int64_t serial, const std::string& name,
                                 const std::string& registration_date = "2023-10-01");
// A sole proprietor's record: its number is no corporate number, and its name is not
// published (the data carries none), as for individuals who did not ask for it.
tavilo::IssuerRecord sole_proprietor(const std::string& number,
                                     const std::string& registration_date = "2023-10-01");

// One CSV line of the layout, every field quoted, CR LF at its end.
std::string register_line(const tavilo::IssuerRecord& record);

// Writes the records as one CSV file.
void write_register_csv(const std::filesystem::path& path,
                        const std::vector<tavilo::IssuerRecord>& records);
// Writes the records as a zip holding one CSV named member.
void write_register_zip(const std::filesystem::path& path, const std::string& member,
                        const std::vector<tavilo::IssuerRecord>& records);

// Writes a full register of count corporations (record(i) for i in [0, count)) as a zip of
// one CSV, streamed through a temporary CSV beside it so memory stays small.
void write_large_register_zip(const std::filesystem::path& path, const std::string& member,
                              std::int64_t count,
                              const std::function<tavilo::IssuerRecord(std::int64_t)>& record);

// The names the publication site gives its files: full data of a day, difference data of a
// day (YYYYMMDD).
std::string full_file_name(const std::string& yyyymmdd, const std::string& extension);
std::string difference_file_name(const std::string& yyyymmdd, const std::string& extension);

}  // namespace tavilo::testkit
